/*
 * Forks a child that gives up its rights, runs the work and reports through its exit code, while
 * the parent polls until a deadline.
 */
#include "testing/other_user.hpp"

#include <csignal>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace stallwick::testing {

std::optional<int> run_as_user(uid_t id, const std::function<int()>& work, std::chrono::milliseconds limit)
{
    const pid_t child = ::fork();
    if (child < 0)
        return 255;
    if (child == 0) {
        // The user id goes last, since without root the groups could no longer be changed. _exit
        // skips exit handlers and buffers copied from the parent, and a result of 256 arrives as
        // 0.
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
            ::_exit(255);
        ::_exit(work() & 0xff);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL); // our own child, not reaped yet: the pid is still its own
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace stallwick::testing
