#pragma once

// The command runner: carries out the one command of a run and answers success or the one
// error that ends it. It prints the command's answer itself but never its error: the main
// task does that. Whatever a command opened (sessions, files) is dropped before it returns.

#include "cli/command_line.hpp"
#include "core/alert_messages.hpp"
#include "core/session.hpp"
#include "metrics/alert_log.hpp"
#include "provider-api/requests.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::cli {

using CommandResult = std::expected<void, core::CoreError>;
using CommandTask = boost::asio::awaitable<CommandResult>;

// Carries out the command of `cli`.
CommandTask run_command(Cli cli);

// ---------------------------------------------------------------- shared steps

// The host named by `node`, unchanged, when given; else the connection's only host. With no
// host or several, config `refusal`; a failed host listing passes through.
core::CoreAsync<std::string> choose_host(
    core::Session& session, const std::optional<std::string>& node, std::string_view refusal);

// The open session of `connection` and the guest that `guest` names there (by id, else by
// name), for the commands that work on one guest.
struct SessionAndGuest {
    std::unique_ptr<core::Session> session;
    provider::GuestRef guest;
};
core::CoreAsync<SessionAndGuest> open_with_guest(const std::string& connection, const std::string& guest);

// The most tasks a listing asks for: the number sizes the answer, so it is held to what a
// person can read.
inline constexpr std::size_t k_max_task_limit = 10000;

// The most alerts a listing of `alerts` or `watch --once` asks the store for.
inline constexpr std::uint64_t k_alert_list_limit = 500;

// ---------------------------------------------------------------- readers of typed values

// "STORE:SIZE" values, split at the last ':' (a store may hold one, as a
// folder such as E:\VMs does); the first bad value fails the whole list with
// "--extra-disk is STORE:SIZE, such as local:8G" or the size error.
std::expected<std::vector<provider::ExtraDisk>, core::CoreError> parse_extra_disks(
    const std::vector<std::string>& values);

// Exactly "snapshot", "suspend" or "stop".
std::optional<provider::BackupMode> parse_backup_mode(std::string_view text);

// ---------------------------------------------------------------- the commands

CommandTask run_connections(const Connections& command, OutputFormat output);

CommandTask run_info(const Info& command, OutputFormat output);
CommandTask run_nodes(const Nodes& command, OutputFormat output);
CommandTask run_guests(const Guests& command, OutputFormat output);
CommandTask run_storage(const Storage& command, OutputFormat output);
CommandTask run_networks(const Networks& command, OutputFormat output);
CommandTask run_config(const Config& command, OutputFormat output);
CommandTask run_media(const Media& command, OutputFormat output);
CommandTask run_tasks(const Tasks& command, OutputFormat output);
CommandTask run_snapshots(const Snapshots& command, OutputFormat output);

CommandTask run_power(const Power& command, OutputFormat output);
CommandTask run_create(const Create& command, OutputFormat output);
CommandTask run_edit(const Edit& command, OutputFormat output);
CommandTask run_delete(const Delete& command, OutputFormat output);
CommandTask run_clone(const Clone& command, OutputFormat output);
CommandTask run_template(const Template& command, OutputFormat output);

CommandTask run_cards(const Cards& command, OutputFormat output);
CommandTask run_disks(const Disks& command, OutputFormat output);
CommandTask run_cd(const Cd& command, OutputFormat output);

CommandTask run_backups(const Backups& command, OutputFormat output);

CommandTask run_watch(const Watch& command, OutputFormat output);
CommandTask run_alerts(const Alerts& command, OutputFormat output);
CommandTask run_history(const History& command, OutputFormat output);
CommandTask run_report(const Report& command, OutputFormat output);
CommandTask run_timetable(const Timetable& command, OutputFormat output);

// The pause between passes of `watch`: --every held to 15 to 3600 seconds.
std::uint64_t watch_interval(std::uint64_t every);
// One alert as `watch --once` lists it: time, severity, state, connection and text.
std::string alert_line(const metrics::Alert& alert);
void print_alert_lines(const std::vector<metrics::Alert>& alerts);
// The lines of one pass: events and the quiet note on standard output, the notes of
// sending on standard error, the notes of timed reports on standard output.
void print_watch_events(const core::SendReport& outcome);
// What a `watch` on a timer last said of its readings store: each cause is said once, and
// again only after a pass that wrote everything.
struct StoreNotes {
    std::string said;
};
// One turn of `watch` on a timer, without its pause: the monitoring pass, then its not-read
// line, its events and, on standard error, a write to the store that failed (once per cause,
// by `notes`). False when a stop came during the pass, which is then not reported.
boost::asio::awaitable<bool> watch_turn(
    core::SecretStore& secrets, core::Session& session, const core::SharedStore& store, StoreNotes& notes);
// The listing of `backups` on an open session: the readable backups (of --guest only, when
// given), one "could not read" line on standard error per unreadable place, and then the
// unreachable error when there was one.
CommandTask list_backups(core::Session& session, const Backups& command, OutputFormat output);
CommandTask run_copy_to(const CopyTo& command, OutputFormat output);
CommandTask run_screenshot(const Screenshot& command, OutputFormat output);

// The BackupRef of the one backup whose id is exactly `id` (of `store` only, when given).
// Errors: not_found "backup \"{}\"", config "more than one backup is called {}; name the
// store with --store", and the listing's own.
core::CoreAsync<provider::BackupRef> find_backup(
    core::Session& session, const std::string& id, const std::optional<std::string>& store);

} // namespace stallwick::cli
