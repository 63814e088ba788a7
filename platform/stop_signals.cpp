/*
 * Turns the stop signals into plain calls on one listening thread. The order matters:
 * block_stop_signals runs first and gives the set, start opens a signalfd on that set and runs
 * hear() on a new thread, and the destructor ends that thread through a pipe. A handler that
 * decides to end the program can call die_by_signal, which works although the signal is blocked.
 */
#include "platform/stop_signals.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace stallwick::platform {

namespace {

constexpr std::array k_stop_signals { SIGINT, SIGTERM, SIGHUP };

bool is_ignored(int signal)
{
    struct sigaction current { };
    // With a null new action sigaction only reads the current one. The handler field is meaningful
    // only without SA_SIGINFO, as the two kinds of handler may share storage. A failed query
    // counts as not ignored.
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0
        && current.sa_handler == SIG_IGN;
}

void close_if_open(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace

sigset_t block_stop_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : k_stop_signals) {
        if (!is_ignored(signal))
            sigaddset(&signals, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

std::expected<std::unique_ptr<StopSignalThread>, std::error_code> StopSignalThread::start(
    const sigset_t& signals, Handler first, Handler again)
{
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    int wake[2] = { -1, -1 };
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(signal_fd);
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    std::unique_ptr<StopSignalThread> listener(
        new StopSignalThread(signal_fd, wake[0], wake[1], std::move(first), std::move(again)));
    // When no thread can be started, dropping `listener` closes the three descriptors; its thread
    // is not joinable, so the destructor skips the wake-up.
    try {
        listener->m_thread = std::thread([raw = listener.get()] { raw->hear(); });
    } catch (const std::system_error& failure) {
        return std::unexpected(failure.code());
    }
    return listener;
}

StopSignalThread::StopSignalThread(int signal_fd, int wake_read, int wake_write, Handler first, Handler again)
    : m_signal_fd(signal_fd)
    , m_wake_read(wake_read)
    , m_wake_write(wake_write)
    , m_first(std::move(first))
    , m_again(std::move(again))
{
}

// The join waits for a running handler, so the object must not be destroyed from inside one: the
// thread would be joining itself.
StopSignalThread::~StopSignalThread()
{
    if (m_thread.joinable()) {
        const char byte = 0;
        while (::write(m_wake_write, &byte, 1) < 0 && errno == EINTR) { }
        m_thread.join();
    }
    close_if_open(m_signal_fd);
    close_if_open(m_wake_read);
    close_if_open(m_wake_write);
}

void StopSignalThread::hear()
{
    bool heard = false;
    for (;;) {
        pollfd ready[2] = { { m_signal_fd, POLLIN, 0 }, { m_wake_read, POLLIN, 0 } };
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the signal, so when both are ready the thread ends and the signal stays
        // pending, unread.
        if (ready[1].revents != 0)
            return;
        signalfd_siginfo info {};
        const auto got = ::read(m_signal_fd, &info, sizeof info);
        if (got != static_cast<ssize_t>(sizeof info))
            continue;
        const int signal = static_cast<int>(info.ssi_signo);
        if (!heard) {
            heard = true;
            m_first(signal);
        } else {
            m_again(signal);
        }
    }
}

void unblock_signals(const sigset_t& signals)
{
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void die_by_signal(int signal)
{
    struct sigaction by_default { };
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(signal, &by_default, nullptr);
    ::pthread_kill(::pthread_self(), signal);
    // The signal sent above stays pending if this thread blocks it; unblocking it delivers it
    // before pthread_sigmask returns.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Reached only if the signal did not end the program; SIGINT, number 2, then gives the shell's
    // usual 130.
    std::_Exit(128 + signal);
}

} // namespace stallwick::platform
