/*
 * Finds where a guest's VNC screen listens and answers an open stream to it, together with the
 * screen's password. LibvirtProvider::console reads the guest's state first and refuses one that
 * is neither running nor paused before its description is asked for. Without a remote host it
 * connects by TCP through connect_to_screen; with one, console_command builds an ssh child and
 * open_console_tunnel turns that into the stream. Both ways end in the same ConsoleLink.
 */
#include "libvirt/libvirt_console.hpp"
#include "libvirt/virsh_command.hpp"

#include "libvirt/libvirt_provider.hpp"
#include "libvirt/provider_steps.hpp"
#include "provider-api/try.hpp"
#include "remote/console_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>

namespace stallwick::libvirt {

using remote::open_console_tunnel;
using remote::shell_quote;

namespace asio = boost::asio;
using namespace provider;

namespace {

constexpr std::chrono::seconds k_connect_limit(10);

ProviderError unreachable_console(const std::string& reason)
{
    return ProviderError::unreachable(fmt::format("the console could not be reached: {}", reason));
}

} // namespace

std::string socket_bridge_text(const std::string& socket_path)
{
    const std::string quoted = shell_quote(socket_path);
    // exec puts the bridge in the shell's place, so it holds the ssh session's input and output
    // itself. It also makes the choice final: nc is tried only where socat is not found, not when
    // socat fails to connect.
    return fmt::format("if command -v socat >/dev/null 2>&1; then exec socat - UNIX-CONNECT:{}; else exec nc -U {}; fi",
        quoted, quoted);
}

std::expected<platform::ChildRequest, ProviderError> console_command(
    const LibvirtHost& remote, const VncAddress& screen)
{
    if (!screen.socket)
        return virsh_tunnel_command(remote, screen.address, screen.port);
    // ssh takes what follows the host as the remote command, so the bridge text goes last. An
    // error from virsh_ssh_command is answered as it is.
    auto command = virsh_ssh_command(remote);
    if (command)
        command->arguments.push_back(socket_bridge_text(*screen.socket));
    return command;
}

asio::awaitable<std::expected<platform::TcpStream, ProviderError>> connect_to_screen(const VncAddress& screen)
{
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code bad_address;
    const auto address = asio::ip::make_address(screen.address, bad_address);
    if (bad_address)
        co_return std::unexpected(
            ProviderError::bad_answer("the guest's screen listens on an address Stallwick will not use"));

    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer timer(executor, k_connect_limit);
    constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);
    auto connecting = socket.async_connect({ address, screen.port }, k_as_tuple);
    auto waiting = timer.async_wait(k_as_tuple);
    // The first operation to finish cancels the other. as_tuple lets a refused connect finish with
    // an error code; as an exception it would not end the race, and the caller would wait out the
    // timer and be told of a timeout.
    auto racing = std::move(connecting) || std::move(waiting);
    auto first = co_await std::move(racing);
    if (first.index() == 1)
        co_return std::unexpected(ProviderError::timeout("reaching the console"));
    if (auto [failed] = std::get<0>(first); failed)
        co_return std::unexpected(unreachable_console(failed.message()));

    // The console thread reads the stream with blocking calls.
    boost::system::error_code released;
    // release takes the descriptor away from the socket, which then no longer closes it when this
    // coroutine ends.
    const int fd = socket.release(released);
    if (released)
        co_return std::unexpected(unreachable_console(released.message()));
    platform::TcpStream stream(fd);
    // An async connect leaves the descriptor non-blocking, where a read without data fails at
    // once. Only that flag is cleared; the others are written back as they were read.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        co_return std::unexpected(unreachable_console(std::strerror(errno)));
    co_return stream;
}

Async<ConsoleLink> LibvirtProvider::console(const GuestRef& ref)
{
    // guest_stats also checks the reference, so ref.id is known to be a UUID by the time it goes
    // into the dumpxml command below.
    auto reading = guest_stats(ref);
    auto read = co_await std::move(reading);
    const auto record = SW_CO_TRY(std::move(read));
    const auto state = read_power_state(record.fields);
    if (state != PowerState::running() && state != PowerState::paused())
        co_return std::unexpected(
            ProviderError::refused(fmt::format("{} is not running, so it has no screen to show", record.name)));

    // --security-info: the description then holds the screen's password.
    auto describing = virsh({ "dumpxml", "--security-info", ref.id }, k_read_limit);
    auto described = co_await std::move(describing);
    const auto xml = SW_CO_TRY(std::move(described));
    const auto screen = SW_CO_TRY(read_console_address(xml));
    SW_CO_TRY(check_virsh_host(host()));

    if (!host().host) {
        if (screen.socket)
            co_return std::unexpected(
                ProviderError::unsupported("a console on a socket file on this kind of computer"));
        auto connecting = connect_to_screen(screen);
        auto connected = co_await std::move(connecting);
        auto stream = SW_CO_TRY(std::move(connected));
        co_return ConsoleLink { .stream = std::move(stream), .password = screen.password, .rdp = std::nullopt };
    }

    auto command = SW_CO_TRY(console_command(host(), screen));
    auto opening = open_console_tunnel(std::move(command), host().sharing);
    auto opened = co_await std::move(opening);
    auto stream = SW_CO_TRY(std::move(opened));
    co_return ConsoleLink { .stream = std::move(stream), .password = screen.password, .rdp = std::nullopt };
}

} // namespace stallwick::libvirt
