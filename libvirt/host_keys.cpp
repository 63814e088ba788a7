/*
 * Asks a server for its SSH host keys with ssh-keyscan, accepts one only if its fingerprint equals
 * the one saved with the connection, and can store that key in a known-hosts file. Checking and
 * pinning share the same path: scan, split into key lines, compare fingerprints. Pinning then goes
 * on to build one line from the matching key and swap it into place. Failures come back as
 * ProviderError values whose kind tells an unreachable server from a changed key.
 */
#include "libvirt/host_keys.hpp"

#include "libvirt/remote_run.hpp"
#include "libvirt/ssh_checks.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <system_error>
#include <unistd.h>

namespace stallwick::libvirt {

using provider::ProviderError;
namespace fs = std::filesystem;

namespace {

// Bounds the whole ssh-keyscan run; it is longer than the 8 seconds given to the program itself,
// so ssh-keyscan can normally give up first.
constexpr auto k_scan_limit = std::chrono::seconds(20);

// The views point into the caller's line, so that text must outlive the result. For "a  b" the
// first pass takes 0 to 1, the second skips to 3 and ends at the line's size, 4, and the third
// finds nothing and returns.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(text::k_ascii_space, at);
        if (at == std::string_view::npos)
            return fields;
        auto end = line.find_first_of(text::k_ascii_space, at);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
}

ProviderError system_failure(int error)
{
    return ProviderError::invalid(std::strerror(error));
}

// Write beside the file, flush to disk, then rename over it: a reader sees the old or the new line.
// Fails with kind invalid and the system's text.
std::expected<void, ProviderError> replace_file(const fs::path& path, const std::string& content)
{
    fs::path temporary = path;
    // Appends to the file name itself, so the temporary file shares the target's folder; rename
    // replaces a file in one step only within one file system.
    temporary += ".new";
    // Truncating clears what an interrupted earlier write may have left under this name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(system_failure(errno));
    std::size_t written = 0;
    while (written < content.size()) {
        const auto count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Closing and unlinking can change errno, so the cause is kept first.
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected(system_failure(error));
        }
        // A write may take only part of the data; the next pass continues from here.
        written += static_cast<std::size_t>(count);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_failure(error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_failure(error));
    }
    return {};
}

} // namespace

boost::asio::awaitable<std::expected<std::string, ProviderError>> scan_host_keys(std::string host, std::uint16_t port)
{
    platform::ChildRequest command;
    command.program = keyscan_program();
    // The "--" ends the options, so a host starting with a dash is not read as one.
    command.arguments = { "-T", "8", "-p", std::to_string(port), "--", host };
    auto work = run_with_limit(std::move(command), std::nullopt, k_scan_limit);
    auto outcome = co_await std::move(work);
    // The exit status is not looked at here; a scan without keys is noticed by saved_key_line,
    // which finds no key lines.
    if (auto* finished = std::get_if<RunFinished>(&outcome))
        co_return text::utf8_lossy(finished->output);
    if (auto* not_started = std::get_if<RunNotStarted>(&outcome))
        co_return std::unexpected(
            ProviderError::unreachable(fmt::format("ssh-keyscan could not be run: {}", not_started->system_error)));
    co_return std::unexpected(ProviderError::timeout(fmt::format("asking {} for its SSH key", host)));
}

namespace {

// The scanned key line whose fingerprint is the saved one, or the reason there is none.
boost::asio::awaitable<std::expected<std::string, ProviderError>> saved_key_line(const RemoteHost& remote)
{
    // Callers must have checked that host and fingerprint are set, since both are dereferenced
    // here.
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
    for (const auto& line : lines) {
        // A server may offer several keys of different types; one match is enough.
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
    // Without a saved fingerprint there is nothing to compare, so this succeeds without a scan.
    if (!remote.host || !remote.fingerprint)
        co_return std::expected<void, ProviderError> {};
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

    // A key line reads host, key type, key data, so fields 1 and 2 are kept and the scanned host
    // field is dropped; known_hosts_line is given the remote instead.
    const auto fields = fields_of(*matching);
    const std::string_view key_type = fields.size() > 1 ? fields[1] : std::string_view();
    const std::string_view blob = fields.size() > 2 ? fields[2] : std::string_view();
    std::error_code made;
    // A folder that already exists is not an error.
    fs::create_directories(remote.data_dir, made);
    if (made)
        co_return std::unexpected(ProviderError::invalid(fmt::format("{}: {}", pinned->string(), made.message())));
    if (auto written = replace_file(*pinned, known_hosts_line(remote, key_type, blob)); !written)
        co_return std::unexpected(
            ProviderError::invalid(fmt::format("{}: {}", pinned->string(), written.error().text)));
    co_return std::expected<void, ProviderError> {};
}

boost::asio::awaitable<std::expected<void, ProviderError>> pin_host_key_if_missing(RemoteHost remote)
{
    const auto pinned = known_hosts_file(remote);
    std::error_code ignored;
    // An existing file is kept without comparing its key. If the lookup itself fails, exists gives
    // false and pinning is tried.
    if (!pinned || fs::exists(*pinned, ignored))
        co_return std::expected<void, ProviderError> {};
    auto pinning = pin_host_key(std::move(remote));
    co_return co_await std::move(pinning);
}

} // namespace stallwick::libvirt
