#pragma once

// Child processes started at one moment, for tests of two programs using one file.

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace stallwick::testing {

// Runs `work(i)` in `count` forked children that all start when the gate opens; answers
// whether every child answered true. A child ends with _exit, never returning into the test.
template <typename Work> bool in_processes(int count, Work work)
{
    int gate[2];
    if (::pipe(gate) != 0)
        return false;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            (void)::read(gate[0], &byte, 1); // every child starts when the gate closes
            ::_exit(work(i) ? 0 : 1);
        }
        if (pid > 0)
            children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    bool all_well = static_cast<int>(children.size()) == count;
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        all_well = all_well && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all_well;
}

} // namespace stallwick::testing
