#pragma once

// The one way the libvirt provider runs virsh: on this computer, or on the
// host through ssh with every word shell-quoted, under a time limit, with
// failed runs sorted into provider errors.

#include "libvirt/libvirt_host.hpp"
#include "libvirt/virsh_command.hpp"
#include "provider-api/error.hpp"
#include "remote/remote_host.hpp"
#include "remote/remote_run.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt {

class VirshShells;

// Gives virsh's standard output (as UTF-8, bad bytes replaced) when it exits with 0. Fails
// with the check_virsh_host refusal (nothing started), unreachable "{virsh|ssh} could not be run
// on this computer: ...", timeout "libvirt did not answer \"<subcommand>\" in N seconds"
// (the child killed), or classify_virsh_error's verdict on a non-zero exit. The input, when
// given, is a pipe the subcommand may read as /dev/stdin.
boost::asio::awaitable<std::expected<std::string, provider::ProviderError>> run_virsh(const LibvirtHost& remote,
    std::vector<std::string> arguments, std::chrono::seconds limit, std::optional<std::string> input = std::nullopt,
    VirshLocale locale = VirshLocale::c);

// A run whose last argument is a file on this computer. Locally virsh is given the path and
// opens it itself; over ssh the file is opened here and becomes ssh's standard input, and
// "/dev/stdin" is the last argument, so virsh on the host reads the bytes through ssh. Fails as
// run_virsh does, and over ssh with kind invalid "<path> cannot be read: ..." when the file
// cannot be opened (nothing started).
boost::asio::awaitable<std::expected<std::string, provider::ProviderError>> run_virsh_file(const LibvirtHost& remote,
    std::vector<std::string> arguments, const std::filesystem::path& file, std::chrono::seconds limit);

// Reads only: several commands (each its subcommand and arguments, none empty) in one virsh,
// which starts and connects once, over ssh in one ssh run (virsh_batch.hpp). One answer per
// command, in order, each what run_virsh gives for that command alone: its output, or its
// own error sorted from its own part of the error output. Whatever ends the whole run (the
// check_virsh_host refusal, ssh or virsh not starting, the time limit, which covers the whole
// run) is told for every command that had not ended, and a virsh that ended with 0 before it
// had answered them as bad_answer; a virsh that refuses the batch before running any of it (a
// command or option it does not know), and a kept virsh whose "done" lines came before the
// batch had answered every command, are asked again one command a run. With `shells`, the
// batch goes to one of the session's kept virsh (virsh_shell.hpp), even a batch of one
// command, unless all of them are busy or the batch holds a byte a shell cannot take; then,
// and without `shells`, it is a run of its own, and one command is a run_virsh. So is a batch
// whose kept virsh ended before it answered or wrote past its bound.
boost::asio::awaitable<std::vector<std::expected<std::string, provider::ProviderError>>> run_virsh_commands(
    const LibvirtHost& remote, std::vector<std::vector<std::string>> commands, std::chrono::seconds limit,
    VirshLocale locale = VirshLocale::c, VirshShells* shells = nullptr);

// Who ran a batch: a virsh of its own, or a kept virsh (virsh_shell.hpp), whose exit code is
// the exchange's.
enum class BatchRunner : std::uint8_t { own, kept };

// What a batch run of `commands` that ended as `outcome` gives each command, as
// run_virsh_commands tells it; none when the commands are to be run each on its own: virsh
// refused the batch before running any of it, or a kept virsh said the request was done
// before the batch had answered every command.
std::optional<std::vector<std::expected<std::string, provider::ProviderError>>> batch_answers(const LibvirtHost& remote,
    const std::vector<std::vector<std::string>>& commands, std::chrono::seconds limit,
    const remote::RunOutcome& outcome, std::string_view marker, BatchRunner runner);

// Asks one of the session's kept virsh to echo, which starts one when none is free and there
// is room: for an opening that reads at once, so that the reads after it find their virsh
// running. Nothing is told; a read meets any failure itself.
boost::asio::awaitable<void> warm_virsh_shell(
    const LibvirtHost& remote, VirshShells& shells, std::chrono::seconds limit, VirshLocale locale = VirshLocale::c);

} // namespace stallwick::libvirt
