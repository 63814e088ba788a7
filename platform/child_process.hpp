#pragma once

// Running a program on this computer: an argument vector (never a shell), optional bytes for
// its standard input, both outputs captured, under a time limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace stallwick::platform {

// How long a child may run. Any duration converts, saturating: a negative one is zero, and
// one longer than the clock can count (such as seconds::max()) means no limit.
class TimeLimit {
public:
    using Duration = std::chrono::steady_clock::duration;

    template <class Rep, class Period>
    constexpr TimeLimit(std::chrono::duration<Rep, Period> limit) // NOLINT(google-explicit-constructor)
        : m_duration(saturate(limit))
    {
    }

    static constexpr TimeLimit none() { return TimeLimit(Duration::max()); }

    constexpr Duration duration() const { return m_duration; }
    constexpr bool is_none() const { return m_duration == Duration::max(); }

private:
    template <class Rep, class Period> static constexpr Duration saturate(std::chrono::duration<Rep, Period> limit)
    {
        using Wide = std::chrono::duration<long double>;
        const auto wide = std::chrono::duration_cast<Wide>(limit).count();
        if (!(wide > 0))
            return Duration::zero();
        if (wide >= std::chrono::duration_cast<Wide>(Duration::max()).count())
            return Duration::max();
        return std::chrono::duration_cast<Duration>(limit);
    }

    Duration m_duration;
};

struct ChildRequest {
    // A name without '/' is looked for on PATH; a path is taken as it is.
    std::filesystem::path program;
    std::vector<std::string> arguments; // without the program itself
    // Written to the child's standard input, which is then closed; none: the child reads
    // an empty input. A child that stops reading early is not an error. The input is a pipe,
    // so the child may also open it by name (/dev/stdin).
    std::optional<std::string> input;
    TimeLimit time_limit = std::chrono::seconds(60);
    // A file on this computer opened for reading and given as the child's standard input, in
    // place of `input` (giving both is refused). It is opened before anything is started.
    std::optional<std::filesystem::path> input_file;
    // A file on this computer given as the child's standard output in place of the captured
    // one (ChildResult::output stays empty): created, or emptied when it exists, before
    // anything is started.
    std::optional<std::filesystem::path> output_file;
};

struct ChildResult {
    std::optional<int> exit_code; // none when a signal ended the child
    int signal = 0; // the signal that ended it, else 0
    std::string output; // standard output, bytes as written
    std::string error_output; // standard error, bytes as written
};

enum class ChildErrorKind {
    not_found, // no such program (on PATH)
    cannot_start, // it exists but could not be started
    timed_out, // the time limit passed first; the child was killed
    cancelled, // the awaiting coroutine was cancelled; the child was killed
    io, // its outputs could not be read or it could not be waited for
    input_unreadable, // the input file could not be opened; nothing was started
    output_unwritable, // the output file could not be opened for writing; nothing was started
};

struct [[nodiscard]] ChildError {
    ChildErrorKind kind;
    // The system's description for not_found, cannot_start, io, input_unreadable and
    // output_unwritable ("No
    // such file or directory"); a sentence naming the program and the limit for timed_out.
    std::string text;
};

// Starts the program and awaits its end on the caller's executor. The child's environment is
// ours without any variable whose name starts with "STALLWICK_SECRET_". It runs in a process
// group of its own; when the limit passes or the caller is cancelled the whole group is
// killed and the child reaped before this returns. Signal dispositions and the signal mask
// start at their defaults in the child, and it inherits no descriptor but its three streams.
boost::asio::awaitable<std::expected<ChildResult, ChildError>> run_child(ChildRequest request);

// The program that run_child would start for `program`, or not_found.
std::expected<std::filesystem::path, ChildError> find_program(const std::filesystem::path& program);

// The environment a child gets, as NAME=VALUE entries.
std::vector<std::string> child_environment();

// The standard streams of a child started by spawn_child: each a descriptor of ours of
// which the child gets a copy, or -1 for /dev/null.
struct ChildStreams {
    int input = -1;
    int output = -1;
    int error_output = -1;
};

// Starts `program` (a path, as find_program gives it) with `arguments`, the environment of
// child_environment() and `streams`, in a process group of its own, with signal dispositions
// and mask at their defaults and no other descriptor of ours. The lower layer of run_child,
// for callers that talk with the child while it runs. The child's pid, entered in the
// registry of live children (platform/child_registry.hpp), which the caller reaps with
// reap_child; or the system's error number, ECANCELED once children are refused.
std::expected<pid_t, int> spawn_child(
    const std::filesystem::path& program, const std::vector<std::string>& arguments, const ChildStreams& streams);

} // namespace stallwick::platform
