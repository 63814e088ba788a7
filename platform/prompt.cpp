#include "platform/prompt.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <stop_token>
#include <termios.h>
#include <unistd.h>

namespace stallwick::platform {

namespace {

constexpr std::array k_restoring_signals { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

// What the signal handler needs to put the terminal back. Written only while no handler of
// ours is installed, so the handler always sees a complete record.
struct SavedTerminal {
    int fd = -1;
    int wake = -1; // written by the handler so the reading thread stops waiting
    termios settings {};
    std::array<struct sigaction, k_restoring_signals.size()> previous {};
    std::array<bool, k_restoring_signals.size()> installed {};
};

SavedTerminal g_saved;
std::mutex g_prompt_lock;

std::string system_text(int error)
{
    return std::strerror(error);
}

PromptError failure(std::string_view what, int error)
{
    return PromptError { PromptErrorKind::failed, fmt::format("{}: {}", what, system_text(error)) };
}

// Restores the terminal, wakes the reader, puts back the handler that was there before, and
// sends the signal again: it is blocked while this runs and takes its usual course when the
// handler returns. The reader stops even when that course is a handler of the program's own
// that returns, or the signal came to another thread, so nothing is typed with echo back on.
void restore_and_reraise(int signal)
{
    const int saved_errno = errno;
    ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.settings);
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(g_saved.wake, &byte, 1);
    for (std::size_t i = 0; i < k_restoring_signals.size(); ++i) {
        if (k_restoring_signals[i] == signal && g_saved.installed[i]) {
            ::sigaction(signal, &g_saved.previous[i], nullptr);
            g_saved.installed[i] = false;
        }
    }
    ::raise(signal);
    errno = saved_errno;
}

// Echo off for as long as it lives, with handlers that restore the terminal on a signal.
class HiddenInput {
public:
    HiddenInput() = default;
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    ~HiddenInput()
    {
        restore();
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }

    // Readable once a signal or a stop has ended the read.
    int wake_fd() const { return m_wake[0]; }
    // Ends the read from another thread.
    void wake() const
    {
        const char byte = 1;
        [[maybe_unused]] auto ignored = ::write(m_wake[1], &byte, 1);
    }

    std::expected<void, PromptError> start(int fd)
    {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::unexpected(failure("cannot prepare the terminal", errno));
        g_saved = SavedTerminal {};
        g_saved.fd = fd;
        g_saved.wake = m_wake[1];
        if (::tcgetattr(fd, &g_saved.settings) != 0)
            return std::unexpected(failure("cannot read the terminal's settings", errno));
        install_handlers();
        termios hidden = g_saved.settings;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        hidden.c_lflag |= ECHONL | ICANON;
        m_active = true;
        if (::tcsetattr(fd, TCSANOW, &hidden) != 0)
            return std::unexpected(failure("cannot switch off the terminal's echo", errno));
        return {};
    }

    void restore()
    {
        if (!m_active)
            return;
        m_active = false;
        ::tcsetattr(g_saved.fd, TCSANOW, &g_saved.settings);
        for (std::size_t i = 0; i < k_restoring_signals.size(); ++i) {
            if (g_saved.installed[i])
                ::sigaction(k_restoring_signals[i], &g_saved.previous[i], nullptr);
            g_saved.installed[i] = false;
        }
    }

private:
    static void install_handlers()
    {
        for (std::size_t i = 0; i < k_restoring_signals.size(); ++i) {
            struct sigaction current { };
            if (::sigaction(k_restoring_signals[i], nullptr, &current) != 0)
                continue;
            // A signal the program ignores must not end the read either.
            if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
                continue;
            g_saved.previous[i] = current;
            struct sigaction ours { };
            ours.sa_handler = restore_and_reraise;
            sigemptyset(&ours.sa_mask);
            for (int other : k_restoring_signals)
                sigaddset(&ours.sa_mask, other);
            ours.sa_flags = 0; // no SA_RESTART: a handler that returns ends the read with EINTR
            g_saved.installed[i] = true;
            ::sigaction(k_restoring_signals[i], &ours, nullptr);
        }
    }

    bool m_active = false;
    int m_wake[2] = { -1, -1 };
};

std::expected<void, PromptError> write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected(failure("cannot write to the terminal", errno));
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

PromptError interrupted()
{
    return PromptError { PromptErrorKind::interrupted, "the input was interrupted" };
}

// In canonical mode each read gives at most one line, so nothing after its break is lost.
std::expected<std::string, PromptError> read_line(int fd, int wake)
{
    std::string line;
    struct Chunk {
        std::array<char, 256> bytes {};
        ~Chunk() { ::explicit_bzero(bytes.data(), bytes.size()); }
        char* data() { return bytes.data(); }
        std::size_t size() const { return bytes.size(); }
    } chunk;
    for (;;) {
        pollfd watched[2] = { { fd, POLLIN, 0 }, { wake, POLLIN, 0 } };
        int ready = ::poll(watched, 2, -1);
        if ((ready < 0 && errno == EINTR) || (ready > 0 && watched[1].revents != 0))
            return std::unexpected(interrupted());
        if (ready < 0)
            return std::unexpected(failure("cannot read from the terminal", errno));
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            return std::unexpected(interrupted());
        if (got < 0)
            return std::unexpected(failure("cannot read from the terminal", errno));
        std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
        std::size_t end = piece.find('\n');
        line.append(piece.substr(0, end));
        if (got == 0 || end != std::string_view::npos)
            return line;
    }
}

} // namespace

std::expected<std::string, PromptError> read_hidden_line_on(
    int terminal, std::string_view prompt, const std::stop_token& stop)
{
    if (!::isatty(terminal))
        return std::unexpected(PromptError { PromptErrorKind::no_terminal, "the input is not a terminal" });
    std::lock_guard lock(g_prompt_lock);
    HiddenInput hidden;
    if (auto started = hidden.start(terminal); !started)
        return std::unexpected(std::move(started).error());
    const std::stop_callback woken(stop, [&hidden] { hidden.wake(); });
    // The prompt goes out only once echo is off, so nothing typed after it can show.
    if (auto written = write_all(terminal, prompt); !written)
        return std::unexpected(std::move(written).error());
    return read_line(terminal, hidden.wake_fd());
}

std::expected<std::string, PromptError> read_hidden_line(std::string_view prompt, const std::stop_token& stop)
{
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return std::unexpected(PromptError {
            PromptErrorKind::no_terminal, fmt::format("there is no terminal to read from: {}", system_text(errno)) });
    auto line = read_hidden_line_on(terminal, prompt, stop);
    ::close(terminal);
    return line;
}

} // namespace stallwick::platform
