// The read commands: info, nodes, guests, storage, networks, config, media, tasks and the
// snapshot listing. Each prints nothing until every answer it needs is in, so a failed
// read leaves standard output empty.

#include "cli/apply_change.hpp"
#include "cli/json_output.hpp"
#include "cli/open_connection.hpp"
#include "cli/rows.hpp"
#include "cli/runner.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

namespace stallwick::cli {

namespace {

// Prints a listing as a JSON array of its records or as its table.
template <class Record>
void print_list(const std::vector<Record>& records, OutputFormat output, TextTable (*rows)(const std::vector<Record>&))
{
    // The row builder is called only for a table; JSON is made from the records themselves.
    if (output == OutputFormat::json)
        print_json(std::cout, records);
    else
        print_table(std::cout, rows(records));
}

// The whole road of a plain listing: open, ask once, drop the session, print.
template <class Record>
CommandTask run_listing(const std::string& connection, core::CoreAsync<std::vector<Record>> (core::Session::*read)(),
    TextTable (*rows)(const std::vector<Record>&), OutputFormat output)
{
    auto opening_session = open_connection(connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    // The inner parentheses are required: a call binds tighter than .*, so without them the
    // compiler would try to call read before it was joined to the session.
    auto asked = co_await ((*session).*read)();
    const auto records = SW_CO_TRY(std::move(asked));
    // The read has finished and the records are a local vector, so nothing printed below depends
    // on the session.
    session.reset();
    print_list(records, output, rows);
    co_return CommandResult {};
}

} // namespace

CommandTask run_info(const Info& command, OutputFormat output)
{
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    auto asked = co_await session->info();
    const auto server = SW_CO_TRY(std::move(asked));
    // Unlike info() above, this answer is used as it comes, with no error to unwrap.
    const auto capabilities = co_await session->capabilities();
    // Has to be read before the reset on the next line, since it is asked of the session itself.
    const bool read_only = session->is_read_only();
    session.reset();

    if (output == OutputFormat::json) {
        print_json_value(std::cout, info_answer_json(server, read_only, capabilities));
        co_return CommandResult {};
    }
    // The server names itself: shown as the table below shows its cells.
    std::cout << visible_text(server.product + ' ' + server.version) << '\n';
    std::cout << "Signed in as: " << visible_text(text_or_dash(server.identity)) << '\n';
    std::cout << "Changes: " << (read_only ? "off (read-only connection)" : "allowed") << '\n';
    print_table(std::cout, capability_rows(capabilities));
    co_return CommandResult {};
}

CommandTask run_nodes(const Nodes& command, OutputFormat output)
{
    // The record type is deduced from both the session method and the row builder, so a mismatched
    // pair does not compile. Another plain listing needs no more than such a pair.
    co_return co_await run_listing(command.connection, &core::Session::nodes, node_rows, output);
}

CommandTask run_guests(const Guests& command, OutputFormat output)
{
    co_return co_await run_listing(command.connection, &core::Session::guests, guest_rows, output);
}

CommandTask run_storage(const Storage& command, OutputFormat output)
{
    co_return co_await run_listing(command.connection, &core::Session::storages, storage_rows, output);
}

CommandTask run_networks(const Networks& command, OutputFormat output)
{
    co_return co_await run_listing(command.connection, &core::Session::networks, network_rows, output);
}

CommandTask run_config(const Config& command, OutputFormat output)
{
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    // Two questions in order: the typed text is first resolved to a guest, and its configuration
    // is then asked for by the reference found.
    auto found = co_await session->find_guest(command.guest);
    const auto guest = SW_CO_TRY(std::move(found));
    auto asked = co_await session->guest_config(guest.guest);
    const auto config = SW_CO_TRY(std::move(asked));
    session.reset();

    // JSON hands over the whole record in one piece and leaves here; the two tables below split it
    // into settings and pending changes.
    if (output == OutputFormat::json) {
        print_json(std::cout, config);
        co_return CommandResult {};
    }
    print_table(std::cout, setting_rows(config.settings));
    // The heading appears only when something is pending, so a guest with nothing waiting shows a
    // single table.
    if (!config.pending.empty()) {
        std::cout << "\nWaiting for the next restart:\n";
        print_table(std::cout, pending_rows(config.pending));
    }
    co_return CommandResult {};
}

CommandTask run_media(const Media& command, OutputFormat output)
{
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    // One command, two roads: without an image to add it lists and returns, with one it goes on to
    // build a change.
    if (!command.add) {
        // --store and --node only say where an added image goes; a listing shows everything.
        auto asked = co_await session->media();
        const auto media = SW_CO_TRY(std::move(asked));
        session.reset();
        print_list(media, output, media_rows);
        co_return CommandResult {};
    }
    // Refused before a host is chosen. The change below dereferences the store and relies on this
    // test, just as it relies on the one above for add.
    if (!command.store)
        co_return std::unexpected(core::CoreError::config("--add needs --store"));
    auto chosen = co_await choose_host(*session, command.node, "there is more than one host: say which with --node");
    // A host that cannot be settled ends the command here, with nothing added.
    auto node = SW_CO_TRY(std::move(chosen));
    core::Change change { core::change::MediaAdd { std::move(node), *command.store, *command.add } };
    // 14400 seconds is four hours, twice the longest fixed limit used for changes to guests. The
    // session is lent by reference, so the change is awaited while this frame still owns it.
    co_return co_await apply_change(std::move(change), *session, 14400, core::Confirmation::not_given, output);
}

CommandTask run_tasks(const Tasks& command, OutputFormat output)
{
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    // A limit above k_max_task_limit is lowered to it without a message; a smaller one goes
    // through unchanged. std::min needs both to be of the same type.
    auto asked = co_await session->tasks(std::min(command.limit, k_max_task_limit));
    const auto tasks = SW_CO_TRY(std::move(asked));
    session.reset();
    print_list(tasks, output, task_rows);
    co_return CommandResult {};
}

} // namespace stallwick::cli
