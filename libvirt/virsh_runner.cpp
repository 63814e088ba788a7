#include "libvirt/virsh_runner.hpp"

#include "libvirt/remote_run.hpp"
#include "libvirt/run_errors.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

namespace stallwick::libvirt {

using provider::ProviderError;

namespace {

using Answer = std::expected<std::string, ProviderError>;

// virsh with LC_ALL=C, so that its messages are the English ones the error sorting reads.
// The child's environment is inherited as it is, so env(1) sets the one variable; virsh is
// looked up here first so that a missing virsh is told as such.
std::expected<platform::ChildRequest, ProviderError> local_command(
    const RemoteHost& remote, const std::vector<std::string>& arguments, VirshLocale locale)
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

boost::asio::awaitable<Answer> run_once(
    const RemoteHost& remote, std::vector<std::string> arguments, std::chrono::seconds limit, VirshInput input)
{
    SW_CO_TRY(check_remote(remote));
    const bool over_ssh = remote.host.has_value();
    const std::string subcommand = arguments.empty() ? std::string("virsh") : arguments.front();

    std::expected<platform::ChildRequest, ProviderError> command;
    if (over_ssh) {
        command = remote_command(remote);
        if (command)
            command->arguments.push_back(remote_virsh_text(remote.uri, arguments, input.locale));
    } else {
        command = local_command(remote, arguments, input.locale);
    }
    auto request = SW_CO_TRY(std::move(command));
    request.input_file = std::move(input.file);

    auto run = run_with_limit(std::move(request), std::move(input.bytes), limit);
    auto outcome = co_await std::move(run);
    if (auto* not_started = std::get_if<RunNotStarted>(&outcome)) {
        if (not_started->input_unreadable)
            co_return std::unexpected(ProviderError::invalid(
                fmt::format("{} cannot be read: {}", input.file_text, not_started->system_error)));
        co_return std::unexpected(ProviderError::unreachable(fmt::format(
            "{} could not be run on this computer: {}", over_ssh ? "ssh" : "virsh", not_started->system_error)));
    }
    if (std::holds_alternative<RunTooLate>(outcome))
        co_return std::unexpected(ProviderError::timeout(
            fmt::format("libvirt did not answer \"{}\" in {} seconds", subcommand, limit.count())));
    auto& finished = std::get<RunFinished>(outcome);
    if (finished.exit_code == 0)
        co_return text::utf8_lossy(finished.output);
    co_return std::unexpected(
        classify_virsh_error(finished.exit_code, text::utf8_lossy(finished.error_output), remote.host));
}

} // namespace

boost::asio::awaitable<Answer> run_virsh(const RemoteHost& remote, std::vector<std::string> arguments,
    std::chrono::seconds limit, std::optional<std::string> input, VirshLocale locale)
{
    VirshInput given { .bytes = std::move(input), .file = std::nullopt, .file_text = {}, .locale = locale };
    co_return co_await run_once(remote, std::move(arguments), limit, std::move(given));
}

boost::asio::awaitable<Answer> run_virsh_file(const RemoteHost& remote, std::vector<std::string> arguments,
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

} // namespace stallwick::libvirt
