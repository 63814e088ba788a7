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
//   client: SetPixelFormat (R, G, B, unused bytes), SetEncodings [ZRLE,
//           Hextile, CopyRect, RRE, Raw, QEMU keys, ExtendedDesktopSize,
//           DesktopSize], FramebufferUpdateRequest (full screen)
//   then server messages: 0 FramebufferUpdate, 1 SetColourMapEntries,
//   2 Bell, 3 ServerCutText. An update is rectangles of x, y, w, h u16 and
//   an encoding s32, each decoded into the client's picture (vnc_*.cpp) or
//   a pseudo-encoding that changes the size or announces QEMU keys; each
//   update is answered with the next request, incremental unless the size
//   changed, so the server sends the next one when the screen changes.
//   Between messages the loop waits at most 5 ms for the next one, so the
//   owner's queued input (vnc_input.hpp) never waits for a silent server.
//
// A reason is a length u32 and that many bytes. Every failure ends the
// console with a short sentence for people as its end text.

#include "console/vnc_client.hpp"

#include "console/vnc_auth.hpp"
#include "console/vnc_decoders.hpp"
#include "console/vnc_input.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fmt/format.h>
#include <span>
#include <sys/socket.h>
#include <sys/time.h>
#include <type_traits>
#include <vector>

namespace stallwick::console {

namespace {

template <class T> using Step = std::expected<T, std::string>;

constexpr std::uint8_t k_security_none = 1;
constexpr std::uint8_t k_security_vnc = 2;
constexpr std::size_t k_max_name = std::size_t { 64 } << 10;
constexpr std::size_t k_max_reason = std::size_t { 4 } << 10;
constexpr std::size_t k_max_cut_text = std::size_t { 1 } << 20;

constexpr std::chrono::microseconds k_message_wait = std::chrono::milliseconds(5);
constexpr std::chrono::microseconds k_rest_of_message = std::chrono::seconds(30);

constexpr std::int32_t k_encoding_qemu_key_event = -258;
constexpr std::int32_t k_encoding_extended_desktop_size = -308;
constexpr std::int32_t k_encoding_desktop_size = -223;
// Asked for in this order of preference.
constexpr std::array<std::int32_t, 8> k_encodings { k_encoding_zrle, k_encoding_hextile, k_encoding_copy_rect,
    k_encoding_rre, k_encoding_raw, k_encoding_qemu_key_event, k_encoding_extended_desktop_size,
    k_encoding_desktop_size };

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
    std::string name;
};

Step<ServerInit> read_server_init(RfbStream& rfb)
{
    ServerInit init;
    init.width = SW_TRY(rfb.u16());
    init.height = SW_TRY(rfb.u16());
    std::array<std::uint8_t, 16> format {};
    SW_TRY(rfb.read(format));
    // The server's own pixel format does not matter: SetPixelFormat sets ours.
    auto length = SW_TRY(rfb.u32());
    if (length > k_max_name)
        return std::unexpected(std::string("The server sent a desktop name that is too long."));
    init.name = text_from_server(SW_TRY(rfb.text(length)));
    return init;
}

Step<void> ask_for_frame(RfbStream& rfb, std::uint16_t width, std::uint16_t height, bool incremental)
{
    std::vector<std::uint8_t> request { 3, static_cast<std::uint8_t>(incremental ? 1 : 0) };
    put_u16(request, 0);
    put_u16(request, 0);
    put_u16(request, width);
    put_u16(request, height);
    return rfb.write(request);
}

// Pixels as four bytes red, green, blue, unused: 32 bits, depth 24,
// little-endian true colour with red at bit 0, green at 8, blue at 16.
Step<void> set_pixel_format(RfbStream& rfb)
{
    const std::array<std::uint8_t, 20> message { 0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0 };
    return rfb.write(message);
}

Step<void> set_encodings(RfbStream& rfb)
{
    std::vector<std::uint8_t> message { 2, 0 };
    put_u16(message, static_cast<std::uint16_t>(k_encodings.size()));
    for (std::int32_t encoding : k_encodings) {
        const auto bits = static_cast<std::uint32_t>(encoding);
        put_u16(message, static_cast<std::uint16_t>(bits >> 16));
        put_u16(message, static_cast<std::uint16_t>(bits));
    }
    return rfb.write(message);
}

// The decoders read the connection through this; a failed read keeps the
// stream's own end text.
class StreamSource final : public VncByteSource {
public:
    explicit StreamSource(RfbStream& rfb)
        : m_rfb(rfb)
    {
    }
    VncResult<void> read(std::span<std::uint8_t> into) override
    {
        auto done = m_rfb.read(std::as_writable_bytes(into));
        if (!done)
            return std::unexpected(VncError::other(std::move(done).error()));
        return {};
    }

private:
    RfbStream& m_rfb;
};

template <class T> Step<T> step_of(VncResult<T> result)
{
    if (!result)
        return std::unexpected(std::move(result).error().text);
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(result).value();
}

// The client's side of one open connection: its picture and the decoders'
// state, which lives as long as the connection.
struct VncSession {
    explicit VncSession(RfbStream& stream)
        : rfb(stream)
        , source(stream)
    {
    }
    RfbStream& rfb;
    StreamSource source;
    VncFramebuffer framebuffer;
    ZrleDecoder zrle;
    bool qemu_keys = false;
    bool keys_by_place_told = false;
    std::uint16_t pointer_x = 0;
    std::uint16_t pointer_y = 0;
    std::uint8_t button_mask = 0;
    std::deque<TypedKey> typed_keys; // sent one a pass while no command waits
};

// What one FramebufferUpdate did to the picture.
struct UpdateOutcome {
    std::optional<ChangedRect> changed;
    bool resized = false;
};

void grow(std::optional<ChangedRect>& bounds, ChangedRect r)
{
    if (!bounds) {
        bounds = r;
        return;
    }
    bounds->x0 = std::min(bounds->x0, r.x0);
    bounds->y0 = std::min(bounds->y0, r.y0);
    bounds->x1 = std::max(bounds->x1, r.x1);
    bounds->y1 = std::max(bounds->y1, r.y1);
}

Step<void> decode_rectangle(VncSession& session, std::int32_t encoding, const VncRect& rect)
{
    switch (encoding) {
    case k_encoding_raw:
        return step_of(decode_raw(session.source, session.framebuffer, rect));
    case k_encoding_copy_rect:
        return step_of(decode_copy_rect(session.source, session.framebuffer, rect));
    case k_encoding_rre:
        return step_of(decode_rre(session.source, session.framebuffer, rect));
    case k_encoding_hextile:
        return step_of(decode_hextile(session.source, session.framebuffer, rect));
    case k_encoding_zrle:
        return step_of(session.zrle.decode(session.source, session.framebuffer, rect));
    default:
        return std::unexpected(
            fmt::format("The VNC server used a picture encoding that was not asked for ({}).", encoding));
    }
}

// ExtendedDesktopSize: x is the reason (ignored), y the status; only a
// successful change to another size is followed. The screen records are read
// and dropped.
Step<void> read_extended_desktop_size(VncSession& session, const VncRect& rect, UpdateOutcome& outcome)
{
    auto screens = SW_TRY(session.rfb.u8());
    SW_TRY(session.rfb.skip(3 + std::uint64_t { screens } * 16));
    const bool same = rect.w == session.framebuffer.width() && rect.h == session.framebuffer.height();
    if (rect.y != 0 || same)
        return {};
    SW_TRY(step_of(session.framebuffer.set_size(rect.w, rect.h)));
    outcome.resized = true;
    return {};
}

Step<UpdateOutcome> read_update(VncSession& session)
{
    RfbStream& rfb = session.rfb;
    UpdateOutcome outcome;
    SW_TRY(rfb.u8()); // padding
    auto rectangles = SW_TRY(rfb.u16());
    for (std::uint16_t i = 0; i < rectangles; ++i) {
        VncRect rect;
        rect.x = SW_TRY(rfb.u16());
        rect.y = SW_TRY(rfb.u16());
        rect.w = SW_TRY(rfb.u16());
        rect.h = SW_TRY(rfb.u16());
        const auto encoding = static_cast<std::int32_t>(SW_TRY(rfb.u32()));
        if (encoding == k_encoding_extended_desktop_size) {
            SW_TRY(read_extended_desktop_size(session, rect, outcome));
            continue;
        }
        if (encoding == k_encoding_qemu_key_event) {
            session.qemu_keys = true;
            continue;
        }
        if (encoding == k_encoding_desktop_size) {
            // Blanks the picture even at the same size; the full request
            // that follows a resize redraws it.
            SW_TRY(step_of(session.framebuffer.set_size(rect.w, rect.h)));
            outcome.resized = true;
            continue;
        }
        if (!session.framebuffer.contains(rect))
            return std::unexpected(rectangle_outside_desktop().text);
        if (rect.w == 0 || rect.h == 0)
            continue;
        SW_TRY(decode_rectangle(session, encoding, rect));
        grow(outcome.changed,
            { rect.x, rect.y, static_cast<std::uint16_t>(rect.x + rect.w),
                static_cast<std::uint16_t>(rect.y + rect.h) });
    }
    return outcome;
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

// After each update the changed part is published, the next update asked
// for (whole after a resize, else incremental) and the owner told, so
// exactly one request is outstanding at any time.
Step<void> finish_update(VncSession& session, ConsoleContext& context, const UpdateOutcome& outcome)
{
    const VncFramebuffer& picture = session.framebuffer;
    if (outcome.changed || outcome.resized)
        context.publish_frame(picture.pixels(), picture.width(), picture.height(), outcome.changed);
    SW_TRY(ask_for_frame(session.rfb, picture.width(), picture.height(), !outcome.resized));
    context.raise_frame_ready();
    return {};
}

Step<void> send_message(VncSession& session, const VncMessage& message)
{
    return session.rfb.write(message);
}

Step<void> send_pointer(VncSession& session)
{
    return send_message(session, pointer_event_message(session.button_mask, session.pointer_x, session.pointer_y));
}

// One command of the owner's as VNC input; closing is the caller's.
Step<void> carry_out(VncSession& session, const ConsoleCommand& command)
{
    if (const auto* key = std::get_if<KeyCommand>(&command))
        return send_message(session, key_event_message(key->keysym, key->down));
    if (const auto* key = std::get_if<KeyScanCommand>(&command)) {
        if (key->scan != 0 && session.qemu_keys)
            return send_message(session, qemu_key_event_message(key->keysym, key->scan, key->down));
        return send_message(session, key_event_message(key->keysym, key->down));
    }
    if (const auto* pointer = std::get_if<PointerCommand>(&command)) {
        const VncFramebuffer& picture = session.framebuffer;
        session.pointer_x = std::min<std::uint16_t>(pointer->x, picture.width() - 1);
        session.pointer_y = std::min<std::uint16_t>(pointer->y, picture.height() - 1);
        return send_pointer(session);
    }
    if (const auto* button = std::get_if<ButtonCommand>(&command)) {
        if (button->button > 2)
            return {};
        const auto bit = static_cast<std::uint8_t>(1u << button->button);
        session.button_mask = button->down ? session.button_mask | bit : session.button_mask & ~bit;
        return send_pointer(session);
    }
    if (const auto* wheel = std::get_if<WheelCommand>(&command)) {
        for (std::uint8_t mask : wheel_masks(session.button_mask, wheel->vertical, wheel->steps))
            SW_TRY(send_message(session, pointer_event_message(mask, session.pointer_x, session.pointer_y)));
        return {};
    }
    if (const auto* type = std::get_if<TypeCommand>(&command)) {
        for (const TypedKey& key : keys_for_text(type->text))
            session.typed_keys.push_back(key);
        return {};
    }
    if (const auto* clipboard = std::get_if<ClipboardCommand>(&command))
        return send_message(session, client_cut_text_message(clipboard->text));
    return {};
}

bool is_wait_over(std::error_code error)
{
    return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block
        || error == std::errc::timed_out;
}

void set_read_limit(platform::TcpStream& stream, std::chrono::microseconds limit)
{
    timeval value { static_cast<time_t>(limit.count() / 1'000'000),
        static_cast<suseconds_t>(limit.count() % 1'000'000) };
    // A limit that cannot be set leaves reads blocking; closing still wakes them.
    ::setsockopt(stream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// The next message's type, or none when no message came within a few
// milliseconds: queued input is never held back for long by a silent server.
Step<std::optional<std::uint8_t>> wait_for_message(platform::TcpStream& stream)
{
    set_read_limit(stream, k_message_wait);
    std::array<std::byte, 1> type {};
    auto got = stream.read_some(type);
    // The rest of a message that has begun must come in good time.
    set_read_limit(stream, k_rest_of_message);
    if (!got) {
        if (is_wait_over(got.error()))
            return std::nullopt;
        return std::unexpected(stream_failure(got.error()));
    }
    if (*got == 0)
        return std::unexpected(stream_failure(platform::end_of_stream_error()));
    return std::to_integer<std::uint8_t>(type[0]);
}

Step<void> read_server_message(VncSession& session, ConsoleContext& context, std::uint8_t type)
{
    RfbStream& rfb = session.rfb;
    switch (type) {
    case 0: {
        auto outcome = SW_TRY(read_update(session));
        if (session.qemu_keys && !session.keys_by_place_told) {
            context.set_keys_by_place();
            session.keys_by_place_told = true;
        }
        return finish_update(session, context, outcome);
    }
    case 1:
        return skip_colour_map(rfb);
    case 2:
        context.emit(Bell {});
        return {};
    case 3: {
        ClipboardText clipboard;
        clipboard.text = SW_TRY(read_cut_text(rfb));
        context.emit(std::move(clipboard));
        return {};
    }
    default:
        return std::unexpected(
            fmt::format("The VNC server sent a message this program does not know (type {}).", type));
    }
}

// Each pass carries out one queued command, or else sends one typed key and
// waits briefly for one server message.
Step<void> read_server_messages(VncSession& session, ConsoleContext& context)
{
    for (;;) {
        if (auto command = context.next_command()) {
            if (std::holds_alternative<CloseCommand>(*command))
                return {};
            SW_TRY(carry_out(session, *command));
            continue;
        }
        if (!session.typed_keys.empty()) {
            const TypedKey key = session.typed_keys.front();
            session.typed_keys.pop_front();
            SW_TRY(send_message(session, key_event_message(key.keysym, key.down)));
        }
        auto type = SW_TRY(wait_for_message(context.stream()));
        if (type)
            SW_TRY(read_server_message(session, context, *type));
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
    VncSession session(rfb);
    SW_TRY(step_of(session.framebuffer.set_size(init.width, init.height)));
    SW_TRY(set_pixel_format(rfb));
    SW_TRY(set_encodings(rfb));
    SW_TRY(ask_for_frame(rfb, init.width, init.height, false));
    // The black first picture: the owner can copy from the moment it opens.
    context.publish_frame(session.framebuffer.pixels(), init.width, init.height, std::nullopt);
    ConsoleOpened opened;
    opened.name = init.name;
    opened.width = init.width;
    opened.height = init.height;
    context.emit(std::move(opened));
    return read_server_messages(session, context);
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
