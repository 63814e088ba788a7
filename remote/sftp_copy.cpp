#include "remote/sftp_copy.hpp"

#include "platform/blocking.hpp"
#include "platform/stop.hpp"
#include "platform/stop_notes.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/host_keys.hpp"
#include "remote/remote_run.hpp"
#include "remote/run_errors.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace stallwick::remote {

namespace fs = std::filesystem;
using provider::ProviderError;

namespace {

using Done = std::expected<void, ProviderError>;

// Cleaning up after a failed put is one short command on a host that just answered.
constexpr std::chrono::seconds k_cleanup_limit(60);

// sftp talks to the host's SFTP server; a file it may not read or write gets no advice.
constexpr RunWords k_sftp_words {
    .program = "sftp",
    .missing_here = "sftp ended with code 127: a program it runs is not installed",
    .missing_there = "sftp ended with code 127: a program it runs is not installed",
    .service = "the SFTP server",
    .access_advice = "",
};

std::string part_name(std::string_view path)
{
    return std::string(path) + ".part";
}

std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// U+0000 to U+001F and U+007F to U+009F: sftp would end or garble its command line there.
bool has_control_character(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto point = text::decode_utf8_or_byte(text, at);
        if (point.value < 0x20 || (point.value >= 0x7f && point.value <= 0x9f))
            return true;
        at += point.length;
    }
    return false;
}

// The part of the report sftp writes for a transfer it could not make.
std::optional<std::string> failed_transfer_line(std::string_view report)
{
    while (!report.empty()) {
        const auto end = report.find('\n');
        auto line = report.substr(0, end);
        report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        for (std::string_view phrase : { "dest open", "Couldn't", "Failure" }) {
            if (line.find(phrase) != std::string_view::npos)
                return std::string(text::trim_ascii_space(line));
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<RunOutcome> run_batch(
    const platform::ChildRequest& command, std::string batch, platform::TimeLimit limit)
{
    auto run = run_with_limit(command, std::move(batch), limit);
    co_return co_await std::move(run);
}

// The part file a failed put may have left on the host; true when it is gone (or was never
// made). sftp's "-" before the command takes a missing file as done.
boost::asio::awaitable<bool> remove_remote_part(const platform::ChildRequest& command, const std::string& remote_path)
{
    auto removing = run_batch(command, "-rm " + quote_sftp_path(part_name(remote_path)) + "\n", k_cleanup_limit);
    const auto removed = co_await std::move(removing);
    const auto* finished = std::get_if<RunFinished>(&removed);
    co_return finished && finished->exit_code == 0;
}

std::string stopped_doing(SftpDirection direction, const std::string& host)
{
    return direction == SftpDirection::put ? fmt::format("the file was sent to {}", host)
                                           : fmt::format("the file was fetched from {}", host);
}

// The part file's bytes reach the disk before it takes the final name, so a
// crash just after cannot leave a short file under that name.
Done land_local_part(const fs::path& part, const fs::path& local)
{
    std::error_code error;
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        error = std::error_code(errno, std::generic_category());
    if (fd >= 0)
        ::close(fd);
    if (!error)
        fs::rename(part, local, error);
    if (!error)
        return {};
    fs::remove(part, error);
    return std::unexpected(ProviderError::invalid(
        fmt::format("{} cannot be written: {}", text::utf8_lossy(local.native()), error.message())));
}

} // namespace

std::string quote_sftp_path(std::string_view path)
{
    std::string quoted = "\"";
    if (path.starts_with('-'))
        quoted += "./";
    for (char c : path) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string sftp_transfer_line(SftpDirection direction, std::string_view local, std::string_view remote)
{
    if (direction == SftpDirection::put)
        return fmt::format("put {} {}\n", quote_sftp_path(local), quote_sftp_path(remote));
    return fmt::format("get {} {}\n", quote_sftp_path(remote), quote_sftp_path(local));
}

std::string sftp_batch(SftpDirection direction, std::string_view local, std::string_view remote)
{
    if (direction == SftpDirection::get)
        return sftp_transfer_line(direction, part_name(local), remote);
    const std::string part = part_name(remote);
    return sftp_transfer_line(direction, local, part)
        + fmt::format("rename {} {}\n", quote_sftp_path(part), quote_sftp_path(remote));
}

std::expected<platform::ChildRequest, ProviderError> sftp_command(const RemoteHost& remote)
{
    SW_TRY(check_remote(remote));
    if (!remote.host)
        return std::unexpected(ProviderError::invalid("this connection is not over SSH"));
    platform::ChildRequest command;
    command.program = variable("STALLWICK_SFTP").value_or("sftp");
    // No -q: sftp would pass it on to ssh, which then keeps quiet about a changed host key
    // and a refused sftp service, the very lines the failure is sorted by.
    command.arguments = { "-b", "-" };
    if (auto ssh = variable("STALLWICK_SSH")) {
        command.arguments.emplace_back("-S");
        command.arguments.push_back(std::move(*ssh));
    }
    append_ssh_options(remote, command.arguments);
    command.arguments.emplace_back("-P");
    command.arguments.push_back(std::to_string(remote.port));
    if (remote.user) {
        command.arguments.emplace_back("-o");
        command.arguments.push_back("User=" + *remote.user);
    }
    command.arguments.emplace_back("--");
    command.arguments.push_back(*remote.host);
    return command;
}

ProviderError sftp_failure(SftpDirection direction, const std::string& host, std::optional<int> exit_code,
    std::string_view output, std::string_view error_output)
{
    const std::string report = text::utf8_lossy(output) + "\n" + text::utf8_lossy(error_output);
    if (report.find("subsystem request failed") != std::string::npos)
        return ProviderError::unsupported(
            fmt::format("{} does not take files over SFTP (turn on the sftp subsystem of its SSH server)", host));
    // The session broke under a running transfer: ssh says so, or sftp finds its channel gone.
    const bool broke = says_connection_lost(report)
        || std::ranges::any_of(std::initializer_list<std::string_view> { "Couldn't send packet", "Couldn't read packet",
                                   "Read packet: ", "Write failed: " },
            [&](std::string_view phrase) { return report.find(phrase) != std::string::npos; });
    if (auto line = failed_transfer_line(report); line && !broke)
        return ProviderError::refused(fmt::format("{} did not take the file: {}", host, *line));
    const std::string said = text::utf8_lossy(error_output);
    auto error = classify_run_error(exit_code, said, host, k_sftp_words);
    // sftp says "Connection closed" whenever its ssh is gone; after a refused sign-in or key ssh
    // has said why already, so only an otherwise unexplained end counts as a cut transfer, as
    // does a signal that ended sftp.
    const bool closed = error.kind == provider::ProviderErrorKind::refused
        && (!exit_code || said.find("Connection closed") != std::string::npos);
    if (!broke && !closed)
        return error;
    const std::string message = run_error_message(said);
    return ProviderError::unreachable(fmt::format("the transfer {} {} was cut before it finished{}",
        direction == SftpDirection::put ? "to" : "from", host, message.empty() ? "" : " (" + message + ")"));
}

ProviderError sftp_timeout(platform::TimeLimit limit)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit.duration()).count();
    return ProviderError::timeout(fmt::format("the copy did not finish in {} minutes", seconds / 60));
}

boost::asio::awaitable<Done> sftp_copy(platform::TimeLimit limit, const RemoteHost& remote, SftpDirection direction,
    const fs::path& local, const std::string& remote_path)
{
    auto made = sftp_command(remote);
    auto command = SW_CO_TRY(std::move(made));
    const std::string local_text = text::utf8_lossy(local.native());
    if (remote_path.empty() || has_control_character(remote_path) || has_control_character(local_text))
        co_return std::unexpected(ProviderError::invalid("not a file name SFTP can be given"));

    auto pinning = pin_host_key_if_missing(remote);
    auto pinned = co_await std::move(pinning);
    SW_CO_TRY(std::move(pinned));

    auto copying = run_batch(command, sftp_batch(direction, local_text, remote_path), limit);
    auto outcome = co_await std::move(copying);
    const fs::path local_part = part_name(local.native());
    if (direction == SftpDirection::get) {
        if (auto* finished = std::get_if<RunFinished>(&outcome); finished && finished->exit_code == 0) {
            auto landing = platform::run_blocking([&] { return land_local_part(local_part, local); });
            co_return co_await std::move(landing);
        }
        std::error_code ignored;
        fs::remove(local_part, ignored);
    }

    if (auto* not_started = std::get_if<RunNotStarted>(&outcome))
        co_return std::unexpected(ProviderError::unreachable(
            fmt::format("sftp could not be run on this computer: {}", not_started->system_error)));
    if (std::holds_alternative<RunTooLate>(outcome))
        co_return std::unexpected(sftp_timeout(limit));
    if (std::holds_alternative<RunStopped>(outcome)) {
        auto error = ProviderError::stopped(stopped_doing(direction, *remote.host), direction == SftpDirection::put);
        if (direction == SftpDirection::get)
            co_return std::unexpected(std::move(error));
        // What arrived of a stopped put is removed from the host before the stop goes on.
        co_await platform::clear_stop();
        const platform::LeftBehind unremoved(
            fmt::format("the unfinished upload {}", part_name(remote_path)), fmt::format("host {}", *remote.host));
        auto removing = remove_remote_part(command, remote_path);
        const bool removed = co_await std::move(removing);
        error.text += removed
            ? fmt::format("; what had arrived of it was removed from {}", *remote.host)
            : fmt::format("; what had arrived of it may be left on {} as {}", *remote.host, part_name(remote_path));
        // Only a whole file takes its name on the host: without its part, nothing was made.
        if (removed)
            error.undone();
        co_return std::unexpected(std::move(error));
    }
    const auto& finished = std::get<RunFinished>(outcome);
    if (finished.exit_code == 0)
        co_return Done {};
    if (direction == SftpDirection::put) {
        auto removing = remove_remote_part(command, remote_path);
        (void)co_await std::move(removing);
    }
    co_return std::unexpected(
        sftp_failure(direction, *remote.host, finished.exit_code, finished.output, finished.error_output));
}

} // namespace stallwick::remote
