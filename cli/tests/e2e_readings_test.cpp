// watch, alerts (rules and sending), history, report and timetable end to end on the demo
// lab, each run with its own settings and data folders.

#include "cli/tests/e2e_run.hpp"
#include "core/alert_sending.hpp"
#include "core/timetable.hpp"
#include "metrics/metrics_store.hpp"
#include "metrics/sqlite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

namespace stallwick::cli::testing {
namespace {

namespace fs = std::filesystem;

class ReadingsCommands : public ::testing::Test {
protected:
    void SetUp() override { home.add_demo_connections(); }

    CliRun run(const std::vector<std::string>& args, const CliOptions& options = {}) const
    {
        return home.run(args, options);
    }

    // Runs and expects success with nothing on standard error; answers standard output.
    std::string ok(const std::vector<std::string>& args) const
    {
        SCOPED_TRACE(joined(args));
        const auto got = run(args);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        return got.out;
    }

    CliHome home;
};

const std::string k_default_rules = "RULE            WARNING  CRITICAL  AFTER\n"
                                    "host-cpu        90%      off       5 min\n"
                                    "host-memory     90%      97%       5 min\n"
                                    "storage         80%      90%       0 min\n"
                                    "guest-cpu       off      off       5 min\n"
                                    "guest-memory    off      off       5 min\n"
                                    "host-down       -        on        at once\n"
                                    "guest-stopped   on       -         at once\n"
                                    "unreachable     -        on        2 readings\n"
                                    "backup-overdue  off      -         checked every half hour\n";

const std::string k_time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(ReadingsCommands, NothingOnRecordYet)
{
    const Expected cases[] = {
        { { "alerts" }, 0, "No open alerts.\n", "" },
        { { "alerts", "--all" }, 0, "No alerts are on record.\n", "" },
        { { "-o", "json", "alerts" }, 0, "[]\n", "" },
        { { "-o", "json", "alerts", "--all" }, 0, "[]\n", "" },
        { { "alerts", "rules" }, 0, k_default_rules, "" },
        { { "alerts", "sending" }, 0, "Email: off.\nWeb address: off.\n", "" },
        { { "timetable" }, 0, "No reports on a timetable.\n", "" },
        { { "-o", "json", "timetable" }, 0, "[]\n", "" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
    const auto rules = nlohmann::json::parse(ok({ "-o", "json", "alerts", "rules" }));
    EXPECT_EQ(rules["storage"]["warning"], 80.0);
    EXPECT_TRUE(rules["guest_cpu"]["warning"].is_null());
    EXPECT_TRUE(rules["backup_overdue_days"].is_null());
    EXPECT_EQ(ok({ "-o", "json", "alerts", "rules" }).find("\"warning\": 80.0,") != std::string::npos, true);
}

TEST_F(ReadingsCommands, WatchOnceRaisesListsAndAcknowledges)
{
    EXPECT_EQ(ok({ "alerts", "set", "storage", "--warning", "20%", "--minutes", "0" }), "Saved.\n");

    const auto watched = run({ "watch", "lab", "--once", "--every", "1" });
    ASSERT_EQ(watched.status, 0) << watched.err;
    const std::regex once(k_time + "  ALERT \\(warning\\): Storage local on alpha is at 24%\n" + k_time
        + "  ALERT \\(warning\\): Storage local on beta is at 24%\n" + k_time
        + "  warning   open   lab: Storage local on beta is at 24%\n" + k_time
        + "  warning   open   lab: Storage local on alpha is at 24%\n");
    EXPECT_TRUE(std::regex_match(watched.out, once)) << watched.out;

    // A second pass raises nothing new; the open alerts are listed again.
    const auto again = ok({ "watch", "lab", "--once" });
    EXPECT_EQ(again.find("ALERT"), std::string::npos) << again;

    const std::regex table("ID  RAISED               SEVERITY  STATE  CONNECTION  WHAT\n"
                           "2   "
        + k_time + "  warning   open   lab         Storage local on beta is at 24%\n1   " + k_time
        + "  warning   open   lab         Storage local on alpha is at 24%\n");
    EXPECT_TRUE(std::regex_match(ok({ "alerts" }), table));

    expect_run(home, { { "alerts", "ack", "1" }, 0, "Alert 1 marked as seen.\n", "" });
    expect_run(home, { { "alerts", "ack", "1" }, 1, "", "stallwick-cli: there is no alert 1 waiting to be seen\n" });
    expect_run(home, { { "alerts", "ack", "99" }, 1, "", "stallwick-cli: there is no alert 99 waiting to be seen\n" });
    EXPECT_NE(ok({ "alerts" }).find("  seen   lab "), std::string::npos);

    const auto listed = nlohmann::json::parse(ok({ "-o", "json", "watch", "lab", "--once" }).substr(0));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["id"], 1);
    EXPECT_EQ(listed[1]["rule"], "storage");
    EXPECT_TRUE(listed[1]["resolved"].is_null());
    EXPECT_FALSE(listed[1]["acknowledged"].is_null());

    // Raising the level resolves both at the next pass.
    EXPECT_EQ(ok({ "alerts", "set", "storage", "--warning", "80" }), "Saved.\n");
    const auto ended = ok({ "watch", "lab", "--once" });
    EXPECT_NE(ended.find("  ended: Storage local on alpha is at 24%\n"), std::string::npos) << ended;
    EXPECT_TRUE(ended.ends_with("No open alerts on lab.\n")) << ended;
    EXPECT_NE(ok({ "alerts", "--all" }).find("ended "), std::string::npos);
}

// An address with a password that an earlier version stored: never shown, in the settings or
// in a watch's note, and the sending can still be switched off and on.
TEST_F(ReadingsCommands, AStoredAddressWithAPasswordIsNeverShownAndCanBeSwitchedOff)
{
    {
        auto store = metrics::MetricsStore::open(home.data_dir() / "metrics.db");
        ASSERT_TRUE(store);
        core::Sending old;
        old.webhook = { true, "http://user:secret@127.0.0.1:9/alerts" };
        ASSERT_TRUE((*store)->put_setting(core::k_sending_key, core::sending_document(old)));
    }
    const std::string shown = "Email: off.\nWeb address: on, http://***@127.0.0.1:9/alerts.\n";
    EXPECT_EQ(ok({ "alerts", "sending" }), shown);
    const auto as_json = ok({ "-o", "json", "alerts", "sending" });
    EXPECT_EQ(nlohmann::json::parse(as_json)["webhook"]["url"], "http://***@127.0.0.1:9/alerts");

    EXPECT_EQ(ok({ "alerts", "set", "storage", "--warning", "20" }), "Saved.\n");
    const auto watched = run({ "watch", "lab", "--once" });
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_NE((watched.out + watched.err)
                  .find("Alert not sent to the web address: the web address did not take the alert: "
                        "\"http://***@127.0.0.1:9/alerts\" carries user information"),
        std::string::npos)
        << watched.out << watched.err;
    EXPECT_EQ((watched.out + watched.err + as_json).find("secret"), std::string::npos);

    expect_run(
        home, { { "alerts", "email", "off" }, 0, "Saved. \"stallwick-cli alerts test\" sends a made-up alert.\n", "" });
    expect_run(home, { { "alerts", "webhook", "off" }, 0, "Saved.\n", "" });
    EXPECT_EQ(ok({ "alerts", "sending" }), "Email: off.\nWeb address: off.\n");
    expect_run(home, { { "alerts", "webhook", "on" }, 0, "Saved.\n", "" });
    EXPECT_EQ(ok({ "alerts", "sending" }), shown);
}

TEST_F(ReadingsCommands, WatchWritesDueTimedReportsByTheirFileNames)
{
    const auto folder = home.folder() / "reports";
    fs::create_directories(folder);
    {
        // An entry never run is due at once; the command line would have dated it to its saving.
        auto store = metrics::MetricsStore::open(home.data_dir() / "metrics.db");
        ASSERT_TRUE(store);
        const core::Timed entry { "lab", "inventory", "csv", false, 0, 0, folder.string(), false, 0 };
        ASSERT_TRUE((*store)->put_setting(core::k_timetable_key, core::timed_text({ entry })));
    }
    const auto got = ok({ "watch", "lab", "--once" });
    const std::regex written(k_time + "  Report written: " + folder.string()
        + "/stallwick-lab-inventory-([0-9]{4}-[0-9]{2}-[0-9]{2})\\.csv\nNo open alerts on lab\\.\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(got, match, written)) << got;
    const auto file = folder / ("stallwick-lab-inventory-" + match[1].str() + ".csv");
    EXPECT_TRUE(read_file(file).starts_with("# Hosts\n"));
    // Written once: the next pass finds it done.
    EXPECT_EQ(ok({ "watch", "lab", "--once" }), "No open alerts on lab.\n");
}

// A pass whose readings cannot be written fails, naming the store and the reason: a store made
// read-only (run as someone whom its mode holds), and one another program holds locked past
// the busy limit.
TEST_F(ReadingsCommands, WatchOnceFailsWhenItsReadingsCannotBeWritten)
{
    ok({ "watch", "lab", "--once" });
    const auto database = home.data_dir() / "metrics.db";
    const std::string not_written
        = "stallwick-cli: the readings of this pass were not written to " + database.string() + ": ";
    {
        auto other = metrics::Database::open(database);
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE"));
        CliOptions options;
        options.time_limit = std::chrono::seconds(120);
        const auto locked = run({ "watch", "lab", "--once" }, options);
        EXPECT_EQ(locked.status, 1);
        EXPECT_EQ(locked.err, not_written + "database is locked\n");
    }

    home.give_to_someone_else();
    fs::permissions(database, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    CliOptions someone_else;
    someone_else.run_as = RunAs::someone_else;
    const auto read_only = run({ "watch", "lab", "--once" }, someone_else);
    EXPECT_EQ(read_only.status, 1);
    EXPECT_EQ(read_only.err, not_written + "attempt to write a readonly database\n");
}

TEST_F(ReadingsCommands, WatchLoopPrintsItsBannerAndKeepsGoingUntilStopped)
{
    const std::string banner
        = "Watching lab every 15 seconds. Readings are written down; alerts are printed here. Ctrl+C stops.\n";
    const auto database = home.data_dir() / "metrics.db";
    CliOptions options;
    // Stopped once the banner shows and the first pass has begun writing its readings.
    options.interrupt_when = [&](const CliRun& so_far) { return so_far.out == banner && fs::exists(database); };
    const auto got = run({ "watch", "lab", "--every", "0" }, options);
    EXPECT_EQ(got.signal, SIGINT);
    EXPECT_EQ(got.out, banner);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(fs::exists(database));
}

TEST_F(ReadingsCommands, RuleChangesAndTheirRefusals)
{
    const Expected cases[] = {
        { { "alerts", "set", "nonsense", "--warning", "50" }, 1, "",
            "stallwick-cli: the rules with levels are host-cpu, host-memory, storage, guest-cpu and guest-memory\n" },
        { { "alerts", "set", "host-cpu" }, 1, "",
            "stallwick-cli: nothing to change: give --warning, --critical or --minutes\n" },
        { { "alerts", "set", "host-cpu", "--warning", " 85" }, 1, "",
            "stallwick-cli: \" 85\" is not a percent or \"off\"\n" },
        { { "alerts", "set", "host-cpu", "--warning", "0" }, 1, "",
            "stallwick-cli: host CPU: a level is from 1 to 100 percent\n" },
        { { "alerts", "set", "host-memory", "--critical", "50" }, 1, "",
            "stallwick-cli: host memory: critical cannot be under warning\n" },
        { { "alerts", "set", "guest-cpu", "--minutes", "1441" }, 1, "",
            "stallwick-cli: guest CPU: at most 1440 minutes\n" },
        { { "alerts", "switch", "host-cpu", "on" }, 1, "",
            "stallwick-cli: the yes-or-no rules are host-down, guest-stopped and unreachable\n" },
        { { "alerts", "backup-overdue", "30d" }, 1, "", "stallwick-cli: days: a number from 1 to 365, or off\n" },
        { { "alerts", "backup-overdue", "0" }, 1, "", "stallwick-cli: overdue backups: from 1 to 365 days\n" },
        { { "alerts", "set", "host-cpu", "--warning", "85.5%%", "--critical", "off" }, 0, "Saved.\n", "" },
        { { "alerts", "switch", "host-down", "off" }, 0, "Saved.\n", "" },
        { { "alerts", "backup-overdue", "+30" }, 0, "Saved.\n", "" },
        { { "alerts", "set", "storage", "--critical", "off" }, 0, "Saved.\n", "" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
    const auto rules = ok({ "alerts", "rules" });
    EXPECT_NE(rules.find("host-cpu        86%      off       5 min\n"), std::string::npos) << rules;
    EXPECT_NE(rules.find("storage         80%      off       0 min\n"), std::string::npos) << rules;
    EXPECT_NE(rules.find("host-down       -        off       at once\n"), std::string::npos) << rules;
    EXPECT_NE(rules.find("backup-overdue  30 days  -         checked every half hour\n"), std::string::npos) << rules;
    const auto json = nlohmann::json::parse(ok({ "-o", "json", "alerts", "rules" }));
    EXPECT_EQ(json["host_cpu"]["warning"], 85.5);
    EXPECT_EQ(json["backup_overdue_days"], 30);
    expect_run(home, { { "alerts", "backup-overdue", "off" }, 0, "Saved.\n", "" });
    EXPECT_TRUE(nlohmann::json::parse(ok({ "-o", "json", "alerts", "rules" }))["backup_overdue_days"].is_null());
}

TEST_F(ReadingsCommands, SendingSettingsQuietTimesAndTheTest)
{
    const Expected cases[] = {
        { { "alerts", "test" }, 1, "", "stallwick-cli: neither email nor a web address is switched on\n" },
        { { "alerts", "email", "on" }, 1, "", "stallwick-cli: email: enter the mail server\n" },
        { { "alerts", "webhook", "on", "--url", "ftp://example.test/x" }, 1, "",
            "stallwick-cli: web address: it starts with https:// (or http://)\n" },
        { { "alerts", "quiet", "lab", "0m" }, 1, "",
            "stallwick-cli: how long: such as 30m, 2h or 1d, or on, or off\n" },
        { { "alerts", "quiet", "lab", "10001m" }, 1, "",
            "stallwick-cli: how long: such as 30m, 2h or 1d, or on, or off\n" },
        { { "alerts", "quiet", "lab", "2H" }, 1, "",
            "stallwick-cli: how long: such as 30m, 2h or 1d, or on, or off\n" },
        { { "alerts", "quiet", "lab", "on" }, 0,
            "lab is quiet until switched off: its alerts are listed, but nothing is sent or notified.\n", "" },
        { { "alerts", "quiet", "other", "off" }, 0, "other is no longer quiet.\n", "" },
        { { "alerts", "email", "on", "--server", "127.0.0.1", "--port", "2525", "--from", "lab@example.test", "--to",
              "ops@example.test, b@example.test" },
            0, "Saved. \"stallwick-cli alerts test\" sends a made-up alert.\n", "" },
        { { "alerts", "webhook", "on", "--url", "https://127.0.0.1:9/alerts" }, 0, "Saved.\n", "" },
        // Refused and not kept, so the address saved above stays and no password is shown.
        { { "alerts", "webhook", "on", "--url", "http://user:pw@127.0.0.1:9/" }, 1, "",
            "stallwick-cli: web address: it carries user information\n" },
        { { "alerts", "webhook", "off", "--url", "https://user:pw@127.0.0.1:9/alerts" }, 1, "",
            "stallwick-cli: web address: it carries user information\n" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
    EXPECT_EQ(ok({ "alerts", "sending" }),
        "Email: on, to ops@example.test, b@example.test from lab@example.test by 127.0.0.1:2525 (starttls).\n"
        "Web address: on, https://127.0.0.1:9/alerts.\n"
        "Quiet: lab, until switched off.\n");
    const auto sending = nlohmann::json::parse(ok({ "-o", "json", "alerts", "sending" }));
    EXPECT_EQ(sending["quiet"]["lab"], 9223372036854775807LL);
    EXPECT_EQ(sending["email"]["port"], 2525);

    const auto quiet = ok({ "alerts", "quiet", "lab", "+5m" });
    EXPECT_TRUE(std::regex_match(quiet,
        std::regex("lab is quiet until " + k_time + ": its alerts are listed, but nothing is sent or notified.\n")))
        << quiet;
    EXPECT_TRUE(
        std::regex_match(ok({ "alerts", "sending" }), std::regex("(.|\n)*Quiet: lab, until " + k_time + ".\n")));
    expect_run(home, { { "alerts", "quiet", "lab", "off" }, 0, "lab is no longer quiet.\n", "" });
    EXPECT_EQ(ok({ "alerts", "sending" }).find("Quiet"), std::string::npos);

    // Nobody listens on the mail port: the test says which server did not take it.
    const auto tried = run({ "alerts", "test" });
    EXPECT_EQ(tried.status, 1);
    EXPECT_TRUE(tried.err.starts_with("stallwick-cli: the mail server 127.0.0.1 did not take the message: "))
        << tried.err;
    // With the user removed no password is asked for; the setting keeps the rest.
    expect_run(home,
        { { "alerts", "email", "off", "--user", "" }, 0,
            "Saved. \"stallwick-cli alerts test\" sends a made-up alert.\n", "" });
    EXPECT_TRUE(ok({ "alerts", "sending" }).starts_with("Email: off.\nWeb address: on,"));
}

TEST_F(ReadingsCommands, HistoryOfEachKindOfTarget)
{
    const auto guest = ok({ "history", "lab", "guest", "web" });
    EXPECT_TRUE(
        guest.starts_with("Kept by the server.\nTIME                 CPU    MEMORY   OF       USED  SIZE  NET IN"))
        << guest;
    const auto csv = ok({ "history", "lab", "guest", "100", "--csv" });
    EXPECT_TRUE(csv.starts_with("time_utc,cpu_percent,memory_used_bytes,memory_total_bytes,storage_used_bytes,"
                                "storage_total_bytes,net_in_bytes_per_s,net_out_bytes_per_s,disk_read_bytes_per_s,"
                                "disk_write_bytes_per_s\n"))
        << csv;
    const auto json = nlohmann::json::parse(ok({ "-o", "json", "history", "lab", "guest", "web", "--csv" }));
    EXPECT_EQ(json["source"], "server");
    EXPECT_EQ(json["range"], "hour");
    EXPECT_FALSE(json["points"].empty());
    EXPECT_TRUE(ok({ "history", "lab", "storage", "local", "--node", "beta", "--range", "day" })
                    .starts_with("Kept by the server.\n"));
    EXPECT_TRUE(ok({ "history", "lab", "host", "nosuchhost" }).starts_with("Kept by the server.\n"));

    const Expected refusals[] = {
        { { "history", "lab", "storage", "local" }, 1, "",
            "stallwick-cli: local is on more than one host; add --node\n" },
        { { "history", "lab", "storage", "nope" }, 1, "", "stallwick-cli: no storage called nope\n" },
        { { "history", "lab", "guest", "web", "--range", "Day" }, 1, "",
            "stallwick-cli: the range is hour, day, week, month or year\n" },
        { { "history", "lab", "thing", "x" }, 1, "", "stallwick-cli: say guest, host or storage\n" },
        { { "history", "nolab", "guest", "web", "--range", "Day" }, 1, "",
            "stallwick-cli: there is no connection called \"nolab\"\n" },
    };
    for (const auto& c : refusals)
        expect_run(home, c);
}

// Commands that end while their reads of the readings database still hand back their
// results, several at once on one core, round after round: each ends cleanly (a run time
// destroyed under such work is a use after free, which the sanitizers end with a report).
TEST_F(ReadingsCommands, EndCleanlyWhileTheirReadingsWorkIsHandedBack)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    constexpr int k_at_once = 4;
    constexpr int k_rounds = 8;
    std::vector<std::vector<CliRun>> runs(k_at_once);
    {
        std::vector<std::jthread> runners;
        for (auto& mine : runs) {
            runners.emplace_back([this, &mine] {
                for (int round = 0; round < k_rounds; ++round)
                    mine.push_back(run({ "report", "lab", "alerts" }));
            });
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    for (const auto& mine : runs) {
        for (const auto& got : mine) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.err, "");
        }
    }
}

TEST_F(ReadingsCommands, ReportsInEveryFormat)
{
    const auto text = ok({ "report", "lab", "inventory" });
    EXPECT_TRUE(
        std::regex_search(text, std::regex("^Stallwick report: lab \\(made [0-9-]{10} [0-9:]{5} UTC\\)\n\nHosts\n")))
        << text;
    EXPECT_NE(text.find("\nGuests\nID   Name             Kind             Host   State"), std::string::npos) << text;
    const auto alerts_only = ok({ "report", "lab", "alerts" });
    EXPECT_NE(alerts_only.find("(nothing to list)\n"), std::string::npos) << alerts_only;

    const auto json = ok({ "report", "lab", "--format", "json" });
    EXPECT_TRUE(json.ends_with("}\n") && !json.ends_with("\n\n"));
    EXPECT_EQ(nlohmann::json::parse(json)["connection"], "lab");
    EXPECT_EQ(ok({ "-o", "json", "report", "lab", "--format", "html" }).front(), '{');
    EXPECT_TRUE(ok({ "report", "lab", "snapshots", "--format", "html" }).starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(ok({ "report", "lab", "backups", "--format", "csv" }).starts_with("# "));

    const auto file = home.folder() / "report.txt";
    EXPECT_EQ(ok({ "report", "lab", "--to", file.string() }), "Written to " + file.string() + ".\n");
    EXPECT_TRUE(read_file(file).starts_with("# Hosts\n"));
    // The program's own output, a pipe or a file, gets the report alone: the line that says
    // where it went goes to standard error.
    const auto piped = run({ "report", "lab", "--format", "json", "--to", "/dev/stdout" });
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(nlohmann::json::parse(piped.out)["connection"], "lab") << piped.out;
    EXPECT_EQ(piped.err, "Written to /dev/stdout.\n");

    const Expected refusals[] = {
        { { "report", "lab", "weekly" }, 1, "",
            "stallwick-cli: a report is inventory, backups, snapshots, alerts or all\n" },
        { { "report", "lab", "--format", "pdf" }, 1, "", "stallwick-cli: the format is text, html, csv or json\n" },
        { { "report", "lab", "--to", home.folder().string() }, 1, "",
            "stallwick-cli: " + home.folder().string() + ": Is a directory\n" },
        // Written as it is, where the system refuses it its own reason is told.
        { { "report", "lab", "--to", "/dev/full" }, 1, "", "stallwick-cli: /dev/full: No space left on device\n" },
    };
    for (const auto& c : refusals)
        expect_run(home, c);
}

// Every byte below the blank a run's output holds, but for the line breaks that end lines (a
// terminal's own CR LF counts as one).
std::string control_characters_in(std::string text)
{
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    std::string found;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7f)
            found += fmt::format("\\x{:02x}", byte);
    }
    return found;
}

// An alert text names a guest as its server does: a report on a terminal shows its control
// characters as escapes, as the tables do, and a page never holds them raw, in a file either.
TEST_F(ReadingsCommands, ReportsShowAHostsControlCharactersAsEscapes)
{
    ok({ "watch", "lab", "--once" });
    const std::string hostile = "guest web\x1b]0;owned\x07\x1b[2J\r\b is stopped";
    const std::string shown = "guest web\\x1b]0;owned\\x07\\x1b[2J\\r\\x08 is stopped";
    {
        auto store = metrics::Database::open(home.data_dir() / "metrics.db");
        ASSERT_TRUE(store);
        auto insert = (*store)->prepare("INSERT INTO alerts (connection, resource, label, rule, severity, text, "
                                        "raised) VALUES ('lab', 'guest/vm/100', 'web', 'guest_stopped', 'warning', "
                                        "?1, 100)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, std::string_view(hostile)));
        ASSERT_TRUE(insert->run());
    }
    CliOptions screen;
    screen.output = StandardOutput::terminal;
    for (const char* format : { "csv", "html", "text" }) {
        SCOPED_TRACE(format);
        const auto got = run({ "report", "lab", "alerts", "--format", format }, screen);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.terminal.find(shown), std::string::npos) << got.terminal;
        EXPECT_EQ(control_characters_in(got.terminal), "") << got.terminal;
    }

    const auto page = home.folder() / "alerts.html";
    ok({ "report", "lab", "alerts", "--format", "html", "--to", page.string() });
    const auto written = read_file(page);
    EXPECT_NE(written.find(shown), std::string::npos) << written;
    EXPECT_EQ(control_characters_in(written), "") << written;
    // A file for a spreadsheet keeps the text as the server gave it.
    const auto sheet = home.folder() / "alerts.csv";
    ok({ "report", "lab", "alerts", "--format", "csv", "--to", sheet.string() });
    EXPECT_NE(read_file(sheet).find(hostile), std::string::npos) << read_file(sheet);
}

// The report's file is replaced whole or not at all: a write the file-size limit cuts short
// is told like any failed write and leaves the older file as it was, with nothing beside it;
// a name as long as the folder takes is written as any other.
TEST_F(ReadingsCommands, AReportFileIsReplacedWholeOrNotAtAll)
{
    const auto folder = home.folder() / "reports";
    fs::create_directories(folder);
    const auto file = folder / "r.html";
    ASSERT_TRUE(stallwick::testing::write_file(file, "old report\n"));
    CliOptions limited;
    limited.file_size_limit = 500;
    const auto cut = run({ "report", "lab", "--format", "html", "--to", file.string() }, limited);
    EXPECT_EQ(cut.signal, 0);
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "stallwick-cli: " + file.string() + ": File too large\n");
    EXPECT_EQ(read_file(file), "old report\n");

    std::vector<std::string> names { "r.html" };
    for (const std::size_t length : { 242, 250, 255 }) {
        const std::string name = std::string(length - 5, 'r') + ".html";
        const auto path = folder / name;
        EXPECT_EQ(
            ok({ "report", "lab", "--format", "html", "--to", path.string() }), "Written to " + path.string() + ".\n");
        EXPECT_TRUE(read_file(path).starts_with("<!DOCTYPE html>")) << length;
        names.push_back(name);
    }
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
}

// A pipe has no file to replace: the report waits until a reader comes, and goes into the pipe
// whole.
TEST_F(ReadingsCommands, AReportToAPipeWaitsForItsReader)
{
    const auto pipe = home.folder() / "report.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    std::string taken;
    std::thread reader;
    CliOptions options;
    options.interrupt_when = [&](const CliRun& so_far) {
        if (!reader.joinable() && waits_in_poll(so_far.pid))
            reader = std::thread([&] { taken = read_file(pipe); });
        return false;
    };
    const auto got = run({ "report", "lab", "--format", "html", "--to", pipe.string() }, options);
    ASSERT_TRUE(reader.joinable());
    reader.join();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Written to " + pipe.string() + ".\n");
    EXPECT_TRUE(taken.starts_with("<!DOCTYPE html>")) << taken;
    EXPECT_TRUE(taken.ends_with("</html>\n")) << taken;
    EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
}

TEST_F(ReadingsCommands, TimetableAddListRemove)
{
    const auto folder = home.folder().string();
    const Expected cases[] = {
        { { "timetable", "add", "lab", "--folder", folder, "--every", "Monday" }, 1, "",
            "stallwick-cli: --every is day, or monday to sunday\n" },
        { { "timetable", "add", "nolab", "--folder", folder }, 1, "",
            "stallwick-cli: there is no connection called \"nolab\"\n" },
        { { "timetable", "add", "lab", "--folder", "reports" }, 1, "",
            "stallwick-cli: the folder must be given in full, from the top\n" },
        { { "timetable", "add", "lab", "weekly", "--folder", folder }, 1, "",
            "stallwick-cli: \"weekly\" is not inventory, backups, snapshots, alerts or all\n" },
        { { "timetable", "add", "lab", "--folder", folder }, 0,
            "Saved. It is first written at its next time, while Stallwick or `watch` is running.\n", "" },
        { { "timetable", "add", "lab", "backups", "--folder", folder, "--format", "csv", "--every", "monday", "--hour",
              "18", "--email" },
            0, "Saved. It is first written at its next time, while Stallwick or `watch` is running.\n", "" },
        { { "timetable" }, 0,
            "NO  CONNECTION  REPORT   AS    WHEN                   FOLDER" + std::string(folder.size() - 6, ' ')
                + "  EMAIL\n1   lab         all      html  every day at 07:00     " + folder
                + "  no\n2   lab         backups  csv   every monday at 18:00  " + folder + "  yes\n",
            "" },
        { { "timetable", "remove", "0" }, 1, "", "stallwick-cli: there is no number 0 on the timetable\n" },
        { { "timetable", "remove", "3" }, 1, "", "stallwick-cli: there is no number 3 on the timetable\n" },
        { { "timetable", "remove", "1" }, 0, "Removed.\n", "" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
    const auto json = nlohmann::json::parse(ok({ "-o", "json", "timetable" }));
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["kind"], "backups");
    EXPECT_EQ(json[0]["weekday"], 0);
    EXPECT_EQ(json[0]["hour"], 18);
    EXPECT_EQ(json[0]["email"], true);
    EXPECT_GT(json[0]["last"].get<std::int64_t>(), 0);
}

} // namespace
} // namespace stallwick::cli::testing
