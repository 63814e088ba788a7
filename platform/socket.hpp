#pragma once

// Blocking TCP sockets on the loopback address, owned by value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace stallwick::platform {

struct SocketAddress {
    std::uint32_t ipv4 = 0; // host byte order
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

inline constexpr std::uint32_t k_loopback = 0x7f000001;

// A connected, blocking TCP stream. Writes never raise SIGPIPE: a peer that
// went away shows as an error.
class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int fd)
        : m_fd(fd)
    {
    }
    TcpStream(TcpStream&& other) noexcept
        : m_fd(other.release())
    {
    }
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    static std::expected<TcpStream, std::error_code> connect(SocketAddress address);

    bool is_open() const { return m_fd >= 0; }
    int native_handle() const { return m_fd; }
    // Gives up ownership of the descriptor (for handing it to an async stream).
    int release();
    void close();
    // Ends the sending direction; the peer sees the end of the stream.
    void shutdown_send();
    // Ends both directions: a read or write blocked on another thread returns at once.
    void shutdown_both();

    std::expected<SocketAddress, std::error_code> local_address() const;
    std::expected<SocketAddress, std::error_code> peer_address() const;

    // Reads exactly buffer.size() bytes; the end of the stream before that is an error (eof).
    std::expected<void, std::error_code> read_exact(std::span<std::byte> buffer);
    // Reads what is there, at most buffer.size() bytes; 0 at the end of the stream.
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer);
    std::expected<void, std::error_code> write_all(std::span<const std::byte> data);

private:
    int m_fd = -1;
};

class TcpListener {
public:
    TcpListener(TcpListener&& other) noexcept
        : m_fd(other.m_fd)
    {
        other.m_fd = -1;
    }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    TcpListener& operator=(TcpListener&&) = delete;
    ~TcpListener();

    // Listens on 127.0.0.1 at the given port (0: the system picks one).
    static std::expected<TcpListener, std::error_code> bind_loopback(std::uint16_t port);

    std::expected<SocketAddress, std::error_code> local_address() const;
    std::expected<TcpStream, std::error_code> accept();

private:
    explicit TcpListener(int fd)
        : m_fd(fd)
    {
    }
    int m_fd = -1;
};

// The end-of-stream error read_exact gives.
std::error_code end_of_stream_error();

} // namespace stallwick::platform
