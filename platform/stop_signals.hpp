#pragma once

// The signals that stop a program from outside (Ctrl+C, a polite kill, a closed terminal),
// heard on a thread of their own. They are blocked everywhere and read from a signalfd, so that
// what a stop does runs as ordinary code, never in a signal handler, and whatever the program's
// other threads are doing at that moment.

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

namespace stallwick::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started from
// it afterwards; a signal the program was started with ignored (nohup, a job in the
// background) stays ignored and is left out. Call it before the program starts any thread.
// Gives the signals blocked.
sigset_t block_stop_signals();

class StopSignalThread {
public:
    using Handler = std::function<void(int signal)>;

    // Hears `signals` (as block_stop_signals gave them) on a thread of its own: `first` is
    // called there with the first one, `again` with each one after it. The system's reason
    // when the thread or its signalfd cannot be had.
    static std::expected<std::unique_ptr<StopSignalThread>, std::error_code> start(
        const sigset_t& signals, Handler first, Handler again);

    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;
    // Stops hearing them once a handler that runs has returned; the signals stay blocked.
    ~StopSignalThread();

private:
    StopSignalThread(int signal_fd, int wake_read, int wake_write, Handler first, Handler again);
    void hear();

    int m_signal_fd;
    int m_wake_read;
    int m_wake_write;
    Handler m_first;
    Handler m_again;
    std::thread m_thread;
};

// Unblocks `signals` in the calling thread: one that came meanwhile arrives now, with the
// action it has.
void unblock_signals(const sigset_t& signals);

// Ends the program as `signal` does by default, from any thread, blocked or not.
[[noreturn]] void die_by_signal(int signal);

} // namespace stallwick::platform
