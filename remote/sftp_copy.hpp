#pragma once

// Copying one file between this computer and a host over sftp, with the same
// sign-in rules and pinned host key as every ssh run. The file lands under a
// part name beside its destination and is renamed to its own name only once
// it is whole, so a failed copy never leaves a half file under that name.

#include "platform/child_process.hpp"
#include "provider-api/error.hpp"
#include "remote/remote_host.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::remote {

enum class SftpDirection {
    put, // from this computer to the host
    get, // from the host to this computer
};

// One path of an sftp command line: in double quotes, with '\' and '"' escaped. sftp takes a
// quoted path as it is, so '*', '?' and '[' match no other file. A path that would begin with
// '-' (sftp would read it as an option) is written with "./" before it.
std::string quote_sftp_path(std::string_view path);

// "put <local> <remote>\n" or "get <remote> <local>\n", both paths quoted.
std::string sftp_transfer_line(SftpDirection direction, std::string_view local, std::string_view remote);

// The whole batch script of a copy: the transfer into "<destination>.part"; for a put also the
// rename of the part file to the remote path (the host replaces a file of that name).
std::string sftp_batch(SftpDirection direction, std::string_view local, std::string_view remote);

// sftp -b - [-S <ssh>] <ssh options> -P <port> [-o User=<user>] -- <host>, not started. The
// program is $STALLWICK_SFTP when set, else "sftp"; -S names $STALLWICK_SSH when set. Fails with
// check_remote's refusal, or invalid "this connection is not over SSH".
std::expected<platform::ChildRequest, provider::ProviderError> sftp_command(const RemoteHost& remote);

// A failed sftp run (exit code not 0) as an error: unsupported when the host refused the sftp
// subsystem, refused "<host> did not take the file: <line>" for sftp's own report of a failed
// transfer, unreachable "the transfer {to|from} <host> was cut before it finished" (and what
// ssh or sftp said) when the session went away part-way or a signal ended sftp, else
// classify_run_error's verdict on the error output, in sftp's words (a refused access without
// advice).
provider::ProviderError sftp_failure(SftpDirection direction, const std::string& host, std::optional<int> exit_code,
    std::string_view output, std::string_view error_output);

// Timeout "the copy did not finish in <n> minutes", n the limit's whole seconds over 60, rounded down.
provider::ProviderError sftp_timeout(platform::TimeLimit limit);

// Copies `local` to `remote_path` on the host (put) or back (get), all within `limit`; pins the
// host key first when it is saved but not yet pinned. Fails before anything starts with invalid
// "this connection is not over SSH", invalid "not a file name SFTP can be given" (an empty
// remote path, a control character in either path) or check_remote's refusal; then with
// unreachable "sftp could not be run on this computer: ...", timeout "the copy did not finish in
// <whole minutes> minutes" (sftp killed), stopped_error "stopped while the file was {sent to|
// fetched from} <host>" (sftp killed when the caller was stopped), or sftp_failure's verdict.
// After a failure the destination is as it was; a local part file is removed, and a remote one
// is removed when the host still answers. A stopped put clears the stop from the caller's task
// to remove its remote part file, and its error says whether it went.
boost::asio::awaitable<std::expected<void, provider::ProviderError>> sftp_copy(platform::TimeLimit limit,
    const RemoteHost& remote, SftpDirection direction, const std::filesystem::path& local,
    const std::string& remote_path);

} // namespace stallwick::remote
