/*
 * Starts a child with a socket for its input and two pipes for its outputs, and ties its life to a
 * StreamingChild. start_streaming_child makes the descriptors, spawns, closes the child's ends and
 * opens the exit watch; has_ended and the destructor are the two places that reap. `m_reaped`
 * links them: once it is set, the process number may belong to someone else and is not signalled
 * again.
 */
#include "platform/streaming_child.hpp"

#include "platform/child_registry.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stallwick::platform {

namespace {

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

} // namespace

StreamingChild::StreamingChild(pid_t child, int input, int output, int error_output, int exit_watch)
    : m_pid(child)
    , m_input(input)
    , m_output(output)
    , m_error_output(error_output)
    , m_exit_watch(exit_watch)
{
}

StreamingChild::~StreamingChild()
{
    close_all({ m_input, m_output, m_error_output, m_exit_watch });
    if (m_reaped)
        return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    (void)reap_child(m_pid);
}

bool StreamingChild::has_ended()
{
    if (m_reaped)
        return true;
    // The group may hold more than the child: it goes before the child's number is free.
    const auto status = reap_child_if_ended(m_pid, RestOfGroup::killed);
    if (!status)
        return false;
    m_reaped = true;
    // An exit with code 3 gives 3; an end by a signal leaves it empty, so callers need has_ended()
    // to tell that from a child still running.
    m_exit_code = WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::nullopt;
    return true;
}

bool drop_unread(int descriptor)
{
    std::array<char, 8192> chunk;
    for (;;) {
        // A zero timeout makes poll answer at once, and read is called only after it reported
        // something, so an idle blocking descriptor does not hold the caller.
        pollfd ready { .fd = descriptor, .events = POLLIN, .revents = 0 };
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            return false;
        if (polled == 0)
            return true;
        const auto count = ::read(descriptor, chunk.data(), chunk.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Zero is the end of the stream, reached only after the bytes still buffered were read and
        // dropped.
        if (count <= 0)
            return false;
    }
}

std::expected<std::unique_ptr<StreamingChild>, std::string> start_streaming_child(const ChildRequest& request)
{
    auto program = find_program(request.program);
    if (!program)
        return std::unexpected(program.error().text);
    int input[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    int errors[2] = { -1, -1 };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return std::unexpected(std::strerror(errno));
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        const int error = errno;
        // Pairs that were not made still hold -1, which close_all passes over.
        close_all({ input[0], input[1], output[0], output[1], errors[0], errors[1] });
        return std::unexpected(std::strerror(error));
    }
    const auto pid = spawn_child(*program, request.arguments, { input[1], output[1], errors[1] });
    // Our copies of the child's ends must go whether or not it started: while we held a write end,
    // its outputs would not reach their end when the child exits.
    close_all({ input[1], output[1], errors[1] });
    if (!pid) {
        close_all({ input[0], output[0], errors[0] });
        return std::unexpected(std::strerror(pid.error()));
    }
    // Opened while the child is ours and unreaped, so the number is still its own (close-on-exec).
    const int exit_watch = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (exit_watch < 0) {
        const int error = errno;
        // Owns the running child just long enough for its destructor to close our ends, kill it
        // and reap it; the error is saved first because those calls may change errno.
        StreamingChild dropped(*pid, input[0], output[0], errors[0], -1);
        return std::unexpected(std::strerror(error));
    }
    return std::make_unique<StreamingChild>(*pid, input[0], output[0], errors[0], exit_watch);
}

} // namespace stallwick::platform
