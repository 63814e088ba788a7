// Everything a VNC server sends, from its greeting on: the client's handshake over one end of
// a socket pair whose other end holds the input, then the updates that follow as the
// console thread reads them. The handshake gives a connection or one of the client's texts;
// the desktop it opens has the size the server gave.

#include "console/vnc_client.hpp"
#include "console/vnc_connection.hpp"
#include "fuzz/target.hpp"
#include "fuzz/vnc_screen_checks.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace vnc_handshake_target {
namespace {

using namespace stallwick;

struct SocketPair {
    platform::TcpStream server; // kept open, unread, so that the client's writes succeed
    platform::TcpStream client;
};

// The server's bytes waiting at the client's end, after which the server sends nothing.
std::optional<SocketPair> pair_with(std::span<const std::uint8_t> bytes)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::nullopt;
    platform::TcpStream server(ends[0]);
    platform::TcpStream client(ends[1]);
    const int room = 1 << 20;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // Runs are at most 64 KiB long (fuzz/run), which the buffer holds without a reader.
    if (!server.write_all(std::as_bytes(bytes)))
        return std::nullopt;
    server.shutdown_send();
    return SocketPair { std::move(server), std::move(client) };
}

int vnc_handshake(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536)
        return 0;
    auto ends = pair_with(std::span(data, size));
    FUZZ_CHECK(ends.has_value(), "no socket pair");
    int asked = 0;
    const console::PasswordProvider password = [&]() -> std::optional<std::string> {
        ++asked;
        return std::string("secret");
    };
    auto connection = console::vnc_handshake(ends->client, password, console::k_vnc_encodings, std::chrono::seconds(5));
    FUZZ_CHECK(asked <= 1, "the password was asked for more than once");
    if (!connection) {
        fuzz::show(connection.error().text);
        FUZZ_CHECK(!connection.error().text.empty(), "a handshake error without text");
        FUZZ_CHECK(connection.error().kind != console::VncErrorKind::password_refused || asked == 1,
            "a refused password that was never given");
        return 0;
    }
    auto& screen = connection->screen;
    fuzz::show(
        fmt::format("opened \"{}\" {}x{}", connection->name, screen.framebuffer.width(), screen.framebuffer.height()));
    FUZZ_CHECK(screen.framebuffer.width() >= 1 && screen.framebuffer.height() >= 1, "an empty desktop");
    console::WireSource source(*connection);
    for (;;) {
        std::array<std::uint8_t, 1> type {};
        if (!console::vnc_read(*connection, type) || type[0] != 0)
            return 0;
        auto outcome = console::read_framebuffer_update(source, screen);
        if (!outcome) {
            fuzz::show(outcome.error().text);
            fuzz::check_vnc_error(outcome.error());
            return 0;
        }
        fuzz::show(fmt::format("update of {} pixels", outcome->drawn_pixels));
        fuzz::check_update(screen, *outcome);
    }
}

const fuzz::Registration k_registration({ .name = "vnc_handshake", .run = vnc_handshake });

} // namespace
} // namespace vnc_handshake_target
