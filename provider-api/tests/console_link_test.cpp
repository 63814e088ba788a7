/*
 * Exercises a connected pair of loopback sockets and the printed text of a console link. The
 * socket tests open real pairs, push short texts through one end and read them at the other, using
 * small helpers that turn stream errors into readable test output. The text tests open no
 * connection: they compare the printed form with exact strings, including how a password is masked
 * and how quotes are escaped.
 */
#include "provider-api/console_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <poll.h>
#include <string>
#include <string_view>

namespace {

using stallwick::platform::k_loopback;
using stallwick::platform::TcpStream;
using stallwick::provider::ConsoleLink;
using stallwick::provider::debug_text;
using stallwick::provider::loopback_pair;
using stallwick::provider::RdpTarget;

// The assertion leaves only this helper, so after a failed write the calling test carries on and
// its next read is likely to fail too.
void send_text(TcpStream& stream, std::string_view text)
{
    auto sent = stream.write_all(std::as_bytes(std::span(text)));
    ASSERT_TRUE(sent) << sent.error().message();
}

// A read error comes back as its message in angle brackets, so the caller's comparison fails and
// shows the reason.
std::string receive_text(TcpStream& stream, std::size_t count)
{
    std::string text(count, '\0');
    auto got = stream.read_exact(std::as_writable_bytes(std::span(text)));
    if (!got)
        return "<" + got.error().message() + ">";
    return text;
}

bool has_data_within(const TcpStream& stream, int milliseconds)
{
    // A closed or broken connection also makes poll return a positive count, so true can mean end
    // of stream as well as bytes. A timeout (0) and a failed poll (-1) both give false.
    pollfd watch { stream.native_handle(), POLLIN, 0 };
    return ::poll(&watch, 1, milliseconds) > 0;
}

TEST(LoopbackPair, CarriesBytesBothWays)
{
    auto pair = loopback_pair();
    ASSERT_TRUE(pair) << pair.error().message();
    auto& [connecting, accepted] = *pair;
    send_text(connecting, "ping");
    EXPECT_EQ(receive_text(accepted, 4), "ping");
    send_text(accepted, "pong!");
    EXPECT_EQ(receive_text(connecting, 5), "pong!");
}

TEST(LoopbackPair, ConnectingEndComesFirstAndBothAreOnLoopback)
{
    auto pair = loopback_pair();
    ASSERT_TRUE(pair) << pair.error().message();
    auto& [connecting, accepted] = *pair;
    auto connecting_local = connecting.local_address();
    auto accepted_local = accepted.local_address();
    ASSERT_TRUE(connecting_local && accepted_local);
    EXPECT_EQ(connecting_local->ipv4, k_loopback);
    EXPECT_EQ(accepted_local->ipv4, k_loopback);
    EXPECT_EQ(accepted.peer_address(), connecting_local);
    EXPECT_EQ(connecting.peer_address(), accepted_local);
}

TEST(LoopbackPair, ClosingOneEndIsTheEndOfStreamAtTheOther)
{
    for (bool close_connecting : { true, false }) {
        SCOPED_TRACE(close_connecting ? "connecting end closed" : "accepted end closed");
        auto pair = loopback_pair();
        ASSERT_TRUE(pair) << pair.error().message();
        TcpStream& closed = close_connecting ? pair->first : pair->second;
        TcpStream& open = close_connecting ? pair->second : pair->first;
        send_text(closed, "last");
        closed.close();
        EXPECT_EQ(receive_text(open, 4), "last") << "bytes sent before the close still arrive";
        std::array<std::byte, 8> buffer {};
        // End of stream is a successful read of zero bytes, not an error, hence the check for a
        // value before the count.
        auto got = open.read_some(buffer);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, 0u);
    }
}

TEST(LoopbackPair, TwoPairsAreIndependent)
{
    auto first = loopback_pair();
    auto second = loopback_pair();
    ASSERT_TRUE(first && second);
    auto first_port = first->second.local_address();
    auto second_port = second->second.local_address();
    ASSERT_TRUE(first_port && second_port);
    // The accepted end's local port is the one its listener used, so differing ports show that
    // each pair had its own.
    EXPECT_NE(first_port->port, second_port->port);

    send_text(first->first, "one");
    EXPECT_EQ(receive_text(first->second, 3), "one");
    // A passing run waits the full 200 ms here, because silence can only be shown by waiting.
    EXPECT_FALSE(has_data_within(second->second, 200)) << "the other pair received bytes";
    first->first.close();
    send_text(second->first, "two");
    EXPECT_EQ(receive_text(second->second, 3), "two") << "closing one pair ended the other";
}

TEST(ConsoleLinkText, NeverShowsThePassword)
{
    struct Case {
        std::optional<std::string> password;
        std::optional<RdpTarget> rdp;
        std::string_view text;
    };
    const Case cases[] = {
        { "hunter2", std::nullopt, "ConsoleLink(password: ***, rdp: None)" },
        { "", std::nullopt, "ConsoleLink(password: ***, rdp: None)" }, // set, even if empty
        { std::nullopt, std::nullopt, "ConsoleLink(password: none, rdp: None)" },
        { std::nullopt, RdpTarget { "5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", "hv01.lab.example" },
            R"(ConsoleLink(password: none, rdp: Some(RdpTarget { vm_id: "5f1c2a9e-0b7d-4c11-9a3e-7d2f6b8c1e04", server: "hv01.lab.example" })))" },
        { "secret", RdpTarget { "", "" },
            R"(ConsoleLink(password: ***, rdp: Some(RdpTarget { vm_id: "", server: "" })))" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An unconnected stream will do, since the expected texts show nothing of the socket.
        ConsoleLink link { TcpStream {}, c.password, c.rdp };
        EXPECT_EQ(debug_text(link), c.text);
    }
}

TEST(ConsoleLinkText, RdpTargetQuotesItsFields)
{
    // Raw strings hold the text exactly as printed: the field a"b must come out as a\"b, and c\d
    // as c\\d.
    EXPECT_EQ(debug_text(RdpTarget { "vm-7", "hv02" }), R"(RdpTarget { vm_id: "vm-7", server: "hv02" })");
    // A quote inside a field cannot end the field early.
    EXPECT_EQ(debug_text(RdpTarget { R"(a"b)", R"(c\d)" }), R"(RdpTarget { vm_id: "a\"b", server: "c\\d" })");
}

} // namespace
