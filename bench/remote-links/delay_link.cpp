#include "bench/remote-links/delay_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <vector>

namespace stallwick::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct DelayLink::State {
    asio::io_context context;
    tcp::acceptor acceptor { context };
    std::uint16_t target_port = 0;
    std::atomic<std::chrono::microseconds::rep> one_way_us { 0 };
    std::atomic<int>* connections = nullptr;

    Clock::duration one_way() const { return std::chrono::microseconds(one_way_us.load()); }
};

namespace {

constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_piece = 64 * 1024;

struct Piece {
    Clock::time_point due;
    std::vector<char> bytes; // empty: the sender ended its side
};

// One direction of one connection: what was read from `from` waits in `queue` until it is due
// and goes to `to` in the order it came. Nothing leaves before `not_before`.
struct Direction {
    Direction(tcp::socket& from_socket, tcp::socket& to_socket)
        : from(from_socket)
        , to(to_socket)
        , wake(from_socket.get_executor())
    {
    }
    tcp::socket& from;
    tcp::socket& to;
    std::deque<Piece> queue;
    asio::steady_timer wake;
    Clock::time_point not_before;
};

struct Connection {
    Connection(tcp::socket client_socket, asio::io_context& context)
        : client(std::move(client_socket))
        , server(context)
    {
    }
    void close()
    {
        boost::system::error_code ignored;
        client.close(ignored);
        server.close(ignored);
    }
    tcp::socket client;
    tcp::socket server;
    Direction up { client, server };
    Direction down { server, client };
};

// `connection` is held for as long as its direction is read.
asio::awaitable<void> receive(
    [[maybe_unused]] std::shared_ptr<Connection> connection, Direction& direction, const DelayLink::State& state)
{
    while (true) {
        std::vector<char> bytes(k_piece);
        auto [error, n] = co_await direction.from.async_read_some(asio::buffer(bytes), k_as_tuple);
        const bool ended = error || n == 0;
        bytes.resize(ended ? 0 : n);
        direction.queue.push_back(Piece { Clock::now() + state.one_way(), std::move(bytes) });
        direction.wake.cancel();
        if (ended)
            co_return;
    }
}

asio::awaitable<void> send(std::shared_ptr<Connection> connection, Direction& direction)
{
    while (true) {
        if (direction.queue.empty()) {
            direction.wake.expires_at(Clock::time_point::max());
            co_await direction.wake.async_wait(k_as_tuple);
            continue;
        }
        const Piece& next = direction.queue.front();
        const auto due = std::max(next.due, direction.not_before);
        if (Clock::now() < due) {
            direction.wake.expires_at(due);
            co_await direction.wake.async_wait(k_as_tuple);
            continue;
        }
        if (next.bytes.empty()) {
            boost::system::error_code ignored;
            direction.to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [error, n] = co_await asio::async_write(direction.to, asio::buffer(next.bytes), k_as_tuple);
        if (error) {
            connection->close();
            co_return;
        }
        direction.queue.pop_front();
    }
}

// A real link lets no data through before the connection's own handshake has crossed it: the
// client's SYN, the SYN-ACK and then the client's first data take three one-way times. The
// client here is connected at once (the kernel answers it), so its data waits that long, and
// the target is reached only then, as the server of a real link would see the client then.
asio::awaitable<void> join(tcp::socket client, DelayLink::State& state)
{
    const auto accepted = Clock::now();
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(client), state.context);
    const auto open_at = accepted + 3 * state.one_way();
    connection->up.not_before = open_at;
    asio::co_spawn(state.context, receive(connection, connection->up, state), asio::detached);

    asio::steady_timer timer(state.context, open_at);
    co_await timer.async_wait(k_as_tuple);
    auto [error] = co_await connection->server.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), state.target_port), k_as_tuple);
    if (error) {
        connection->close();
        co_return;
    }
    connection->server.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(state.context, send(connection, connection->up), asio::detached);
    asio::co_spawn(state.context, receive(connection, connection->down, state), asio::detached);
    asio::co_spawn(state.context, send(connection, connection->down), asio::detached);
}

asio::awaitable<void> accept_all(DelayLink::State& state)
{
    while (true) {
        auto [error, client] = co_await state.acceptor.async_accept(k_as_tuple);
        if (error == asio::error::operation_aborted || !state.acceptor.is_open())
            co_return;
        if (error)
            continue;
        state.connections->fetch_add(1);
        asio::co_spawn(state.context, join(std::move(client), state), asio::detached);
    }
}

} // namespace

std::expected<std::unique_ptr<DelayLink>, std::string> DelayLink::start(
    std::uint16_t target_port, std::chrono::microseconds one_way)
{
    std::unique_ptr<DelayLink> link(new DelayLink());
    link->m_state = std::make_shared<State>();
    State& state = *link->m_state;
    state.target_port = target_port;
    state.one_way_us = one_way.count();
    state.connections = &link->m_connections;
    boost::system::error_code error;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    state.acceptor.open(loopback.protocol(), error);
    if (!error)
        state.acceptor.bind(loopback, error);
    if (!error)
        state.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::unexpected("the delaying link cannot listen: " + error.message());
    link->m_port = state.acceptor.local_endpoint().port();
    asio::co_spawn(state.context, accept_all(state), asio::detached);
    link->m_thread = std::thread([&state] { state.context.run(); });
    return link;
}

void DelayLink::set_one_way(std::chrono::microseconds one_way)
{
    m_state->one_way_us = one_way.count();
}

DelayLink::~DelayLink()
{
    if (!m_state)
        return;
    m_state->context.stop();
    if (m_thread.joinable())
        m_thread.join();
    // The context goes with the state, and with it every connection's coroutines and sockets.
    m_state.reset();
}

} // namespace stallwick::bench
