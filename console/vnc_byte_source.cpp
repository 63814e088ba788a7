/*
 * Decodes the big-endian integers of a VNC stream and skips unwanted bytes, all through the
 * source's read, so the helpers work on any VncByteSource; MemoryByteSource serves reads from a
 * span it shortens as it goes.
 */
#include "console/vnc_byte_source.hpp"

#include "provider-api/try.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace stallwick::console {

VncResult<void> MemoryByteSource::read(std::span<std::uint8_t> into)
{
    if (into.size() > m_rest.size()) {
        // A short read delivers nothing and drops what was left, so every later non-empty read
        // fails too.
        m_rest = {};
        return std::unexpected(connection_lost("the stream ended"));
    }
    if (into.size() <= 8) {
        for (std::size_t i = 0; i < into.size(); ++i)
            into[i] = m_rest[i];
    } else {
        std::memcpy(into.data(), m_rest.data(), into.size());
    }
    m_rest = m_rest.subspan(into.size());
    return {};
}

VncResult<std::uint8_t> read_u8(VncByteSource& source)
{
    std::array<std::uint8_t, 1> b {};
    SW_TRY(source.read(b));
    return b[0];
}

VncResult<std::uint16_t> read_u16(VncByteSource& source)
{
    std::array<std::uint8_t, 2> b {};
    SW_TRY(source.read(b));
    // High byte first: 0x01 0x40 gives 320.
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

VncResult<std::uint32_t> read_u32(VncByteSource& source)
{
    std::array<std::uint8_t, 4> b {};
    SW_TRY(source.read(b));
    // Widened before shifting, since a first byte of 0x80 or more would reach an int's sign bit.
    return std::uint32_t { b[0] } << 24 | std::uint32_t { b[1] } << 16 | std::uint32_t { b[2] } << 8 | b[3];
}

VncResult<void> skip_bytes(VncByteSource& source, std::uint64_t count)
{
    std::array<std::uint8_t, 4096> sink {};
    while (count > 0) {
        // Skipping 10000 bytes reads 4096, 4096, then 1808.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sink.size()));
        SW_TRY(source.read(std::span(sink).first(piece)));
        count -= piece;
    }
    return {};
}

VncError connection_lost(std::string_view cause)
{
    return VncError::other(fmt::format("The VNC connection was lost: {}", cause));
}

} // namespace stallwick::console
