#include "remote/console_tunnel.hpp"

#include "platform/blocking.hpp"
#include "platform/child_registry.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/strands.hpp"
#include "provider-api/console_link.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <memory>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace stallwick::remote {

namespace asio = boost::asio;
using provider::ProviderError;

namespace {

constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

// A started child, killed with its group and reaped by end() or when this goes. Nothing else
// reaps it, so its pid (and group) cannot be reused before the kill.
class TunnelChild {
public:
    explicit TunnelChild(pid_t pid)
        : m_pid(pid)
    {
    }
    TunnelChild(const TunnelChild&) = delete;
    TunnelChild& operator=(const TunnelChild&) = delete;
    ~TunnelChild() { end(); }

    void end()
    {
        if (m_pid < 0)
            return;
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        (void)platform::reap_child(m_pid);
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

struct Started {
    pid_t pid;
    int input; // our end of the child's standard input (a socket: writing never raises SIGPIPE)
    int output; // our end of the child's standard output
};

// Fails with kind unreachable and the system's text.
std::expected<Started, ProviderError> start_child(const platform::ChildRequest& command)
{
    auto program = platform::find_program(command.program);
    if (!program)
        return std::unexpected(ProviderError::unreachable(std::move(program).error().text));
    int input[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return std::unexpected(ProviderError::unreachable(std::strerror(errno)));
    if (::pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        close_all({ input[0], input[1] });
        return std::unexpected(ProviderError::unreachable(std::strerror(error)));
    }
    const auto pid = platform::spawn_child(*program, command.arguments, { input[1], output[1], -1 });
    close_all({ input[1], output[1] });
    if (!pid) {
        close_all({ input[0], output[0] });
        return std::unexpected(ProviderError::unreachable(std::strerror(pid.error())));
    }
    return Started { *pid, input[0], output[0] };
}

// How long the other way of a tunnel goes on once one way has ended: the console's goodbye to
// the host, the host's answer to it.
constexpr auto k_last_call = std::chrono::seconds(3);

// Everything of one tunnel, on one strand. The child is declared last, so it is killed and
// reaped before the streams close; the console then sees the end of its stream.
struct Tunnel {
    asio::ip::tcp::socket console;
    asio::local::stream_protocol::socket child_input;
    asio::posix::stream_descriptor child_output;
    asio::posix::stream_descriptor child_exit; // the child's pidfd: readable once it has ended
    asio::steady_timer last_call; // when the tunnel ends at the latest; never at first
    asio::steady_timer carry_end; // cancelled once the task that carries both ways has ended
    bool carried = false; // both ways have ended, and the child too
    bool console_done = false; // everything the console sent was handed to the child, and its input ended
    bool carry_ended = false; // the task that carries both ways has ended
    TunnelChild child;

    Tunnel(const asio::any_io_executor& executor, pid_t pid)
        : console(executor)
        , child_input(executor)
        , child_output(executor)
        , child_exit(executor)
        , last_call(executor, asio::steady_timer::time_point::max())
        , carry_end(executor, asio::steady_timer::time_point::max())
        , child(pid)
    {
        // The child is not reaped yet, so the number is still its own.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            return;
        boost::system::error_code failed;
        child_exit.assign(pidfd, failed);
        if (failed)
            ::close(pidfd);
    }

    // Brings the end within k_last_call (never later than it already was).
    void end_soon()
    {
        const auto soon = asio::steady_timer::clock_type::now() + k_last_call;
        if (soon < last_call.expiry())
            last_call.expires_at(soon);
    }

    // Whether the child has read all the console sent: its input has ended and holds nothing
    // the child has not taken yet.
    bool child_has_read_all()
    {
        if (!console_done)
            return false;
        int unread = 0;
        if (::ioctl(child_input.native_handle(), SIOCOUTQ, &unread) != 0)
            return true;
        return unread == 0;
    }

    // Kills and reaps the child and closes the streams; a way still going ends.
    void stop()
    {
        child.end();
        boost::system::error_code ignored;
        child_input.close(ignored);
        child_output.close(ignored);
        console.close(ignored);
        child_exit.close(ignored);
    }
};

// The console's bytes to the child, until the console ends its stream (it has then said its
// goodbye) or the child takes no more; then the child's input ends, so that ssh passes on what
// it still holds and tells the host.
asio::awaitable<void> to_host(Tunnel& tunnel)
{
    std::array<char, 16384> chunk;
    for (;;) {
        auto [read_error, count] = co_await tunnel.console.async_read_some(asio::buffer(chunk), k_as_tuple);
        if (count > 0) {
            auto [write_error, written]
                = co_await asio::async_write(tunnel.child_input, asio::buffer(chunk.data(), count), k_as_tuple);
            if (write_error)
                break;
        }
        if (read_error)
            break;
    }
    boost::system::error_code ignored;
    tunnel.child_input.shutdown(asio::socket_base::shutdown_send, ignored);
    tunnel.console_done = true;
    tunnel.end_soon();
}

// The child's bytes to the console, until the child ends its output; then the console's
// stream ends for reading, and the console may still say its goodbye. What the console no
// longer takes is read and dropped, so the child never waits on a full pipe.
asio::awaitable<void> from_host(Tunnel& tunnel)
{
    std::array<char, 16384> chunk;
    bool console_takes = true;
    for (;;) {
        auto [read_error, count] = co_await tunnel.child_output.async_read_some(asio::buffer(chunk), k_as_tuple);
        if (count > 0 && console_takes) {
            auto [write_error, written]
                = co_await asio::async_write(tunnel.console, asio::buffer(chunk.data(), count), k_as_tuple);
            console_takes = !write_error;
        }
        if (read_error)
            break;
    }
    boost::system::error_code ignored;
    tunnel.console.shutdown(asio::socket_base::shutdown_send, ignored);
    tunnel.end_soon();
}

// Until the child has ended. Its output can end long before (ssh closes it when the host ends
// its side), and what it was given last is passed on only by the time it ends.
asio::awaitable<void> child_ended(Tunnel& tunnel)
{
    if (!tunnel.child_exit.is_open())
        co_return;
    auto waiting = tunnel.child_exit.async_wait(asio::posix::descriptor_base::wait_read, k_as_tuple);
    (void)co_await std::move(waiting);
}

// Both ways, each until its own end, and the child's end. Deaf to the owner's stop, which
// would cut them: the tunnel's own task hears it and ends them in time (Tunnel::stop).
asio::awaitable<void> carry(std::shared_ptr<Tunnel> tunnel)
{
    using namespace asio::experimental::awaitable_operators;
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto all_ended = to_host(*tunnel) && from_host(*tunnel) && child_ended(*tunnel);
    co_await std::move(all_ended);
    tunnel->carried = true;
    tunnel->last_call.cancel();
}

// How long a child that has read the console's last bytes is given after a stop to pass them
// on (ssh sends them to the host) and end by itself.
constexpr auto k_passing_on = std::chrono::milliseconds(500);
// How long a stopped tunnel waits at most for its child to take the console's last bytes: a
// host that takes nothing more does not hold up a stopped program.
constexpr auto k_stopped_last_call = std::chrono::milliseconds(1500);

// After the owner's stop: until the child has read the console's last bytes (its goodbye) and
// had k_passing_on to pass them on, or has ended; k_stopped_last_call at most. A host that keeps
// its end open or takes nothing more is not waited for.
asio::awaitable<void> until_the_goodbye_is_passed_on(Tunnel& tunnel)
{
    using Clock = asio::steady_timer::clock_type;
    constexpr auto k_look_again = std::chrono::milliseconds(10);
    if (const auto soon = Clock::now() + k_stopped_last_call; soon < tunnel.last_call.expiry())
        tunnel.last_call.expires_at(soon);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> read_at;
    for (;;) {
        const auto now = Clock::now();
        if (tunnel.carried || now >= tunnel.last_call.expiry())
            co_return;
        if (!read_at && tunnel.child_has_read_all())
            read_at = now;
        if (read_at && now >= *read_at + k_passing_on)
            co_return;
        pause.expires_after(k_look_again);
        auto waiting = pause.async_wait(k_as_tuple);
        (void)co_await std::move(waiting);
    }
}

// The tunnel's owned task. The two ways run each until its own end, so a console that closes
// its stream still has its last bytes carried, and a host that ends its side still hears the
// console's goodbye; k_last_call after the first end the tunnel ends whatever is left. The run
// time's owner stopping the task (a stop of the program, or the end of its leave-taking) ends
// the tunnel soon after the child has read the console's last bytes (within k_last_call): a
// host that keeps its end open or takes nothing more is not waited for. The ways are carried
// by an owned task of their own, which the
// tunnel waits for once it has closed the streams. What the tunnel rides on (the session's
// shared ssh connection) is held until the child is gone, and let go on the blocking pool
// (letting go of the last hold of a shared connection waits for its master to end). The run
// time's end lets both tasks finish by themselves before it cancels them (they say goodbye).
asio::awaitable<void> run_tunnel(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<const void> rides_on)
{
    // A stop is heard as an aborted wait below, and the waits go on after it.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto executor = co_await asio::this_coro::executor;
    platform::spawn_owned(
        executor, carry(tunnel),
        [tunnel](const std::exception_ptr&) {
            tunnel->carry_ended = true;
            tunnel->carry_end.cancel();
        },
        platform::OwnedEnd::says_goodbye);
    bool stopped = false;
    while (!tunnel->carried && !stopped) {
        auto [error] = co_await tunnel->last_call.async_wait(k_as_tuple);
        if (!error)
            break;
        // Aborted: the ways have ended, the last call was brought forward, or the owner stops.
        const auto state = co_await asio::this_coro::cancellation_state;
        stopped = state.cancelled() != asio::cancellation_type::none;
    }
    if (stopped) {
        auto handing_on = until_the_goodbye_is_passed_on(*tunnel);
        co_await std::move(handing_on);
    }
    tunnel->stop();
    // The closed streams end the ways at once.
    while (!tunnel->carry_ended) {
        auto waiting = tunnel->carry_end.async_wait(k_as_tuple);
        (void)co_await std::move(waiting);
    }
    tunnel.reset();
    if (rides_on) {
        auto letting_go = platform::run_blocking_void([held = std::move(rides_on)]() mutable { held.reset(); });
        co_await std::move(letting_go);
    }
}

} // namespace

asio::awaitable<std::expected<platform::TcpStream, ProviderError>> open_console_tunnel(
    platform::ChildRequest command, std::shared_ptr<const void> rides_on)
{
    auto pair = provider::loopback_pair();
    if (!pair)
        co_return std::unexpected(
            ProviderError::unreachable(fmt::format("the console could not be reached: {}", pair.error().message())));
    const std::string name = command.program.filename().string();
    auto started = start_child(command);
    if (!started)
        co_return std::unexpected(ProviderError::unreachable(
            fmt::format("{} could not be run on this computer: {}", name, started.error().text)));

    // The tunnel goes on by itself, even while the task that opened it blocks (a screenshot).
    const auto executor = platform::independent_strand(co_await asio::this_coro::executor);
    auto tunnel = std::make_shared<Tunnel>(executor, started->pid);
    boost::system::error_code input_error;
    boost::system::error_code output_error;
    boost::system::error_code console_error;
    tunnel->child_input.assign(asio::local::stream_protocol(), started->input, input_error);
    if (input_error)
        ::close(started->input);
    tunnel->child_output.assign(started->output, output_error);
    if (output_error)
        ::close(started->output);
    const int tunnel_end = pair->second.release();
    tunnel->console.assign(asio::ip::tcp::v4(), tunnel_end, console_error);
    if (console_error)
        ::close(tunnel_end);
    for (const auto& error : { input_error, output_error, console_error }) {
        if (error)
            co_return std::unexpected(
                ProviderError::unreachable(fmt::format("the console could not be reached: {}", error.message())));
    }
    // The task owns the tunnel; it ends by itself once both ways have ended, or soon after the
    // first of them, and at once when the run time's owner stops it.
    platform::spawn_owned(
        executor, run_tunnel(std::move(tunnel), std::move(rides_on)), {}, platform::OwnedEnd::says_goodbye);
    co_return std::move(pair->first);
}

} // namespace stallwick::remote
