// The runner's own pieces with fakes: following a change to each end of its task, finding a
// backup by id, reading extra disks and backup modes, the exit statuses, and reading a piped
// secret.

#include "cli/apply_change.hpp"
#include "cli/ask_secret.hpp"
#include "cli/run_main.hpp"
#include "cli/runner.hpp"
#include "core/secrets.hpp"
#include "core/tests/fakes.hpp"
#include "metrics/metrics_store.hpp"
#include "metrics/sqlite.hpp"
#include "testing/files.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace stallwick::cli {
namespace {

using namespace provider;
using core::testing::FakeClock;
using core::testing::ScriptedProvider;
using stallwick::testing::run;

// Standard output (or another stream) as a text for one test.
class CapturedOutput {
public:
    // Points the stream at m_text for the lifetime of the object. rdbuf() returns the buffer that
    // was there before, and that return value is what the destructor needs to undo the swap.
    explicit CapturedOutput(std::ostream& stream = std::cout)
        : m_stream(stream)
        , m_previous(stream.rdbuf(m_text.rdbuf()))
    {
    }
    // Two owners of one capture would each put the old buffer back, so copying is ruled out.
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    // The destructor body runs before the members are destroyed, so the stream is off m_text's
    // buffer before that buffer goes away. Captures of one stream must end in the reverse order of
    // their start, or an older buffer is put back too early.
    ~CapturedOutput() { m_stream.rdbuf(m_previous); }
    std::string text() const { return m_text.str(); }

private:
    std::ostream& m_stream;
    // Must stay declared before m_previous: members are initialised in declaration order, and the
    // initialiser of m_previous already hands out m_text's buffer.
    std::ostringstream m_text;
    std::streambuf* m_previous;
};

// The provider pointer does not own anything: it points at the provider inside the session and is
// valid only as long as that session lives.
struct ScriptedSession {
    ScriptedProvider* provider;
    std::unique_ptr<core::Session> session;
};

// Builds a writable session on a provider that lists the one guest alpha/100 and holds the given
// task answers. Tests steer the provider through the returned pointer after the session has taken
// it.
ScriptedSession scripted_session(std::vector<Result<TaskInfo>> tasks)
{
    auto provider = std::make_unique<ScriptedProvider>();
    provider->guest_list = { core::testing::listed_guest("alpha", "100", "web") };
    for (auto& task : tasks)
        provider->task_script.push_back(std::move(task));
    // Taken before the move below, which leaves the unique_ptr null.
    auto* raw = provider.get();
    auto session = std::make_unique<core::Session>(
        "lab", core::Access::writable, std::move(provider), nullptr, std::make_shared<FakeClock>());
    return { raw, std::move(session) };
}

// Names the same host and id as the guest listed by scripted_session, so the guest can be found
// when it is read again after the task.
core::Change start_web()
{
    return core::Change { core::change::Power { GuestRef { "alpha", GuestKind::vm, "100" }, PowerAction::start } };
}

TEST(ApplyChange, EachEndOfTheTaskGivesItsReportAndResult)
{
    // The out text is compared whole. An empty error means that the change must succeed.
    struct Case {
        std::string name;
        TaskState end;
        std::string out;
        std::optional<ProviderError> error;
    };
    // The line about the guest's state follows all three ends, failed ones too, because it tells
    // what was read afterwards and not what the task claimed. An unknown end counts as a failure
    // of the command: the report says the task finished, yet the result carries a bad_answer
    // error.
    const Case cases[] = {
        { "ok", TaskState::ok(), "start on alpha/vm/100: done\nalpha/vm/100 is now running.\n", std::nullopt },
        { "failed", TaskState::failed("no room on the host"),
            "start on alpha/vm/100: failed: no room on the host\nalpha/vm/100 is now running.\n",
            ProviderError::refused("no room on the host") },
        { "unknown", TaskState::unknown(),
            "start on alpha/vm/100: finished, but the server gave no result\nalpha/vm/100 is now running.\n",
            ProviderError::bad_answer("the result is not known") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for each row, so no task answer or recorded call carries over from the
        // row before.
        auto lab = scripted_session({ core::testing::task_in(c.end) });
        CapturedOutput out;
        const auto result
            = run(apply_change(start_web(), *lab.session, 120, core::Confirmation::not_given, OutputFormat::table));
        EXPECT_EQ(out.text(), c.out);
        if (c.error) {
            // ASSERT leaves the test here when the result is a success, since there would be no
            // error to read on the next line.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), core::CoreError(*c.error));
        } else {
            EXPECT_TRUE(result) << result.error().display_text();
        }
    }
}

TEST(ApplyChange, JsonReportIsPrintedBeforeAFailure)
{
    auto lab = scripted_session({ core::testing::task_in(TaskState::failed("boom")) });
    CapturedOutput out;
    const auto result
        = run(apply_change(start_web(), *lab.session, 120, core::Confirmation::not_given, OutputFormat::json));
    ASSERT_FALSE(result);
    // The failure still reaches the caller as an error in JSON mode; the printed report does not
    // replace it.
    EXPECT_EQ(result.error().display_text(), "the server refused: boom");
    // Only the opening and the detail field are checked, so other fields can be added to the
    // report without touching this test.
    EXPECT_TRUE(out.text().starts_with("{\n  \"guest\": {")) << out.text();
    EXPECT_NE(out.text().find("\"detail\": \"boom\""), std::string::npos) << out.text();
}

TEST(ApplyChange, GuestThatCannotBeReadAgainLeavesOneLine)
{
    auto lab = scripted_session({ core::testing::task_in(TaskState::ok()) });
    lab.provider->guest_list.clear(); // the guest is gone by the time it is read again
    CapturedOutput out;
    const auto result
        = run(apply_change(start_web(), *lab.session, 120, core::Confirmation::not_given, OutputFormat::table));
    // The task itself ended well, so failing to read the guest afterwards costs only the second
    // line of the report and does not turn the change into a failure.
    EXPECT_TRUE(result) << result.error().display_text();
    EXPECT_EQ(out.text(), "start on alpha/vm/100: done\n");
}

TEST(ApplyChange, TaskStillRunningAtTheLimitPrintsNothing)
{
    auto lab = scripted_session({ core::testing::task_in(TaskState::running()) });
    CapturedOutput out;
    // The limit is 5 here instead of the 120 used by the other tests, and the scripted task does
    // not get past running.
    const auto result
        = run(apply_change(start_web(), *lab.session, 5, core::Confirmation::not_given, OutputFormat::table));
    ASSERT_FALSE(result);
    // The text has to say that the change was sent and name its task, because running out of time
    // does not undo it and the user may need to look the task up.
    EXPECT_EQ(result.error().display_text(),
        "timed out: Stallwick stopped waiting for start on alpha/vm/100; the change "
        "was sent and may still be running (task T1)");
    EXPECT_EQ(out.text(), "");
}

TEST(ApplyChange, RefusalsBeforeTheServerPrintNothing)
{
    auto lab = scripted_session({ core::testing::task_in(TaskState::ok()) });
    CapturedOutput out;
    // A stop, unlike the start used above, is refused when confirmation is not_given. The scripted
    // task would end ok, so a change that slipped past the check would show up as a success.
    auto stop = core::Change { core::change::Power { GuestRef { "alpha", GuestKind::vm, "100" }, PowerAction::stop } };
    const auto refused
        = run(apply_change(std::move(stop), *lab.session, 120, core::Confirmation::not_given, OutputFormat::table));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::CoreErrorKind::needs_confirmation);
    // No task was asked about, which shows that the refusal came before any following began.
    EXPECT_EQ(lab.provider->count("task"), 0);
    EXPECT_EQ(out.text(), "");
}

TEST(ApplyChange, DescriptionNamesTheGuestOrTheTarget)
{
    // A change to a guest ends in "on" and the guest's path. One without a guest, such as
    // verifying a backup, puts its target in brackets instead.
    EXPECT_EQ(
        change_description(core::Change { core::change::SnapshotCreate {
            GuestRef { "alpha", GuestKind::vm, "100" }, SnapshotRequest { "before-upgrade", std::nullopt, false } } }),
        "snapshot create before-upgrade on alpha/vm/100");
    EXPECT_EQ(
        change_description(core::Change { core::change::BackupVerify { BackupRef { "vault", std::nullopt, "42" } } }),
        "backup verify (backup 42 in vault)");
}

// ---------------------------------------------------------------- find_backup

// Answers a fixed backup listing and records the store it was asked for.
class ListingProvider final : public stallwick::testing::RecordingProvider {
public:
    ListingProvider()
        : RecordingProvider(ProviderKind::pbs)
    {
    }

    BackupList listing;
    // Two levels of optional keep two cases apart: the outer one is empty until backups() is
    // called, while an empty inner one means it was called for all stores.
    std::optional<std::optional<std::string>> asked_store;

    Async<BackupList> backups(const std::optional<std::string>& store) override
    {
        // The record shows an empty text when no store was given; asked_store is what tells that
        // apart from a store with an empty name.
        record("backups", store.value_or(""));
        asked_store = store;
        // Filters a copy, so the full listing is still there for the next call. The unread places
        // are passed on whatever store was asked for.
        BackupList answer = listing;
        if (store)
            std::erase_if(answer.backups, [&](const Backup& b) { return b.backup.store != *store; });
        co_return answer;
    }
};

Backup backup_in(std::string store, std::string id)
{
    Backup b;
    b.backup = BackupRef { std::move(store), "alpha", std::move(id) };
    return b;
}

TEST(FindBackup, TakesTheOneBackupWithThatIdExactly)
{
    auto provider = std::make_unique<ListingProvider>();
    // The id a/1 is in two stores and b/2 in one, which gives the cases below both an ambiguous id
    // and a unique one.
    provider->listing.backups = { backup_in("vault", "a/1"), backup_in("other", "a/1"), backup_in("vault", "b/2") };
    // A store that could not be read is part of every answer, and the expected results show that
    // it neither blocks a match nor changes the error texts.
    provider->listing.unread = { StoreProblem { "broken", std::nullopt, "offline" } };
    auto* listing = provider.get();
    core::Session session("pbs", core::Access::writable, std::move(provider), nullptr);

    struct Case {
        std::string id;
        std::optional<std::string> store;
        std::optional<BackupRef> found;
        std::string error;
    };
    // For a/1 without a store both copies match and the call is refused; with "other" the provider
    // drops the vault copy and one is left. B/2 finds nothing because case counts, and b/2 in
    // "other" finds nothing because its only copy is in vault.
    const Case cases[] = {
        { "b/2", std::nullopt, BackupRef { "vault", "alpha", "b/2" }, "" },
        { "a/1", std::nullopt, std::nullopt, "more than one backup is called a/1; name the store with --store" },
        { "a/1", "other", BackupRef { "other", "alpha", "a/1" }, "" },
        { "B/2", std::nullopt, std::nullopt, "not found: backup \"B/2\"" },
        { "b/2", "other", std::nullopt, "not found: backup \"b/2\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto got = run(find_backup(session, c.id, c.store));
        // Wrapping c.store sets the outer optional even when no store is given, so the check fails
        // if the provider was not asked at all. The store must arrive as it was passed.
        EXPECT_EQ(listing->asked_store, std::optional<std::optional<std::string>>(c.store));
        if (c.found) {
            ASSERT_TRUE(got) << got.error().display_text();
            EXPECT_EQ(*got, *c.found);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display_text(), c.error);
        }
    }
}

TEST(ListBackups, UnreadPlacesArePrintedAfterTheTableAndFailTheListing)
{
    auto provider = std::make_unique<ListingProvider>();
    auto listed = backup_in("vault", "a/1");
    // Only this backup carries the guest id that the command filters on, so b/2 must be missing
    // from the table.
    listed.guest_id = "100";
    provider->listing.backups = { listed, backup_in("vault", "b/2") };
    // One place has a host and one has not, to cover both forms of the message: "nfs on beta" and
    // plain "broken".
    provider->listing.unread
        = { StoreProblem { "broken", std::nullopt, "offline" }, StoreProblem { "nfs", "beta", "permission denied" } };
    core::Session session("pbs", core::Access::writable, std::move(provider), nullptr);
    Backups command;
    command.connection = "pbs";
    command.guest = "100";

    for (const auto output : { OutputFormat::table, OutputFormat::json }) {
        CapturedOutput out;
        std::ostringstream err;
        auto* previous = std::cerr.rdbuf(err.rdbuf());
        const auto result = run(list_backups(session, command, output));
        // Put back before the first ASSERT, which may leave the test while err is about to be
        // destroyed; std::cerr would then write into a dead buffer.
        std::cerr.rdbuf(previous);
        // The listing is printed and the command still fails, so that a script does not take a
        // partial listing for a complete one.
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error().display_text(), "cannot reach the server: not every place that holds backups could be read");
        if (output == OutputFormat::table) {
            EXPECT_EQ(out.text(),
                "ID   STORE  OF   TAKEN  SIZE  CHECKED  PROTECTED  NOTES\n"
                "a/1  vault  100  -      -     -        -          -\n");
            // For a table the unread places go to standard error. In JSON they are part of the
            // document itself, and standard error stays empty.
            EXPECT_EQ(err.str(),
                "stallwick-cli: could not read broken: offline\n"
                "stallwick-cli: could not read nfs on beta: permission denied\n");
        } else {
            EXPECT_NE(out.text().find("\"unread\": ["), std::string::npos) << out.text();
            EXPECT_NE(out.text().find("\"problem\": \"offline\""), std::string::npos) << out.text();
            EXPECT_EQ(err.str(), "");
        }
    }
}

// ---------------------------------------------------------------- readers

TEST(ParseExtraDisks, SplitsAtTheLastColonAndStopsAtTheFirstBadValue)
{
    struct Case {
        std::vector<std::string> values;
        std::vector<ExtraDisk> disks;
        std::string error;
    };
    // Splitting at the last colon lets a store be a Windows path: "E:\VMs:2G" gives the store
    // "E:\VMs" and 2 << 30 bytes. It also explains the odd errors: "E:\VMs" alone splits after the
    // drive letter, leaving "\VMs" as the size, and "local:8G:x" leaves "x". An empty store name
    // is accepted. One bad value fails the whole call, even after good ones. The ull suffix
    // matters, as 8 << 30 does not fit a 32-bit int.
    const Case cases[] = {
        { {}, {}, "" },
        { { "local:8G" }, { { "local", 8ull << 30 } }, "" },
        { { ":8G" }, { { "", 8ull << 30 } }, "" },
        { { "fast:512M", "slow:1T" }, { { "fast", 512ull << 20 }, { "slow", 1ull << 40 } }, "" },
        { { "fast" }, {}, "--extra-disk is STORE:SIZE, such as local:8G" },
        { { "local:8G:x" }, {}, "\"x\" is not a size: write it like 8G or 512M" },
        { { "E:\\VMs:2G" }, { { "E:\\VMs", 2ull << 30 } }, "" },
        { { "E:\\:512M", "\\\\nas\\vm:1T" }, { { "E:\\", 512ull << 20 }, { "\\\\nas\\vm", 1ull << 40 } }, "" },
        { { "E:\\VMs" }, {}, "\"\\VMs\" is not a size: write it like 8G or 512M" },
        { { "local:8G", "bad" }, {}, "--extra-disk is STORE:SIZE, such as local:8G" },
        { { "local:" }, {}, "\"\" is not a size: write it like 8G or 512M" },
    };
    for (const auto& c : cases) {
        const auto got = parse_extra_disks(c.values);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().display_text();
            EXPECT_EQ(*got, c.disks);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, core::CoreErrorKind::config);
            EXPECT_EQ(got.error().display_text(), c.error);
        }
    }
}

TEST(ParseBackupMode, TakesTheThreeLowerCaseNamesOnly)
{
    EXPECT_EQ(parse_backup_mode("snapshot"), BackupMode::snapshot);
    EXPECT_EQ(parse_backup_mode("suspend"), BackupMode::suspend);
    EXPECT_EQ(parse_backup_mode("stop"), BackupMode::stop);
    // Case, surrounding spaces and shortened names are all refused; nothing is trimmed or
    // completed.
    for (const char* text : { "Stop", " stop", "stop ", "", "snap" })
        EXPECT_EQ(parse_backup_mode(text), std::nullopt) << text;
}

TEST(ReportResult, KindOfTheErrorDecidesStatusAndLines)
{
    struct Case {
        std::expected<void, core::CoreError> result;
        int status;
        std::string err;
    };
    // Scripts can tell a missing confirmation (3) and a read-only connection (4) from other
    // failures, which share status 1. Only the missing confirmation adds a second line, naming the
    // option to pass.
    const Case cases[] = {
        { {}, 0, "" },
        { std::unexpected(core::CoreError::needs_confirmation("stop it")), 3,
            "stallwick-cli: this needs to be confirmed first: stop it\n"
            "Nothing was changed. Add --yes if that is what you want.\n" },
        { std::unexpected(core::CoreError::read_only("lab")), 4,
            "stallwick-cli: connection \"lab\" is read-only; nothing was changed\n" },
        { std::unexpected(core::CoreError::config("bad")), 1, "stallwick-cli: bad\n" },
        { std::unexpected(core::CoreError::busy("alpha/vm/100")), 1,
            "stallwick-cli: alpha/vm/100 is busy with another change\n" },
        { std::unexpected(core::CoreError(ProviderError::not_found("guest 7"))), 1,
            "stallwick-cli: not found: guest 7\n" },
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        EXPECT_EQ(report_result(c.result, err), c.status);
        EXPECT_EQ(err.str(), c.err);
    }
}

// ---------------------------------------------------------------- piped secrets

class PipedSecret : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(m_fds), 0); }
    void TearDown() override
    {
        close_writer();
        ::close(m_fds[0]);
    }
    // Writes before anyone reads, on the same thread, so the bytes must fit into the pipe's buffer
    // or the write would block for good.
    void send(const std::string& bytes)
    {
        ASSERT_EQ(::write(m_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closing the write end is what lets the reader see the end of input. The -1 keeps TearDown
    // from closing the descriptor again after a test has already done so, when its number might
    // belong to something else.
    void close_writer()
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
        m_fds[1] = -1;
    }
    int reader() const { return m_fds[0]; }

private:
    // As pipe() fills them: the read end first, then the write end.
    int m_fds[2] = { -1, -1 };
};

TEST_F(PipedSecret, TakesOneLineWithoutItsLineBreaks)
{
    // The first read ends at the first \n and drops the \r before it, keeping the spaces: " pw ".
    // The second gets only "\r\n", which is empty once stripped and so refused, but is still used
    // up. The third gets "next line". The writer stays open throughout, so a read must return at
    // the line break and not wait for the end of input.
    send(" pw \r\n\r\nnext line\n");
    const auto first = read_secret_line(reader(), std::stop_token {});
    ASSERT_TRUE(first) << first.error().display_text();
    EXPECT_EQ(*first, " pw ");
    // Nothing after the first line break was taken.
    const auto second = read_secret_line(reader(), std::stop_token {});
    // A blank line is reported as an error, not returned as an empty secret.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display_text(), "nothing was entered");
    const auto third = read_secret_line(reader(), std::stop_token {});
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "next line");
}

TEST_F(PipedSecret, EndOfInputEndsTheLineAndNothingIsRefused)
{
    send("no line break");
    close_writer();
    // A last line without a break is still a full answer once the writer is closed. The next read
    // finds the end of input straight away and is refused.
    EXPECT_EQ(read_secret_line(reader(), std::stop_token {}).value_or("?"), "no line break");
    const auto empty = read_secret_line(reader(), std::stop_token {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, core::CoreErrorKind::secret);
    EXPECT_EQ(empty.error().display_text(), "nothing was entered");
}

TEST(WithoutLineEnd, DropsEveryTrailingLineBreakInAnyOrder)
{
    EXPECT_EQ(without_line_end("a\n\r\n\r"), "a");
    // Spaces and tabs at the end stay, since they may belong to the secret. Line breaks inside the
    // text stay as well, as the last case shows.
    EXPECT_EQ(without_line_end("a \t"), "a \t");
    EXPECT_EQ(without_line_end("\r\n"), "");
    EXPECT_EQ(without_line_end("a\nb\n"), "a\nb");
}

TEST(WatchLines, AlertTextsShowTheirControlCharactersAsEscapes)
{
    // An alert text names a guest as its server does.
    metrics::Alert alert;
    alert.connection = "lab";
    // A terminal would act on these bytes: \x1b[2J clears the screen, and a raw \r\n would let a
    // guest's name start a line of its own.
    alert.text = "guest web\x1b[2J\r\n\a is stopped";
    alert.raised = 0;
    // The doubled backslashes stand for the visible text. \r and \n get their short escapes, while
    // the bell written as \a above comes out as \x07.
    const std::string shown = "guest web\\x1b[2J\\r\\n\\x07 is stopped";
    EXPECT_NE(alert_line(alert).find("lab: " + shown), std::string::npos) << alert_line(alert);

    metrics::Alert ended = alert;
    ended.resolved = 60;
    core::SendReport report;
    report.events = { { metrics::AlertEvent::What::raised, alert }, { metrics::AlertEvent::What::worse, alert },
        { metrics::AlertEvent::What::resolved, ended } };
    CapturedOutput out;
    print_watch_events(report);
    const std::string printed = out.text();
    std::size_t lines = 0;
    for (const char c : printed) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed and be
        // taken for control characters.
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << printed;
        lines += c == '\n';
    }
    // Three events must give three lines; a line break let through from the alert text would raise
    // the count.
    EXPECT_EQ(lines, 3u) << printed;
    for (const char* what : { "ALERT (warning): ", "WORSE (warning): ", "ended: " })
        EXPECT_NE(printed.find(what + shown + "\n"), std::string::npos) << what << "\n" << printed;
}

// A watch on a timer whose store another program holds locked: the first turn says so on
// standard error, naming the store and the reason; the next with the same cause says nothing
// more, and the watch goes on, saying nothing once the lock is let go.
TEST(WatchTurns, AStoreThatRefusesItsWritesIsToldOncePerCause)
{
    stallwick::testing::ScratchFolder folder("stallwick-watch-turns");
    const auto file = folder.path() / "metrics.db";
    auto opened = metrics::MetricsStore::open(file);
    ASSERT_TRUE(opened) << opened.error().display_text();
    const core::SharedStore store(std::move(*opened));
    auto scripted = scripted_session({});
    core::MemorySecretStore secrets;
    // Lives across all turns, as it carries what has already been told from one turn to the next.
    // A new one for each turn would make the message repeat.
    StoreNotes notes;
    // Runs one turn and returns what it wrote to standard error. The turn must succeed even when
    // the store refuses its writes. Standard output is captured too, only to keep it out of the
    // test's own output.
    const auto turn = [&] {
        CapturedOutput errors(std::cerr);
        CapturedOutput out;
        EXPECT_TRUE(run(watch_turn(secrets, *scripted.session, store, notes)));
        return errors.text();
    };
    const std::string told
        = "  the readings of this pass were not written to " + file.string() + ": database is locked\n";
    {
        // A second connection to the same file. The block around it ends the lock: when it closes,
        // its open transaction is rolled back and the file is free again.
        auto other = metrics::Database::open(file);
        ASSERT_TRUE(other);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without having to change anything, so
        // writes through the other connection fail with "database is locked".
        ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE"));
        const auto first = turn();
        EXPECT_TRUE(first.ends_with(told)) << first;
        // The message must be one line and the only one, because ends_with alone would accept
        // others before it.
        EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
        EXPECT_EQ(turn(), "");
    }
    EXPECT_EQ(turn(), "");
}

} // namespace
} // namespace stallwick::cli
