/*
 * Buffers what arrives on a VNC connection's TCP stream and writes messages out on it, sorting
 * failures into timed out, ended and other. Both read and next_byte draw on one 64 KiB buffer,
 * whose bytes from m_begin up to m_end are still unread, and refill it through fill only once it
 * is empty. The free functions at the end wrap this for a whole connection and turn a failure into
 * an error with a text.
 */
#include "console/vnc_connection.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace stallwick::console {

namespace {

constexpr std::size_t k_buffer_size = std::size_t { 64 } * 1024;

bool is_time_out(std::error_code error)
{
    // A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out reports "try again", so that
    // counts as a time-out here.
    return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block
        || error == std::errc::timed_out;
}

WireFailure failure_of(std::error_code error)
{
    if (is_time_out(error))
        return { WireFailure::Cause::timed_out, "timed out" };
    return { WireFailure::Cause::other, error.message() };
}

WireFailure stream_ended()
{
    return { WireFailure::Cause::ended, "the server closed the connection" };
}

void set_read_limit(platform::TcpStream& stream, std::chrono::milliseconds limit)
{
    // At least 1 ms, because a zero timeval would mean waiting without limit. 1500 ms becomes 1 s
    // and 500,000 microseconds.
    const auto micros = std::max<std::int64_t>(std::chrono::microseconds(limit).count(), 1000);
    timeval value { static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000) };
    ::setsockopt(stream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void put_wire_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    // High byte first, as the protocol wants: 1920 (0x0780) goes out as 07 80.
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

VncWire::VncWire(platform::TcpStream& stream)
    : m_stream(&stream)
    , m_buffer(k_buffer_size)
{
}

void VncWire::set_limits(std::chrono::milliseconds limit)
{
    const int fd = m_stream->native_handle();
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    set_read_limit(*m_stream, limit);
    const auto micros = std::chrono::microseconds(limit).count();
    timeval value { static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000) };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

std::expected<void, WireFailure> VncWire::fill()
{
    // This overwrites the buffer from its start, so callers must have used up the old bytes. On
    // failure both positions stay as they were, still empty, and a later call may try again.
    auto got = m_stream->read_some(std::as_writable_bytes(std::span(m_buffer)));
    if (!got)
        return std::unexpected(failure_of(got.error()));
    if (*got == 0)
        return std::unexpected(stream_ended());
    m_begin = 0;
    m_end = *got;
    return {};
}

std::expected<void, WireFailure> VncWire::read(std::span<std::uint8_t> into)
{
    for (;;) {
        const std::size_t piece = std::min(into.size(), m_end - m_begin);
        if (piece > 0) {
            std::memcpy(into.data(), m_buffer.data() + m_begin, piece);
            m_begin += piece;
            into = into.subspan(piece);
        }
        if (into.empty())
            return {};
        // The buffer is empty here, since the copy above took all it had. Asking for 100,000 bytes
        // reads straight into place; if 40,000 arrive, the remaining 60,000 are below 65,536 and
        // come through the buffer.
        if (into.size() < m_buffer.size()) {
            SW_TRY(fill());
            continue;
        }
        // Large pieces (a Raw row, a ZRLE block) go straight to their place.
        auto got = m_stream->read_some(std::as_writable_bytes(into));
        if (!got)
            return std::unexpected(failure_of(got.error()));
        if (*got == 0)
            return std::unexpected(stream_ended());
        into = into.subspan(*got);
        if (into.empty())
            return {};
    }
}

std::expected<void, WireFailure> VncWire::write(std::span<const std::uint8_t> bytes)
{
    auto done = m_stream->write_all(std::as_bytes(bytes));
    if (!done)
        return std::unexpected(failure_of(done.error()));
    return {};
}

std::expected<std::optional<std::uint8_t>, WireFailure> VncWire::next_byte(
    std::chrono::milliseconds wait, std::chrono::milliseconds afterwards)
{
    if (m_begin == m_end) {
        // The short wait applies to this one refill; the usual limit is put back before the result
        // is looked at, so failures restore it too. With a byte already buffered the socket isn't
        // touched.
        set_read_limit(*m_stream, wait);
        auto filled = fill();
        set_read_limit(*m_stream, afterwards);
        if (!filled && filled.error().cause == WireFailure::Cause::timed_out)
            return std::nullopt;
        SW_TRY(std::move(filled));
    }
    return m_buffer[m_begin++];
}

VncResult<void> vnc_read(VncConnection& connection, std::span<std::uint8_t> into)
{
    // The cause is dropped and just its text kept, so a time-out here also ends as a lost
    // connection.
    auto done = connection.wire.read(into);
    if (!done)
        return std::unexpected(connection_lost(done.error().text));
    return {};
}

VncResult<void> vnc_send(VncConnection& connection, std::span<const std::uint8_t> bytes)
{
    auto done = connection.wire.write(bytes);
    if (!done)
        return std::unexpected(VncError::other(fmt::format("Sending to the VNC server failed: {}", done.error().text)));
    return {};
}

VncResult<void> vnc_update_request(VncConnection& connection, bool incremental)
{
    // Ten bytes: type 3, the incremental flag, then x, y, width and height. The size is read from
    // the framebuffer at each call, so a request after a resize covers the new desktop.
    std::vector<std::uint8_t> request { 3, static_cast<std::uint8_t>(incremental ? 1 : 0) };
    put_wire_u16(request, 0);
    put_wire_u16(request, 0);
    put_wire_u16(request, connection.screen.framebuffer.width());
    put_wire_u16(request, connection.screen.framebuffer.height());
    return vnc_send(connection, request);
}

} // namespace stallwick::console
