#pragma once

// Where the VNC decoders read a server's bytes from: the connection's stream
// on the console thread, or a piece of memory in tests and benchmarks. Every
// read is exact; a source that cannot give all the bytes asked for fails
// with "The VNC connection was lost: " and its cause.

#include "console/vnc_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace stallwick::console {

class VncByteSource {
public:
    virtual ~VncByteSource() = default;
    virtual VncResult<void> read(std::span<std::uint8_t> into) = 0;
    // The bytes that can be had now without waiting, to be decoded in place; a decoder that
    // uses some of them passes their count to consume(). None by default.
    virtual std::span<const std::uint8_t> buffered() const { return {}; }
    // Drops `count` bytes of those buffered() gave (count at most their size).
    virtual void consume(std::size_t count) { (void)count; }
};

// Reads from bytes the caller keeps alive; running out is a lost connection.
class MemoryByteSource final : public VncByteSource {
public:
    explicit MemoryByteSource(std::span<const std::uint8_t> bytes)
        : m_rest(bytes)
    {
    }
    VncResult<void> read(std::span<std::uint8_t> into) override;
    std::span<const std::uint8_t> buffered() const override { return m_rest; }
    void consume(std::size_t count) override { m_rest = m_rest.subspan(count); }
    std::size_t remaining() const { return m_rest.size(); }

private:
    std::span<const std::uint8_t> m_rest;
};

// Numbers on the wire are big-endian.
VncResult<std::uint8_t> read_u8(VncByteSource& source);
VncResult<std::uint16_t> read_u16(VncByteSource& source);
VncResult<std::uint32_t> read_u32(VncByteSource& source);

// Reads and drops `count` bytes through a small buffer, whatever the count.
VncResult<void> skip_bytes(VncByteSource& source, std::uint64_t count);

// "The VNC connection was lost: {cause}"
VncError connection_lost(std::string_view cause);

} // namespace stallwick::console
