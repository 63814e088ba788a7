#pragma once

// Child processes started at one moment, for tests of two programs using one file.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace stallwick::testing {

// Runs `work(i)` in `count` forked children that all start when the gate opens; answers
// each child's exit status (-1 for one that did not end by itself), fewer when a fork
// failed. A child ends with _exit(work(i)), never returning into the test.
template <typename Work> std::vector<int> exit_codes_of_processes(int count, Work work)
{
    int gate[2];
    if (::pipe(gate) != 0)
        return {};
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            (void)::read(gate[0], &byte, 1); // every child starts when the gate closes
            ::_exit(work(i));
        }
        if (pid > 0)
            children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> codes;
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

// The same with a `work(i)` that answers whether it went well; answers whether every child did.
template <typename Work> bool in_processes(int count, Work work)
{
    const auto codes = exit_codes_of_processes(count, [&](int i) { return work(i) ? 0 : 1; });
    return static_cast<int>(codes.size()) == count
        && std::all_of(codes.begin(), codes.end(), [](int code) { return code == 0; });
}

} // namespace stallwick::testing
