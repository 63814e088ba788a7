/*
 * Carries a parsed command to the coroutine that does its work. run_command visits the variant
 * inside Cli with a Dispatch, whose overload for the held type calls the matching run function and
 * passes on the output format. Beside it stand two steps for commands to share: choose_host
 * settles which host is meant, and open_with_guest turns two names into an open session and a
 * guest. Failures travel back as error values through the awaited result, and nothing is printed
 * here.
 */
#include "cli/runner.hpp"

#include "cli/open_connection.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

namespace stallwick::cli {

namespace {

// One branch per command, in the order of CliCommand.
struct Dispatch {
    OutputFormat output;

    // There is no catch-all overload, so a command type that fits none of these does not compile
    // in std::visit. All of them return CommandTask, as the visit needs one common result type.
    CommandTask operator()(const Connections& c) const { return run_connections(c, output); }
    CommandTask operator()(const Info& c) const { return run_info(c, output); }
    CommandTask operator()(const Nodes& c) const { return run_nodes(c, output); }
    CommandTask operator()(const Guests& c) const { return run_guests(c, output); }
    CommandTask operator()(const Storage& c) const { return run_storage(c, output); }
    CommandTask operator()(const Config& c) const { return run_config(c, output); }
    CommandTask operator()(const Snapshots& c) const { return run_snapshots(c, output); }
    CommandTask operator()(const Create& c) const { return run_create(c, output); }
    CommandTask operator()(const Edit& c) const { return run_edit(c, output); }
    CommandTask operator()(const Delete& c) const { return run_delete(c, output); }
    CommandTask operator()(const Clone& c) const { return run_clone(c, output); }
    CommandTask operator()(const Template& c) const { return run_template(c, output); }
    CommandTask operator()(const Cards& c) const { return run_cards(c, output); }
    CommandTask operator()(const Disks& c) const { return run_disks(c, output); }
    CommandTask operator()(const Cd& c) const { return run_cd(c, output); }
    CommandTask operator()(const Media& c) const { return run_media(c, output); }
    CommandTask operator()(const Networks& c) const { return run_networks(c, output); }
    CommandTask operator()(const History& c) const { return run_history(c, output); }
    CommandTask operator()(const Watch& c) const { return run_watch(c, output); }
    CommandTask operator()(const Alerts& c) const { return run_alerts(c, output); }
    CommandTask operator()(const CopyTo& c) const { return run_copy_to(c, output); }
    CommandTask operator()(const Timetable& c) const { return run_timetable(c, output); }
    CommandTask operator()(const Report& c) const { return run_report(c, output); }
    CommandTask operator()(const Backups& c) const { return run_backups(c, output); }
    CommandTask operator()(const Screenshot& c) const { return run_screenshot(c, output); }
    CommandTask operator()(const Tasks& c) const { return run_tasks(c, output); }
    CommandTask operator()(const Power& c) const { return run_power(c, output); }
};

} // namespace

// The arguments are references and a view, and the listing may suspend, so the caller keeps them
// alive until the answer is there.
core::CoreAsync<std::string> choose_host(
    core::Session& session, const std::optional<std::string>& node, std::string_view refusal)
{
    // A given name is answered without asking the session, so a host that does not exist is not
    // noticed here.
    if (node)
        co_return *node;
    auto listed = co_await session.nodes();
    const auto hosts = SW_CO_TRY(std::move(listed));
    // None and several are refused alike, since neither leaves one clear choice; past this check
    // front() has an element.
    if (hosts.size() != 1)
        co_return std::unexpected(core::CoreError::config(std::string(refusal)));
    co_return hosts.front().name;
}

core::CoreAsync<SessionAndGuest> open_with_guest(const std::string& connection, const std::string& guest)
{
    auto opening_session = open_connection(connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    auto found = co_await session->find_guest(guest);
    auto record = SW_CO_TRY(std::move(found));
    // The session moves out to the caller, who then owns it; when the lookup fails instead, it is
    // closed with this frame. Of the found record only the guest reference is kept.
    co_return SessionAndGuest { std::move(session), std::move(record.guest) };
}

// `cli` lives in this frame until the command's own coroutine has ended, so the command
// may keep references into it.
CommandTask run_command(Cli cli)
{
    const Dispatch dispatch { cli.output };
    // The command is visited as an lvalue, so the chosen branch refers to the object inside cli,
    // not to a copy.
    co_return co_await std::visit(dispatch, cli.command);
}

} // namespace stallwick::cli
