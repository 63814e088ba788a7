// The VNC console's run on its thread: the handshake (vnc_handshake.cpp),
// then one loop until the console ends. Each pass carries out one queued
// command of the owner's, or else sends one pending typed key and waits at
// most 5 ms for one server message:
//
//   0 FramebufferUpdate     decoded into the picture (vnc_screen.hpp)
//   1 SetColourMapEntries   padding u8, first u16, count u16, 6 bytes a colour; dropped
//   2 Bell                  no data
//   3 ServerCutText         3 padding, length u32, Latin-1 text
//
// After an update the changed part is published to the handle, the next
// update is asked for (whole after a resize, else incremental) and the
// frame-ready flag raised, so exactly one request is outstanding at a time.

#include "console/vnc_client.hpp"

#include "console/vnc_connection.hpp"
#include "console/vnc_input.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <fmt/format.h>
#include <utility>

namespace stallwick::console {

namespace {

constexpr auto k_message_wait = std::chrono::milliseconds(5);
constexpr std::uint32_t k_max_cut_text = 4'194'304;

template <class T> using Step = VncResult<T>;

// What the loop keeps across passes besides the connection.
struct RunState {
    std::deque<TypedKey> typed_keys; // sent one a pass while no command waits
    bool keys_by_place_told = false;
};

Step<void> send_message(VncConnection& connection, const VncMessage& message)
{
    return vnc_send(connection, message);
}

Step<void> send_pointer(VncConnection& connection)
{
    return send_message(
        connection, pointer_event_message(connection.button_mask, connection.pointer_x, connection.pointer_y));
}

// One command of the owner's as VNC input; closing is the caller's.
Step<void> carry_out(VncConnection& connection, RunState& run, const ConsoleCommand& command)
{
    if (const auto* key = std::get_if<KeyCommand>(&command))
        return send_message(connection, key_event_message(key->keysym, key->down));
    if (const auto* key = std::get_if<KeyScanCommand>(&command)) {
        if (key->scan != 0 && connection.screen.qemu_keys)
            return send_message(connection, qemu_key_event_message(key->keysym, key->scan, key->down));
        return send_message(connection, key_event_message(key->keysym, key->down));
    }
    if (const auto* pointer = std::get_if<PointerCommand>(&command)) {
        const VncFramebuffer& picture = connection.screen.framebuffer;
        connection.pointer_x = std::min<std::uint16_t>(pointer->x, picture.width() - 1);
        connection.pointer_y = std::min<std::uint16_t>(pointer->y, picture.height() - 1);
        return send_pointer(connection);
    }
    if (const auto* button = std::get_if<ButtonCommand>(&command)) {
        if (button->button > 2)
            return {};
        const auto bit = static_cast<std::uint8_t>(1u << button->button);
        connection.button_mask = button->down ? connection.button_mask | bit : connection.button_mask & ~bit;
        return send_pointer(connection);
    }
    if (const auto* wheel = std::get_if<WheelCommand>(&command)) {
        for (std::uint8_t mask : wheel_masks(connection.button_mask, wheel->vertical, wheel->steps))
            SW_TRY(send_message(connection, pointer_event_message(mask, connection.pointer_x, connection.pointer_y)));
        return {};
    }
    if (const auto* type = std::get_if<TypeCommand>(&command)) {
        for (const TypedKey& key : keys_for_text(type->text))
            run.typed_keys.push_back(key);
        return {};
    }
    if (const auto* clipboard = std::get_if<ClipboardCommand>(&command))
        return send_message(connection, client_cut_text_message(clipboard->text));
    return {};
}

Step<void> skip_colour_map(VncConnection& connection)
{
    std::array<std::uint8_t, 5> head {};
    SW_TRY(vnc_read(connection, head));
    const auto count = static_cast<std::uint16_t>(head[3] << 8 | head[4]);
    WireSource source(connection);
    return skip_bytes(source, std::uint64_t { count } * 6);
}

// The text with each carriage return that comes before a line feed left out.
std::string without_crlf(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

Step<std::string> read_cut_text(VncConnection& connection)
{
    std::array<std::uint8_t, 7> head {};
    SW_TRY(vnc_read(connection, head));
    const std::uint32_t length
        = std::uint32_t { head[3] } << 24 | std::uint32_t { head[4] } << 16 | std::uint32_t { head[5] } << 8 | head[6];
    if (length > k_max_cut_text)
        return std::unexpected(VncError::other("The VNC server sent clipboard text that is too long."));
    std::string bytes(length, '\0');
    SW_TRY(vnc_read(connection, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
    return without_crlf(latin1_to_utf8(bytes));
}

// After an update: publish what changed, ask for the next one, raise the flag.
Step<void> finish_update(VncConnection& connection, ConsoleContext& context, const VncUpdateOutcome& outcome)
{
    const VncFramebuffer& picture = connection.screen.framebuffer;
    if (outcome.changed || outcome.resized)
        context.publish_frame(picture.pixels(), picture.width(), picture.height(), outcome.changed);
    SW_TRY(vnc_update_request(connection, !outcome.resized));
    context.raise_frame_ready();
    return {};
}

Step<void> read_server_message(VncConnection& connection, ConsoleContext& context, RunState& run, std::uint8_t type)
{
    switch (type) {
    case 0: {
        WireSource source(connection);
        const auto outcome = SW_TRY(read_framebuffer_update(source, connection.screen));
        if (connection.screen.qemu_keys && !run.keys_by_place_told) {
            context.set_keys_by_place();
            run.keys_by_place_told = true;
        }
        return finish_update(connection, context, outcome);
    }
    case 1:
        return skip_colour_map(connection);
    case 2:
        context.emit(Bell {});
        return {};
    case 3: {
        ClipboardText clipboard;
        clipboard.text = SW_TRY(read_cut_text(connection));
        context.emit(std::move(clipboard));
        return {};
    }
    default:
        return std::unexpected(
            VncError::other(fmt::format("The VNC server sent a message this program does not know (type {}).", type)));
    }
}

// The next message's type, or none when no message began within the wait.
Step<std::optional<std::uint8_t>> wait_for_message(VncConnection& connection)
{
    auto type = connection.wire.next_byte(k_message_wait, connection.io_limit);
    if (type)
        return *type;
    if (type.error().cause == WireFailure::Cause::ended)
        return std::unexpected(VncError::other("The VNC server closed the connection."));
    return std::unexpected(connection_lost(type.error().text));
}

// Runs until the owner closes the console (success) or a failure ends it.
Step<void> serve(VncConnection& connection, ConsoleContext& context)
{
    RunState run;
    for (;;) {
        if (auto command = context.next_command()) {
            if (std::holds_alternative<CloseCommand>(*command))
                return {};
            SW_TRY(carry_out(connection, run, *command));
            continue;
        }
        if (!run.typed_keys.empty()) {
            const TypedKey key = run.typed_keys.front();
            run.typed_keys.pop_front();
            SW_TRY(send_message(connection, key_event_message(key.keysym, key.down)));
        }
        const auto type = SW_TRY(wait_for_message(connection));
        if (type)
            SW_TRY(read_server_message(connection, context, run, *type));
    }
}

std::string run_vnc_console(ConsoleContext& context, std::optional<std::string> password, const VncOptions& options)
{
    // The link's password is handed out once; a second ask gets nothing.
    PasswordProvider ask_password
        = [password = std::move(password)]() mutable { return std::exchange(password, std::nullopt); };
    auto connected = vnc_handshake(context.stream(), ask_password, options.encodings, options.io_limit);
    if (!connected)
        return std::move(connected).error().text;
    VncConnection& connection = *connected;
    connection.screen.counts = options.rect_counts;
    const VncFramebuffer& picture = connection.screen.framebuffer;
    // The black first picture: the owner can copy from the moment it opens.
    context.publish_frame(picture.pixels(), picture.width(), picture.height(), std::nullopt);
    context.set_open();
    ConsoleOpened opened;
    opened.name = connection.name;
    opened.width = picture.width();
    opened.height = picture.height();
    context.emit(std::move(opened));
    auto served = serve(connection, context);
    if (!served)
        return std::move(served).error().text;
    return std::string(k_closed_by_owner);
}

} // namespace

ConsoleHandle open_vnc_console(platform::TcpStream stream, std::optional<std::string> password, ViewMode view,
    ConsoleEvents events, VncOptions options)
{
    auto client = [password = std::move(password), options = std::move(options)](ConsoleContext& context) mutable {
        return run_vnc_console(context, std::move(password), options);
    };
    return start_console(std::move(stream), view, std::move(events), std::move(client));
}

} // namespace stallwick::console
