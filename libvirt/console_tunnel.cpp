#include "libvirt/console_tunnel.hpp"

#include "platform/run_time_owner.hpp"
#include "platform/strands.hpp"
#include "provider-api/console_link.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stallwick::libvirt {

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

// A started child, killed with its group and reaped when this goes. Nothing else reaps it,
// so its pid (and group) cannot be reused before the kill.
class TunnelChild {
public:
    explicit TunnelChild(pid_t pid)
        : m_pid(pid)
    {
    }
    TunnelChild(const TunnelChild&) = delete;
    TunnelChild& operator=(const TunnelChild&) = delete;
    ~TunnelChild()
    {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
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

// Owns everything of one tunnel. The child is declared last, so it is killed and reaped
// before the streams close; the console then sees the end of its stream.
struct Tunnel {
    asio::ip::tcp::socket console;
    asio::local::stream_protocol::socket child_input;
    asio::posix::stream_descriptor child_output;
    TunnelChild child;

    Tunnel(const asio::any_io_executor& executor, pid_t pid)
        : console(executor)
        , child_input(executor)
        , child_output(executor)
        , child(pid)
    {
    }
};

template <class From, class To> asio::awaitable<void> copy(From& from, To& to)
{
    std::array<char, 16384> chunk;
    for (;;) {
        auto [read_error, count] = co_await from.async_read_some(asio::buffer(chunk), k_as_tuple);
        if (count > 0) {
            auto [write_error, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), count), k_as_tuple);
            if (write_error)
                co_return;
        }
        if (read_error)
            co_return;
    }
}

asio::awaitable<void> run_tunnel(std::unique_ptr<Tunnel> tunnel)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (copy(tunnel->console, tunnel->child_input) || copy(tunnel->child_output, tunnel->console));
}

} // namespace

asio::awaitable<std::expected<platform::TcpStream, ProviderError>> open_console_tunnel(platform::ChildRequest command)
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
    auto tunnel = std::make_unique<Tunnel>(executor, started->pid);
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
    // The task owns the tunnel; it ends by itself when either direction does, or when the run
    // time's owner stops it.
    platform::spawn_owned(executor, run_tunnel(std::move(tunnel)));
    co_return std::move(pair->first);
}

} // namespace stallwick::libvirt
