// What a VNC server sends once the console is open: a 3.8 handshake without a password for a
// 64x48 desktop, then the input as the server's messages, read by the console thread as a
// real console reads them (updates, colour maps, bells, clipboard texts, unknown types) until
// the server's end closes. The console opens, every clipboard text is UTF-8, the picture can
// be copied after each update with its changed part inside it, and the console ends with a
// text of its own.

#include "console/vnc_client.hpp"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "platform/text.hpp"

#include <atomic>
#include <memory>
#include <sys/socket.h>
#include <thread>

namespace vnc_messages_target {
namespace {

using namespace stallwick;

constexpr std::uint16_t k_width = 64;
constexpr std::uint16_t k_height = 48;

std::string server_opening()
{
    std::string bytes = "RFB 003.008\n";
    bytes += std::string("\x01\x01", 2); // one security type: none
    bytes += std::string(4, '\0'); // security result: ok
    bytes += std::string { '\0', static_cast<char>(k_width), '\0', static_cast<char>(k_height) };
    // 32 bits a pixel, depth 24, little endian, true colour, 255 each, shifts 16, 8, 0.
    bytes += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
    bytes += std::string("\x00\x00\x00\x04", 4) + "fuzz";
    return bytes;
}

struct SocketPair {
    platform::TcpStream server; // kept open and unread: the client's writes wait in its buffer
    platform::TcpStream client;
};

std::optional<SocketPair> pair_with(std::string_view bytes)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::nullopt;
    platform::TcpStream server(ends[0]);
    platform::TcpStream client(ends[1]);
    const int room = 1 << 21;
    for (const int end : ends) {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    if (!server.write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))))
        return std::nullopt;
    server.shutdown_send();
    return SocketPair { std::move(server), std::move(client) };
}

int vnc_messages(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536)
        return 0;
    static const std::string opening = server_opening();
    auto ends = pair_with(opening + std::string(fuzz::text_of(data, size)));
    FUZZ_CHECK(ends.has_value(), "no socket pair");
    auto events = std::make_shared<console::EventQueue>();
    // Held by the console thread until it has let go of the console, as an owner's ticket is.
    auto released = std::make_shared<std::atomic<bool>>(false);
    console::ConsoleHandle handle
        = console::open_vnc_console(std::move(ends->client), std::nullopt, console::ViewMode::interactive,
            { events, {}, std::shared_ptr<void>(nullptr, [released](void*) { *released = true; }) });
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> picture;
    bool opened = false;
    std::size_t bells = 0;
    for (;;) {
        auto event = events->next(std::chrono::seconds(8));
        FUZZ_CHECK(event.has_value(), "the console did not end after the server's end closed");
        if (const auto* open = std::get_if<console::ConsoleOpened>(&*event)) {
            FUZZ_CHECK(!opened && open->name == "fuzz" && open->width == k_width && open->height == k_height,
                console::debug_text(*event));
            opened = true;
        } else if (std::holds_alternative<console::FrameReady>(*event)) {
            FUZZ_CHECK(opened, "a picture before the console opened");
            // As a viewer does: a copy of the wrong size tells the size, and the next copies it
            // whole. The console thread may change the size again in between.
            auto copy = handle.copy_frame(picture, width, height);
            for (int tries = 0; tries < 8 && (copy.width != width || copy.height != height); ++tries) {
                width = copy.width;
                height = copy.height;
                picture.assign(std::size_t { width } * height * 4, 0);
                copy = handle.copy_frame(picture, width, height);
            }
            if (copy.changed && copy.width == width && copy.height == height) {
                const auto& rect = *copy.changed;
                FUZZ_CHECK(rect.x0 <= rect.x1 && rect.y0 <= rect.y1 && rect.x1 <= width && rect.y1 <= height,
                    fmt::format("changed {},{} to {},{} of {}x{}", rect.x0, rect.y0, rect.x1, rect.y1, width, height));
            }
        } else if (const auto* clipboard = std::get_if<console::ClipboardText>(&*event)) {
            FUZZ_CHECK(text::is_valid_utf8(clipboard->text), clipboard->text);
        } else if (std::holds_alternative<console::Bell>(*event)) {
            ++bells;
            FUZZ_CHECK(bells <= size, "more bells than bytes");
        } else if (const auto* closed = std::get_if<console::ConsoleClosed>(&*event)) {
            FUZZ_CHECK(opened, closed->end_text);
            FUZZ_CHECK(!closed->end_text.empty() && text::is_valid_utf8(closed->end_text), closed->end_text);
            FUZZ_CHECK(handle.end_text() == closed->end_text, closed->end_text);
            fuzz::show(closed->end_text);
            // The console thread lets go of the console after its closed event. The fuzzer
            // looks for leaks after each input, so nothing of this one may still be held.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (!*released) {
                FUZZ_CHECK(std::chrono::steady_clock::now() < limit, "the console thread did not end");
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            return 0;
        }
    }
}

const fuzz::Registration k_registration({ .name = "vnc_messages", .run = vnc_messages });

} // namespace
} // namespace vnc_messages_target
