// The libvirt console: which screens it opens and refuses, the ssh line that
// reaches a screen on another host, and real streams to a listener on this
// computer, through the loopback sshd (port and socket file), and to the VNC
// screen of a QEMU guest, directly and over ssh.

#include "libvirt/libvirt_console.hpp"

#include "libvirt/libvirt_provider.hpp"
#include "libvirt/tests/scripted_virsh.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/libvirtd_peer.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include "platform/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using namespace stallwick::provider;
using stallwick::libvirt::testing::ScriptedVirsh;
using stallwick::platform::TcpListener;
using stallwick::platform::TcpStream;
using stallwick::remote::testing::LoginSshd;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const std::string k_console_web = "11111111-2222-3333-4444-555555555555";
const GuestRef k_console_web_ref { "lab", GuestKind::vm, k_console_web };
// Scripted answers are matched to the words of the command, so this must agree with what the
// provider runs, option for option. The same goes for the dumpxml line below, whose
// --security-info makes virsh include the VNC password; without it the passwd attribute would be
// left out.
const std::string k_console_stats
    = "domstats --raw --state --cpu-total --balloon --vcpu --interface --block " + k_console_web;
const std::string k_console_dumpxml = "dumpxml --security-info " + k_console_web;

// The shape of a raw domstats answer, where the state is libvirt's number for it: state 1 gives
// the line "  state.state=1", which means running. The blank line closes the guest's record.
std::string console_stats_in_state(int state)
{
    return fmt::format("Domain: 'web'\n  state.state={}\n\n", state);
}

// The least description the tests need: a name and whatever graphics element the caller passes in,
// unescaped, so it must already be well-formed XML.
std::string vnc_domain(const std::string& graphics)
{
    return "<domain type='kvm'><name>web</name><devices>" + graphics + "</devices></domain>";
}

// The provider's operations on an io_context of their own thread, which also carries the
// copying task of an ssh tunnel for as long as the test reads the stream.
class ConsoleRunningContext {
public:
    // The guard is taken before the thread starts, because run() on a context without work returns
    // at once and later coroutines would then never be resumed.
    ConsoleRunningContext()
        : m_guard(asio::make_work_guard(m_context))
        , m_thread([this] { m_context.run(); })
    {
    }
    ~ConsoleRunningContext()
    {
        // Dropping the guard lets run() return, but only after the work still queued has ended. A
        // link that still feeds a copying task should therefore be gone before this object is, or
        // the join may wait for it.
        m_guard.reset();
        m_thread.join();
    }

    // Turns the coroutine into a blocking call: it runs on the context's thread while the test's
    // thread waits on the future. The handler can hold the promise by reference because this frame
    // stays alive until the value arrives. It must not be called from the context's own thread,
    // which would then wait for itself.
    Result<ConsoleLink> console(LibvirtProvider& provider, const GuestRef& ref)
    {
        std::promise<Result<ConsoleLink>> promise;
        asio::co_spawn(m_context, provider.console(ref),
            [&](std::exception_ptr, Result<ConsoleLink> link) { promise.set_value(std::move(link)); });
        return promise.get_future().get();
    }

private:
    // The order of these members matters: the guard needs the context, and the thread comes last
    // so that both exist before run() begins.
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

// A view only, with no copy made: the text must outlive the span, as the string literals passed
// here do.
std::span<const std::byte> console_bytes(std::string_view text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string read_greeting(TcpStream& stream)
{
    // An RFB server opens with a version line of fixed length: "RFB 003.008\n" is 12 bytes,
    // newline included. Reading exactly that many needs no search for the line's end. A failed
    // read comes back as text, so the caller's comparison fails and shows the reason.
    std::array<std::byte, 12> greeting;
    auto read = stream.read_exact(greeting);
    if (!read)
        return "read failed: " + read.error().message();
    return std::string(reinterpret_cast<const char*>(greeting.data()), greeting.size());
}

// A "screen" that greets its first caller as a VNC server does.
class GreetingScreen {
public:
    // Binding port 0 lets the system pick a free port, which is then read back for the graphics
    // element. The listener is already bound before the thread runs, so a caller may connect
    // before accept() is reached. The thread serves one caller and ends.
    GreetingScreen()
        : m_listener(*TcpListener::bind_loopback(0))
        , m_port(m_listener.local_address()->port)
        , m_thread([this] {
            if (auto peer = m_listener.accept())
                (void)peer->write_all(console_bytes("RFB 003.008\n"));
        })
    {
    }
    ~GreetingScreen()
    {
        // If no caller came, the thread is still blocked in accept() and the join would hang, so
        // the destructor makes the connection itself. This covers a test that leaves early through
        // a failed ASSERT.
        if (!m_served)
            (void)TcpStream::connect({ stallwick::platform::k_loopback, m_port }); // ends accept()
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    // To be called only once a caller has surely connected, since it switches off the destructor's
    // own connection.
    void served() { m_served = true; }

private:
    // The listener comes first, as the port is read from it, and the thread last, as it uses the
    // listener.
    TcpListener m_listener;
    std::uint16_t m_port;
    bool m_served = false;
    std::thread m_thread;
};

} // namespace

TEST(LibvirtConsoleCommand, OverSshForwardsThePortOrJoinsTheSocketFile)
{
    stallwick::testing::ScopedEnvironment environment;
    // A value left in the developer's shell would replace the program name, and the test expects
    // plain "ssh".
    environment.unset("STALLWICK_SSH");
    LibvirtHost remote { { .host = "kvm.example", .port = 2222, .user = "ops" } };
    // The options shared by every case; only port 2222 and user ops come from the host above.
    // BatchMode keeps ssh from stopping to ask for a password or a confirmation.
    const std::vector<std::string> head { "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
        "StrictHostKeyChecking=yes", "-p", "2222", "-l", "ops" };
    auto with = [&](std::vector<std::string> tail) {
        auto arguments = head;
        arguments.insert(arguments.end(), tail.begin(), tail.end());
        return arguments;
    };

    struct Case {
        VncAddress screen;
        std::vector<std::string> arguments;
    };
    // A port goes through ssh's own -W forwarding, with an IPv6 address in brackets so that its
    // colons stay apart from the one before the port. A socket file instead needs a command on the
    // host: socat where installed, otherwise nc. The plain path stays bare while the one with "@"
    // is quoted. The "--" ends the options before the host name.
    const std::vector<Case> cases {
        { { .address = "127.0.0.1", .port = 5901 }, with({ "-W", "127.0.0.1:5901", "--", "kvm.example" }) },
        { { .address = "::1", .port = 5900 }, with({ "-W", "[::1]:5900", "--", "kvm.example" }) },
        { { .socket = "/run/libvirt/qemu/web.vnc" },
            with({ "--", "kvm.example",
                "if command -v socat >/dev/null 2>&1; then exec socat - UNIX-CONNECT:/run/libvirt/qemu/web.vnc; "
                "else exec nc -U /run/libvirt/qemu/web.vnc; fi" }) },
        { { .socket = "/run/vnc@web.sock" },
            with({ "--", "kvm.example",
                "if command -v socat >/dev/null 2>&1; then exec socat - UNIX-CONNECT:'/run/vnc@web.sock'; "
                "else exec nc -U '/run/vnc@web.sock'; fi" }) },
    };
    for (const auto& c : cases) {
        auto command = console_command(remote, c.screen);
        ASSERT_TRUE(command) << command.error().text;
        EXPECT_EQ(command->program, "ssh");
        EXPECT_EQ(command->arguments, c.arguments);
    }
}

class LocalConsole : public ::testing::Test {
protected:
    // Scripts both answers a console request needs: the state that decides whether to go on, then
    // the description that says where the screen is.
    void script(int state, const std::string& graphics)
    {
        m_virsh.answer(k_console_stats, console_stats_in_state(state));
        m_virsh.answer(k_console_dumpxml, vnc_domain(graphics));
    }

    // The provider is built from the scripted tools, so those come first. The context is last and
    // thus destroyed first, which joins its thread while the provider still exists.
    ScriptedVirsh m_virsh;
    LibvirtProvider m_provider { { {}, "qemu:///system" }, "alice", m_virsh.tools() };
    ConsoleRunningContext m_context;
};

TEST_F(LocalConsole, RunningOrPausedGuestsScreenIsReachedWithItsPassword)
{
    for (int state : { 1, 3 }) { // running, paused
        GreetingScreen screen;
        script(state, fmt::format("<graphics type='vnc' port='{}' listen='0.0.0.0' passwd='s3cret'/>", screen.port()));
        auto link = m_context.console(m_provider, k_console_web_ref);
        ASSERT_TRUE(link) << link.error().text;
        // A direct link means the TCP connection is made, so accept() is sure to return and the
        // destructor need not connect.
        screen.served();
        EXPECT_EQ(read_greeting(link->stream), "RFB 003.008\n");
        EXPECT_EQ(link->password, "s3cret");
        EXPECT_FALSE(link->rdp);
    }

    GreetingScreen screen;
    // Here the address stands in a listen child element instead of an attribute. With no passwd
    // given, the link must report no password at all, not an empty one.
    script(1,
        fmt::format(
            "<graphics type='vnc' port='{}'><listen type='address' address='127.0.0.1'/></graphics>", screen.port()));
    auto link = m_context.console(m_provider, k_console_web_ref);
    ASSERT_TRUE(link) << link.error().text;
    screen.served();
    EXPECT_EQ(read_greeting(link->stream), "RFB 003.008\n");
    EXPECT_EQ(link->password, std::nullopt);
}

TEST_F(LocalConsole, StoppedGuestIsRefusedBeforeItsDescriptionIsRead)
{
    for (int state : { 5, 7, 4 }) { // shut off, suspended to disk, shutting down
        m_virsh.answer(k_console_stats, console_stats_in_state(state));
        auto link = m_context.console(m_provider, k_console_web_ref);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().kind, ProviderErrorKind::refused);
        // The name "web" can only come from the stats answer, because the ref carries just the
        // UUID and the description is not read.
        EXPECT_EQ(link.error().text, "web is not running, so it has no screen to show");
    }
    // One scripted virsh serves the whole loop, so this single check covers all three states.
    EXPECT_FALSE(m_virsh.ran(k_console_dumpxml));
}

TEST_F(LocalConsole, ScreensItWillNotOpen)
{
    // A port that was just given up: nothing listens there.
    const auto closed_port = [] { return TcpListener::bind_loopback(0)->local_address()->port; }();

    struct Case {
        std::string graphics;
        ProviderErrorKind kind;
        std::string text;
    };
    // The kinds tell apart a screen of a sort that cannot be shown, a description that gives no
    // usable address or port, and a usable address where nobody answers. Port -1 with autoport is
    // how libvirt writes a port it has not assigned yet. The socket file is refused only for a
    // guest on this computer; over ssh it is joined.
    const std::vector<Case> cases {
        { "<graphics type='spice' port='5900'/>", ProviderErrorKind::unsupported,
            "a console for a guest whose screen is spice only (Stallwick shows VNC screens)" },
        { "<graphics type='vnc' port='5900' listen='vnc.example'/>", ProviderErrorKind::bad_answer,
            "the guest's screen listens on an address Stallwick will not use" },
        { "<graphics type='vnc' socket='/run/libvirt/qemu/web.vnc'/>", ProviderErrorKind::unsupported,
            "a console on a socket file on this kind of computer" },
        { "<graphics type='vnc' port='-1' autoport='yes'/>", ProviderErrorKind::bad_answer,
            "the guest's screen has no port yet" },
        { fmt::format("<graphics type='vnc' port='{}'/>", closed_port), ProviderErrorKind::unreachable,
            "the console could not be reached: Connection refused" },
    };
    for (const auto& c : cases) {
        // State 1 is running, so a refusal here can only come from the graphics element or the
        // connection.
        script(1, c.graphics);
        auto link = m_context.console(m_provider, k_console_web_ref);
        ASSERT_FALSE(link) << c.graphics;
        EXPECT_EQ(link.error().kind, c.kind) << c.graphics;
        EXPECT_EQ(link.error().text, c.text);
    }
}

class ConsoleOverSsh : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the bodies can use
    // m_provider without checking it.
    void SetUp() override
    {
        if (auto why = LoginSshd::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LoginSshd::start();
        ASSERT_TRUE(started) << started.error();
        m_sshd = std::move(*started);
        // ssh runs with strict host key checking, so the new server's key has to be known
        // beforehand; its fingerprint goes into the host's settings below.
        auto fingerprint = m_sshd->host_key_fingerprint();
        ASSERT_TRUE(fingerprint) << fingerprint.error();
        // Points the provider at an ssh that logs in with the test's key. The keyscan variable is
        // cleared so that the developer's own setting has no say.
        m_environment.set("STALLWICK_SSH", m_sshd->ssh_with_key().string());
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
        // Built here and not as a plain member because the port and fingerprint exist only once
        // sshd runs. The data directory is a scratch folder, which keeps the test out of the
        // user's own files.
        m_provider = std::make_unique<LibvirtProvider>(LibvirtHost { { .host = "127.0.0.1",
                                                                         .port = m_sshd->port(),
                                                                         .user = "root",
                                                                         .fingerprint = *fingerprint,
                                                                         .data_dir = m_folder.path() },
                                                           "qemu:///system" },
            "alice", m_virsh.tools());
    }

    // Destroyed from the bottom up: the context's thread ends first, then the provider, then sshd,
    // and the folder goes last, after everything that was given its path.
    stallwick::testing::ScratchFolder m_folder;
    stallwick::testing::ScopedEnvironment m_environment;
    std::unique_ptr<LoginSshd> m_sshd;
    ScriptedVirsh m_virsh;
    std::unique_ptr<LibvirtProvider> m_provider;
    ConsoleRunningContext m_context;
};

TEST_F(ConsoleOverSsh, TunnelsToThePortOnTheHost)
{
    GreetingScreen screen;
    m_virsh.answer(k_console_stats, console_stats_in_state(1));
    m_virsh.answer(
        k_console_dumpxml, vnc_domain(fmt::format("<graphics type='vnc' port='{}' listen='0.0.0.0'/>", screen.port())));
    auto link = m_context.console(*m_provider, k_console_web_ref);
    ASSERT_TRUE(link) << link.error().text;
    // Through ssh, a link alone does not prove that the screen was reached; only the greeting
    // does. Until it has been read, the destructor must stay ready to release accept().
    const auto greeting = read_greeting(link->stream);
    if (greeting == "RFB 003.008\n")
        screen.served();
    EXPECT_EQ(greeting, "RFB 003.008\n");
}

// A socket file whose name needs quoting for the host's shell; socat on the host joins it.
TEST_F(ConsoleOverSsh, JoinsTheSocketFileOnTheHost)
{
    if (!stallwick::testing::program_on_path("socat"))
        GTEST_SKIP() << "socat is not installed (package socat)";
    const fs::path socket_path = m_folder.path() / "vnc@web.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Strictly less than, to leave room for the terminating zero that strcpy writes: a path as
    // long as sun_path itself would run over its end.
    ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // From here to the join no ASSERT may be used: it would return from the test with the thread
    // still joinable, and destroying such a thread ends the whole program.
    std::thread screen([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer >= 0) {
            (void)::write(peer, "RFB 003.008\n", 12);
            ::close(peer);
        }
    });

    m_virsh.answer(k_console_stats, console_stats_in_state(1));
    m_virsh.answer(
        k_console_dumpxml, vnc_domain(fmt::format("<graphics type='vnc' socket='{}'/>", socket_path.string())));
    auto link = m_context.console(*m_provider, k_console_web_ref);
    // A failed link puts its error text where the greeting would be, so the final comparison
    // reports it after the thread and the socket have been cleaned up.
    std::string greeting = link ? read_greeting(link->stream) : link.error().text;
    if (greeting != "RFB 003.008\n") { // let the screen's accept() return
        const int knock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        (void)::connect(knock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(knock);
    }
    screen.join();
    ::close(listener);
    EXPECT_EQ(greeting, "RFB 003.008\n");
}

// A QEMU guest's own VNC server answers through the link, directly and over the loopback sshd.
TEST(QemuConsole, TheGuestsScreenAnswersDirectlyAndOverSsh)
{
    // Both needs are checked before anything starts, so a computer without sshd does not launch a
    // daemon and a guest for nothing.
    if (auto why = stallwick::testing::LibvirtdPeer::why_unavailable())
        GTEST_SKIP() << *why;
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto started = stallwick::testing::LibvirtdPeer::start();
    ASSERT_TRUE(started) << started.error();
    auto& daemon = **started;
    auto uuid = daemon.define_tiny_guest("sw-console");
    ASSERT_TRUE(uuid) << uuid.error();
    // The guest has to be running, since QEMU's VNC server exists only while the guest does.
    ASSERT_TRUE(daemon.virsh({ "start", *uuid })) << daemon.log_text();
    auto host = daemon.virsh({ "hostname" });
    ASSERT_TRUE(host);
    // virsh ends its output with a newline, which must not become part of the host's name.
    const GuestRef ref { std::string(stallwick::text::trim_ascii_space(*host)), GuestKind::vm, *uuid };

    ConsoleRunningContext context;
    // No scripted tools are passed, unlike in the fixtures, so the answers come from the test's
    // own libvirt daemon.
    LibvirtProvider here({ {}, daemon.uri() }, "alice");
    auto direct = context.console(here, ref);
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(read_greeting(direct->stream), "RFB 003.008\n");

    auto sshd = LoginSshd::start();
    ASSERT_TRUE(sshd) << sshd.error();
    auto fingerprint = (*sshd)->host_key_fingerprint();
    ASSERT_TRUE(fingerprint);
    stallwick::testing::ScratchFolder data;
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", (*sshd)->ssh_with_key().string());
    environment.unset("STALLWICK_SSH_KEYSCAN");
    // The same daemon URI with an ssh host in front, so both providers describe the same guest and
    // differ only in the way to it.
    LibvirtProvider remote({ { .host = "127.0.0.1",
                                 .port = (*sshd)->port(),
                                 .user = "root",
                                 .fingerprint = *fingerprint,
                                 .data_dir = data.path() },
                               daemon.uri() },
        "alice");
    // The direct link is still open at this point, so the guest's VNC server has to answer a
    // second caller beside the first.
    auto tunnelled = context.console(remote, ref);
    ASSERT_TRUE(tunnelled) << tunnelled.error().text;
    EXPECT_EQ(read_greeting(tunnelled->stream), "RFB 003.008\n");
}
