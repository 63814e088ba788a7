#pragma once

// virsh kept running for a session, so that a read costs one exchange with a virsh that has
// already started and connected instead of a new ssh run and a new virsh.
//
// A virsh given no command reads its commands from its standard input, one line at a time,
// until that input ends; over ssh it is the remote command of a run that stays open on the
// session's shared connection. A request is three lines:
//
//   echo --err M begin
//   <the batch of virsh_batch.hpp, framed by the same marker M>
//   echo --err M done ; echo M done ; echo
//
// and its answer is what the two streams hold up to the "M done" lines. virsh reads its input
// through readline, which writes each line it reads back on the standard output (whole, cut,
// or wrapped); that copy comes before the line's own output, so the batch's output is taken
// from "M start" on, and no copy of a marker line ends at a line end ("M done ;" is followed
// by "echo"). The error output before "error: M begin" is what virsh wrote on its own between
// requests. A line virsh refuses as a whole runs nothing, and the "M done" line still comes.
//
// readline takes control characters as editing keys and, in the C locale, bytes beyond ASCII
// as meta keys, and virsh ends a command at a line end: a batch with any such byte is not
// sent to a shell (shell_can_take).

#include "libvirt/virsh_command.hpp"
#include "platform/child_process.hpp"
#include "platform/streaming_child.hpp"
#include "remote/remote_host.hpp"
#include "remote/remote_run.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt {

// The cache folder a shell is given: one that cannot be made, so that virsh neither reads nor
// overwrites the host's history of its own interactive use (it says so, and goes on). What
// libvirt would take from it besides is kept where it was (virsh_runner.cpp).
inline constexpr std::string_view k_shell_cache_home = "/dev/null/stallwick";

// The most one answer may hold on either stream; a shell that writes more is dropped.
inline constexpr std::size_t k_shell_answer_bound = std::size_t { 64 } << 20;

// True when every byte of the batch line is printable ASCII.
bool shell_can_take(std::string_view batch_line);

// The three lines of one request (above), each with its line feed.
std::string shell_request_text(std::string_view batch_line, std::string_view marker);

// One request's part of the two streams: the standard output from the "M start" line on up
// to the "M done" line (empty when there is no "M start"), the error output after the
// "M begin" line (all of it when there is none) up to the "M done" line, each to its end when
// that line is missing. Without what virsh says of itself as a kept virsh: that it cannot make
// its history folder (k_shell_cache_home), and that it connected again.
struct ShellAnswer {
    std::string output;
    std::string error_output;
};
ShellAnswer shell_answer(std::string_view output, std::string_view error_output, std::string_view marker);

// The shells of one session, at most k_most at once; each runs one request at a time. A
// shell that ended, timed out, was cut or whose caller gave up is dropped, and the next
// request starts another. Until one of them has answered, they start one at a time: over
// ssh the first one opens the session's shared connection, which the others then use instead
// of each opening one of its own. Dropping the set ends every shell it holds.
class VirshShells {
public:
    static constexpr std::size_t k_most = 3;

    VirshShells();
    VirshShells(const VirshShells&) = delete;
    VirshShells& operator=(const VirshShells&) = delete;
    ~VirshShells();

    // Runs the batch line (virsh_batch_text, framed by `marker`) on a free shell of the
    // locale, started with `start` when none is free: the command line of a virsh given no
    // command. As run_with_limit gives a batch run: RunFinished with the request's part of
    // each stream (exit code 0 when the shell went on, 1 when virsh refused the whole line),
    // RunNotStarted, or RunTooLate (the limit covers the start and the exchange). None, for
    // the caller to run the request on its own: when all k_most shells are busy (nothing was
    // sent; while the first one is still starting, it is waited for first), when either
    // stream passed k_shell_answer_bound, when the shell ended before it answered, or when it
    // answered that it could not connect again to libvirt (each way that shell is dropped). A request is sent again,
    // once, to a new shell only when the one it found had ended before anything was written to it.
    boost::asio::awaitable<std::optional<remote::RunOutcome>> exchange(const platform::ChildRequest& start,
        std::string batch_line, std::string marker, platform::TimeLimit limit, VirshLocale locale);

    // Shells kept between requests.
    std::size_t idle() const;

private:
    struct Shell;
    class Lease;
    struct FirstStart;

    std::unique_ptr<Shell> take(VirshLocale locale, bool& may_start);
    void give_back(std::unique_ptr<Shell> shell);
    void release_slot();
    boost::asio::awaitable<bool> wait_to_start(std::chrono::steady_clock::time_point deadline, FirstStart& first);
    // False when the deadline passed first.
    boost::asio::awaitable<bool> wait_while_first_starts(std::chrono::steady_clock::time_point deadline);
    void first_start_ended(bool answered);

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Shell>> m_idle;
    std::size_t m_in_use = 0;
    bool m_connected = false; // a shell of the set has answered
    bool m_first_starting = false; // the first shell is being started
};

} // namespace stallwick::libvirt
