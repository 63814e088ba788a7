#include "libvirt/virsh_runner.hpp"
#include "libvirt/virsh_command.hpp"

#include "libvirt/virsh_batch.hpp"
#include "libvirt/virsh_errors.hpp"
#include "libvirt/virsh_shell.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/remote_run.hpp"
#include "remote/run_errors.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace stallwick::libvirt {

using remote::ended_by_signal;
using remote::remote_run_text;
using remote::run_error_message;
using remote::run_with_limit;
using remote::RunFinished;
using remote::RunNotStarted;
using remote::RunOutcome;
using remote::RunStopped;
using remote::RunTooLate;
using remote::stopped_error;

using provider::ProviderError;

namespace {

using Answer = std::expected<std::string, ProviderError>;

// virsh with LC_ALL=C, so that its messages are the English ones the error sorting reads.
// The child's environment is inherited as it is, so env(1) sets the one variable; virsh is
// looked up here first so that a missing virsh is told as such.
std::expected<platform::ChildRequest, ProviderError> local_command(
    const LibvirtHost& remote, const std::vector<std::string>& arguments, VirshLocale locale)
{
    auto virsh = platform::find_program("virsh");
    if (!virsh)
        return std::unexpected(
            ProviderError::unreachable(fmt::format("virsh could not be run on this computer: {}", virsh.error().text)));
    platform::ChildRequest command;
    command.program = "/usr/bin/env";
    command.arguments
        = { locale == VirshLocale::c_utf8 ? "LC_ALL=C.UTF-8" : "LC_ALL=C", virsh->string(), "-c", remote.uri };
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    return command;
}

// Input bytes or an input file (over ssh only), never both.
struct VirshInput {
    std::optional<std::string> bytes;
    std::optional<std::filesystem::path> file;
    std::string file_text; // the file's path as it is shown in errors
    VirshLocale locale = VirshLocale::c;
};

// The virsh line of a run: over ssh the remote command joined to the ssh line, else virsh here.
std::expected<platform::ChildRequest, ProviderError> virsh_command(
    const LibvirtHost& remote, const std::vector<std::string>& arguments, VirshLocale locale)
{
    if (!remote.host)
        return local_command(remote, arguments, locale);
    auto command = SW_TRY(virsh_ssh_command(remote));
    command.arguments.push_back(remote_run_text(remote_virsh_text(remote.uri, arguments, locale)));
    return command;
}

ProviderError not_started_error(const RunNotStarted& not_started, const VirshInput& input, bool over_ssh)
{
    if (not_started.input_unreadable)
        return ProviderError::invalid(fmt::format("{} cannot be read: {}", input.file_text, not_started.system_error));
    return ProviderError::unreachable(
        fmt::format("{} could not be run on this computer: {}", over_ssh ? "ssh" : "virsh", not_started.system_error));
}

std::string subcommand_of(const std::vector<std::string>& arguments)
{
    return arguments.empty() ? std::string("virsh") : arguments.front();
}

ProviderError too_late_error(const std::vector<std::string>& arguments, std::chrono::seconds limit)
{
    // virsh was killed at the limit, part-way through what it was asked.
    return ProviderError::timeout(
        fmt::format("libvirt did not answer \"{}\" in {} seconds", subcommand_of(arguments), limit.count()))
        .maybe_made();
}

ProviderError stopped_run_error(const std::vector<std::string>& arguments)
{
    return stopped_error(fmt::format("libvirt ran \"{}\"", subcommand_of(arguments)));
}

boost::asio::awaitable<Answer> run_once(
    const LibvirtHost& remote, std::vector<std::string> arguments, std::chrono::seconds limit, VirshInput input)
{
    SW_CO_TRY(check_virsh_host(remote));
    auto request = SW_CO_TRY(virsh_command(remote, arguments, input.locale));
    request.input_file = input.file;

    auto run = run_with_limit(std::move(request), std::move(input.bytes), limit);
    auto outcome = co_await std::move(run);
    if (auto* not_started = std::get_if<RunNotStarted>(&outcome))
        co_return std::unexpected(not_started_error(*not_started, input, remote.host.has_value()));
    if (std::holds_alternative<RunTooLate>(outcome))
        co_return std::unexpected(too_late_error(arguments, limit));
    if (std::holds_alternative<RunStopped>(outcome))
        co_return std::unexpected(stopped_run_error(arguments));
    auto& finished = std::get<RunFinished>(outcome);
    if (finished.exit_code == 0)
        co_return text::utf8_lossy(finished.output);
    if (finished.signal != 0)
        co_return std::unexpected(ended_by_signal(remote.host ? "ssh" : "virsh", finished.signal));
    co_return std::unexpected(classify_virsh_error(
        finished.exit_code, text::utf8_lossy(finished.error_output), remote.host, AccessAdvice::libvirt_group));
}

// virsh read the whole batch and refused it before running anything: an option or a command
// this virsh does not know, which each command alone tells apart from the others.
bool refused_before_running(const RunFinished& finished, std::string_view marker, const ProviderError& error)
{
    return finished.exit_code == 1 && error.kind == provider::ProviderErrorKind::refused
        && finished.output.find(marker) == std::string::npos && finished.error_output.find(marker) == std::string::npos;
}

// Why the commands of a batch run that did not come to their end failed: what was said last,
// or, when virsh ended well having said nothing, that it did not answer.
ProviderError cut_off_error(const LibvirtHost& remote, const RunFinished& finished, std::string_view marker)
{
    if (finished.signal != 0)
        return ended_by_signal(remote.host ? "ssh" : "virsh", finished.signal);
    const auto last_words = text::utf8_lossy(error_output_after_markers(finished.error_output, marker));
    if (finished.exit_code == 0 && run_error_message(last_words).empty())
        return ProviderError::bad_answer("virsh ended with code 0 before it had answered");
    return classify_virsh_error(finished.exit_code, last_words, remote.host, AccessAdvice::libvirt_group);
}

// The answers of the commands that ran to their end, in order.
std::vector<Answer> answers_of_parts(
    const LibvirtHost& remote, const RunFinished& finished, std::string_view marker, std::size_t count)
{
    std::vector<Answer> answers;
    for (auto& part : split_virsh_batch(finished.output, finished.error_output, marker, count)) {
        if (tells_failure(part.error_output))
            answers.emplace_back(std::unexpected(classify_virsh_error(
                1, text::utf8_lossy(part.error_output), remote.host, AccessAdvice::libvirt_group)));
        else
            answers.emplace_back(text::utf8_lossy(part.output));
    }
    return answers;
}

VirshInput no_input(VirshLocale locale)
{
    return VirshInput { .bytes = std::nullopt, .file = std::nullopt, .file_text = {}, .locale = locale };
}

// Reads only: each command in a run of its own.
boost::asio::awaitable<std::vector<Answer>> run_each(const LibvirtHost& remote,
    const std::vector<std::vector<std::string>>& commands, std::chrono::seconds limit, VirshLocale locale)
{
    std::vector<Answer> answers;
    for (const auto& command : commands) {
        auto alone = run_once(remote, command, limit, no_input(locale));
        answers.push_back(co_await std::move(alone));
    }
    co_return answers;
}

// Where libvirt looks for a session daemon's socket: the runtime folder, which without
// $XDG_RUNTIME_DIR is the cache folder ($XDG_CACHE_HOME, else ~/.cache), as glib has it.
std::optional<std::string> local_runtime_folder()
{
    for (const char* variable : { "XDG_RUNTIME_DIR", "XDG_CACHE_HOME" }) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return std::string(value);
    }
    const auto home = platform::home_folder();
    if (!home)
        return std::nullopt;
    return (*home / ".cache").string();
}

// The same on the host, in its shell's words.
constexpr std::string_view k_remote_runtime_folder
    = "XDG_RUNTIME_DIR=\"${XDG_RUNTIME_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}\"";

// The command line of a virsh that reads its commands from its input (virsh_shell.hpp):
// readline without an init file of the host's, on a plain terminal, and no history kept. The
// cache folder that keeps the history out is libvirt's too: the runtime folder that would
// follow it is set where it was, and no session daemon is started from this virsh, whose
// daemon would keep its caches and guest logs in that folder. A virsh that finds no daemon
// ends, and the request runs on its own, which starts one as a plain virsh does.
std::expected<platform::ChildRequest, ProviderError> shell_command(const LibvirtHost& remote, VirshLocale locale)
{
    const std::string cache_home = fmt::format("XDG_CACHE_HOME={}", k_shell_cache_home);
    if (!remote.host) {
        auto command = SW_TRY(local_command(remote, {}, locale));
        std::vector<std::string> settings = { "INPUTRC=/dev/null", "TERM=dumb", "LIBVIRT_AUTOSTART=0" };
        if (auto runtime = local_runtime_folder())
            settings.push_back("XDG_RUNTIME_DIR=" + *runtime);
        settings.push_back(cache_home);
        command.arguments.insert(command.arguments.begin(), settings.begin(), settings.end());
        return command;
    }
    auto command = SW_TRY(virsh_ssh_command(remote));
    // The runtime folder is read before the cache folder is moved.
    command.arguments.push_back(remote_run_text(fmt::format("INPUTRC=/dev/null TERM=dumb LIBVIRT_AUTOSTART=0 {} {} {}",
        k_remote_runtime_folder, cache_home, remote_virsh_text(remote.uri, {}, locale))));
    return command;
}

// The answers of a batch run (one of its own or a shell's exchange) that ended as `outcome`.
boost::asio::awaitable<std::vector<Answer>> answers_of_run(const LibvirtHost& remote,
    const std::vector<std::vector<std::string>>& commands, std::chrono::seconds limit, VirshLocale locale,
    const RunOutcome& outcome, std::string_view marker, BatchRunner runner)
{
    if (auto answers = batch_answers(remote, commands, limit, outcome, marker, runner))
        co_return std::move(*answers);
    co_return co_await run_each(remote, commands, limit, locale);
}

boost::asio::awaitable<std::vector<Answer>> run_batch(const LibvirtHost& remote,
    const std::vector<std::vector<std::string>>& commands, std::chrono::seconds limit, VirshLocale locale,
    VirshShells* shells)
{
    const auto every
        = [&](const ProviderError& error) { return std::vector<Answer>(commands.size(), std::unexpected(error)); };
    if (auto checked = check_virsh_host(remote); !checked)
        co_return every(checked.error());
    const auto marker = new_batch_marker();
    if (!marker)
        co_return co_await run_each(remote, commands, limit, locale);
    const std::string batch = virsh_batch_text(commands, *marker);

    if (shells && shell_can_take(batch)) {
        auto start = shell_command(remote, locale);
        if (!start)
            co_return every(start.error());
        auto exchanging = shells->exchange(*start, batch, *marker, limit, locale);
        auto exchanged = co_await std::move(exchanging);
        if (exchanged) {
            auto answering = answers_of_run(remote, commands, limit, locale, *exchanged, *marker, BatchRunner::kept);
            co_return co_await std::move(answering);
        }
    }

    auto request = virsh_command(remote, { batch }, locale);
    if (!request)
        co_return every(request.error());
    auto run = run_with_limit(std::move(*request), std::nullopt, limit);
    const auto outcome = co_await std::move(run);
    auto answering = answers_of_run(remote, commands, limit, locale, outcome, *marker, BatchRunner::own);
    co_return co_await std::move(answering);
}

} // namespace

std::optional<std::vector<Answer>> batch_answers(const LibvirtHost& remote,
    const std::vector<std::vector<std::string>>& commands, std::chrono::seconds limit, const RunOutcome& outcome,
    std::string_view marker, BatchRunner runner)
{
    if (const auto* not_started = std::get_if<RunNotStarted>(&outcome))
        return std::vector<Answer>(commands.size(),
            std::unexpected(not_started_error(*not_started, no_input(VirshLocale::c), remote.host.has_value())));
    if (std::holds_alternative<RunTooLate>(outcome)) {
        std::vector<Answer> late;
        late.reserve(commands.size());
        for (const auto& command : commands)
            late.emplace_back(std::unexpected(too_late_error(command, limit)));
        return late;
    }
    if (std::holds_alternative<RunStopped>(outcome)) {
        std::vector<Answer> stopped;
        stopped.reserve(commands.size());
        for (const auto& command : commands)
            stopped.emplace_back(std::unexpected(stopped_run_error(command)));
        return stopped;
    }
    const auto& finished = std::get<RunFinished>(outcome);
    auto answers = answers_of_parts(remote, finished, marker, commands.size());
    if (answers.size() == commands.size())
        return answers;
    // A kept virsh that said the request was done with commands of the batch unanswered did
    // not run them as it said (its exit code is the exchange's, not virsh's own end).
    if (runner == BatchRunner::kept && finished.exit_code == 0)
        return std::nullopt;
    // The rest did not run to their end: the run was cut off, or never began its commands.
    answers.resize(commands.size(), std::unexpected(cut_off_error(remote, finished, marker)));
    if (answers.front() || !refused_before_running(finished, marker, answers.front().error()))
        return answers;
    return std::nullopt;
}

boost::asio::awaitable<Answer> run_virsh(const LibvirtHost& remote, std::vector<std::string> arguments,
    std::chrono::seconds limit, std::optional<std::string> input, VirshLocale locale)
{
    VirshInput given { .bytes = std::move(input), .file = std::nullopt, .file_text = {}, .locale = locale };
    co_return co_await run_once(remote, std::move(arguments), limit, std::move(given));
}

boost::asio::awaitable<Answer> run_virsh_file(const LibvirtHost& remote, std::vector<std::string> arguments,
    const std::filesystem::path& file, std::chrono::seconds limit)
{
    std::string path_text = text::utf8_lossy(file.native());
    VirshInput given;
    if (remote.host) {
        arguments.emplace_back("/dev/stdin");
        given.file = file;
        given.file_text = std::move(path_text);
    } else {
        // virsh on this computer opens the file itself; it is not touched here.
        arguments.push_back(std::move(path_text));
    }
    co_return co_await run_once(remote, std::move(arguments), limit, std::move(given));
}

boost::asio::awaitable<void> warm_virsh_shell(
    const LibvirtHost& remote, VirshShells& shells, std::chrono::seconds limit, VirshLocale locale)
{
    const auto marker = new_batch_marker();
    if (!check_virsh_host(remote) || !marker)
        co_return;
    auto start = shell_command(remote, locale);
    if (!start)
        co_return;
    auto exchanging = shells.exchange(*start, virsh_batch_text({ { "echo" } }, *marker), *marker, limit, locale);
    co_await std::move(exchanging);
}

boost::asio::awaitable<std::vector<Answer>> run_virsh_commands(const LibvirtHost& remote,
    std::vector<std::vector<std::string>> commands, std::chrono::seconds limit, VirshLocale locale, VirshShells* shells)
{
    if (commands.empty())
        co_return std::vector<Answer> {};
    if (commands.size() == 1 && !shells)
        co_return co_await run_each(remote, commands, limit, locale);
    co_return co_await run_batch(remote, commands, limit, locale, shells);
}

} // namespace stallwick::libvirt
