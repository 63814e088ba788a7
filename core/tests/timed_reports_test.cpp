/*
 * Runs a timetable of reports kept in the store and checks the files, notes and mails that result.
 * A pass claims the entries that are due for its connection, moving their last run on to now, then
 * builds each report, writes it into the entry's folder and mails it if asked; each entry ends in
 * one line of text, whether it worked or not. The fixture fixes the time zone and the moment, and
 * tests add whole days to reach the next run. The last tests let several processes or passes work
 * at the same time.
 */
#include "core/timed_reports.hpp"

#include "core/alert_sending.hpp"
#include "core/report.hpp"
#include "core/report_render.hpp"
#include "core/secrets.hpp"
#include "platform/local_time.hpp"
#include "report_fixtures.hpp"
#include "testing/all_at_once.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/smtp_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::core::testing;
using stallwick::testing::run;
namespace fs = std::filesystem;

namespace {

// A POSIX time zone rule, in which the sign is reversed: CET-1 is one hour ahead of UTC. Summer
// time runs from the last Sunday of March to the last Sunday of October, so June is two hours
// ahead.
constexpr const char* k_central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";

// Reads the time zone from the environment, so TZ must be set first. A local time can match no
// moment or two when the clocks change; this gives 0 for none and the first of several.
std::int64_t local(int year, int month, int day, int hour, int minute)
{
    const auto times = platform::unix_times_of_local({ year, month, day, hour, minute, 0 });
    return times.empty() ? 0 : times.front();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The folder is declared before the store because the store is opened inside it, and so the store
// is also destroyed first. The times are set in SetUp and not in their initializers, since they
// depend on the TZ set there.
class TimedReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_environment.set("TZ", k_central_europe);
        ASSERT_TRUE(store);
        now = local(2026, 6, 10, 12, 0); // a Wednesday
        yesterday = now - 86400;
    }

    // An entry that is due: it runs at 07:00 and last ran yesterday at noon, so today's 07:00 has
    // passed without a run when now is 12:00. Setting last to a moment after 07:00 today makes it
    // not due.
    Timed entry(std::string kind, std::string format, std::string folder)
    {
        Timed t;
        t.connection = "lab";
        t.kind = std::move(kind);
        t.format = std::move(format);
        t.hour = 7;
        t.folder = std::move(folder);
        t.last = yesterday;
        return t;
    }

    void put_timetable(const std::vector<Timed>& entries)
    {
        ASSERT_TRUE(store->put_setting(k_timetable_key, timed_text(entries)));
    }

    std::vector<std::string> run_due(Session& session)
    {
        return run(run_due_reports(secrets, session, store, session.name(), now));
    }

    // The date is fixed, so the name fits only while a test leaves now on its first day.
    std::string day_file(std::string_view kind, std::string_view format)
    {
        return fmt::format("stallwick-lab-{}-2026-06-10.{}", kind, format);
    }

    stallwick::testing::ScopedEnvironment m_environment;
    ScratchFolder folder { "stallwick-report" };
    SharedStore store = open_test_store(folder.path());
    MemorySecretStore secrets;
    std::int64_t now = 0;
    std::int64_t yesterday = 0;
};

} // namespace

// Five entries, of which three run: one belongs to another connection and one ran at 11:59 today.
// The notes follow the order of the timetable, and the nested folder does not exist beforehand, so
// the pass has to create it.
TEST_F(TimedReports, WritesTheDueEntriesOfTheConnectionAndMarksThem)
{
    const fs::path out = folder.path() / "out" / "nested";
    Timed html = entry("all", "html", out.string());
    Timed csv = entry("inventory", "csv", out.string());
    Timed json = entry("backups", "json", out.string());
    Timed other = entry("all", "html", out.string());
    other.connection = "other";
    Timed not_due = entry("alerts", "csv", out.string());
    not_due.last = now - 60; // ran after today's 07:00
    put_timetable({ html, other, csv, not_due, json });

    auto session = demo_session();
    const auto notes = run_due(*session);
    EXPECT_EQ(notes,
        (std::vector<std::string> { "Report written: " + (out / day_file("all", "html")).string(),
            "Report written: " + (out / day_file("inventory", "csv")).string(),
            "Report written: " + (out / day_file("backups", "json")).string() }));

    // Built at another moment than the file, yet equal, because the CSV does not contain the time
    // of the build. The HTML page does contain it, which is why only parts of that page are
    // checked.
    auto reference = run(build_report(*session, store, ReportKind::inventory));
    ASSERT_TRUE(reference) << reference.error().display_text();
    EXPECT_EQ(read_file(out / day_file("inventory", "csv")), render_csv(*reference));
    const std::string page = read_file(out / day_file("all", "html"));
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << page;
    EXPECT_NE(page.find("<h2>Alerts</h2>"), std::string::npos);
    const auto written = nlohmann::json::parse(read_file(out / day_file("backups", "json")));
    EXPECT_EQ(written["title"], "Stallwick report: lab");
    EXPECT_EQ(written["sections"][0]["title"], "Backups of each guest");
    std::vector<std::string> files;
    for (const auto& item : fs::directory_iterator(out))
        files.push_back(item.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
        (std::vector<std::string> {
            day_file("all", "html"), day_file("backups", "json"), day_file("inventory", "csv") }))
        << "nothing is left beside the reports";
    EXPECT_FALSE(fs::exists(out / day_file("alerts", "csv")));

    html.last = now;
    csv.last = now;
    json.last = now;
    // Only the three entries that ran have moved on. The other two keep their last run, and the
    // order of the timetable is kept.
    EXPECT_EQ(load_timed(*store), (std::vector<Timed> { html, other, csv, not_due, json }));

    EXPECT_TRUE(run_due(*session).empty()) << "the same entries are not due again at the same time";
}

// One entry for each way of failing: a relative folder, a folder that would lie below a plain
// file, and a file name already taken by a folder. A failure does not stop the entries after it.
TEST_F(TimedReports, EveryFailureIsANoteAndTheEntryStillMovesOn)
{
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    std::ofstream(folder.path() / "plain-file") << "x";
    fs::create_directories(out / day_file("snapshots", "csv")); // a folder where the file goes

    Timed relative = entry("all", "html", "reports");
    Timed blocked_folder = entry("all", "csv", (folder.path() / "plain-file" / "sub").string());
    Timed blocked_file = entry("snapshots", "csv", out.string());
    put_timetable({ relative, blocked_folder, blocked_file });

    auto session = demo_session();
    const auto notes = run_due(*session);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], "The all report of lab was not written: the folder must be given in full, from the top");
    EXPECT_EQ(notes[1], "The all report of lab was not written: " + blocked_folder.folder + ": Not a directory");
    EXPECT_EQ(notes[2],
        "The snapshots report of lab was not written: " + (out / day_file("snapshots", "csv")).string()
            + ": Is a directory");
    // A failed entry counts as run and is not tried again before its next time; otherwise each
    // pass would repeat the same note.
    for (const auto& entry : load_timed(*store))
        EXPECT_EQ(entry.last, now);
}

// The report is built before the folder is created, so a failed build leaves nothing on disk. The
// server is off for both entries, but the first note is about the unknown kind, so the kind is
// checked before the server's answer matters.
TEST_F(TimedReports, AReportThatCannotBeBuiltIsNotWritten)
{
    Timed broken = entry("all", "html", (folder.path() / "out").string());
    broken.kind = "everything";
    Timed unreachable = entry("inventory", "csv", (folder.path() / "out").string());
    put_timetable({ broken, unreachable });

    auto session = demo_session();
    demo_of(*session).set_switched_off(true);
    auto failure = run(build_report(*session, store, ReportKind::inventory));
    ASSERT_FALSE(failure);
    const auto notes = run_due(*session);
    EXPECT_EQ(notes,
        (std::vector<std::string> {
            "The everything report of lab was not written: \"everything\" is not inventory, backups, "
            "snapshots, alerts or all",
            "The inventory report of lab was not written: " + failure.error().display_text(),
        }));
    EXPECT_FALSE(fs::exists(folder.path() / "out"));
}

// The file is written in each of the three passes; only the mailing fails, and the reason is added
// to the same note.
TEST_F(TimedReports, MailingNeedsServerAndRecipientsAndNotesTheSendersFailure)
{
    const fs::path out = folder.path() / "out";
    Timed mailed = entry("alerts", "csv", out.string());
    mailed.email = true;
    put_timetable({ mailed });
    auto session = demo_session();
    const std::string written = "Report written: " + (out / day_file("alerts", "csv")).string();

    EXPECT_EQ(run_due(*session),
        std::vector<std::string> { written + " (not sent: set up email under Alerts, Sending first)" });

    // Alert e-mail switched off: a timed report is mailed all the same; here the password is missing.
    Sending sending;
    sending.email
        = Email { false, " 127.0.0.1 ", 1, "starttls", "mailer", "stallwick@example.test", "ops@example.test" };
    ASSERT_TRUE(save_sending(*store, sending));
    // One day later, so the entry is due again and the file name carries the next date.
    now += 86400;
    // The 14 characters cut off are 2026-06-10.csv, the part of the note that changes with the
    // day.
    EXPECT_EQ(run_due(*session),
        std::vector<std::string> { written.substr(0, written.size() - 14) + "2026-06-11.csv"
            + " (not sent by email: the mail password is not in the keyring; enter it "
              "again under Alerts, Sending)" });

    // Recipients made of blanks count as none, with the same note as no email settings at all.
    sending.email.to = "   ";
    ASSERT_TRUE(save_sending(*store, sending));
    now += 86400;
    const auto notes = run_due(*session);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].ends_with(" (not sent: set up email under Alerts, Sending first)")) << notes[0];
}

// The file keeps the format of the entry while the mail carries the same report as CSV in its
// text.
TEST_F(TimedReports, AnHtmlReportIsMailedAsCsvThroughARealServer)
{
    if (auto why = stallwick::testing::SmtpPeer::why_unavailable())
        GTEST_SKIP() << *why;
    auto peer = stallwick::testing::SmtpPeer::start(
        { stallwick::testing::SmtpPeer::Security::starttls_required, std::string("mailer"), "s3cret" });
    ASSERT_TRUE(peer) << peer.error();
    // Makes the peer's own certificate acceptable for TLS; it must be set before the mail is sent.
    m_environment.set("SSL_CERT_FILE", (*peer)->certificate().string());

    Sending sending;
    sending.email = Email { false, "localhost", (*peer)->port(), "starttls", "mailer",
        "Stallwick <stallwick@example.test>", "ops@example.test" };
    ASSERT_TRUE(save_sending(*store, sending));
    ASSERT_TRUE(secrets.store_secret(k_mail_password_key, "s3cret", std::stop_token {}));

    const fs::path out = folder.path() / "out";
    Timed mailed = entry("inventory", "html", out.string());
    mailed.email = true;
    put_timetable({ mailed });
    auto session = demo_session();
    const fs::path path = out / day_file("inventory", "html");
    EXPECT_EQ(
        run_due(*session), std::vector<std::string> { "Report written: " + path.string() + ", and sent by email" })
        << (*peer)->log_text();

    EXPECT_TRUE(read_file(path).starts_with("<!DOCTYPE html>"));
    const auto messages = (*peer)->messages();
    ASSERT_EQ(messages.size(), 1u) << (*peer)->log_text();
    EXPECT_EQ(messages[0].login, "mailer");
    EXPECT_TRUE(messages[0].over_tls);
    EXPECT_EQ(messages[0].rcpt_to, "ops@example.test");
    // Mail lines end in CR LF, while the rendered report uses plain newlines.
    const std::string content = replace_all(messages[0].content, "\r\n", "\n");
    EXPECT_NE(content.find("\nSubject: Stallwick report: lab inventory\n"), std::string::npos) << content;
    auto reference = run(build_report(*session, store, ReportKind::inventory));
    ASSERT_TRUE(reference);
    const std::string body
        = "The inventory report of lab, also kept as " + path.string() + ".\n\n" + render_csv(*reference);
    // The blank line in front is the one that ends the mail's headers, so the text must start
    // right after it.
    EXPECT_NE(content.find("\n\n" + body), std::string::npos) << content;
}

TEST_F(TimedReports, WithoutAStoreNothingRuns)
{
    auto session = demo_session();
    EXPECT_TRUE(run(run_due_reports(secrets, *session, nullptr, "lab", now)).empty());
}

TEST_F(TimedReports, ClaimingKeepsAnEditSavedInBetween)
{
    Timed due = entry("all", "csv", "/srv/r");
    put_timetable({ due });
    // The other program adds an entry after this pass loaded nothing yet; the claim re-reads.
    Timed added = entry("alerts", "csv", "/srv/r");
    added.connection = "other";
    put_timetable({ due, added });
    // The claimed entries are handed back with their last run already set to now. The added entry
    // is just as overdue but belongs to another connection, so it has to come through unchanged,
    // which would fail if the claim wrote back an older list.
    const auto claimed = claim_due_reports(*store, "lab", now);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].last, now);
    due.last = now;
    EXPECT_EQ(load_timed(*store), (std::vector<Timed> { due, added }));
}

// Four processes claim the same two entries, each through a store it opened itself. Each one
// reports its number of claims as its exit status, and the sum must be 2, no matter how the claims
// are spread.
TEST_F(TimedReports, OfProcessesClaimingAtOnceOnlyOneRunsTheEntry)
{
    put_timetable({ entry("all", "csv", "/srv/r"), entry("alerts", "json", "/srv/r") });
    const fs::path file = folder.path() / "metrics.db";
    constexpr int k_processes = 4;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < k_processes; ++i) {
        const pid_t pid = ::fork();
        // The child drops its copy of the write end, because its read returns only when the last
        // copy is closed. It leaves through _exit, so it does not run the rest of the test or the
        // parent's cleanup.
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            (void)::read(gate[0], &byte, 1); // all start when the gate closes
            auto own = metrics::MetricsStore::open(file);
            if (!own)
                ::_exit(100);
            ::_exit(static_cast<int>(claim_due_reports(**own, "lab", now).size()));
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int claimed = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // 100 means that a child could not open the store. It cannot be mistaken for a count, as
        // there are only two entries to claim.
        ASSERT_NE(WEXITSTATUS(status), 100);
        claimed += WEXITSTATUS(status);
    }
    EXPECT_EQ(claimed, 2) << "each due entry is claimed by exactly one process";
    for (const auto& entry : load_timed(*store))
        EXPECT_EQ(entry.last, now);
}

// Two passes that each run the same entry (two programs with stores of their own writing to
// one folder) at the same moment: both reports land whole, and each note says so.
TEST_F(TimedReports, TwoPassesWritingOneReportAtOnceBothLandWhole)
{
    const fs::path out = folder.path() / "shared-out";
    const Timed inventory = entry("inventory", "csv", out.string());
    ScratchFolder other_folder { "stallwick-report-other" };
    SharedStore other_store = open_test_store(other_folder.path());
    ASSERT_TRUE(other_store);
    // With a store each, neither pass can claim the entry away from the other, so both write to
    // the same path.
    const SharedStore stores[] = { store, other_store };
    std::shared_ptr<Session> sessions[] = { demo_session(), demo_session() };
    auto reference = run(build_report(*sessions[0], store, ReportKind::inventory));
    ASSERT_TRUE(reference) << reference.error().display_text();
    const fs::path path = out / day_file("inventory", "csv");
    const std::string expected_note = "Report written: " + path.string();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // Puts back the entry with yesterday as its last run, so that it is due again in both
        // stores in each round.
        for (const auto& each : stores)
            ASSERT_TRUE(each->put_setting(k_timetable_key, timed_text({ inventory })));
        std::vector<std::string> notes[2];
        // Each pass writes only to its own slot of notes, and a pass counts only if its single
        // note reports the file as written.
        const int written = stallwick::testing::count_true_at_once(2, [&](int i) {
            notes[i] = run(run_due_reports(secrets, *sessions[i], stores[i], "lab", now));
            return notes[i] == std::vector<std::string> { expected_note };
        });
        EXPECT_EQ(written, 2) << (notes[0].empty() ? "" : notes[0][0]) << " / "
                              << (notes[1].empty() ? "" : notes[1][0]);
        // Both passes produce the same bytes, so a file cut short or written twice over would
        // differ from the reference.
        EXPECT_EQ(read_file(path), render_csv(*reference));
        // Just the report itself: neither pass may leave a file of its own behind.
        ASSERT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    }
}
