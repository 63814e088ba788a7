// The kept virsh: requests through VirshShells::exchange to a shell of standin_peer, which
// answers each from one record of the input (peer_answers.hpp), then the same streams through
// shell_answer and split_virsh_batch, and each outcome through the runner's batch_answers, as
// the runner reads them. The first line of the input is also taken as a batch line for
// shell_can_take and shell_request_text.
//
// Beyond "no crash": a request text a shell can take is its three lines; every request of a
// sequence gets an outcome, or is left to a run of its own (by a shell that ended or could not
// connect again, which is then not kept); an answered request is exit code 0 with "M start"
// output or 1 with none, and, when the streams held no "M done" lines of their own, is exactly
// shell_answer of what the shell wrote; one that does not answer times out; an answer holds no "M done" line, and its
// parts lie inside it. The runner gives one answer per command, each output inside the
// shell's, or runs them each on its own, never telling that a kept virsh ended with code 0.

#include "libvirt/virsh_shell.hpp"
#include "fuzz/peer_answers.hpp"
#include "fuzz/peer_marker.hpp"
#include "fuzz/target.hpp"
#include "libvirt/virsh_batch.hpp"
#include "libvirt/virsh_runner.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace virsh_shell_target {
namespace {

using namespace stallwick;
using remote::RunFinished;

// The most requests of one input: past three, a sequence finds nothing new.
constexpr std::size_t k_requests = 4;
const std::vector<std::vector<std::string>> k_commands { { "domstats", "--raw" }, { "list", "--all", "--name" } };

void check_request_text(std::string_view line)
{
    if (!libvirt::shell_can_take(line))
        return;
    const std::string text = libvirt::shell_request_text(line, "swfeed");
    FUZZ_CHECK(std::count(text.begin(), text.end(), '\n') == 3, text);
    FUZZ_CHECK(text.starts_with("echo --err swfeed begin\n"), text);
    FUZZ_CHECK(text.find(fmt::format("\n{}\n", line)) != std::string::npos, text);
    FUZZ_CHECK(text.ends_with("echo --err swfeed done ; echo swfeed done ; echo\n"), text);
}

void check_parts(const libvirt::ShellAnswer& answer, std::string_view marker)
{
    FUZZ_CHECK(answer.output.empty() || answer.output.starts_with(fmt::format("{} start\n", marker)), answer.output);
    FUZZ_CHECK(answer.output.find(fmt::format("{} done\n", marker)) == std::string::npos, answer.output);
    FUZZ_CHECK(
        answer.error_output.find(fmt::format("error: {} done\n", marker)) == std::string::npos, answer.error_output);
    const auto parts = libvirt::split_virsh_batch(answer.output, answer.error_output, marker, k_commands.size());
    FUZZ_CHECK(parts.size() <= k_commands.size(), fmt::format("{} parts", parts.size()));
    for (const auto& part : parts)
        FUZZ_CHECK(answer.output.find(part.output) != std::string::npos, part.output);
}

// What the runner makes of the outcome: one answer a command, none of them the exit of a
// virsh (a kept one's exit code is the exchange's); or each command left to a run of its own,
// only for a shell's answer.
void check_runner(const remote::RunOutcome& outcome, std::string_view marker)
{
    const auto answers = libvirt::batch_answers(
        libvirt::LibvirtHost {}, k_commands, std::chrono::seconds(8), outcome, marker, libvirt::BatchRunner::kept);
    const auto* finished = std::get_if<RunFinished>(&outcome);
    if (!answers) {
        FUZZ_CHECK(finished != nullptr, fmt::format("outcome {} left to runs of their own", outcome.index()));
        return;
    }
    FUZZ_CHECK(answers->size() == k_commands.size(), fmt::format("{} answers", answers->size()));
    for (const auto& answer : *answers) {
        if (answer) {
            FUZZ_CHECK(
                finished != nullptr && text::utf8_lossy(finished->output).find(*answer) != std::string::npos, *answer);
            continue;
        }
        FUZZ_CHECK(answer.error().text != "virsh ended with code 0 before it had answered", answer.error().text);
    }
}

// Whether the input's streams hold "M done" lines of their own, which end the reading of
// their stream early.
struct OwnLines {
    bool output = false;
    bool error_output = false;

    explicit OwnLines(const fuzz::PeerAnswer& sent)
        : output(sent.action != 3 && sent.output.find("@M@ done\n") != std::string::npos)
        , error_output(sent.action != 3 && sent.error_output.find("error: @M@ done\n") != std::string::npos)
    {
    }
    bool both() const { return output && error_output; }
    bool none() const { return !output && !error_output; }
};

void check_same(const RunFinished& finished, const libvirt::ShellAnswer& expected)
{
    FUZZ_CHECK(finished.output == expected.output, fmt::format("{:?}\n  not {:?}", finished.output, expected.output));
    FUZZ_CHECK(finished.error_output == expected.error_output,
        fmt::format("{:?}\n  not {:?}", finished.error_output, expected.error_output));
}

void check_outcome(const remote::RunOutcome& outcome, const fuzz::PeerAnswer& sent, std::string_view marker)
{
    const OwnLines own(sent);
    // A peer that exits first has written nothing.
    const std::string output = sent.action == 3 ? std::string() : fuzz::with_marker(sent.output, marker);
    const std::string errors = sent.action == 3 ? std::string() : fuzz::with_marker(sent.error_output, marker);
    if (sent.action == 2 && !own.both()) {
        FUZZ_CHECK(std::holds_alternative<remote::RunTooLate>(outcome), "a silent shell did not time out");
        return;
    }
    const auto* finished = std::get_if<RunFinished>(&outcome);
    FUZZ_CHECK(finished != nullptr, fmt::format("outcome {} for action {}", outcome.index(), sent.action));
    check_parts(libvirt::ShellAnswer { finished->output, finished->error_output }, marker);
    if (sent.action == 0 || own.both()) {
        FUZZ_CHECK(finished->exit_code == (finished->output.empty() ? 1 : 0), "exit code of an answer");
        if (own.none())
            check_same(*finished,
                libvirt::shell_answer(fmt::format("{}{} done\n\n", output, marker),
                    fmt::format("{}error: {} done\n", errors, marker), marker));
        return;
    }
    // A shell that ended before it answered leaves the request to a run of its own.
    FUZZ_CHECK(false, fmt::format("a shell that ended with {} gave an answer", sent.code));
}

int virsh_shell(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = fuzz::text_of(data, size);
    check_request_text(input.substr(0, input.find('\n')));
    const auto answers = fuzz::peer_answers(input, k_requests);

    static boost::asio::io_context loop;
    const platform::ChildRequest start { .program = STALLWICK_FUZZ_STANDIN,
        .arguments = { "virsh", fuzz::answer_file().string() },
        .input = std::nullopt,
        .time_limit = platform::TimeLimit::none() };
    libvirt::VirshShells shells;
    bool after_ending = false; // the last request was answered by a shell that then exited
    for (const auto& answer : answers) {
        const auto marker = libvirt::new_batch_marker();
        FUZZ_CHECK(marker.has_value(), "no marker");
        fuzz::write_answer(answer);
        const auto limit = answer.action == 2 ? std::chrono::milliseconds(300) : std::chrono::milliseconds(8000);
        auto exchanging = shells.exchange(
            start, libvirt::virsh_batch_text(k_commands, *marker), *marker, limit, libvirt::VirshLocale::c);
        const auto outcome = fuzz::run_to_end(loop, std::move(exchanging));
        if (!outcome) {
            // Dropped: a shell that ended, wrote past its bound or could not connect again
            // leaves the request to a run of its own, and is not kept.
            FUZZ_CHECK(shells.idle() == 0, "a dropped shell was kept");
            FUZZ_CHECK(after_ending || answer.action == 1 || answer.action == 3
                    || answer.error_output.find("error: Failed to reconnect to the hypervisor") != std::string::npos,
                "a request of a sequence found no shell");
            after_ending = false;
            continue;
        }
        if (const auto* finished = std::get_if<RunFinished>(&*outcome))
            fuzz::show(fmt::format("exit code {}, output {:?}, errors {:?}", finished->exit_code.value_or(-1),
                finished->output, finished->error_output));
        else
            fuzz::show(fmt::format("outcome {}", outcome->index()));
        check_runner(*outcome, *marker);
        if (after_ending) {
            // The shell kept after its last answer exits: this request finds it gone, or it
            // goes just as the request is written, and then the request ends with the
            // shell's own exit and nothing of its own (the runner's to judge).
            if (const auto* finished = std::get_if<RunFinished>(&*outcome))
                check_parts(libvirt::ShellAnswer { finished->output, finished->error_output }, *marker);
            after_ending = false;
            continue;
        }
        check_outcome(*outcome, answer, *marker);
        const bool answered
            = (answer.action == 0 || OwnLines(answer).both()) && std::holds_alternative<RunFinished>(*outcome);
        const bool ended = (answer.action == 1 || answer.action == 3) && !answered;
        FUZZ_CHECK(!ended || shells.idle() == 0, "a shell that ended was kept");
        FUZZ_CHECK(!answered || shells.idle() == 1, "a shell that answered was not kept");
        after_ending = answered && answer.action == 1;
    }
    return 0;
}

const fuzz::Registration k_registration({ .name = "virsh_shell", .run = virsh_shell });

} // namespace
} // namespace virsh_shell_target
