/*
 * Asks a host for its SSH keys through a child program and writes the one whose fingerprint equals
 * the saved one into the connection's own known-hosts file. The scanned text is cut into key lines
 * and each line's fingerprint compared; a check then drops the matching line, while a pin splits
 * it into fields and builds a new line from them. The comparison comes before any folder or file
 * is made, so a failed scan or a changed key leaves the disk as it was. The write itself goes
 * through run_blocking and a file lock, since another program may be pinning the same host.
 */
#include "remote/host_keys.hpp"

#include "platform/blocking.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder_owner.hpp"
#include "platform/regular_file.hpp"
#include "platform/replace_file.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/remote_run.hpp"
#include "remote/run_errors.hpp"
#include "remote/ssh_checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace stallwick::remote {

using provider::ProviderError;
namespace fs = std::filesystem;

namespace {

// Covers the scanner's whole run. Its own "-T 8" is shorter, which leaves it room to give up on a
// silent host by itself.
constexpr auto k_scan_limit = std::chrono::seconds(20);

// Runs of spaces count as one break, so "h  ssh-ed25519 AAAA " gives three fields and none is
// empty. The fields are views into the line's text, which must outlive them.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(text::k_ascii_space, at);
        if (at == std::string_view::npos)
            return fields;
        auto end = line.find_first_of(text::k_ascii_space, at);
        // The last field may have no space after it. With its end set to the size, the next search
        // finds nothing and the loop returns.
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
}

// Under the pinned file's lock: writes `line` unless the file holds it already, so two
// commands that meet the host's key for the first time together pin it once and both go on.
// A reader (ssh) sees the old file or the new one whole. Fails with kind invalid; a `stop`
// ends the wait for the lock at once (stopped_error), and nothing is written.
std::expected<void, ProviderError> write_pinned(
    const fs::path& pinned, const std::string& line, const std::stop_token& stop)
{
    auto failed = [&pinned](const std::string& why) {
        return std::unexpected(ProviderError::invalid(fmt::format("{}: {}", pinned.string(), why)));
    };
    // The lock has a path of its own, because the pinned file is swapped for a new one below.
    const auto lock_path = platform::lock_file_of(pinned);
    auto lock = platform::FileLock::acquire(lock_path, platform::k_lock_patience, stop);
    // Must come before the general case, which would report a stopped wait as kind invalid.
    if (!lock && lock.error() == std::errc::operation_canceled)
        return std::unexpected(stopped_error(fmt::format("waiting for another program to write {}", pinned.string())));
    if (!lock)
        return std::unexpected(
            ProviderError::invalid(fmt::format("{}: {}", lock_path.string(), lock.error().message())));
    auto current = platform::read_regular_file(pinned, 1 << 20);
    if (!current)
        return std::unexpected(ProviderError::invalid(current.error().text(pinned)));
    // Compares the whole text, not line by line: a file with another key or with extra lines is
    // replaced, never added to.
    if (*current == line)
        return {};
    if (auto written = platform::replace_file(pinned, line); !written)
        return failed(written.error().message());
    return {};
}

} // namespace

boost::asio::awaitable<std::expected<std::string, ProviderError>> scan_host_keys(std::string host, std::uint16_t port)
{
    platform::ChildRequest command;
    command.program = keyscan_program();
    // The "--" keeps a host that begins with a dash from being read as an option.
    command.arguments = { "-T", "8", "-p", std::to_string(port), "--", host };
    auto work = run_with_limit(std::move(command), std::nullopt, k_scan_limit);
    auto outcome = co_await std::move(work);
    // The exit code is not looked at. A scanner that got no answer still counts as finished, and
    // saved_key_line notices by the empty list of key lines.
    if (auto* finished = std::get_if<RunFinished>(&outcome))
        co_return text::utf8_lossy(finished->output);
    if (auto* not_started = std::get_if<RunNotStarted>(&outcome))
        co_return std::unexpected(
            ProviderError::unreachable(fmt::format("ssh-keyscan could not be run: {}", not_started->system_error)));
    if (std::holds_alternative<RunStopped>(outcome))
        co_return std::unexpected(stopped_error(fmt::format("asking {} for its SSH key", host)));
    // Of the four outcomes only RunTooLate is left here.
    co_return std::unexpected(ProviderError::timeout(fmt::format("asking {} for its SSH key", host)));
}

namespace {

// The scanned key line whose fingerprint is the saved one, or the reason there is none.
boost::asio::awaitable<std::expected<std::string, ProviderError>> saved_key_line(const RemoteHost& remote)
{
    // Host and fingerprint are read unchecked: check_host_key and pin_host_key return early when
    // either is missing.
    const std::string host = *remote.host;
    if (!is_host_name(host))
        co_return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a host name or address", host)));

    auto scan = scan_host_keys(host, remote.port);
    auto scanned = co_await std::move(scan);
    const auto output = SW_CO_TRY(std::move(scanned));
    const auto lines = host_key_lines(output);
    if (lines.empty())
        co_return std::unexpected(ProviderError::unreachable(
            fmt::format("{} port {} gave no SSH key (is SSH running there?)", host, remote.port)));
    // A host may show several keys, one for each type. The first with the saved fingerprint is
    // taken and the others are not pinned.
    for (const auto& line : lines) {
        if (key_fingerprint(line)->fingerprint == *remote.fingerprint)
            co_return line;
    }
    co_return std::unexpected(ProviderError::untrusted(
        fmt::format("the SSH key of {} does not match the saved fingerprint (it now shows {}). If the server was "
                    "reinstalled, check the new fingerprint on the server and save the connection again",
            host, fmt::join(host_key_fingerprints(lines), ", "))));
}

} // namespace

boost::asio::awaitable<std::expected<void, ProviderError>> check_host_key(RemoteHost remote)
{
    if (!remote.host || !remote.fingerprint)
        co_return std::expected<void, ProviderError> {};
    // The callee holds a reference, so `remote` is taken by value above and stays alive in this
    // coroutine until the await is over.
    auto checking = saved_key_line(remote);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    co_return std::expected<void, ProviderError> {};
}

boost::asio::awaitable<std::expected<void, ProviderError>> pin_host_key(RemoteHost remote)
{
    const auto pinned = known_hosts_file(remote);
    if (!remote.host || !remote.fingerprint || !pinned)
        co_return std::expected<void, ProviderError> {};
    auto checking = saved_key_line(remote);
    auto checked = co_await std::move(checking);
    const auto line = SW_CO_TRY(std::move(checked));
    const auto* matching = &line;

    // A scanned line reads "host type blob". The first field is dropped, because known_hosts_line
    // writes the host in the form ssh looks up for this port.
    const auto fields = fields_of(*matching);
    const std::string_view key_type = fields.size() > 1 ? fields[1] : std::string_view();
    const std::string_view blob = fields.size() > 2 ? fields[2] : std::string_view();
    // The folder, the pinned file and its lock take the owner and group of the folder each is
    // made in (a first run with sudo in the user's data folder).
    if (auto made = platform::make_folders(remote.data_dir); !made)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("{}: {}", pinned->string(), made.error().message())));
    // `pinned` is captured by reference, so the work must be awaited before this coroutine ends.
    // The line's text is built here and belongs to the work.
    auto writing
        = platform::run_blocking([&pinned, text = known_hosts_line(remote, key_type, blob)](
                                     const std::stop_token& stop) { return write_pinned(*pinned, text, stop); });
    co_return co_await std::move(writing);
}

boost::asio::awaitable<std::expected<void, ProviderError>> pin_host_key_if_missing(RemoteHost remote)
{
    const auto pinned = known_hosts_file(remote);
    std::error_code ignored;
    // Only presence counts: a file with another key stays, and ssh's strict check then refuses the
    // host. An error while looking reads as missing, so the pin is tried.
    if (!pinned || fs::exists(*pinned, ignored))
        co_return std::expected<void, ProviderError> {};
    auto pinning = pin_host_key(std::move(remote));
    co_return co_await std::move(pinning);
}

} // namespace stallwick::remote
