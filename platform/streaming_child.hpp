#pragma once

// A child that is talked with while it runs: its standard input is a socket of ours (writing
// to a child that is gone raises no SIGPIPE), its two outputs pipes of ours. The descriptors
// are plain ones, so that the child may outlive any one event loop: a user wraps them for the
// loop at hand, or takes them over. Dropping it kills the child's process group, reaps the
// child and closes the descriptors it still holds.

#include "platform/child_process.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

namespace stallwick::platform {

class StreamingChild {
public:
    StreamingChild(pid_t child, int input, int output, int error_output, int exit_watch);
    StreamingChild(const StreamingChild&) = delete;
    StreamingChild& operator=(const StreamingChild&) = delete;
    ~StreamingChild();

    // True once the child has ended; it is then reaped, its exit status kept, and whatever
    // else is left of its group killed.
    bool has_ended();
    // Its exit code once it has ended by itself; none while it runs or when a signal ended it.
    std::optional<int> exit_code() const { return m_exit_code; }
    pid_t pid() const { return m_pid; }

    // The descriptors, -1 once taken. The exit watch (a pidfd) becomes readable once the child
    // has ended; has_ended() then reaps it.
    int input() const { return m_input; }
    int output() const { return m_output; }
    int error_output() const { return m_error_output; }
    int exit_watch() const { return m_exit_watch; }
    // Hands a descriptor over to the caller, who closes it.
    int take_input() { return std::exchange(m_input, -1); }
    int take_output() { return std::exchange(m_output, -1); }
    int take_error_output() { return std::exchange(m_error_output, -1); }
    int take_exit_watch() { return std::exchange(m_exit_watch, -1); }

private:
    pid_t m_pid;
    int m_input;
    int m_output;
    int m_error_output;
    int m_exit_watch;
    bool m_reaped = false;
    std::optional<int> m_exit_code;
};

// Starts the request's program (looked up as run_child does) with its arguments, as
// spawn_child starts a child; the request's input, files and time limit are not used. The
// system's description of what failed when it cannot be started.
std::expected<std::unique_ptr<StreamingChild>, std::string> start_streaming_child(const ChildRequest& request);

// Throws away what is waiting to be read on the descriptor, without waiting for more. False
// when its stream has ended (or cannot be read).
bool drop_unread(int descriptor);

} // namespace stallwick::platform
