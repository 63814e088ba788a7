#include "platform/prompt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using stallwick::platform::PromptErrorKind;
using stallwick::platform::read_hidden_line;
using stallwick::platform::read_hidden_line_on;

// A pseudo-terminal pair with the usual settings (echo on, canonical lines).
class PseudoTerminal {
public:
    PseudoTerminal()
    {
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
            m_master = m_slave = -1;
    }
    ~PseudoTerminal()
    {
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0)
            ::close(m_slave);
    }
    bool is_open() const { return m_master >= 0; }
    int slave() const { return m_slave; }

    bool echo_is_on() const
    {
        termios settings {};
        ::tcgetattr(m_slave, &settings);
        return (settings.c_lflag & ECHO) != 0;
    }

    // What the terminal shows, until `wanted` has appeared or a few seconds passed.
    std::string read_until(const std::string& wanted)
    {
        for (int waited = 0; m_shown.find(wanted) == std::string::npos && waited < 500; ++waited) {
            pollfd watched { m_master, POLLIN, 0 };
            if (::poll(&watched, 1, 10) <= 0)
                continue;
            char chunk[256];
            ssize_t got = ::read(m_master, chunk, sizeof chunk);
            if (got > 0)
                m_shown.append(chunk, static_cast<std::size_t>(got));
        }
        return m_shown;
    }

    void type(const std::string& keys) { ASSERT_EQ(::write(m_master, keys.data(), keys.size()), ssize_t(keys.size())); }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_shown;
};

TEST(ReadHiddenLine, ReadsALineWithoutShowingIt)
{
    struct Case {
        std::string typed;
        std::string line;
    };
    const Case cases[] = {
        { "s3cret\n", "s3cret" }, { "  blanks stay  \n", "  blanks stay  " }, { "\n", "" },
        { "\x04", "" }, // the end of input on an empty line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        PseudoTerminal terminal;
        ASSERT_TRUE(terminal.is_open());
        ASSERT_TRUE(terminal.echo_is_on());
        std::expected<std::string, stallwick::platform::PromptError> result;
        std::thread reader([&] { result = read_hidden_line_on(terminal.slave(), "Password: ", std::stop_token {}); });
        // The prompt shows only once echo is off, so typing after it is never echoed.
        const auto prompt = terminal.read_until("Password: ");
        EXPECT_FALSE(terminal.echo_is_on());
        terminal.type(c.typed);
        reader.join();
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, c.line);
        EXPECT_TRUE(terminal.echo_is_on());
        const auto shown = terminal.read_until(c.typed.back() == '\n' ? "\n" : prompt);
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("blanks"), std::string::npos) << shown;
    }
}

TEST(ReadHiddenLine, SomethingThatIsNoTerminalIsRefused)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    auto result = read_hidden_line_on(ends[0], "Password: ", std::stop_token {});
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PromptErrorKind::no_terminal);
    EXPECT_EQ(result.error().text, "the input is not a terminal");
}

// The child's status, or -1 after killing it when it has not ended within five seconds.
int wait_for(pid_t pid)
{
    int status = 0;
    for (int waited = 0; waited < 500; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Runs `work` in a child process and gives its exit status; what it writes to `report` comes back.
int in_child(const std::function<int(int report)>& work, std::string* reported = nullptr)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        ::_exit(work(ends[1]));
    }
    ::close(ends[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (reported)
        *reported = text;
    return status;
}

TEST(ReadHiddenLine, WithoutAControllingTerminalSaysSo)
{
    std::string reported;
    int status = in_child(
        [](int report) {
            ::setsid(); // a new session has no controlling terminal
            auto result = read_hidden_line("Password: ", std::stop_token {});
            if (result)
                return 1;
            std::string text = result.error().text;
            [[maybe_unused]] auto ignored = ::write(report, text.data(), text.size());
            return result.error().kind == PromptErrorKind::no_terminal ? 0 : 2;
        },
        &reported);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reported, "there is no terminal to read from: No such device or address");
}

TEST(ReadHiddenLine, AnInterruptRestoresTheTerminalBeforeItEndsTheProgram)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.is_open());
    pid_t pid = ::fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        auto result = read_hidden_line_on(terminal.slave(), "Password: ", std::stop_token {});
        ::_exit(result ? 10 : 11); // not reached: SIGINT ends the child
    }
    terminal.read_until("Password: ");
    EXPECT_FALSE(terminal.echo_is_on());
    ::kill(pid, SIGINT);
    const int status = wait_for(pid);
    ASSERT_NE(status, -1) << "the read did not end";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(terminal.echo_is_on());
}

volatile sig_atomic_t g_handled = 0;
void count_signal(int)
{
    g_handled = g_handled + 1;
}

// A program's own handler that returns still sees the signal; the read then ends, with the
// terminal restored and the handler back in place. The signal is taken by another thread, so
// only the handler can stop the reading thread.
TEST(ReadHiddenLine, AnInterruptHandledByTheProgramEndsTheRead)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.is_open());
    pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction own { };
        own.sa_handler = count_signal;
        ::sigaction(SIGTERM, &own, nullptr);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
        std::thread([term] {
            ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
            for (;;)
                ::pause();
        }).detach();
        auto result = read_hidden_line_on(terminal.slave(), "Password: ", std::stop_token {});
        struct sigaction now { };
        ::sigaction(SIGTERM, nullptr, &now);
        if (result || result.error().kind != PromptErrorKind::interrupted)
            ::_exit(1);
        if (result.error().text != "the input was interrupted")
            ::_exit(2);
        // The handler runs on the thread that took the signal, maybe after the read ended.
        for (int i = 0; i < 3000 && g_handled == 0; ++i)
            ::usleep(10000);
        if (g_handled != 1)
            ::_exit(3);
        if (now.sa_handler != count_signal)
            ::_exit(4);
        termios settings {};
        ::tcgetattr(terminal.slave(), &settings);
        ::_exit((settings.c_lflag & ECHO) ? 0 : 5);
    }
    terminal.read_until("Password: ");
    ::kill(pid, SIGTERM);
    const int status = wait_for(pid);
    ASSERT_NE(status, -1) << "the read did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(terminal.echo_is_on());
}

} // namespace
