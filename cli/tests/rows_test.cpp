/*
 * Checks the functions that turn provider, core and metrics values into cell texts and tables for
 * the command line. A test builds its values in memory, passes them to a cell or row function and
 * compares the header and rows with literal text, so a changed word, column or row order shows up
 * as a failure. One rule runs through the cases: an absent optional value has its own text,
 * usually a dash, while a present zero or empty string keeps the text of its value. Tests that
 * compare dates use the fixture, which sets the time zone before the test body runs; the others
 * are plain tests. The last tests also send tables through the printer to check widths and line
 * ends.
 */
#include "cli/rows.hpp"

#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

using stallwick::cli::TableRow;
using stallwick::cli::TextTable;
namespace cli = stallwick::cli;
namespace provider = stallwick::provider;
using Header = std::vector<std::string>;

// Times in the tables are local; these tests read them in UTC.
class RowsTest : public ::testing::Test {
protected:
    // The POSIX form names the zone UTC with an offset of zero, so no zone database is needed.
    // Without it the expected dates below would hold just on machines that run in UTC.
    RowsTest() { m_environment.set("TZ", "UTC0"); }

private:
    // Members are built before the constructor body, so this is ready when TZ is set. GoogleTest
    // makes a new fixture object for each test, so each test has its own.
    stallwick::testing::ScopedEnvironment m_environment;
};

// Collects what print_table writes to a stream, so that padding, line ends and the text for an
// empty table can be compared with one literal.
std::string printed_rows(const TextTable& table)
{
    std::ostringstream out;
    cli::print_table(out, table);
    return out.str();
}

// Compares counts, not contents, and goes on after a mismatch so that each bad row is reported. A
// table without rows passes, so a caller that needs a row must check for it first.
void expect_cells_match_header(const TextTable& table)
{
    for (const auto& row : table.rows)
        EXPECT_EQ(row.size(), table.header.size());
}

// Gives the smallest guest a test needs: a virtual machine on node alpha with the given id and
// state. The other fields keep their defaults, so a test sets just those it looks at and the rest
// appear as absent.
provider::Guest guest(std::string id, provider::PowerState state)
{
    provider::Guest g;
    g.guest = { "alpha", provider::GuestKind::vm, std::move(id) };
    g.state = std::move(state);
    return g;
}

TEST(CellHelpers, SizesPercentsPairsListsAndFlags)
{
    EXPECT_EQ(cli::size_or_dash(std::nullopt), "-");
    // Sizes below 1024 stay in whole bytes, and larger ones get one decimal: 1536 / 1024 = 1.5
    // KiB. Zero is a real size and must not turn into a dash.
    EXPECT_EQ(cli::size_or_dash(512), "512 B");
    EXPECT_EQ(cli::size_or_dash(1536), "1.5 KiB");
    EXPECT_EQ(cli::size_or_dash(0), "0 B");

    struct Percent {
        std::optional<double> fraction;
        std::string text;
    };
    // Fractions count 1.0 as the whole and are not capped, so 2.5 gives 250.0%. The value 1e307 is
    // itself finite, but times 100 it is 1e309, above the largest double of about 1.8e308; so a
    // check of the input alone would not catch it.
    const Percent percents[] = {
        { std::nullopt, "-" },
        { 0.125, "12.5%" },
        { 1.0, "100.0%" },
        { 0.0, "0.0%" },
        { 0.5, "50.0%" },
        { 2.5, "250.0%" },
        // No reading: what is no number, and a share whose percent is out of range.
        { std::numeric_limits<double>::quiet_NaN(), "-" },
        { std::numeric_limits<double>::infinity(), "-" },
        { 1e307, "-" },
        { -1e307, "-" },
    };
    for (const auto& p : percents) {
        SCOPED_TRACE(p.text);
        EXPECT_EQ(cli::percent_cell(p.fraction), p.text);
    }

    // 1073741824 is 1024 to the third power, one GiB, and the second value is four times that.
    // Each half is formatted by itself, so one absent half leaves the other readable.
    EXPECT_EQ(cli::memory_pair(1073741824, 4294967296), "1.0 GiB / 4.0 GiB");
    EXPECT_EQ(cli::memory_pair(std::nullopt, std::nullopt), "- / -");
    EXPECT_EQ(cli::memory_pair(512, std::nullopt), "512 B / -");

    // An empty list gives an empty cell and not a dash, which the TAGS and HOLDS columns below
    // rely on.
    EXPECT_EQ(cli::list_cell({}), "");
    EXPECT_EQ(cli::list_cell({ "web" }), "web");
    EXPECT_EQ(cli::list_cell({ "web", "prod" }), "web,prod");

    EXPECT_EQ(cli::yes_no_or_dash(true), "yes");
    EXPECT_EQ(cli::yes_no_or_dash(false), "no");
    EXPECT_EQ(cli::yes_no_or_dash(std::nullopt), "-");
}

TEST(OutcomeText, OneTextPerTaskState)
{
    struct Case {
        provider::TaskState state;
        std::string text;
    };
    // The failed state carries its own message, which follows the colon. The unknown state still
    // counts as finished; it must not read as running or as done.
    const Case cases[] = {
        { provider::TaskState::running(), "still running" },
        { provider::TaskState::ok(), "done" },
        { provider::TaskState::failed("disk full"), "failed: disk full" },
        { provider::TaskState::unknown(), "finished, but the server gave no result" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Only the state is set, so the expected text has to come from it and not from times or a
        // target.
        provider::TaskInfo task;
        task.state = c.state;
        EXPECT_EQ(cli::outcome_text(task), c.text);
    }
}

TEST(ConnectionRows, HostCellChangesAndTrust)
{
    // Leaves provider, user, fingerprint and read_only at their defaults. The row for lab
    // therefore also pins those defaults: mock, no user, read-only and system trust.
    auto profile = [](std::string host, std::uint16_t port, std::optional<std::string> uri) {
        stallwick::core::ConnectionProfile p;
        p.name = "c";
        p.host = std::move(host);
        p.port = port;
        p.uri = std::move(uri);
        return p;
    };
    auto pve = profile("pve1", 8006, std::nullopt);
    pve.provider = provider::ProviderKind::proxmox;
    pve.user = "root@pam";
    pve.fingerprint = "AB:CD";
    // Changes must be allowed explicitly: this is the one profile that clears the flag, and the
    // one row that says allowed.
    pve.read_only = false;
    // Port 0 means that no port is shown, so the cell is lab and not lab:0.
    auto lab = profile("lab", 0, std::nullopt);
    // With a port and a URI the cell holds both: host, colon, port, a space, then the URI. The
    // local profile below has port 0 and so shows the host and URI alone.
    auto remote = profile("kvm1", 22, "qemu:///system");
    remote.provider = provider::ProviderKind::libvirt;
    auto local = profile("localhost", 0, "qemu:///session");
    local.provider = provider::ProviderKind::libvirt;

    const TextTable table = cli::connection_rows({ pve, lab, remote, local });
    EXPECT_EQ(table.header, (Header { "NAME", "PROVIDER", "HOST", "USER", "CHANGES", "TRUST" }));
    ASSERT_EQ(table.rows.size(), 4u);
    // The TRUST cell says that a fingerprint is set but does not show its value.
    EXPECT_EQ(table.rows[0], (TableRow { "c", "proxmox", "pve1:8006", "root@pam", "allowed", "fingerprint" }));
    EXPECT_EQ(table.rows[1], (TableRow { "c", "mock", "lab", "", "read-only", "system" }));
    EXPECT_EQ(table.rows[2], (TableRow { "c", "libvirt", "kvm1:22 qemu:///system", "", "read-only", "system" }));
    EXPECT_EQ(table.rows[3], (TableRow { "c", "libvirt", "localhost qemu:///session", "", "read-only", "system" }));
}

TEST(CapabilityRows, EveryAnswer)
{
    // A restricted answer brings its own reason into the brackets, while unsupported and notbuilt
    // have fixed texts. Those two must stay apart: one speaks of the server, the other of this
    // program.
    const provider::CapabilityList capabilities = {
        { provider::Capability::inventory, provider::Support::supported() },
        { provider::Capability::containers, provider::Support::unsupported() },
        { provider::Capability::migration, provider::Support::restricted("needs a cluster") },
        { provider::Capability::metrics, provider::Support::notbuilt() },
        { provider::Capability::hardware, provider::Support::unknown() },
    };
    const TextTable table = cli::capability_rows(capabilities);
    EXPECT_EQ(table.header, (Header { "CAN IT", "ANSWER" }));
    EXPECT_EQ(table.rows,
        (std::vector<TableRow> {
            { "inventory", "yes" },
            { "containers", "no (the server has no such feature)" },
            { "migration", "no (needs a cluster)" },
            { "metrics", "not yet (Stallwick does not do this yet)" },
            { "hardware", "unknown" },
        }));
}

TEST(NodeRows, ReadingsAndTheirAbsence)
{
    // The uptime 90061 is 86400 + 3600 + 61 seconds, or 1 day, 1 hour, 1 minute and 1 second. The
    // cell keeps the two largest units, 1d 1h.
    provider::Node alpha { "alpha", provider::NodeStatus::online, 8, 0.125, 1073741824, 4294967296, 90061 };
    provider::Node beta { "beta", provider::NodeStatus::offline, {}, {}, {}, {}, {} };
    // All readings are present but zero, the counterpart of beta, which has none. An uptime of 0
    // falls to the smallest pair of units, 0m 0s.
    provider::Node gamma { "gamma", provider::NodeStatus::unknown, 0, 0.0, 0, 512, 0 };
    const TextTable table = cli::node_rows({ alpha, beta, gamma });
    EXPECT_EQ(table.header, (Header { "NODE", "STATUS", "CPUS", "CPU", "MEMORY", "UP" }));
    EXPECT_EQ(table.rows,
        (std::vector<TableRow> {
            { "alpha", "online", "8", "12.5%", "1.0 GiB / 4.0 GiB", "1d 1h" },
            { "beta", "offline", "-", "-", "- / -", "-" },
            { "gamma", "unknown", "0", "0.0%", "0 B / 512 B", "0m 0s" },
        }));
}

TEST(GuestRows, CellsOfARunningGuest)
{
    auto web = guest("100", provider::PowerState::running());
    web.name = "web";
    web.cpu_count = 2;
    web.cpu_usage = 1.0;
    web.mem_used = 1073741824;
    web.mem_max = 4294967296;
    // 34359738368 is 32 times 1073741824, so the cell reads 32.0 GiB.
    web.disk_max = 34359738368;
    // 5399 seconds are 1 hour, 29 minutes and 59 seconds. The expected 1h 29m shows that the
    // seconds are cut off; rounding would give 1h 30m.
    web.uptime = 5399;
    web.tags = { "web", "prod" };
    // No name or readings are set here, so those cells become dashes, while the empty tag list
    // leaves the last cell blank.
    auto box = guest("101", provider::PowerState::stopped());
    box.guest.kind = provider::GuestKind::container;
    box.guest.node = "beta";
    const TextTable table = cli::guest_rows({ web, box });
    EXPECT_EQ(table.header,
        (Header { "ID", "KIND", "NAME", "NODE", "STATE", "CPUS", "CPU", "MEMORY", "DISK", "UP", "TAGS" }));
    EXPECT_EQ(table.rows,
        (std::vector<TableRow> {
            { "100", "vm", "web", "alpha", "running", "2", "100.0%", "1.0 GiB / 4.0 GiB", "32.0 GiB", "1h 29m",
                "web,prod" },
            { "101", "container", "-", "beta", "stopped", "-", "-", "- / -", "-", "-", "" },
        }));
}

TEST(GuestRows, StateTextAndName)
{
    struct Case {
        const char* what;
        provider::PowerState state;
        bool is_template;
        std::optional<std::string> lock;
        std::string text;
    };
    // The text is built in two steps. A template shows the word template in place of its power
    // state, whatever that state is; then a lock, if present, is added in brackets. So a stopped,
    // locked template reads "template (locked: backup)". An other state shows its detail as it
    // stands, even when that is empty.
    const Case cases[] = {
        { "paused", provider::PowerState::paused(), false, {}, "paused" },
        { "suspended", provider::PowerState::suspended(), false, {}, "suspended" },
        { "unknown", provider::PowerState::unknown(), false, {}, "unknown" },
        { "other", provider::PowerState::other("migrating"), false, {}, "migrating" },
        { "other without detail", provider::PowerState::other(""), false, {}, "" },
        { "template", provider::PowerState::running(), true, {}, "template" },
        { "locked", provider::PowerState::running(), false, "backup", "running (locked: backup)" },
        { "locked template", provider::PowerState::stopped(), true, "backup", "template (locked: backup)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = guest("100", c.state);
        g.is_template = c.is_template;
        g.lock = c.lock;
        const TextTable table = cli::guest_rows({ g });
        // Stops the test here if the count is wrong, since the next check indexes the first row.
        ASSERT_EQ(table.rows.size(), 1u);
        // Column 4 is STATE. The table cell and the separate cell function must give the same
        // text, so a change to one has to reach the other.
        EXPECT_EQ(table.rows[0][4], c.text);
        EXPECT_EQ(cli::guest_state_cell(g), c.text);
    }

    // A name that is present but empty stays empty in column 2; the dash is kept for a guest
    // without a name.
    auto named_empty = guest("100", provider::PowerState::running());
    named_empty.name = "";
    EXPECT_EQ(cli::guest_rows({ named_empty }).rows[0][2], "");
}

TEST(GuestRows, KeepTheOrderGiven)
{
    // The ids are given in descending order, so a builder that sorted by id would fail here.
    const TextTable table = cli::guest_rows(
        { guest("200", provider::PowerState::running()), guest("100", provider::PowerState::running()) });
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0][0], "200");
    EXPECT_EQ(table.rows[1][0], "100");
}

TEST(StorageAndNetworkRows, AbsentStatesDiffer)
{
    // The last two values are total and then used, the reverse of the columns: 107374182400 is 100
    // GiB and 53687091200 is 50 GiB. Swapping them would still compile.
    provider::Storage local { "local", "alpha", "dir", { "iso", "vztmpl", "backup" }, true, false, 107374182400,
        53687091200 };
    // Whether a storage is available has three answers: true gives available, false gives not
    // available, and absent gives unknown, not a dash.
    provider::Storage ceph { "ceph", "alpha", {}, {}, {}, {}, {}, {} };
    provider::Storage gone { "gone", "beta", "nfs", { "images" }, false, true, {}, {} };
    const TextTable storages = cli::storage_rows({ local, ceph, gone });
    EXPECT_EQ(storages.header, (Header { "STORAGE", "NODE", "TYPE", "STATE", "USED", "TOTAL", "SHARED", "HOLDS" }));
    EXPECT_EQ(storages.rows,
        (std::vector<TableRow> {
            { "local", "alpha", "dir", "available", "50.0 GiB", "100.0 GiB", "no", "iso,vztmpl,backup" },
            { "ceph", "alpha", "-", "unknown", "-", "-", "-", "" },
            { "gone", "beta", "nfs", "not available", "-", "-", "yes", "images" },
        }));

    // For networks the same three answers read up, down and a dash, so an absent state is worded
    // differently than for storages.
    provider::Network bridge { "vmbr0", "alpha", "bridge", true, "LAN" };
    provider::Network bare { "default", "alpha", {}, {}, {} };
    provider::Network down { "isolated", "beta", "network", false, "" };
    const TextTable networks = cli::network_rows({ bridge, bare, down });
    EXPECT_EQ(networks.header, (Header { "NETWORK", "NODE", "KIND", "STATE", "NOTE" }));
    EXPECT_EQ(networks.rows,
        (std::vector<TableRow> {
            { "vmbr0", "alpha", "bridge", "up", "LAN" },
            { "default", "alpha", "-", "-", "-" },
            { "isolated", "beta", "network", "down", "" },
        }));
}

TEST(MediaRows, KindWordsAndSizes)
{
    // 661651456 / 1048576 is exactly 631, hence 631.0 MiB. The plain file name has no column of
    // its own; the ID column shows the full id with its storage.
    provider::Media iso { provider::MediaKind::iso, "alpha", "local", "local:iso/debian-12.iso", "debian-12.iso",
        661651456 };
    provider::Media tmpl { provider::MediaKind::template_, "alpha", "local", "local:vztmpl/alpine.tar.xz",
        "alpine.tar.xz", {} };
    const TextTable table = cli::media_rows({ iso, tmpl });
    EXPECT_EQ(table.header, (Header { "KIND", "NODE", "SIZE", "ID" }));
    EXPECT_EQ(table.rows,
        (std::vector<TableRow> {
            { "CD image", "alpha", "631.0 MiB", "local:iso/debian-12.iso" },
            { "template", "alpha", "-", "local:vztmpl/alpine.tar.xz" },
        }));
}

TEST(SettingRows, SettingsJoinLinesAndPendingKeepsThem)
{
    const std::vector<provider::Setting> settings
        = { { "cores", "2" }, { "description", "line one\nline two\n" }, { "empty", "" } };
    const TextTable current = cli::setting_rows(settings);
    EXPECT_EQ(current.header, (Header { "SETTING", "VALUE" }));
    // Each line break becomes one space so that a row stays on one line. The final break counts
    // too, which is why the expected text ends in a space.
    EXPECT_EQ(current.rows,
        (std::vector<TableRow> { { "cores", "2" }, { "description", "line one line two " }, { "empty", "" } }));

    const TextTable pending = cli::pending_rows(settings);
    EXPECT_EQ(pending.header, (Header { "SETTING", "NEW VALUE" }));
    // Pending values keep their line breaks, so the two builders cannot share one conversion of
    // the value.
    EXPECT_EQ(pending.rows[1], (TableRow { "description", "line one\nline two\n" }));
    EXPECT_EQ(pending.rows.size(), 3u);
}

TEST(DiskAndCardRows, EmptySlotsAndAbsentValues)
{
    provider::GuestDisk disk { "scsi0", false, "local-lvm:vm-100-disk-0", "local-lvm", 34359738368 };
    // A CD drive may have no medium: its HOLDS cell then reads (empty), while the absent size is a
    // dash. The flag before it, not the slot name, is what differs from the disk above.
    provider::GuestDisk cd { "ide2", true, {}, {}, {} };
    const TextTable disks = cli::disk_rows({ disk, cd });
    EXPECT_EQ(disks.header, (Header { "SLOT", "KIND", "SIZE", "HOLDS" }));
    EXPECT_EQ(disks.rows,
        (std::vector<TableRow> {
            { "scsi0", "disk", "32.0 GiB", "local-lvm:vm-100-disk-0" },
            { "ide2", "CD drive", "-", "(empty)" },
        }));

    provider::GuestCard card { "net0", "vmbr0", "BC:24:11:00:00:01", "virtio" };
    provider::GuestCard bare { "net1", {}, {}, {} };
    const TextTable cards = cli::card_rows({ card, bare });
    EXPECT_EQ(cards.header, (Header { "CARD", "NETWORK", "ADDRESS", "KIND" }));
    EXPECT_EQ(cards.rows,
        (std::vector<TableRow> {
            { "net0", "vmbr0", "BC:24:11:00:00:01", "virtio" },
            { "net1", "-", "-", "-" },
        }));
}

TEST_F(RowsTest, SnapshotRows)
{
    // 1700000000 is 19675 full days plus 80000 seconds, and 80000 seconds are 22:13:20.
    provider::Snapshot first { "before-upgrade", "clean install", 1700000000, {}, true };
    provider::Snapshot second { "current", {}, {}, "before-upgrade", {} };
    // Time 0 is a valid moment, the start of 1970, and must not be taken for a missing time. The
    // empty parent and description likewise stay empty.
    provider::Snapshot third { "nomem", "", 0, "", false };
    const TextTable table = cli::snapshot_rows({ first, second, third });
    EXPECT_EQ(table.header, (Header { "SNAPSHOT", "TAKEN", "AFTER", "MEMORY", "DESCRIPTION" }));
    EXPECT_EQ(table.rows,
        (std::vector<TableRow> {
            { "before-upgrade", "2023-11-14 22:13:20", "-", "yes", "clean install" },
            { "current", "-", "before-upgrade", "-", "-" },
            { "nomem", "1970-01-01 00:00:00", "", "no", "" },
        }));
}

TEST_F(RowsTest, TaskRowsShowTheKindAndTheOutcome)
{
    // The task id and the end time have no column. TASK shows the kind word unchanged, and RESULT
    // uses the same texts as the outcome test above.
    provider::TaskInfo done { "UPID:alpha:1", "alpha", "qmstart", "100", "root@pam", 1700000000, 1700000005,
        provider::TaskState::ok() };
    provider::TaskInfo failed { "UPID:alpha:2", "alpha", "vzdump", {}, {}, {}, {},
        provider::TaskState::failed("no space left") };
    // The start time is 0 and thus shown as a date, while the failed task above has no start time
    // and gets a dash.
    provider::TaskInfo running { "t3", "beta", "qmigrate", "101", "admin", 0, {}, provider::TaskState::running() };
    provider::TaskInfo unknown { "t4", "beta", "qmstop", {}, {}, {}, {}, provider::TaskState::unknown() };
    const TextTable table = cli::task_rows({ done, failed, running, unknown });
    EXPECT_EQ(table.header, (Header { "STARTED", "NODE", "TASK", "TARGET", "USER", "RESULT" }));
    EXPECT_EQ(table.rows,
        (std::vector<TableRow> {
            { "2023-11-14 22:13:20", "alpha", "qmstart", "100", "root@pam", "done" },
            { "-", "alpha", "vzdump", "-", "-", "failed: no space left" },
            { "1970-01-01 00:00:00", "beta", "qmigrate", "101", "admin", "still running" },
            { "-", "beta", "qmstop", "-", "-", "finished, but the server gave no result" },
        }));
}

TEST_F(RowsTest, BackupRows)
{
    provider::Backup full;
    full.backup = { "vault", "alpha", "vm/100/2023-11-14T22:13:20Z" };
    full.guest_kind = provider::GuestKind::vm;
    full.guest_id = "100";
    full.guest_name = "web";
    full.time = 1700000000;
    // 1610612736 is 1.5 times 1073741824.
    full.size = 1610612736;
    full.notes = "before upgrade";
    full.protected_ = true;
    full.verified = provider::Verified::ok;
    provider::Backup failed;
    // The node is left out here and has no column, so STORE shows just the storage name.
    failed.backup = { "local", {}, "vzdump-lxc-101.tar.zst" };
    failed.guest_kind = provider::GuestKind::container;
    failed.guest_id = "101";
    failed.protected_ = false;
    failed.verified = provider::Verified::failed;
    failed.notes = "";
    provider::Backup bare;
    // Nothing but the store and id is set, so the remaining cells, notes included, become dashes;
    // the backup above has present but empty notes and a blank cell.
    bare.backup = { "local", {}, "old.vma" };
    const TextTable table = cli::backup_rows({ full, failed, bare });
    EXPECT_EQ(table.header, (Header { "ID", "STORE", "OF", "TAKEN", "SIZE", "CHECKED", "PROTECTED", "NOTES" }));
    EXPECT_EQ(table.rows,
        (std::vector<TableRow> {
            { "vm/100/2023-11-14T22:13:20Z", "vault", "vm web", "2023-11-14 22:13:20", "1.5 GiB", "ok", "yes",
                "before upgrade" },
            { "vzdump-lxc-101.tar.zst", "local", "container 101", "-", "-", "FAILED", "no", "" },
            { "old.vma", "local", "-", "-", "-", "-", "-", "-" },
        }));
}

TEST(BackupRows, TheGuestABackupBelongsTo)
{
    struct Case {
        const char* what;
        std::optional<provider::GuestKind> kind;
        std::optional<std::string> id;
        std::optional<std::string> name;
        std::string text;
    };
    // The cell needs a kind before it uses a name: kind and name give "vm web", and the name wins
    // over the id. Without a kind the id stands alone and a name is ignored. A name alone or a
    // kind alone gives a dash.
    const Case cases[] = {
        { "kind and name", provider::GuestKind::vm, "100", "web", "vm web" },
        { "kind and id", provider::GuestKind::container, "101", {}, "container 101" },
        { "id alone", {}, "100", {}, "100" },
        { "id and name without kind", {}, "100", "web", "100" },
        { "name alone", {}, {}, "web", "-" },
        { "kind alone", provider::GuestKind::vm, {}, {}, "-" },
        { "nothing", {}, {}, {}, "-" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        provider::Backup backup;
        backup.backup = { "vault", {}, "b" };
        backup.guest_kind = c.kind;
        backup.guest_id = c.id;
        backup.guest_name = c.name;
        // Column 2 is OF. The at calls throw if the row or cell is missing, where plain indexing
        // would read past the end.
        EXPECT_EQ(cli::backup_rows({ backup }).rows.at(0).at(2), c.text);
    }
}

TEST(RateCell, WholeBytesPerSecondClampedAtBothEnds)
{
    struct Case {
        std::optional<double> rate;
        std::string text;
    };
    // The rate is cut to whole bytes first: 1536.7 becomes 1536, which is 1.5 KiB, and 0.9 becomes
    // 0. Negative values and NaN give 0 B/s, unlike percent_cell, which shows a dash for NaN. The
    // upper end is 16384 PiB, 2^14 times 2^50 or 2^64 bytes, since a double beyond the integer
    // range cannot be converted with a defined result.
    const Case cases[] = {
        { std::nullopt, "-" },
        { 1536.7, "1.5 KiB/s" },
        { 0.9, "0 B/s" },
        { -5.0, "0 B/s" },
        { std::nan(""), "0 B/s" },
        { -std::numeric_limits<double>::infinity(), "0 B/s" },
        { std::numeric_limits<double>::infinity(), "16384.0 PiB/s" },
        { 1e30, "16384.0 PiB/s" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::rate_cell(c.rate), c.text);
    }
}

TEST_F(RowsTest, HistoryRows)
{
    provider::MetricPoint full;
    // 86400 seconds are exactly one day, so the row starts at midnight on 2 January 1970; the
    // second point is 60 seconds later.
    full.time = 86400;
    full.cpu = 0.5;
    full.mem_used = 1024;
    full.mem_total = 2048;
    full.net_in = 1536.7;
    // A negative rate is held at 0 B/s and so looks like the true zero of disk_read. The write
    // rate stays unset and shows a dash.
    full.net_out = -1;
    full.disk_read = 0;
    // Sets used and total in place of the memory fields. Both kinds of point share one header, so
    // each leaves the other's columns as dashes.
    provider::MetricPoint storage;
    storage.time = 86460;
    storage.used = 1536;
    storage.total = 4096;
    const auto table = cli::history_rows({ full, storage });
    EXPECT_EQ(table.header,
        (Header { "TIME", "CPU", "MEMORY", "OF", "USED", "SIZE", "NET IN", "NET OUT", "DISK READ", "DISK WRITE" }));
    EXPECT_EQ(table.rows.at(0),
        (TableRow {
            "1970-01-02 00:00:00", "50.0%", "1.0 KiB", "2.0 KiB", "-", "-", "1.5 KiB/s", "0 B/s", "0 B/s", "-" }));
    EXPECT_EQ(table.rows.at(1),
        (TableRow { "1970-01-02 00:01:00", "-", "-", "-", "1.5 KiB", "4.0 KiB", "-", "-", "-", "-" }));
}

TEST_F(RowsTest, AlertRowsShowEndedBeforeSeen)
{
    namespace metrics = stallwick::metrics;
    metrics::Alert open { 7, "lab", "node/pve1", "pve1", "host_cpu", metrics::Severity::critical,
        "CPU of host pve1 is at 97%", 60, std::nullopt, std::nullopt };
    // Each alert is copied from the one before, so ended is both acknowledged and resolved. Its
    // state must read ended, which means that the resolved time is checked first.
    metrics::Alert seen = open;
    seen.severity = metrics::Severity::warning;
    seen.acknowledged = 120;
    metrics::Alert ended = seen;
    ended.resolved = 180;
    const auto table = cli::alert_rows({ open, seen, ended });
    EXPECT_EQ(table.header, (Header { "ID", "RAISED", "SEVERITY", "STATE", "CONNECTION", "WHAT" }));
    EXPECT_EQ(table.rows.at(0),
        (TableRow { "7", "1970-01-01 00:01:00", "critical", "open", "lab", "CPU of host pve1 is at 97%" }));
    EXPECT_EQ(table.rows.at(1).at(2), "warning");
    EXPECT_EQ(table.rows.at(1).at(3), "seen");
    // 180 seconds after the start of 1970 is 00:03:00. The ended text carries its time; the seen
    // text does not.
    EXPECT_EQ(table.rows.at(2).at(3), "ended 1970-01-01 00:03:00");
}

TEST(TimetableRows, NumberedWithTheirTimes)
{
    // The false flag makes this a daily entry, so its weekday of 3 is ignored and just the hour 7
    // shows, padded to 07:00.
    const stallwick::core::Timed daily { "lab", "all", "html", false, 3, 7, "/r", true, 0 };
    const stallwick::core::Timed monday { "lab", "backups", "csv", true, 0, 18, "/r", false, 0 };
    stallwick::core::Timed late = monday;
    // Weekdays count from 0 for monday to 6 for sunday. A value of 9 is held at the last day;
    // wrapping round would give 9 - 7 = 2, wednesday.
    late.weekday = 9;
    const auto table = cli::timetable_rows({ daily, monday, late });
    EXPECT_EQ(table.header, (Header { "NO", "CONNECTION", "REPORT", "AS", "WHEN", "FOLDER", "EMAIL" }));
    EXPECT_EQ(table.rows.at(0), (TableRow { "1", "lab", "all", "html", "every day at 07:00", "/r", "yes" }));
    EXPECT_EQ(table.rows.at(1), (TableRow { "2", "lab", "backups", "csv", "every monday at 18:00", "/r", "no" }));
    // The number is the place in the list, counted from 1.
    EXPECT_EQ(table.rows.at(2).at(0), "3");
    EXPECT_EQ(table.rows.at(2).at(4), "every sunday at 18:00");
}

TEST(RowBuilders, EveryRowFitsItsHeaderAndEmptyListsPrintNone)
{
    // Each builder gets one entry, nearly always with default values, so the rows must keep their
    // full width even when there is nothing to show. A new row builder belongs in this list.
    const std::vector<TextTable> tables = {
        cli::connection_rows({ {} }),
        cli::capability_rows({ { provider::Capability::power, provider::Support::supported() } }),
        cli::node_rows({ {} }),
        cli::guest_rows({ {} }),
        cli::storage_rows({ {} }),
        cli::network_rows({ {} }),
        cli::media_rows({ {} }),
        cli::setting_rows({ {} }),
        cli::pending_rows({ {} }),
        cli::disk_rows({ {} }),
        cli::card_rows({ {} }),
        cli::snapshot_rows({ {} }),
        cli::task_rows({ {} }),
        cli::backup_rows({ {} }),
        cli::history_rows({ {} }),
        cli::alert_rows({ {} }),
        cli::timetable_rows({ {} }),
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.header.front());
        // Needed before the width check, which would pass on a table without rows.
        ASSERT_EQ(table.rows.size(), 1u);
        expect_cells_match_header(table);
    }
    const TextTable empty = cli::node_rows({});
    EXPECT_TRUE(empty.rows.empty());
    // An empty table still prints its header, with two spaces between columns, and then (none) in
    // place of rows.
    EXPECT_EQ(printed_rows(empty), "NODE  STATUS  CPUS  CPU  MEMORY  UP\n(none)\n");
}

TEST(RowBuilders, PrintedGuestTable)
{
    auto web = guest("100", provider::PowerState::running());
    web.name = "web";
    web.tags = { "prod" };
    // The four-digit id is wider than the ID heading, so the column grows to 4 characters plus the
    // gap of two. This guest has no tags, and its line must end right after the last dash, without
    // trailing spaces.
    auto db = guest("2000", provider::PowerState::stopped());
    EXPECT_EQ(printed_rows(cli::guest_rows({ web, db })),
        "ID    KIND  NAME  NODE   STATE    CPUS  CPU  MEMORY  DISK  UP  TAGS\n"
        "100   vm    web   alpha  running  -     -    - / -   -     -   prod\n"
        "2000  vm    -     alpha  stopped  -     -    - / -   -     -\n");
}

} // namespace
