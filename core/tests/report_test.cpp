/*
 * Builds reports from a session and an alert store and checks what comes out, first as data and
 * then as HTML, CSV and JSON. The build tests pass a fixed time to build_report_at, so that dates
 * and ages in the demo lab stay the same on each run, and compare notes and rows word for word.
 * Answers the demo does not give, such as a refused backup listing, come from a scripted provider
 * handed to a Session. The render tests measure the three writers against the report they were
 * given and use awkward alert text to exercise the escaping.
 */
#include "core/report.hpp"

#include "core/report_render.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/time_text.hpp"
#include "report_fixtures.hpp"
#include "testing/recording_provider.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::core::testing;
using namespace stallwick::provider;
using stallwick::testing::run;

namespace {

// Ten days after the demo's newest backup (2026-11-30 00:53 UTC).
constexpr std::int64_t k_report_now = 1796864000;

using Rows = std::vector<std::vector<std::string>>;

std::vector<std::string> titles(const Report& report)
{
    std::vector<std::string> out;
    for (const auto& section : report.sections)
        out.push_back(section.title);
    return out;
}

// The result points into the report, so the report must outlive it. An unknown title marks the
// test as failed but does not stop it: the caller gets an empty section, which is static so that
// the reference stays valid after the return.
const ReportSection& section_of(const Report& report, std::string_view title)
{
    for (const auto& section : report.sections) {
        if (section.title == title)
            return section;
    }
    ADD_FAILURE() << "no section " << title;
    static const ReportSection none;
    return none;
}

// A provider for the paths the demo does not take: guests from a list, the
// backups answer and the snapshot reads as the test sets them.
class ReportProvider final : public stallwick::testing::RecordingProvider {
public:
    ReportProvider()
        : RecordingProvider(ProviderKind::libvirt)
    {
    }

    std::vector<Guest> guest_list;
    Result<BackupList> backup_answer = std::unexpected(ProviderError::unsupported("listing backups"));
    std::string broken_snapshots; // the id whose snapshot read fails

    Async<std::vector<Guest>> guests() override
    {
        record("guests");
        co_return guest_list;
    }
    Async<std::vector<Snapshot>> snapshots(const GuestRef& ref) override
    {
        record("snapshots", ref);
        if (ref.id == broken_snapshots)
            co_return std::unexpected(ProviderError::timeout("snapshots"));
        // The name is made from the guest's id, so a row shows which guest it was read for: guest
        // 1 gives s-1. The three empty optionals have to come out as blank cells.
        co_return std::vector<Snapshot> { Snapshot { "s-" + ref.id, std::nullopt, std::nullopt, std::nullopt, true } };
    }
    Async<BackupList> backups(const std::optional<std::string>& store) override
    {
        record("backups", store.value_or(""));
        co_return backup_answer;
    }
};

Guest plain_guest(std::string id, std::string name)
{
    Guest g;
    g.guest = GuestRef { "h", GuestKind::vm, std::move(id) };
    g.name = std::move(name);
    g.state = PowerState::running();
    return g;
}

// Leaves one open critical alert in the store. The texts host alpha and host_cpu are fixed, so
// calls differ only in their arguments. ASSERT_TRUE needs a void function, and when it fails it
// leaves only this helper: the calling test runs on, already marked as failed.
void raise(metrics::MetricsStore& store, std::string_view connection, std::string_view resource, std::int64_t at,
    std::string text)
{
    std::vector<metrics::AlertEvent> events;
    auto done = metrics::upsert_alert(store, events, connection, resource, "host alpha", "host_cpu", at,
        metrics::AlertCondition::found(metrics::Severity::critical, std::move(text)));
    ASSERT_TRUE(done) << done.error().display_text();
}

} // namespace

// Words match exactly: a capital letter, a trailing blank or an empty word gives no kind. Each
// word that does parse is also turned back into text, so the parser and the names cannot drift
// apart.
TEST(ReportKinds, ReadTheirWordsExactly)
{
    const std::pair<std::string_view, std::optional<ReportKind>> cases[] = {
        { "inventory", ReportKind::inventory },
        { "backups", ReportKind::backups },
        { "snapshots", ReportKind::snapshots },
        { "alerts", ReportKind::alerts },
        { "all", ReportKind::all },
        { "All", std::nullopt },
        { "inventory ", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [word, kind] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(parse_report_kind(word), kind);
        if (kind) {
            EXPECT_EQ(report_kind_name(*kind), word);
        }
    }
}

// No store is passed, yet the alerts section is there: a missing store changes what the section
// says, not whether it exists. The kind all joins the other four in a fixed order, 3 + 1 + 1 + 1 =
// 6 sections.
TEST(BuildReport, EachKindHasItsSectionsInOrder)
{
    const std::pair<ReportKind, std::vector<std::string>> cases[] = {
        { ReportKind::inventory, { "Hosts", "Guests", "Storage" } },
        { ReportKind::backups, { "Backups of each guest" } },
        { ReportKind::snapshots, { "Snapshots" } },
        { ReportKind::alerts, { "Alerts" } },
        { ReportKind::all, { "Hosts", "Guests", "Storage", "Backups of each guest", "Snapshots", "Alerts" } },
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(report_kind_name(kind));
        auto session = demo_session();
        auto report = run(build_report_at(*session, nullptr, kind, k_report_now));
        ASSERT_TRUE(report) << report.error().display_text();
        EXPECT_EQ(report->title, "Stallwick report: lab");
        EXPECT_EQ(report->connection, "lab");
        EXPECT_EQ(report->generated, k_report_now);
        EXPECT_EQ(titles(*report), expected);
    }
}

// Whole rows are compared, so a change to the demo data, to a column or to the rounding shows up
// here.
TEST(BuildReport, DemoLabReadsAsExpected)
{
    ScratchFolder folder { "stallwick-report" };
    auto store = open_test_store(folder.path());
    ASSERT_TRUE(store);
    raise(*store, "lab", "node/alpha", 1796000000, "CPU at 97%");
    // The same resource under another connection: the alerts section must leave this one out.
    raise(*store, "elsewhere", "node/alpha", 1796000100, "not ours");
    auto session = demo_session();
    auto report = run(build_report_at(*session, store, ReportKind::all, k_report_now));
    ASSERT_TRUE(report) << report.error().display_text();

    // The last five cells are sums over the guests listed below. Alpha has web and database: 2
    // guests, 1 of them running, 2 + 2 = 4 and 4 + 8 = 12 GiB, and 12 of 64 is 18.75, shown as
    // 19%. The template on alpha is listed as a guest but not counted; with it the sums would be 3
    // guests, 6 and 14 GiB.
    EXPECT_EQ(section_of(*report, "Hosts").rows,
        (Rows { { "alpha", "Online", "8", "12%", "20.0 GiB", "64.0 GiB", "2", "1", "4", "12.0 GiB", "19%" },
            { "beta", "Online", "8", "12%", "20.0 GiB", "64.0 GiB", "2", "2", "4", "5.0 GiB", "8%" } }));
    EXPECT_EQ(section_of(*report, "Guests").rows,
        (Rows { { "100", "web", "virtual machine", "alpha", "running", "2", "4.0 GiB", "32.0 GiB", "prod" },
            { "101", "database", "virtual machine", "alpha", "stopped", "2", "8.0 GiB", "32.0 GiB", "" },
            { "102", "mail", "virtual machine", "beta", "running", "2", "4.0 GiB", "32.0 GiB", "" },
            { "200", "dns", "container", "beta", "running", "2", "1.0 GiB", "32.0 GiB", "" },
            { "900", "debian-template", "template", "alpha", "stopped", "2", "2.0 GiB", "32.0 GiB", "" } }));
    // Storage is listed per host, so a name can come twice. The share is rounded: 300 GiB of 2
    // TiB, which is 2048 GiB, is 14.6 and shown as 15%.
    EXPECT_EQ(section_of(*report, "Storage").rows,
        (Rows { { "local", "alpha", "dir", "available", "120.0 GiB", "500.0 GiB", "24%", "images, iso, import" },
            { "vault", "alpha", "pbs", "available", "300.0 GiB", "2.0 TiB", "15%", "backup" },
            { "local", "beta", "dir", "available", "120.0 GiB", "500.0 GiB", "24%", "images, iso, import" },
            { "vault", "beta", "pbs", "available", "300.0 GiB", "2.0 TiB", "15%", "backup" } }));

    const ReportSection& backups = section_of(*report, "Backups of each guest");
    EXPECT_EQ(backups.note, std::nullopt);
    // Ages are whole days, cut and not rounded: from 2026-11-24 06:00 to 2026-12-10 00:53 is 15
    // days and almost 19 hours, shown as 15. A guest without a backup keeps its row, while the
    // template has none.
    EXPECT_EQ(backups.rows,
        (Rows { { "100", "web", "virtual machine", "2", "2026-11-30 00:53", "10", "good", "1" },
            { "101", "database", "virtual machine", "0", "none", "", "", "0" },
            { "102", "mail", "virtual machine", "0", "none", "", "", "0" },
            { "200", "dns", "container", "1", "2026-11-24 06:00", "15", "not checked", "0" } }));

    const ReportSection& snapshots = section_of(*report, "Snapshots");
    EXPECT_EQ(snapshots.note, "A snapshot is not a backup, and old ones take room.");
    EXPECT_EQ(snapshots.rows,
        (Rows { { "100", "web", "before-upgrade", "2026-11-30 00:53", "10", "no", "taken before the upgrade" } }));

    const ReportSection& alerts = section_of(*report, "Alerts");
    EXPECT_EQ(alerts.note, "Alerts are only noticed while Stallwick is open and connected.");
    EXPECT_EQ(alerts.rows, (Rows { { "critical", "host alpha", "CPU at 97%", "2026-11-30 00:53", "still open", "" } }));
}

// The form without a time argument reads the clock itself, so the test can only bracket the result
// between two readings of its own. A null store gives a note and not a failed build.
TEST(BuildReport, TakesTheTimeBeforeReading)
{
    auto session = demo_session();
    const auto before = static_cast<std::int64_t>(metrics::now_unix());
    auto report = run(build_report(*session, nullptr, ReportKind::alerts));
    const auto after = static_cast<std::int64_t>(metrics::now_unix());
    ASSERT_TRUE(report) << report.error().display_text();
    EXPECT_GE(report->generated, before);
    EXPECT_LE(report->generated, after);
    EXPECT_EQ(section_of(*report, "Alerts").note, "The record of alerts could not be opened.");
}

// Even the alerts report needs an answer from the server. With a null store, a build that never
// asked the server would succeed with just a note, so the error asserted here has to come from the
// provider.
TEST(BuildReport, AnUnreachableServerFailsEveryKindAlertsIncluded)
{
    for (ReportKind kind :
        { ReportKind::inventory, ReportKind::backups, ReportKind::snapshots, ReportKind::alerts, ReportKind::all }) {
        SCOPED_TRACE(report_kind_name(kind));
        auto session = demo_session();
        demo_of(*session).set_switched_off(true);
        auto report = run(build_report_at(*session, nullptr, kind, k_report_now));
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind, CoreErrorKind::provider);
        EXPECT_EQ(report.error().provider_error.kind, ProviderErrorKind::unreachable);
    }
}

// Two backup failures of different weight: unsupported belongs to the kind of connection and
// becomes a note, while a refused login ends the whole build, even for a report with other
// sections in it.
TEST(BuildReport, ConnectionWithoutBackupsGetsTheNoteAndOtherBackupFailuresEndTheBuild)
{
    auto provider = std::make_unique<ReportProvider>();
    // Moving the unique_ptr into the session does not move the provider itself, so this reference
    // lets the test change the answers later. It is valid only while the session lives.
    ReportProvider& scripted = *provider;
    scripted.guest_list = { plain_guest("1", "one") };
    Session session("box", Access::writable, std::move(provider), nullptr);

    auto unsupported = run(build_report_at(session, nullptr, ReportKind::backups, k_report_now));
    ASSERT_TRUE(unsupported) << unsupported.error().display_text();
    EXPECT_EQ(unsupported->sections.at(0).note, "Stallwick cannot read backups on this kind of connection.");
    EXPECT_TRUE(unsupported->sections.at(0).rows.empty());

    scripted.backup_answer = std::unexpected(ProviderError::auth("ticket refused"));
    auto refused = run(build_report_at(session, nullptr, ReportKind::all, k_report_now));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().provider_error, ProviderError::auth("ticket refused"));
}

// Guest 1 answers, guest 2 times out and guest 3 is a template. That gives one row and a count of
// 1 in front of the usual note; the template adds neither a row nor a failure.
TEST(BuildReport, FailedSnapshotReadsAreCountedNotFatal)
{
    auto provider = std::make_unique<ReportProvider>();
    provider->guest_list = { plain_guest("1", "one"), plain_guest("2", "two"), plain_guest("3", "three") };
    provider->guest_list[2].is_template = true;
    provider->broken_snapshots = "2";
    Session session("box", Access::writable, std::move(provider), nullptr);

    auto report = run(build_report_at(session, nullptr, ReportKind::snapshots, k_report_now));
    ASSERT_TRUE(report) << report.error().display_text();
    const ReportSection& snapshots = report->sections.at(0);
    EXPECT_EQ(snapshots.note,
        "The snapshots of 1 guest(s) could not be read. A snapshot is not a backup, and old ones take room.");
    EXPECT_EQ(snapshots.rows, (Rows { { "1", "one", "s-1", "", "", "yes", "" } }));
}

TEST(BuildReport, AFailedAlertReadEndsTheBuildWithTheStoresError)
{
    ScratchFolder folder { "stallwick-report" };
    auto store = open_test_store(folder.path());
    ASSERT_TRUE(store);
    // A missing store gives a note, but a store that is there and cannot be read fails the build.
    // Dropping the table leaves the store open and makes only the read of alerts fail.
    ASSERT_TRUE(store->with_database([](metrics::Database& db) { return db.execute("DROP TABLE alerts"); }));
    auto session = demo_session();
    auto report = run(build_report_at(*session, store, ReportKind::alerts, k_report_now));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, CoreErrorKind::metrics);
    EXPECT_EQ(report.error().display_text(), "the record of readings could not be used: no such table: alerts");
}

TEST(RenderDemoReport, EveryKindRendersInHtmlCsvAndJson)
{
    ScratchFolder folder { "stallwick-report" };
    auto store = open_test_store(folder.path());
    ASSERT_TRUE(store);
    raise(*store, "lab", "node/alpha", 1796000000, "CPU at <97%> & rising");
    for (ReportKind kind :
        { ReportKind::inventory, ReportKind::backups, ReportKind::snapshots, ReportKind::alerts, ReportKind::all }) {
        SCOPED_TRACE(report_kind_name(kind));
        auto session = demo_session();
        auto built = run(build_report_at(*session, store, kind, k_report_now));
        ASSERT_TRUE(built) << built.error().display_text();
        const Report& report = *built;

        const std::string html = render_html(report);
        EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n")) << html;
        EXPECT_TRUE(html.ends_with("</body></html>\n"));
        EXPECT_NE(html.find("<p class=\"note\">Made 2026-12-10 00:53 UTC.</p>"), std::string::npos);
        std::size_t cells = 0;
        for (const auto& section : report.sections) {
            EXPECT_NE(html.find("<h2>" + section.title + "</h2>\n"), std::string::npos) << section.title;
            for (const auto& row : section.rows)
                cells += row.size();
        }
        // Blank cells count too. Header cells must not use this tag, or the two numbers would
        // differ.
        std::size_t td = 0;
        for (auto at = html.find("<td>"); at != std::string::npos; at = html.find("<td>", at + 1))
            ++td;
        EXPECT_EQ(td, cells);

        // One title line, one header line and one line per row for each section, a blank line between.
        const std::string csv = render_csv(report);
        std::size_t lines = 0;
        for (const auto& section : report.sections)
            lines += 2 + section.rows.size();
        // For the kind all, 2 + 5 + 4 + 4 + 1 + 1 = 17 rows in 6 sections give 12 + 17 = 29 lines,
        // and the 5 blank lines between sections make 34. Counting newlines works only while no
        // cell has a line break in it.
        lines += report.sections.size() - 1;
        EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')), lines);
        EXPECT_TRUE(csv.starts_with("# " + report.sections.front().title + "\n"));

        const auto json = nlohmann::ordered_json::parse(render_json(report));
        EXPECT_EQ(json["title"], report.title);
        EXPECT_EQ(json["connection"], "lab");
        EXPECT_EQ(json["generated"], k_report_now);
        ASSERT_EQ(json["sections"].size(), report.sections.size());
        for (std::size_t i = 0; i < report.sections.size(); ++i) {
            const auto& section = report.sections[i];
            const auto& written = json["sections"][i];
            EXPECT_EQ(written["title"], section.title);
            // The JSON is const here, so a key must exist before it is looked up: the writer has
            // to put note in even when it is null.
            EXPECT_EQ(written["note"].is_null(), !section.note);
            EXPECT_EQ(written["columns"].get<std::vector<std::string>>(), section.columns);
            EXPECT_EQ(written["rows"].get<Rows>(), section.rows);
        }
    }
}

// The writers treat the same text differently. HTML escapes the angle brackets and quotes and
// leaves the equals sign alone. CSV puts an apostrophe before a leading equals sign, so that a
// spreadsheet does not take the cell for a formula, then encloses the cell in quotes because of
// its comma and doubles the quotes inside.
TEST(RenderDemoReport, AlertTextIsEscapedInHtmlAndQuotedInCsv)
{
    ScratchFolder folder { "stallwick-report" };
    auto store = open_test_store(folder.path());
    ASSERT_TRUE(store);
    raise(*store, "lab", "node/alpha", 1796000000, "=CPU at <97%>, \"rising\"");
    auto session = demo_session();
    auto report = run(build_report_at(*session, store, ReportKind::alerts, k_report_now));
    ASSERT_TRUE(report) << report.error().display_text();
    EXPECT_NE(render_html(*report).find("<td>=CPU at &lt;97%&gt;, &quot;rising&quot;</td>"), std::string::npos);
    EXPECT_EQ(render_csv(*report),
        "# Alerts\nSeverity,About,What,Raised,Ended,Seen\n"
        "critical,host alpha,\"'=CPU at <97%>, \"\"rising\"\"\",2026-11-30 00:53,still open,\n");
}
