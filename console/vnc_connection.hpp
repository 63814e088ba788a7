#pragma once

// One open RFB connection as the console thread holds it, and the
// handshake that makes it (vnc_handshake.cpp). Private to the VNC client.

#include "console/vnc_screen.hpp"
#include "platform/socket.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stallwick::console {

// Why a read or write of the stream failed, in words that follow a prefix
// such as "The VNC connection was lost: ".
struct WireFailure {
    enum class Cause : unsigned char { ended, timed_out, other };
    Cause cause = Cause::other;
    std::string text;
};

// The connection's stream, read through a buffer so that the many small
// reads of a picture do not each cost a system call. Reads and writes are
// exact and limited in time by the stream's own limits.
class VncWire {
public:
    explicit VncWire(platform::TcpStream& stream);

    std::expected<void, WireFailure> read(std::span<std::uint8_t> into);
    // The bytes received and not read yet; consume() drops the first `count` of them.
    std::span<const std::uint8_t> buffered() const { return { m_buffer.data() + m_begin, m_end - m_begin }; }
    void consume(std::size_t count) { m_begin += count; }
    std::expected<void, WireFailure> write(std::span<const std::uint8_t> bytes);
    // The next byte when one comes within `wait` (at least 1 ms); none when
    // the wait is over first. Afterwards reads are limited by `afterwards`
    // again. Bytes already buffered are given without waiting.
    std::expected<std::optional<std::uint8_t>, WireFailure> next_byte(
        std::chrono::milliseconds wait, std::chrono::milliseconds afterwards);

    // Sends without delay (no Nagle) and limits every read and write to
    // `limit`; a limit that cannot be set is left as it was.
    void set_limits(std::chrono::milliseconds limit);

private:
    std::expected<void, WireFailure> fill();
    platform::TcpStream* m_stream;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

struct VncConnection {
    explicit VncConnection(platform::TcpStream& stream)
        : wire(stream)
    {
    }

    std::string name; // the desktop's name from ServerInit, as UTF-8
    VncScreen screen;
    VncWire wire;
    std::chrono::milliseconds io_limit { 30'000 };
    std::uint16_t pointer_x = 0;
    std::uint16_t pointer_y = 0;
    std::uint8_t button_mask = 0; // bit 0 left, 1 middle, 2 right, 3 to 6 the wheel buttons
};

// Asked for the VNC password at most once per handshake; none when there is none.
using PasswordProvider = std::function<std::optional<std::string>()>;

// Negotiates the version, signs in, exchanges the initialisation messages,
// sets the pixel format (R, G, B, unused) and `encodings` (with
// ExtendedDesktopSize and DesktopSize added) and asks for the whole picture.
// Fails with password_refused, login_cancelled (k_vnc_password_missing)
// or other with the end text.
VncResult<VncConnection> vnc_handshake(platform::TcpStream& stream, const PasswordProvider& ask_password,
    std::span<const std::int32_t> encodings, std::chrono::milliseconds io_limit);

// Exact reads and whole writes after ServerInit: "The VNC connection was
// lost: {cause}" and "Sending to the VNC server failed: {cause}".
VncResult<void> vnc_read(VncConnection& connection, std::span<std::uint8_t> into);
VncResult<void> vnc_send(VncConnection& connection, std::span<const std::uint8_t> bytes);
// FramebufferUpdateRequest for the whole desktop.
VncResult<void> vnc_update_request(VncConnection& connection, bool incremental);

// The decoders' view of the connection.
class WireSource final : public VncByteSource {
public:
    explicit WireSource(VncConnection& connection)
        : m_connection(connection)
    {
    }
    VncResult<void> read(std::span<std::uint8_t> into) override { return vnc_read(m_connection, into); }
    std::span<const std::uint8_t> buffered() const override { return m_connection.wire.buffered(); }
    void consume(std::size_t count) override { m_connection.wire.consume(count); }

private:
    VncConnection& m_connection;
};

} // namespace stallwick::console
