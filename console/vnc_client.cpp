// RFB as this client speaks it; every number is big-endian.
//
//   server: "RFB 003.00x\n"             client: the version it chose, same form
//   3.3:  server: security type u32 (0 = refused + reason, 1 = None, 2 = VNC)
//   3.7+: server: count u8 (0 = refused + reason), then count type bytes
//         client: the chosen type u8
//   VNC:  server: 16-byte challenge     client: 16-byte DES answer
//   server: security result u32 (0 = ok) — after VNC authentication always,
//           after None only in 3.8; a 3.8 failure carries a reason
//   client: ClientInit (shared flag 1)
//   server: ServerInit: width u16, height u16, pixel format (16 bytes, the
//           first is bits per pixel), name length u32, name
//   client: SetEncodings [Raw], FramebufferUpdateRequest (full screen)
//   then server messages: 0 FramebufferUpdate, 1 SetColourMapEntries,
//   2 Bell, 3 ServerCutText; each picture is answered with an incremental
//   request, so the server sends the next one when the screen changes.
//
// A reason is a length u32 and that many bytes. Every failure ends the
// console with a short sentence for people as its end text.

#include "console/vnc_client.hpp"

#include "console/vnc_auth.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <span>
#include <vector>

namespace stallwick::console {

namespace {

template <class T> using Step = std::expected<T, std::string>;

constexpr std::uint8_t k_security_none = 1;
constexpr std::uint8_t k_security_vnc = 2;
constexpr std::size_t k_max_name = std::size_t {64} << 10;
constexpr std::size_t k_max_reason = std::size_t {4} << 10;
constexpr std::size_t k_max_cut_text = std::size_t {1} << 20;

std::string stream_failure(std::error_code error)
{
    if (error == platform::end_of_stream_error())
        return "The server closed the connection.";
    return fmt::format("The connection to the server failed: {}.", error.message());
}

// The RFB byte stream, read and written in whole pieces.
class RfbStream {
public:
    explicit RfbStream(platform::TcpStream& stream)
        : m_stream(stream)
    {
    }

    Step<std::uint8_t> u8()
    {
        std::array<std::uint8_t, 1> b {};
        SW_TRY(read(b));
        return b[0];
    }
    Step<std::uint16_t> u16()
    {
        std::array<std::uint8_t, 2> b {};
        SW_TRY(read(b));
        return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    }
    Step<std::uint32_t> u32()
    {
        std::array<std::uint8_t, 4> b {};
        SW_TRY(read(b));
        return std::uint32_t { b[0] } << 24 | std::uint32_t { b[1] } << 16 | std::uint32_t { b[2] } << 8 | b[3];
    }
    Step<std::string> text(std::size_t length)
    {
        std::string out(length, '\0');
        SW_TRY(read(std::as_writable_bytes(std::span(out))));
        return out;
    }
    Step<void> skip(std::uint64_t length)
    {
        std::array<std::byte, 64 * 1024> sink;
        while (length > 0) {
            auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, sink.size()));
            SW_TRY(read(std::span(sink).first(piece)));
            length -= piece;
        }
        return {};
    }
    template <std::size_t N> Step<void> read(std::array<std::uint8_t, N>& into)
    {
        return read(std::as_writable_bytes(std::span(into)));
    }
    Step<void> read(std::span<std::byte> into)
    {
        auto done = m_stream.read_exact(into);
        if (!done)
            return std::unexpected(stream_failure(done.error()));
        return {};
    }
    Step<void> write(std::span<const std::uint8_t> bytes)
    {
        auto done = m_stream.write_all(std::as_bytes(bytes));
        if (!done)
            return std::unexpected(stream_failure(done.error()));
        return {};
    }

private:
    platform::TcpStream& m_stream;
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// "{what}." or "{what}: {reason}." with the server's reason made printable.
std::string with_reason(std::string_view what, std::string_view raw_reason)
{
    std::string reason = text_from_server(raw_reason);
    std::ranges::replace_if(
        reason, [](char c) { return is_control(static_cast<unsigned char>(c)); }, ' ');
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    while (!reason.empty() && reason.front() == ' ')
        reason.erase(reason.begin());
    if (reason.empty())
        return fmt::format("{}.", what);
    return fmt::format("{}: {}.", what, reason);
}

Step<std::string> read_reason(RfbStream& rfb)
{
    auto length = SW_TRY(rfb.u32());
    return rfb.text(std::min<std::size_t>(length, k_max_reason));
}

Step<int> exchange_versions(RfbStream& rfb)
{
    std::array<std::uint8_t, 12> greeting {};
    SW_TRY(rfb.read(greeting));
    auto minor = SW_TRY(choose_rfb_minor(std::string_view(reinterpret_cast<const char*>(greeting.data()), 12)));
    auto answer = fmt::format("RFB 003.{:03}\n", minor);
    SW_TRY(rfb.write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())));
    return minor;
}

Step<std::uint8_t> choose_security(RfbStream& rfb, int minor, const std::optional<std::string>& password)
{
    if (minor == 3) {
        auto type = SW_TRY(rfb.u32());
        if (type == 0)
            return std::unexpected(with_reason("The server refused the connection", SW_TRY(read_reason(rfb))));
        if (type != k_security_none && type != k_security_vnc)
            return std::unexpected(fmt::format("The server asks for a kind of security this client lacks ({}).", type));
        if (type == k_security_vnc && !password)
            return std::unexpected(std::string("The server asks for a VNC password, and none is known."));
        return static_cast<std::uint8_t>(type);
    }
    auto count = SW_TRY(rfb.u8());
    if (count == 0)
        return std::unexpected(with_reason("The server refused the connection", SW_TRY(read_reason(rfb))));
    std::string offered = SW_TRY(rfb.text(count));
    auto offers = [&](std::uint8_t type) { return offered.find(static_cast<char>(type)) != std::string::npos; };
    std::uint8_t chosen = 0;
    if (offers(k_security_none))
        chosen = k_security_none;
    else if (offers(k_security_vnc) && password)
        chosen = k_security_vnc;
    else if (offers(k_security_vnc))
        return std::unexpected(std::string("The server asks for a VNC password, and none is known."));
    else
        return std::unexpected(std::string("The server offers no kind of security this client has."));
    std::array<std::uint8_t, 1> answer { chosen };
    SW_TRY(rfb.write(answer));
    return chosen;
}

Step<void> pass_security(RfbStream& rfb, int minor, const std::optional<std::string>& password)
{
    auto chosen = SW_TRY(choose_security(rfb, minor, password));
    if (chosen == k_security_vnc) {
        VncChallenge challenge {};
        SW_TRY(rfb.read(challenge));
        VncChallenge response = vnc_auth_response(*password, challenge);
        SW_TRY(rfb.write(response));
    }
    if (chosen == k_security_none && minor < 8)
        return {};
    auto result = SW_TRY(rfb.u32());
    if (result == 0)
        return {};
    std::string reason;
    if (minor >= 8)
        reason = SW_TRY(read_reason(rfb));
    if (chosen == k_security_vnc)
        return std::unexpected(std::string("The server did not accept the VNC password."));
    return std::unexpected(with_reason("The server refused the connection", reason));
}

struct ServerInit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t bytes_per_pixel = 0;
    std::string name;
};

Step<ServerInit> read_server_init(RfbStream& rfb)
{
    ServerInit init;
    init.width = SW_TRY(rfb.u16());
    init.height = SW_TRY(rfb.u16());
    std::array<std::uint8_t, 16> format {};
    SW_TRY(rfb.read(format));
    const std::uint8_t bits = format[0];
    if (bits != 8 && bits != 16 && bits != 32)
        return std::unexpected(fmt::format("The server uses {} bits per pixel, which this client cannot read.", bits));
    init.bytes_per_pixel = static_cast<std::uint8_t>(bits / 8);
    auto length = SW_TRY(rfb.u32());
    if (length > k_max_name)
        return std::unexpected(std::string("The server sent a desktop name that is too long."));
    init.name = text_from_server(SW_TRY(rfb.text(length)));
    return init;
}

Step<void> ask_for_frame(RfbStream& rfb, const ServerInit& init, bool incremental)
{
    std::vector<std::uint8_t> request { 3, static_cast<std::uint8_t>(incremental ? 1 : 0) };
    put_u16(request, 0);
    put_u16(request, 0);
    put_u16(request, init.width);
    put_u16(request, init.height);
    return rfb.write(request);
}

Step<void> ask_for_raw_frames(RfbStream& rfb, const ServerInit& init)
{
    // SetEncodings with the one encoding Raw (0).
    const std::array<std::uint8_t, 8> encodings { 2, 0, 0, 1, 0, 0, 0, 0 };
    SW_TRY(rfb.write(encodings));
    return ask_for_frame(rfb, init, false);
}

Step<void> read_frame(RfbStream& rfb, const ServerInit& init)
{
    SW_TRY(rfb.u8()); // padding
    auto rectangles = SW_TRY(rfb.u16());
    for (std::uint16_t i = 0; i < rectangles; ++i) {
        std::uint32_t x = SW_TRY(rfb.u16());
        std::uint32_t y = SW_TRY(rfb.u16());
        std::uint32_t w = SW_TRY(rfb.u16());
        std::uint32_t h = SW_TRY(rfb.u16());
        auto encoding = SW_TRY(rfb.u32());
        if (encoding != 0)
            return std::unexpected(std::string("The server sent a picture in an encoding that was not asked for."));
        if (x + w > init.width || y + h > init.height)
            return std::unexpected(std::string("The server sent a picture larger than its screen."));
        SW_TRY(rfb.skip(std::uint64_t { w } * h * init.bytes_per_pixel));
    }
    return {};
}

Step<void> skip_colour_map(RfbStream& rfb)
{
    SW_TRY(rfb.u8()); // padding
    SW_TRY(rfb.u16()); // first colour
    auto count = SW_TRY(rfb.u16());
    return rfb.skip(std::uint64_t { count } * 6);
}

Step<std::string> read_cut_text(RfbStream& rfb)
{
    std::array<std::uint8_t, 3> padding {};
    SW_TRY(rfb.read(padding));
    auto length = SW_TRY(rfb.u32());
    // Only the first MiB is kept; the rest is read past so the stream stays in step.
    const std::size_t kept = std::min<std::size_t>(length, k_max_cut_text);
    std::string text = SW_TRY(rfb.text(kept));
    SW_TRY(rfb.skip(length - kept));
    return text_from_server(text);
}

Step<void> read_server_messages(RfbStream& rfb, ConsoleContext& context, const ServerInit& init)
{
    for (;;) {
        if (context.next_command() == ConsoleCommand::close)
            return {};
        auto type = SW_TRY(rfb.u8());
        switch (type) {
        case 0:
            SW_TRY(read_frame(rfb, init));
            context.emit(FrameReady {});
            SW_TRY(ask_for_frame(rfb, init, true));
            break;
        case 1:
            SW_TRY(skip_colour_map(rfb));
            break;
        case 2:
            context.emit(Bell {});
            break;
        case 3: {
            ClipboardText clipboard;
            clipboard.text = SW_TRY(read_cut_text(rfb));
            context.emit(std::move(clipboard));
            break;
        }
        default:
            return std::unexpected(fmt::format("The server sent a message this client does not know (type {}).", type));
        }
    }
}

Step<void> speak_rfb(ConsoleContext& context, const std::optional<std::string>& password)
{
    RfbStream rfb(context.stream());
    auto minor = SW_TRY(exchange_versions(rfb));
    SW_TRY(pass_security(rfb, minor, password));
    const std::array<std::uint8_t, 1> shared { 1 };
    SW_TRY(rfb.write(shared));
    auto init = SW_TRY(read_server_init(rfb));
    ConsoleOpened opened;
    opened.name = init.name;
    opened.width = init.width;
    opened.height = init.height;
    context.emit(std::move(opened));
    SW_TRY(ask_for_raw_frames(rfb, init));
    return read_server_messages(rfb, context, init);
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (byte(i) & 0x3f);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (overlong || surrogate || code > 0x10ffff)
        return 0;
    return length;
}

bool is_utf8(std::string_view s)
{
    while (!s.empty()) {
        std::size_t length = utf8_sequence_length(s);
        if (length == 0)
            return false;
        s.remove_prefix(length);
    }
    return true;
}

} // namespace

std::expected<int, std::string> choose_rfb_minor(std::string_view greeting)
{
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool shaped = greeting.size() == 12 && greeting.substr(0, 4) == "RFB " && greeting[7] == '.'
        && greeting[11] == '\n' && std::all_of(greeting.begin() + 4, greeting.begin() + 7, is_digit)
        && std::all_of(greeting.begin() + 8, greeting.begin() + 11, is_digit);
    if (!shaped)
        return std::unexpected(std::string("The server does not speak RFB."));
    const int major = std::stoi(std::string(greeting.substr(4, 3)));
    const int minor = std::stoi(std::string(greeting.substr(8, 3)));
    if (major > 3)
        return 8;
    if (major < 3 || minor < 3)
        return std::unexpected(
            fmt::format("The server speaks RFB {}.{}, which is too old for this client.", major, minor));
    if (minor >= 8)
        return 8;
    if (minor == 7)
        return 7;
    // 3.4 to 3.6 are not versions of the protocol; they are spoken as 3.3.
    return 3;
}

std::string text_from_server(std::string_view bytes)
{
    if (is_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
            continue;
        }
        out.push_back(static_cast<char>(0xc0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
    return out;
}

ConsoleHandle open_vnc_console(
    platform::TcpStream stream, std::optional<std::string> password, ViewMode view, ConsoleEvents events)
{
    auto client = [password = std::move(password)](ConsoleContext& context) -> std::string {
        auto spoken = speak_rfb(context, password);
        if (!spoken)
            return std::move(spoken).error();
        return std::string(k_closed_by_owner);
    };
    return start_console(std::move(stream), view, std::move(events), std::move(client));
}

} // namespace stallwick::console
