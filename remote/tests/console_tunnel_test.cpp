#include "remote/console_tunnel.hpp"

#include "platform/run_time_owner.hpp"
#include "remote/host_keys.hpp"
#include "remote/remote_host.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>

using namespace stallwick::remote;
using stallwick::platform::ChildRequest;
using stallwick::platform::TcpStream;
using stallwick::remote::testing::LoginSshd;
namespace asio = boost::asio;

namespace {

using Opened = std::expected<TcpStream, stallwick::provider::ProviderError>;

// An io_context on a thread of its own, so the test can block on the console's end.
class RunningContext {
public:
    RunningContext()
        : m_guard(asio::make_work_guard(m_context))
        , m_thread([this] { m_context.run(); })
    {
    }
    ~RunningContext()
    {
        m_guard.reset();
        m_thread.join();
    }

    asio::io_context& context() { return m_context; }

    Opened open(ChildRequest command, std::shared_ptr<const void> rides_on = {})
    {
        std::promise<Opened> promise;
        asio::co_spawn(m_context, open_console_tunnel(std::move(command), std::move(rides_on)),
            [&](std::exception_ptr, Opened opened) { promise.set_value(std::move(opened)); });
        return promise.get_future().get();
    }

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

std::string read_to_end(TcpStream& stream)
{
    std::string text;
    std::array<std::byte, 256> chunk;
    for (;;) {
        auto count = stream.read_some(chunk);
        if (!count || *count == 0)
            return text;
        text.append(reinterpret_cast<const char*>(chunk.data()), *count);
    }
}

bool ends_within(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A tunnel's child that writes its pid to `pid_file` and then echoes what it is sent.
ChildRequest echoing_child(const std::filesystem::path& pid_file)
{
    return ChildRequest { .program = "/bin/sh",
        .arguments = { "-c", "echo $$ > '" + pid_file.string() + "'; exec cat" } };
}

std::span<const std::byte> bytes(std::string_view text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// A tunnel's child that ends its output at once (as ssh does when the host ends its side),
// keeps everything it is sent in `received` until its input ends, and then writes `done`.
ChildRequest half_closing_child(const std::filesystem::path& received, const std::filesystem::path& done)
{
    return ChildRequest { .program = "/bin/sh",
        .arguments = { "-c", "exec 1>&-; cat > '" + received.string() + "'; : > '" + done.string() + "'" } };
}

// A tunnel's child that is slow to read (as a crowded ssh is): it starts reading its input half
// a second after it started, keeps it in `received`, and writes `done` once its input has ended.
ChildRequest slow_child(const std::filesystem::path& received, const std::filesystem::path& done)
{
    return ChildRequest { .program = "/bin/sh",
        .arguments = { "-c", "sleep 0.5; cat > '" + received.string() + "'; : > '" + done.string() + "'" } };
}

// The file's text once `done` exists, or none when it does not within 30 seconds.
std::optional<std::string> text_when_done(const std::filesystem::path& file, const std::filesystem::path& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(done)) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stallwick::testing::read_file(file);
}

} // namespace

TEST(ConsoleTunnel, CarriesBothWaysAndClosingTheConsoleEndsTheChild)
{
    stallwick::testing::ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    RunningContext context;
    auto stream = context.open(echoing_child(pid_file));
    ASSERT_TRUE(stream) << stream.error().text;
    ASSERT_TRUE(stream->write_all(bytes("RFB 003.008\n")));
    std::array<std::byte, 12> answer;
    ASSERT_TRUE(stream->read_exact(answer));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()), answer.size()), "RFB 003.008\n");

    const pid_t pid = stallwick::testing::pid_in(pid_file);
    ASSERT_GT(pid, 0);
    stream->close();
    EXPECT_TRUE(ends_within(pid, std::chrono::seconds(5))) << "the tunnel's child still runs";
}

TEST(ConsoleTunnel, TheRunTimesOwnerStopsAnOpenTunnel)
{
    // The tunnel's task is owned work of the run time: stopping that work ends it (and its
    // child) while the console's stream is still open.
    stallwick::testing::ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    RunningContext context;
    auto stream = context.open(echoing_child(pid_file));
    ASSERT_TRUE(stream) << stream.error().text;
    ASSERT_TRUE(stream->write_all(bytes("ping\n")));
    std::array<std::byte, 5> echoed;
    ASSERT_TRUE(stream->read_exact(echoed));
    const pid_t pid = stallwick::testing::pid_in(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_GE(stallwick::platform::owned_work(context.context()), 1u);
    EXPECT_TRUE(stallwick::platform::stop_owned_work(context.context(), std::chrono::seconds(60)));
    EXPECT_TRUE(ends_within(pid, std::chrono::seconds(30))) << "the tunnel's child still runs";
    EXPECT_EQ(read_to_end(*stream), "") << "the console's stream did not end with its tunnel";
}

TEST(ConsoleTunnel, ItsWaysAreCarriedByOwnedWorkThatTheTunnelWaitsFor)
{
    // Both ways are carried by an owned task of their own beside the tunnel's: the run time's
    // owner counts it, and the tunnel ends only once it has ended, whether the console closes
    // its stream or the owner stops the tunnel.
    for (const bool stopped : { false, true }) {
        SCOPED_TRACE(stopped ? "stopped by the owner" : "closed by the console");
        stallwick::testing::ScratchFolder folder;
        const auto pid_file = folder.path() / "pid";
        RunningContext context;
        auto stream = context.open(echoing_child(pid_file));
        ASSERT_TRUE(stream) << stream.error().text;
        ASSERT_TRUE(stream->write_all(bytes("ping\n")));
        std::array<std::byte, 5> echoed;
        ASSERT_TRUE(stream->read_exact(echoed));
        EXPECT_EQ(stallwick::platform::owned_work(context.context()), 2u);
        if (!stopped) {
            stream->close();
            EXPECT_TRUE(stallwick::platform::wait_for_leave_takings(context.context(), std::chrono::seconds(60)));
        }
        // Once both have taken their leave nothing is left to stop; a task counts down from the
        // run time's count a moment after its goodbye, which this waits for.
        EXPECT_TRUE(stallwick::platform::stop_owned_work(context.context(), std::chrono::seconds(60)));
        EXPECT_EQ(stallwick::platform::owned_work(context.context()), 0u);
    }
}

TEST(ConsoleTunnel, AConsoleStillSaysGoodbyeAfterTheHostEndedItsSide)
{
    // The host's side ends first (the child's output), the console sees the end of its stream
    // and then says goodbye: that still reaches the child, and its end of input after it.
    stallwick::testing::ScratchFolder folder;
    const auto received = folder.path() / "received";
    const auto done = folder.path() / "done";
    RunningContext context;
    auto stream = context.open(half_closing_child(received, done));
    ASSERT_TRUE(stream) << stream.error().text;
    EXPECT_EQ(read_to_end(*stream), "");
    ASSERT_TRUE(stream->write_all(bytes("bye")));
    stream->close();
    EXPECT_EQ(text_when_done(received, done), std::optional<std::string>("bye"));
}

TEST(ConsoleTunnel, AConsolesLastBytesReachAChildThatIsSlowToReadThem)
{
    // The console writes its goodbye and closes its stream at once; the child reads half a
    // second later. Its input ends only after all of it, and it is not killed before it has read it,
    // whether the tunnel is left alone or the run time's owner stops it right then.
    for (const bool stopped : { false, true }) {
        SCOPED_TRACE(stopped ? "stopped by the owner" : "left alone");
        stallwick::testing::ScratchFolder folder;
        const auto received = folder.path() / "received";
        const auto done = folder.path() / "done";
        RunningContext context;
        auto stream = context.open(slow_child(received, done));
        ASSERT_TRUE(stream) << stream.error().text;
        ASSERT_TRUE(stream->write_all(bytes("the goodbye")));
        stream->close();
        if (stopped) {
            EXPECT_TRUE(stallwick::platform::stop_owned_work(context.context(), std::chrono::seconds(60)));
        }
        EXPECT_EQ(text_when_done(received, done), std::optional<std::string>("the goodbye"));
    }
}

TEST(ConsoleTunnel, AStoppedTunnelWhoseChildTakesNothingMoreEndsSoon)
{
    // The child never reads (as ssh to a host that takes nothing more): what the console sent
    // stays unread, and a stop ends the tunnel at its stop's patience (1.5 s), not at the
    // three seconds a tunnel left alone gives its last call.
    stallwick::testing::ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    RunningContext context;
    auto stream = context.open(ChildRequest {
        .program = "/bin/sh", .arguments = { "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 3600" } });
    ASSERT_TRUE(stream) << stream.error().text;
    ASSERT_TRUE(stream->write_all(bytes(std::string(4096, 'x'))));
    const pid_t pid = stallwick::testing::pid_in(pid_file);
    ASSERT_GT(pid, 0);
    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(stallwick::platform::stop_owned_work(context.context(), std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(2700));
    EXPECT_TRUE(ends_within(pid, std::chrono::seconds(30))) << "the tunnel's child still runs";
}

TEST(ConsoleTunnel, HoldsWhatItRidesOnUntilItHasEnded)
{
    // What the tunnel rides on (a session's shared ssh connection) is let go only once the
    // tunnel's child has ended, and the run time's end lets the tunnel finish by itself until then.
    stallwick::testing::ScratchFolder folder;
    const auto pid_file = folder.path() / "pid";
    auto connection = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = connection;
    RunningContext context;
    auto stream = context.open(echoing_child(pid_file), std::move(connection));
    ASSERT_TRUE(stream) << stream.error().text;
    const pid_t pid = stallwick::testing::pid_in(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(watched.expired());
    EXPECT_FALSE(stallwick::platform::wait_for_leave_takings(context.context(), std::chrono::milliseconds(0)));
    stream->close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watched.expired()) << "the tunnel still holds what it rides on";
    EXPECT_TRUE(ends_within(pid, std::chrono::seconds(1))) << "let go of before the child ended";
    EXPECT_TRUE(stallwick::platform::wait_for_leave_takings(context.context(), std::chrono::seconds(30)));
}

TEST(ConsoleTunnel, ChildEndingItsOutputEndsTheConsoleStream)
{
    RunningContext context;
    auto stream = context.open(ChildRequest { .program = "/bin/sh", .arguments = { "-c", "printf 'bye'" } });
    ASSERT_TRUE(stream) << stream.error().text;
    EXPECT_EQ(read_to_end(*stream), "bye");
}

TEST(ConsoleTunnel, ProgramThatCannotStart)
{
    RunningContext context;
    auto stream = context.open(ChildRequest { .program = "/nonexistent/ssh" });
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, stallwick::provider::ProviderErrorKind::unreachable);
    EXPECT_EQ(stream.error().text, "ssh could not be run on this computer: No such file or directory");
}

TEST(ConsoleTunnel, ForwardsThroughTheLoopbackSshd)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto started = LoginSshd::start();
    ASSERT_TRUE(started) << started.error();
    auto& sshd = **started;
    auto fingerprint = sshd.host_key_fingerprint();
    ASSERT_TRUE(fingerprint);
    stallwick::testing::ScratchFolder folder;
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("STALLWICK_SSH");
    environment.unset("STALLWICK_SSH_KEYSCAN");
    RemoteHost remote {
        .host = "127.0.0.1", .port = sshd.port(), .user = "root", .fingerprint = *fingerprint, .data_dir = folder.path()
    };
    ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));

    // A "screen" on the host: a listener that greets and then echoes one line.
    auto listener = stallwick::platform::TcpListener::bind_loopback(0);
    ASSERT_TRUE(listener);
    const auto port = listener->local_address()->port;
    std::thread screen([&] {
        auto peer = listener->accept();
        if (!peer)
            return;
        (void)peer->write_all(bytes("RFB 003.008\n"));
        std::array<std::byte, 5> line;
        if (peer->read_exact(line))
            (void)peer->write_all(line);
    });

    auto command = tunnel_command(remote, "127.0.0.1", port);
    ASSERT_TRUE(command) << command.error().text;
    auto options = sshd.sign_in_options();
    command->arguments.insert(command->arguments.begin() + 1, options.begin(), options.end());
    RunningContext context;
    auto stream = context.open(std::move(*command));
    ASSERT_TRUE(stream) << stream.error().text;
    std::array<std::byte, 12> greeting;
    auto greeted = stream->read_exact(greeting);
    if (greeted)
        (void)stream->write_all(bytes("hello"));
    std::string rest = read_to_end(*stream);
    if (!greeted) // ssh never reached the screen: let its accept() return
        (void)TcpStream::connect({ stallwick::platform::k_loopback, port });
    screen.join();
    ASSERT_TRUE(greeted) << greeted.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(greeting.data()), greeting.size()), "RFB 003.008\n");
    EXPECT_EQ(rest, "hello");
}
