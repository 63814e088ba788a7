// `history`, `report` and `timetable`: what the readings, alerts and reports know of
// a connection.

#include "cli/json_output.hpp"
#include "cli/open_connection.hpp"
#include "cli/output_file.hpp"
#include "cli/rows.hpp"
#include "cli/runner.hpp"
#include "cli/table.hpp"
#include "core/blocking.hpp"
#include "core/history.hpp"
#include "core/readings_store.hpp"
#include "core/report.hpp"
#include "core/report_render.hpp"
#include "core/timetable.hpp"
#include "metrics/readings.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <stop_token>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::cli {

namespace {

// Answers from recorded readings and from live sessions. The history command resolves what was
// named to one metric target and prints its points; the report command renders a report and sends
// it to a file or to standard output; the timetable command lists, adds or removes entries kept in
// the metrics store. Changes to the timetable load the whole list, alter it in memory and save it
// back with the current time. Before a report is written, its destination is examined, so that the
// closing message stays out of the report itself.
std::int64_t now()
{
    return static_cast<std::int64_t>(metrics::now_unix());
}

std::expected<provider::Range, core::CoreError> parse_range(std::string_view text)
{
    // The count of five is part of the type and must match the entries. Raising it without adding
    // one would leave a spare entry with an empty name, which an empty range would then match.
    constexpr std::array<std::pair<std::string_view, provider::Range>, 5> ranges = { {
        { "hour", provider::Range::hour },
        { "day", provider::Range::day },
        { "week", provider::Range::week },
        { "month", provider::Range::month },
        { "year", provider::Range::year },
    } };
    for (const auto& [name, range] : ranges)
        if (text == name)
            return range;
    return std::unexpected(core::CoreError::config("the range is hour, day, week, month or year"));
}

// A host name is taken as typed, while guests and storages are looked up through the session. Both
// parameters are references used across suspension, so the caller has to keep them alive until the
// task is done.
core::CoreAsync<provider::MetricTarget> find_target(core::Session& session, const History& command)
{
    if (command.what == "host")
        co_return provider::MetricTarget(provider::NodeTarget { command.name });
    if (command.what == "guest") {
        auto found = co_await session.find_guest(command.name);
        auto guest = SW_CO_TRY(std::move(found));
        co_return provider::MetricTarget(provider::GuestTarget { guest.guest });
    }
    if (command.what == "storage") {
        auto listed = co_await session.storages();
        const auto storages = SW_CO_TRY(std::move(listed));
        // Holds pointers into storages, which stays unchanged and in scope until this branch
        // returns.
        std::vector<const provider::Storage*> matching;
        // The same name may occur on several hosts. If "local" exists on two, both match and the
        // command asks for --node; with a node given, only the entry on that host is taken.
        for (const auto& storage : storages)
            if (storage.name == command.name && (!command.node || storage.node == *command.node))
                matching.push_back(&storage);
        if (matching.empty())
            co_return std::unexpected(core::CoreError::config(fmt::format("no storage called {}", command.name)));
        if (matching.size() > 1)
            co_return std::unexpected(
                core::CoreError::config(fmt::format("{} is on more than one host; add --node", command.name)));
        // Exactly one match is left here, so front() is valid. The host comes from that record
        // because the command may not have named one.
        co_return provider::MetricTarget(provider::StorageTarget { matching.front()->node, command.name });
    }
    co_return std::unexpected(core::CoreError::config("say guest, host or storage"));
}

void print_report_tables(const core::Report& report)
{
    std::cout << fmt::format(
        "{} (made {} UTC)\n", visible_text(report.title), metrics::format_utc_minute(report.generated));
    for (const auto& section : report.sections) {
        // Titles and notes are printed outside print_table, so they are passed through
        // visible_text here.
        std::cout << '\n' << visible_text(section.title) << '\n';
        if (section.note)
            std::cout << visible_text(*section.note) << '\n';
        if (section.rows.empty())
            std::cout << "(nothing to list)\n";
        else
            print_table(std::cout, section.columns, section.rows);
    }
}

// Returns whether the entry is weekly and writes the day through the reference, counting from
// Monday as 0: "thursday" gives true and 3, "sunday" true and 6. For "day" it gives false and 0,
// so the flag must be looked at before the weekday. On an error the weekday is left as it was.
std::expected<bool, core::CoreError> read_every(std::string_view every, std::uint8_t& weekday)
{
    constexpr std::array<std::string_view, 7> days
        = { "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday" };
    if (every == "day") {
        weekday = 0;
        return false;
    }
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (every == days[i]) {
            weekday = static_cast<std::uint8_t>(i);
            return true;
        }
    }
    return std::unexpected(core::CoreError::config("--every is day, or monday to sunday"));
}

CommandResult list_timetable(metrics::MetricsStore& store, OutputFormat output)
{
    const auto entries = core::load_timed(store);
    if (output == OutputFormat::json)
        print_json(std::cout, entries);
    else if (entries.empty())
        std::cout << "No reports on a timetable.\n";
    else
        print_table(std::cout, timetable_rows(entries));
    return {};
}

CommandTask add_timed(metrics::MetricsStore& store, const timetable::Add& command)
{
    auto entries = core::load_timed(store);
    std::uint8_t weekday = 0;
    // Read before the connection is tried, so a wrong word is refused without signing in.
    const bool weekly = SW_CO_TRY(read_every(command.every, weekday));
    {
        // Only to be sure the connection opens; the session goes again at once.
        auto opening_session = open_connection(command.connection);
        auto opened_session = co_await std::move(opening_session);
        auto session = SW_CO_TRY(std::move(opened_session));
    }
    // The values are matched to the fields of core::Timed by position, so their order here must
    // follow the order there.
    entries.push_back(core::Timed { command.connection, command.kind, command.format, weekly, weekday, command.hour,
        command.folder, command.email, 0 });
    // The whole list is written, old entries and new. The message follows only if the store took
    // it.
    SW_CO_TRY(core::save_timed(store, std::move(entries), now()));
    std::cout << "Saved. It is first written at its next time, while Stallwick or `watch` is running.\n";
    co_return CommandResult {};
}

CommandResult remove_timed(metrics::MetricsStore& store, const timetable::Remove& command)
{
    auto entries = core::load_timed(store);
    // Numbers count from 1: with three entries, 1 to 3 are accepted and 0 and 4 refused. Zero
    // needs its own test because the subtraction below would otherwise point outside the list.
    if (command.number == 0 || command.number > entries.size())
        return std::unexpected(
            core::CoreError::config(fmt::format("there is no number {} on the timetable", command.number)));
    // Number 2 erases index 1. Later entries move up, so their numbers are one lower afterwards.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(command.number - 1));
    SW_TRY(core::save_timed(store, std::move(entries), now()));
    std::cout << "Removed.\n";
    return {};
}

// Whether `path` is no file at all (a terminal, a pipe): a line after the report would be
// read with it.
bool is_a_stream(const std::filesystem::path& path)
{
    struct stat target { };
    // A path that does not exist makes stat fail and so counts as no stream, which suits a report
    // file about to be made.
    return ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode);
}

// Whether `path` is a terminal. Only a character device is opened to ask, without waiting
// and without becoming the program's terminal.
bool is_a_terminal(const std::filesystem::path& path)
{
    struct stat target { };
    // The kind is checked before opening, so a pipe or an ordinary file is never opened by this
    // question.
    if (::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The answer is kept in a variable so that the descriptor is closed whichever way it turns
    // out.
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    return terminal;
}

// The report with every text shown as the tables show it: a host's control characters
// reach a terminal as escapes.
core::Report visible_report(core::Report report)
{
    // Works on its own copy, so the caller's report keeps the raw text. The loops below take
    // references; by value, the escaped text would be lost with each loop variable.
    report.title = visible_text(report.title);
    for (auto& section : report.sections) {
        section.title = visible_text(section.title);
        if (section.note)
            section.note = visible_text(*section.note);
        for (auto& column : section.columns)
            column = visible_text(column);
        for (auto& row : section.rows)
            for (auto& cell : row)
                cell = visible_text(cell);
    }
    return report;
}

// Whether `path` is the very file this program's standard output writes.
bool is_own_output(const std::filesystem::path& path)
{
    struct stat target { };
    struct stat output { };
    // Device and inode are compared together because an inode number is unique only within one
    // device. Comparing names would miss a link or /dev/stdout. If either call fails the answer is
    // false, so a file not yet made is never taken for the output.
    return ::stat(path.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == target.st_dev
        && output.st_ino == target.st_ino;
}

} // namespace

CommandTask run_history(const History& command, OutputFormat output)
{
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    const auto range = SW_CO_TRY(parse_range(command.range));
    auto finding = find_target(*session, command);
    auto found = co_await std::move(finding);
    auto target = SW_CO_TRY(std::move(found));
    auto store = SW_CO_TRY(core::open_metrics_store());
    auto loading = core::load_history(*session, *store, target, range);
    auto loaded = co_await std::move(loading);
    const auto history = SW_CO_TRY(std::move(loaded));

    // JSON is tested first, so it wins when CSV was asked for as well. Both return before the
    // sentences below, which keeps the output to the data alone.
    if (output == OutputFormat::json) {
        print_json(std::cout, history);
        co_return CommandResult {};
    }
    if (command.csv) {
        std::cout << metrics::export_csv(history.points);
        co_return CommandResult {};
    }
    if (history.source == provider::HistorySource::server) {
        std::cout << "Kept by the server.\n";
    } else {
        // The session is still needed here for its name, so it is not dropped early as in other
        // commands. The result has two layers: an error ends the command, while an empty value
        // only leaves out the "since" part.
        auto first = metrics::first_sample_time(*store, session->name(), target);
        if (!first)
            co_return std::unexpected(core::CoreError(std::move(first.error())));
        const std::string since = *first ? fmt::format(" (since {})", format_local_time(*first)) : std::string();
        std::cout << fmt::format("This kind of server keeps no history; these are readings Stallwick wrote down "
                                 "while it was open or watching{}.\n",
            since);
    }
    print_table(std::cout, history_rows(history.points));
    co_return CommandResult {};
}

CommandTask run_report(const Report& command, OutputFormat output)
{
    auto opening_session = open_connection(command.connection);
    auto opened_session = co_await std::move(opening_session);
    auto session = SW_CO_TRY(std::move(opened_session));
    const auto kind = core::parse_report_kind(command.kind);
    if (!kind)
        co_return std::unexpected(core::CoreError::config("a report is inventory, backups, snapshots, alerts or all"));
    // Without the store the report is still made; its alerts part says why it is missing.
    core::SharedStore store = core::open_metrics_store().value_or(nullptr);
    auto building = core::build_report(*session, store, *kind);
    auto built = co_await std::move(building);
    const auto report = SW_CO_TRY(std::move(built));
    // The report is complete, so the session is not held through the writing, which may wait a
    // long time.
    session.reset();

    // The general JSON switch overrides whatever format the command names.
    const std::string format = output == OutputFormat::json ? std::string("json") : command.format;
    const bool on_own_output = !command.to || is_own_output(*command.to);
    // Only the CSV branch uses this, to choose between escaped and raw text. For its own output
    // the open descriptor is asked; another destination is examined by path.
    const bool to_terminal = on_own_output ? ::isatty(STDOUT_FILENO) == 1 : is_a_terminal(*command.to);
    // Text with a destination is rendered as CSV. Text without one leaves this empty and is
    // printed as tables at the end. An unknown format is refused before anything is written.
    std::string contents;
    if (format == "html")
        contents = core::render_html(report);
    else if (format == "csv" || (format == "text" && command.to))
        contents = core::render_csv(to_terminal ? visible_report(report) : report);
    else if (format == "json")
        contents = core::render_json(report) + "\n";
    else if (format != "text")
        co_return std::unexpected(core::CoreError::config("the format is text, html, csv or json"));

    if (command.to && is_own_output(*command.to)) {
        // Written where it already goes, not put in place of the file the output writes.
        std::cout << contents << std::flush;
        // Standard output has just carried the report, so the message goes to standard error.
        std::cerr << fmt::format("Written to {}.\n", command.to->string());
    } else if (command.to) {
        // The file may be a pipe that nobody reads yet: the write waits on the blocking pool,
        // where a stop ends it.
        auto writing = core::run_blocking([&path = *command.to, &contents](const std::stop_token& stop) {
            // Path and contents are captured by reference. Both outlive the write, because this
            // coroutine stays suspended until it has ended.
            return write_output_file(path, contents, stop);
        });
        auto written = co_await std::move(writing);
        if (!written)
            co_return std::unexpected(
                core::CoreError::config(fmt::format("{}: {}", command.to->string(), written.error().display_text())));
        // Said where it does not join the report: after a file, on the output as ever.
        (is_a_stream(*command.to) ? std::cerr : std::cout) << fmt::format("Written to {}.\n", command.to->string());
    } else if (format == "text") {
        // Reached only without a destination; the other formats were rendered above and are
        // printed as they stand.
        print_report_tables(report);
    } else {
        std::cout << contents;
    }
    co_return CommandResult {};
}

CommandTask run_timetable(const Timetable& command, OutputFormat output)
{
    // Every form of the command works on this store, so failing to open it is an error here,
    // unlike for a report.
    auto store = SW_CO_TRY(core::open_metrics_store());
    if (!command.command)
        co_return list_timetable(*store, output);
    if (const auto* add = std::get_if<timetable::Add>(&*command.command)) {
        auto adding = add_timed(*store, *add);
        // The store is owned by this frame and lent to add_timed, so the task is awaited here to
        // keep the store alive until the entry is saved.
        co_return co_await std::move(adding);
    }
    // The list and Add cases have returned, so Remove is the alternative left; std::get would
    // throw on another.
    co_return remove_timed(*store, std::get<timetable::Remove>(*command.command));
}

} // namespace stallwick::cli
