/*
 * Runs TCP streams and listeners against each other over loopback, with real sockets, in a single
 * thread. Most stream tests take both ends of one connection from connect_pair, then close, shut
 * down or move one end and check what the other sees. Failures are compared as error codes, so the
 * tests fix which error a caller gets, not just that there is one.
 */
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using stallwick::platform::end_of_stream_error;
using stallwick::platform::k_loopback;
using stallwick::platform::TcpListener;
using stallwick::platform::TcpStream;

struct Connection {
    TcpStream client;
    TcpStream server;
};

// A connected pair through a listener of our own.
Connection connect_pair()
{
    // Port 0 lets the system pick a free port, which local_address then reports for the client.
    auto listener = TcpListener::bind_loopback(0);
    EXPECT_TRUE(listener) << listener.error().message();
    // ASSERT macros need a function returning void, so this helper records failures with EXPECT
    // and returns early by hand.
    if (!listener)
        return {};
    auto address = listener->local_address();
    EXPECT_TRUE(address);
    // Connecting before accepting does not deadlock one thread: the kernel completes the handshake
    // and queues the connection until accept takes it.
    auto client = TcpStream::connect(*address);
    EXPECT_TRUE(client) << client.error().message();
    auto server = listener->accept();
    EXPECT_TRUE(server) << server.error().message();
    if (!client || !server)
        return {};
    return { std::move(*client), std::move(*server) };
}

std::span<const std::byte> bytes_of(std::string_view text)
{
    return std::as_bytes(std::span(text));
}

TEST(TcpStream, ReadExactFailsWithEndOfStreamWhenThePeerStopsShort)
{
    Connection c = connect_pair();
    ASSERT_TRUE(c.client.write_all(bytes_of("abc")));
    c.client.close();
    // Five bytes are asked for and three arrive before the end, so a short read must count as
    // failure.
    std::array<std::byte, 5> buffer {};
    auto got = c.server.read_exact(buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), end_of_stream_error());
}

TEST(TcpStream, ReadSomeAnswersZeroAtTheEndOfTheStream)
{
    Connection c = connect_pair();
    c.client.shutdown_send();
    std::array<std::byte, 4> buffer {};
    auto got = c.server.read_some(buffer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 0u);
    // Only our sending direction ended: the other one still carries bytes.
    ASSERT_TRUE(c.server.write_all(bytes_of("back")));
    ASSERT_TRUE(c.client.read_exact(buffer));
    EXPECT_EQ(buffer[0], std::byte { 'b' });
}

TEST(TcpStream, WritingToAClosedPeerIsAnErrorNotASignal)
{
    struct sigaction pipe_action { };
    // A null new action makes this a query that changes nothing. Under the default action, a
    // raised SIGPIPE would kill the test process.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    ASSERT_EQ(pipe_action.sa_handler, SIG_DFL) << "SIGPIPE must still be fatal for this test to mean something";

    Connection c = connect_pair();
    c.server.close();
    // The first writes may still be taken by the system before the peer's
    // reset comes back; a later one must fail.
    std::vector<std::byte> block(65536);
    std::expected<void, std::error_code> written;
    // An empty expected starts as success, so the loop runs until the first failure, or at most
    // 100 blocks of 65536 bytes.
    for (int i = 0; i < 100 && written; ++i)
        written = c.client.write_all(block);
    ASSERT_FALSE(written) << "writing to a closed peer kept succeeding";
    EXPECT_TRUE(written.error() == std::errc::broken_pipe || written.error() == std::errc::connection_reset)
        << written.error().message();
}

TEST(TcpStream, ConnectToAPortNobodyListensOnIsRefused)
{
    std::uint16_t port = 0;
    {
        // Leaving this block destroys the listener, so nobody listens on the port when the connect
        // below tries it.
        auto listener = TcpListener::bind_loopback(0);
        ASSERT_TRUE(listener);
        port = listener->local_address()->port;
    }
    auto stream = TcpStream::connect({ k_loopback, port });
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), std::errc::connection_refused) << stream.error().message();
}

TEST(TcpStream, MovingHandsOverTheDescriptor)
{
    Connection c = connect_pair();
    int fd = c.client.native_handle();
    TcpStream moved(std::move(c.client));
    EXPECT_FALSE(c.client.is_open()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.native_handle(), fd);

    TcpStream assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.is_open()); // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(assigned.write_all(bytes_of("x")));
    std::array<std::byte, 1> one {};
    ASSERT_TRUE(c.server.read_exact(one));
    EXPECT_EQ(one[0], std::byte { 'x' });

    // Assigning over an open stream closes what it held.
    assigned = TcpStream {};
    // Reading zero bytes proves the client's descriptor was really closed; a leaked one would
    // leave this read waiting.
    auto got = c.server.read_some(one);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

TEST(TcpListener, BindsLoopbackAndRefusesAPortInUse)
{
    auto first = TcpListener::bind_loopback(0);
    ASSERT_TRUE(first) << first.error().message();
    auto address = first->local_address();
    ASSERT_TRUE(address);
    EXPECT_EQ(address->ipv4, k_loopback);
    EXPECT_NE(address->port, 0);

    // The first listener is still alive here and holds the port.
    auto second = TcpListener::bind_loopback(address->port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::address_in_use) << second.error().message();
}

} // namespace
