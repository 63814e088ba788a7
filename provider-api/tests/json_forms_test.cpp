/*
 * Pins the JSON form of the provider records: the exact text written, and that reading this text
 * gives an equal record. Builder functions make the larger records, and one table of cases runs
 * each through the same write, parse, read and compare path. The later tests cover what the table
 * can't show: enumeration names, error kinds, defaults for missing keys, and input with keys the
 * reader doesn't know. Optional fields are written as null when unset, and reading takes null and
 * a missing key alike for the optional fields tried here.
 */
#include "provider-api/json_forms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace stallwick::provider;

namespace {

// Holds only strings, so that one array can carry cases made from many different record types. The
// template below does the typed work before the row is stored.
struct FormCase {
    std::string what;
    std::string written;
    std::string read_back; // "same", or what went wrong reading the written text
    std::string expected;
};

// Needs json_of, read_json and operator== for T. The record goes through real text, not just a
// JSON value, so number formatting and escaping are part of the round trip. Nothing is asserted
// here; the outcome is returned as text and judged in the loop over the cases.
template <class T> FormCase form_case(const std::string& what, const T& record, const std::string& expected)
{
    const std::string written = json_of(record).dump();
    // Plain nlohmann::json sorts object keys, so the reader sees them in another order than they
    // were written and must find them by name. Malformed text would throw here and end the whole
    // test, not just this case.
    auto back = read_json<T>(nlohmann::json::parse(written));
    // The error is tested first because dereferencing a result without a value is undefined. A
    // reading error puts its own text in the row, which then shows up in the failed comparison
    // with "same".
    std::string read_back = !back ? back.error().text : *back == record ? "same" : "read back differs";
    // All four members are strings, so the compiler would not notice two of them swapped; keep
    // this order in step with FormCase.
    return { what, written, std::move(read_back), expected };
}

const GuestRef k_alpha_100 { "alpha", GuestKind::vm, "100" };

// Uses a state outside the named ones, which must carry its detail text along. The fields not set
// here, such as disk_max and lock, have to appear as null in the written form.
Guest odd_guest()
{
    Guest guest;
    guest.guest = k_alpha_100;
    guest.name = "web1";
    guest.state = PowerState::other("prelaunch");
    guest.cpu_count = 2;
    // Fractions in these records are sums of powers of two (0.25, 0.125, 1.5), so they have an
    // exact binary value and a short, stable text.
    guest.cpu_usage = 0.25;
    guest.mem_used = 1073741824;
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so a narrower type on
    // the way would show.
    guest.mem_max = 2147483648;
    guest.net_in = 1.5;
    guest.uptime = 3600;
    guest.tags = { "web", "prod" };
    return guest;
}

// The near-empty counterpart of the guest above: an unset name is written as null, but an empty
// tag list as [], not null.
Guest bare_template()
{
    Guest guest;
    guest.guest = { "beta", GuestKind::container, "200" };
    guest.state = PowerState::stopped();
    guest.is_template = true;
    // Written as 2.0, not 2: a floating-point field keeps its decimal point even for a whole
    // number.
    guest.disk_write = 2.0;
    guest.lock = "backup";
    return guest;
}

GuestHardware hardware()
{
    GuestHardware hardware;
    hardware.guest = k_alpha_100;
    hardware.name = "web1";
    hardware.cpus = 4;
    hardware.memory = 2147483648;
    hardware.autostart = false;
    // The second entry is a CD drive with no volume, so volume, store and size are all null while
    // the slot itself stays listed. The first disk's size is 32 GiB (32 * 2^30), beyond 32 bits.
    hardware.disks = { { "scsi0", false, "local:vm-100-disk-0", "local", 34359738368 },
        { "ide2", true, std::nullopt, std::nullopt, std::nullopt } };
    hardware.cards = { { "net0", "vmbr0", "BC:24:11:00:00:01", "virtio" } };
    hardware.cpu_type = "host";
    hardware.cpu_types = { "host", "kvm64" };
    hardware.boot = { "scsi0" };
    hardware.boot_choices = { "scsi0", "ide2", "net0" };
    return hardware;
}

Backup backup()
{
    Backup backup;
    backup.backup = { "pbs", "alpha", "vm/100/2024-05-01T10:00:00Z" };
    backup.guest_kind = GuestKind::vm;
    backup.guest_id = "100";
    // The same instant as in the id above: 10:00:00 UTC on 1 May 2024. The two are stored
    // separately, so change them together if the sample should stay consistent.
    backup.time = 1714557600;
    backup.size = 1048576;
    backup.format = "pbs-vm";
    // The trailing underscore is there because protected is a C++ keyword; the JSON key is plain
    // "protected".
    backup.protected_ = true;
    backup.verified = Verified::failed;
    backup.encrypted = false;
    return backup;
}

History history()
{
    History history;
    history.target = GuestTarget { { "alpha", GuestKind::container, "200" } };
    history.range = Range::week;
    history.source = HistorySource::local;
    // Filled by position, in the order of the keys in the expected text: time, cpu, mem_used,
    // mem_total, used, total, net_in, net_out, disk_read, disk_write. The values all differ, so
    // two swapped fields can't go unnoticed. The 0.0 for disk_read must stay a number and not turn
    // into null.
    MetricPoint full { 1700000000, 0.5, 100, 200, 300, 400, 1.25, 2.5, 0.0, 8.0 };
    MetricPoint sparse;
    // A negative time checks that the field is signed from end to end.
    sparse.time = -60;
    sparse.cpu = 1.0;
    history.points = { full, sparse };
    return history;
}

// Sets every field except description and autostart to something other than its default. That
// makes it a strict round-trip case and also a good record to overwrite in the defaults test,
// where any leftover value would show.
NewGuest new_container()
{
    NewGuest request;
    request.node = "alpha";
    request.kind = GuestKind::container;
    request.id = "205";
    request.name = "db1";
    request.cpus = 2;
    request.memory = 536870912;
    request.disk_store = "local-lvm";
    request.disk_size = 8589934592;
    request.network = "vmbr0";
    request.media = "local:vztmpl/debian-12.tar.zst";
    request.os = OsFamily::other;
    request.firmware = Firmware::uefi;
    request.start = true;
    // The JSON form carries the password as it is, because the record read back must equal this
    // one. Masking belongs to the printed log form only.
    request.password = "secret1";
    request.extra_disks = { { "local", 1048576 } };
    request.extra_networks = { "vmbr1" };
    request.import_disks = { "local:import/a.qcow2" };
    request.import_bus = "sata";
    return request;
}

} // namespace

// The expected texts list keys in an unsorted order, so json_of has to keep the order in which
// keys are added; a sorting JSON type would fail nearly every record here. Adding, renaming or
// moving a written field means changing its text in this table.
TEST(JsonForms, WritesEachRecordExactlyAndReadsItBack)
{
    // Unset optional fields are written as null, but a state or support value without a detail or
    // reason leaves that key out: compare the two unknown task outcomes. Capabilities and config
    // settings are arrays of pairs, not objects, which preserves their order. Metric targets carry
    // a "what" key that tells the reader which alternative to build. The last case expects quote,
    // backslash and newline as escapes, while ü stays as UTF-8.
    const FormCase cases[] = {
        form_case("guest in an odd state", odd_guest(),
            R"({"guest":{"node":"alpha","kind":"vm","id":"100"},"name":"web1",)"
            R"("state":{"state":"other","detail":"prelaunch"},"is_template":false,"cpu_count":2,)"
            R"("cpu_usage":0.25,"mem_used":1073741824,"mem_max":2147483648,"disk_max":null,"net_in":1.5,)"
            R"("net_out":null,"disk_read":null,"disk_write":null,"uptime":3600,"tags":["web","prod"],)"
            R"("lock":null})"),
        form_case("template container", bare_template(),
            R"({"guest":{"node":"beta","kind":"container","id":"200"},"name":null,)"
            R"("state":{"state":"stopped"},"is_template":true,"cpu_count":null,"cpu_usage":null,)"
            R"("mem_used":null,"mem_max":null,"disk_max":null,"net_in":null,"net_out":null,)"
            R"("disk_read":null,"disk_write":2.0,"uptime":null,"tags":[],"lock":"backup"})"),
        form_case("running", PowerState::running(), R"({"state":"running"})"),
        form_case("restricted", Support::restricted("needs Sys.Audit"),
            R"({"support":"restricted","reason":"needs Sys.Audit"})"),
        form_case("supported", Support::supported(), R"({"support":"supported"})"),
        form_case("not built", Support::notbuilt(), R"({"support":"notbuilt"})"),
        form_case("capabilities",
            CapabilityList {
                { Capability::power, Support::supported() }, { Capability::console, Support::restricted("no VNC") } },
            R"([["power",{"support":"supported"}],["console",{"support":"restricted","reason":"no VNC"}]])"),
        form_case("server", ServerInfo { ProviderKind::pbs, "Proxmox Backup Server", "3.1", std::nullopt },
            R"({"provider":"pbs","product":"Proxmox Backup Server","version":"3.1","identity":null})"),
        form_case("node", Node { "alpha", NodeStatus::online, 8, 0.125, 100, 200, 86400 },
            R"({"name":"alpha","status":"online","cpu_count":8,"cpu_usage":0.125,"mem_used":100,)"
            R"("mem_total":200,"uptime":86400})"),
        form_case("offline node", Node { "beta", NodeStatus::offline },
            R"({"name":"beta","status":"offline","cpu_count":null,"cpu_usage":null,"mem_used":null,)"
            R"("mem_total":null,"uptime":null})"),
        form_case("storage", Storage { "local", "alpha", "dir", { "iso", "images" }, true, false, 1000, 10 },
            R"({"name":"local","node":"alpha","kind":"dir","content":["iso","images"],"active":true,)"
            R"("shared":false,"total":1000,"used":10})"),
        form_case("network", Network { "vmbr0", "alpha", "bridge", std::nullopt, "LAN" },
            R"({"name":"vmbr0","node":"alpha","kind":"bridge","active":null,"note":"LAN"})"),
        form_case("template media", Media { MediaKind::template_, "alpha", "local", "local:vztmpl/d.tar", "d.tar", 5 },
            R"({"kind":"template","node":"alpha","store":"local","id":"local:vztmpl/d.tar","name":"d.tar",)"
            R"("size":5})"),
        form_case("hardware", hardware(),
            R"({"guest":{"node":"alpha","kind":"vm","id":"100"},"name":"web1","description":null,"cpus":4,)"
            R"("memory":2147483648,"autostart":false,"disks":[{"slot":"scsi0","is_cd":false,)"
            R"("volume":"local:vm-100-disk-0","store":"local","size":34359738368},)"
            R"({"slot":"ide2","is_cd":true,"volume":null,"store":null,"size":null}],)"
            R"("cards":[{"slot":"net0","network":"vmbr0","mac":"BC:24:11:00:00:01","model":"virtio"}],)"
            R"("cpu_type":"host","cpu_types":["host","kvm64"],"boot":["scsi0"],)"
            R"("boot_choices":["scsi0","ide2","net0"]})"),
        form_case("config",
            GuestConfig { k_alpha_100, { { "cores", "2" }, { "name", "web1" } }, { { "memory", "4096" } } },
            R"({"guest":{"node":"alpha","kind":"vm","id":"100"},"settings":[["cores","2"],["name","web1"]],)"
            R"("pending":[["memory","4096"]]})"),
        form_case("snapshot", Snapshot { "before", "first try", 1700000000, std::nullopt, true },
            R"({"name":"before","description":"first try","time":1700000000,"parent":null,)"
            R"("includes_memory":true})"),
        form_case("failed task",
            TaskInfo { "UPID:alpha:1", "alpha", "qmstart", "100", "root@pam", 10, 20, TaskState::failed("no space") },
            R"({"id":"UPID:alpha:1","node":"alpha","kind":"qmstart","target":"100","user":"root@pam",)"
            R"("started":10,"ended":20,"state":{"state":"failed","detail":"no space"}})"),
        form_case("task of unknown outcome, and why",
            TaskInfo { "t", "alpha", "vzdump", {}, {}, {}, {}, TaskState::unknown("the connection was lost") },
            R"({"id":"t","node":"alpha","kind":"vzdump","target":null,"user":null,"started":null,)"
            R"("ended":null,"state":{"state":"unknown","detail":"the connection was lost"}})"),
        form_case("task of unknown outcome", TaskInfo { "t", "alpha", "vzdump", {}, {}, {}, {}, TaskState::unknown() },
            R"({"id":"t","node":"alpha","kind":"vzdump","target":null,"user":null,"started":null,)"
            R"("ended":null,"state":{"state":"unknown"}})"),
        form_case("running task", TaskInfo { "t", "alpha", "vzdump", {}, {}, {}, {}, TaskState::running() },
            R"({"id":"t","node":"alpha","kind":"vzdump","target":null,"user":null,"started":null,)"
            R"("ended":null,"state":{"state":"running"}})"),
        form_case("backup", backup(),
            R"({"backup":{"store":"pbs","node":"alpha","id":"vm/100/2024-05-01T10:00:00Z"},)"
            R"("guest_kind":"vm","guest_id":"100","guest_name":null,"time":1714557600,"size":1048576,)"
            R"("format":"pbs-vm","notes":null,"protected":true,"verified":"failed","encrypted":false,)"
            R"("owner":null})"),
        form_case("backup list", BackupList { {}, { { "nfs", std::nullopt, "timed out" } } },
            R"({"backups":[],"unread":[{"store":"nfs","node":null,"problem":"timed out"}]})"),
        form_case("node target", MetricTarget { NodeTarget { "alpha" } }, R"({"what":"node","node":"alpha"})"),
        form_case("guest target", MetricTarget { GuestTarget { k_alpha_100 } },
            R"({"what":"guest","guest":{"node":"alpha","kind":"vm","id":"100"}})"),
        form_case("storage target", MetricTarget { StorageTarget { "alpha", "local" } },
            R"({"what":"storage","node":"alpha","name":"local"})"),
        form_case("history", history(),
            R"({"target":{"what":"guest","guest":{"node":"alpha","kind":"container","id":"200"}},)"
            R"("range":"week","source":"local","points":[{"time":1700000000,"cpu":0.5,"mem_used":100,)"
            R"("mem_total":200,"used":300,"total":400,"net_in":1.25,"net_out":2.5,"disk_read":0.0,)"
            R"("disk_write":8.0},{"time":-60,"cpu":1.0,"mem_used":null,"mem_total":null,"used":null,)"
            R"("total":null,"net_in":null,"net_out":null,"disk_read":null,"disk_write":null}]})"),
        form_case("new container", new_container(),
            R"({"node":"alpha","kind":"container","id":"205","name":"db1","description":null,"cpus":2,)"
            R"("memory":536870912,"disk_store":"local-lvm","disk_size":8589934592,"network":"vmbr0",)"
            R"("media":"local:vztmpl/debian-12.tar.zst","os":"other","firmware":"uefi","start":true,)"
            R"("autostart":false,"password":"secret1","extra_disks":[{"store":"local","size":1048576}],)"
            R"("extra_networks":["vmbr1"],"import_disks":["local:import/a.qcow2"],"import_bus":"sata"})"),
        form_case("edit",
            GuestEdit { "web2", std::nullopt, 4, std::nullopt, true, std::nullopt,
                std::vector<std::string> { "ide2", "scsi0" } },
            R"({"name":"web2","description":null,"cpus":4,"memory":null,"autostart":true,"cpu_type":null,)"
            R"("boot":["ide2","scsi0"]})"),
        form_case("empty edit", GuestEdit {},
            R"({"name":null,"description":null,"cpus":null,"memory":null,"autostart":null,"cpu_type":null,)"
            R"("boot":null})"),
        form_case("clone", CloneRequest { "web2", std::nullopt }, R"({"name":"web2","id":null})"),
        form_case("snapshot request", SnapshotRequest { "s1", "x", true },
            R"({"name":"s1","description":"x","include_memory":true})"),
        form_case("backup request", BackupRequest { "pbs", BackupMode::suspend, "weekly" },
            R"({"store":"pbs","mode":"suspend","notes":"weekly"})"),
        form_case(
            "restore", RestoreRequest { "beta", "300", std::nullopt }, R"({"node":"beta","id":"300","store":null})"),
        form_case("error", ProviderError::not_found("guest 100"), R"({"kind":"not_found","text":"guest 100"})"),
        form_case("text with escapes", Network { "a\"b\\c\nd", "ü", {}, {}, {} },
            R"({"name":"a\"b\\c\nd","node":"ü","kind":null,"active":null,"note":null})"),
    };
    // Non-fatal checks let the remaining cases run after a mismatch, and the trace names the
    // failing one. A wrong text and a failed reading are reported separately.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.written, c.expected);
        EXPECT_EQ(c.read_back, "same");
    }
}

TEST(JsonForms, EveryEnumerationTextReadsBack)
{
    // Counting through the values relies on the capabilities being numbered from 0 without gaps,
    // with k_capability_count matching their number.
    for (std::size_t i = 0; i < k_capability_count; ++i) {
        const auto capability = static_cast<Capability>(i);
        // The result of json_of is converted to plain nlohmann::json, the type the reader is given
        // throughout. Comparing an expected object with a bare value is false when it holds an
        // error, so a failed read fails the check without a separate test.
        EXPECT_EQ(read_json<Capability>(nlohmann::json(json_of(capability))), capability);
    }
    // Listed by hand, as no count is used for this enumeration: a new PowerAction must be added
    // here to be covered.
    for (auto action : { PowerAction::start, PowerAction::shutdown, PowerAction::stop, PowerAction::reboot,
             PowerAction::reset, PowerAction::suspend, PowerAction::resume }) {
        EXPECT_EQ(read_json<PowerAction>(nlohmann::json(json_of(action))), action);
    }
    // linux_ has its underscore only in C++; the written text drops it.
    EXPECT_EQ(json_of(OsFamily::linux_).dump(), R"("linux")");
    EXPECT_EQ(json_of(ProviderKind::hyperv).dump(), R"("hyperv")");
    EXPECT_EQ(json_of(BackupMode::snapshot).dump(), R"("snapshot")");
}

TEST(JsonForms, ProviderErrorKeepsEveryKind)
{
    // Runs from 0 up to and including timeout, so timeout has to stay the last kind. One added
    // after it would be skipped without any failure.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(ProviderErrorKind::timeout); ++i) {
        const ProviderError error { static_cast<ProviderErrorKind>(i), "text " + std::to_string(i) };
        SCOPED_TRACE(error_kind_name(error.kind));
        const auto form = json_of(error);
        // The form is const, and looking up a missing key with [] on a const JSON object is
        // undefined, so this line depends on "kind" being written for every error.
        EXPECT_EQ(form["kind"].get<std::string>(), error_kind_name(error.kind));
        EXPECT_EQ(read_json<ProviderError>(nlohmann::json::parse(form.dump())), error);
    }
}

TEST(JsonForms, NewGuestTakesDefaultsForTheOptionalKeys)
{
    // Contains only the keys set on the expected record below, plus "kind", whose value vm is also
    // the default. Everything else, from id to import_bus, is missing on purpose.
    const auto form = nlohmann::json::parse(R"({"node": "alpha", "kind": "vm", "name": "web1", "cpus": 2,
        "memory": 1073741824, "disk_store": "local", "disk_size": 8589934592})");
    auto request = read_json<NewGuest>(form);
    ASSERT_TRUE(request) << request.error().text;
    NewGuest expected;
    expected.node = "alpha";
    expected.name = "web1";
    expected.cpus = 2;
    expected.memory = 1073741824;
    expected.disk_store = "local";
    expected.disk_size = 8589934592;
    EXPECT_EQ(*request, expected);
    // The comparison above would still pass if a default in NewGuest were changed, since both
    // sides would change together. These lines fix the default values themselves.
    EXPECT_EQ(request->os, OsFamily::linux_);
    EXPECT_EQ(request->firmware, Firmware::bios);
    EXPECT_FALSE(request->start);
    EXPECT_FALSE(request->autostart);
    EXPECT_FALSE(request->id);
    EXPECT_TRUE(request->extra_disks.empty());

    // Whatever the record held before, a missing key gives the default.
    NewGuest held = new_container();
    // Reads into an existing record, which starts as a container with UEFI firmware, a password
    // and extra disks. Each of these must be reset, not kept, for the result to equal a freshly
    // read one.
    ASSERT_TRUE(read_value(form, held));
    EXPECT_EQ(held, expected);
}

TEST(JsonForms, GuestEditFieldsAreAllOptional)
{
    EXPECT_EQ(read_json<GuestEdit>(nlohmann::json::parse("{}")), GuestEdit {});
    // An explicit null reads like a missing key, so in an edit it means that the setting stays,
    // not that it is cleared.
    EXPECT_EQ(read_json<GuestEdit>(nlohmann::json::parse(R"({"boot": null, "cpus": null})")), GuestEdit {});
    GuestEdit only_memory;
    only_memory.memory = 2147483648;
    // One key alone must leave the other six fields absent; a field filled with a default would
    // turn into an unintended change.
    EXPECT_EQ(read_json<GuestEdit>(nlohmann::json::parse(R"({"memory": 2147483648})")), only_memory);
}

TEST(JsonForms, ReadingIgnoresUnknownKeysAndDataOfPlainVariants)
{
    // Unknown keys appear both inside the guest reference and at the top level, to show that
    // nested readers skip them too. The running state has no detail of its own, so the one given
    // here must be dropped for the states to compare equal.
    const auto form = nlohmann::json::parse(R"({"guest": {"node": "a", "kind": "vm", "id": "1", "colour": "red"},
        "state": {"state": "running", "detail": "ignored"}, "is_template": false, "tags": ["x"], "extra": [1, 2]})");
    auto guest = read_json<Guest>(form);
    ASSERT_TRUE(guest) << guest.error().text;
    // Fields missing from the input, such as name and cpu_count, must be left unset, as they are
    // in a default Guest.
    Guest expected;
    expected.guest = { "a", GuestKind::vm, "1" };
    expected.state = PowerState::running();
    expected.tags = { "x" };
    EXPECT_EQ(*guest, expected);
}
