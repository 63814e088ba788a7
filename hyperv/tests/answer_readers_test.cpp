// The readers of the scripts' answers: what each field becomes, the entries that are
// skipped, and the few things that fail a whole read.

#include "hyperv/answer_readers.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::provider;
using nlohmann::json;

namespace {

// Written in lower case because the readers put ids in lower case: the tests that send the same id
// in capitals expect this text back.
const std::string k_id = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";

// The given fields are merged over the defaults with update(), so a test can replace the id, name
// or state as well as add fields. Fields a test leaves out are absent from the entry, not null.
json guest_entry(json fields)
{
    json entry = { { "id", k_id }, { "name", "web" }, { "state", "Running" } };
    entry.update(fields);
    return entry;
}

// Wraps one entry in a whole answer, so each field is checked through read_guests itself. The
// processor count is json so that a test can send any value; 8 is the base of the usage sums
// below.
Guest one_guest(json fields, json host_cpus = 8)
{
    auto guests
        = read_guests(json { { "host", "HV01" }, { "host_cpus", host_cpus }, { "guests", { guest_entry(fields) } } });
    // These are EXPECTs because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns a Guest. The error text is evaluated only if the check fails, when
    // there is an error to read.
    EXPECT_TRUE(guests) << guests.error().text;
    EXPECT_EQ(guests ? guests->size() : 0u, 1u);
    // After a failed read an empty Guest goes back, so the caller's comparisons can still run
    // without dereferencing a missing result.
    return guests && !guests->empty() ? guests->front() : Guest {};
}

} // namespace

TEST(HypervIds, GuestIdsAndSlots)
{
    // Capitals and small letters are both accepted here; putting the id in lower case is left to
    // the readers.
    for (const char* id : { "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c", "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C" })
        EXPECT_TRUE(is_hyperv_guest_id(id)) << id;
    // In order: empty, last group missing, last group one digit short, first hyphen missing, a
    // letter that is no hex digit, a hyphen too many at the end, and a plain number.
    for (const char* id :
        { "", "6f2a1b3c-0d4e-4f5a-8b6c", "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2", "6f2a1b3c0d4e-4f5a-8b6c-7d8e9f0a1b2c",
            "6f2a1b3g-0d4e-4f5a-8b6c-7d8e9f0a1b2c", "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c-", "100" })
        EXPECT_FALSE(is_hyperv_guest_id(id)) << id;
    // A disk slot is scsi or ide with a controller number, a hyphen and a location; a network slot
    // is net and a number. Numbers of one and two digits pass.
    for (const char* slot : { "scsi0-1", "ide1-0", "scsi12-63", "net7", "net12" })
        EXPECT_TRUE(is_slot_name(slot)) << slot;
    // Numbers of three digits fail in each of the three places, as do a missing controller,
    // location or card number, capitals, and the unlisted prefix sata.
    for (const char* slot :
        { "scsi0", "ide-1", "net", "net123", "SCSI0-1", "scsi0-100", "scsi123-1", "neta", "sata0-0" })
        EXPECT_FALSE(is_slot_name(slot)) << slot;
}

TEST(HypervReaders, HostAnswer)
{
    // The fraction of 16.9 processors is dropped to give 16, a load of 150 percent is held at 1.0,
    // and the used memory is worked out as 1000 - 400 = 600.
    auto node = read_host(json { { "name", "HV01" }, { "cpus", 16.9 }, { "mem_total", 1000 }, { "mem_free", 400 },
        { "uptime", 86400 }, { "load", 150 } });
    ASSERT_TRUE(node) << node.error().text;
    EXPECT_EQ(*node, (Node { "HV01", NodeStatus::online, 16, 1.0, 600, 1000, 86400 }));
    // Every number missing or mistyped: still one online node.
    auto bare = read_host(json { { "name", "HV01" }, { "cpus", "16" }, { "mem_total", -5 }, { "mem_free", 1 },
        { "uptime", -1 }, { "load", "x" } });
    // The text "16" is not converted to a number and negative numbers count as missing. The free
    // memory of 1 is valid, but without a total no used memory can be worked out from it.
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (Node { "HV01", NodeStatus::online, {}, {}, {}, {}, {} }));
    // More free than total memory must give 0 used, since 100 - 5000 has no meaning as an amount
    // in use.
    EXPECT_EQ(read_host(json { { "mem_free", 5000 }, { "mem_total", 100 }, { "name", "h" } })->mem_used, 0u);
    // The name is the one field the host answer cannot do without. Missing, empty, of the wrong
    // type, or asked of an answer that is not even an object, it gives the same error.
    for (const json& answer : { json::object(), json { { "name", "" } }, json { { "name", 5 } }, json::array() })
        EXPECT_EQ(read_host(answer).error(), ProviderError::bad_answer("the host did not give its name"));
}

TEST(HypervReaders, GuestFields)
{
    // The usual case, with a value for each field the reader takes from a running guest. The
    // checks after it also fix what is left empty when the entry says nothing about it, such as
    // tags and network traffic.
    const Guest running = one_guest({ { "cpus", 2 }, { "cpu", 10 }, { "mem", 4096 }, { "mem_max", 8192 },
        { "disk", 100 }, { "uptime", 60 }, { "status", "Operating normally" } });
    // The host's name comes from the top of the answer, not from the entry, and the kind is set by
    // the reader.
    EXPECT_EQ(running.guest, (GuestRef { "HV01", GuestKind::vm, k_id }));
    EXPECT_EQ(running.name, "web");
    EXPECT_EQ(running.state, PowerState::running());
    EXPECT_EQ(running.cpu_count, 2u);
    EXPECT_DOUBLE_EQ(*running.cpu_usage, 0.4); // 10 % of 8 host processors over 2
    EXPECT_EQ(running.mem_used, 4096u);
    EXPECT_EQ(running.mem_max, 8192u);
    EXPECT_EQ(running.disk_max, 100u);
    EXPECT_EQ(running.uptime, 60u);
    // The exact status "Operating normally" means nothing to report, so it does not appear as a
    // lock.
    EXPECT_EQ(running.lock, std::nullopt);
    EXPECT_FALSE(running.is_template);
    EXPECT_TRUE(running.tags.empty());
    EXPECT_EQ(running.net_in, std::nullopt);

    // The usage is a share of the guest's own processors and stops at 1.0: 50 percent of 8 is 4
    // processors, which over 2 would be 2.0.
    EXPECT_EQ(one_guest({ { "cpus", 2 }, { "cpu", 50 } }).cpu_usage, 1.0);
    // The same 4 processors spread over 16 give 0.25.
    EXPECT_EQ(one_guest({ { "cpus", 16 }, { "cpu", 50 } }).cpu_usage, 0.25);
    EXPECT_EQ(one_guest({ { "cpu", 50 } }, 0).cpu_usage, 0.5); // no host count: 1; no guest count: 1
    // A fractional count is cut, not rounded.
    EXPECT_EQ(one_guest({ { "cpus", 2.9 } }).cpu_count, 2u);
    // The entry sends memory and processor figures, but a stopped guest uses neither, so both are
    // dropped. A disk size of 0 and a negative uptime count as unknown.
    const Guest off
        = one_guest({ { "state", "Off" }, { "mem", 4096 }, { "cpu", 10 }, { "disk", 0 }, { "uptime", -3 } });
    EXPECT_EQ(off.state, PowerState::stopped());
    EXPECT_EQ(off.mem_used, std::nullopt);
    EXPECT_EQ(off.cpu_usage, std::nullopt);
    EXPECT_EQ(off.disk_max, std::nullopt);
    EXPECT_EQ(off.uptime, std::nullopt);
    // A saved guest is treated like a stopped one for its memory and processor figures, although
    // its state is suspended.
    const Guest saved = one_guest({ { "state", "Saved" }, { "cpu", 10 }, { "mem", 1 } });
    EXPECT_EQ(saved.state, PowerState::suspended());
    EXPECT_EQ(saved.cpu_usage, std::nullopt);
    EXPECT_EQ(saved.mem_used, std::nullopt);
    // A paused guest keeps its memory figure, unlike a saved one.
    EXPECT_EQ(one_guest({ { "state", "Paused" }, { "mem", 7 } }).mem_used, 7u);

    // The state is json so that the table can also hold a number and null.
    struct State {
        json state;
        PowerState expected;
    };
    // State names are matched with their capitals: "running" is not the known "Running" and stays
    // an other state. Unrecognised names are kept in lower case, as "Starting" shows, while an
    // empty text, a number and null become unknown.
    for (const auto& c :
        std::vector<State> { { "running", PowerState::other("running") }, { "Starting", PowerState::other("starting") },
            { "", PowerState::unknown() }, { 3, PowerState::unknown() }, { nullptr, PowerState::unknown() } })
        EXPECT_EQ(one_guest({ { "state", c.state } }).state, c.expected) << c.state;
    // Only the whole text "Operating normally" is left out. A longer status that begins with the
    // same words is still shown, in full.
    EXPECT_EQ(one_guest({ { "status", "Operating normally, mostly" } }).lock, "Operating normally, mostly");
    EXPECT_EQ(one_guest({ { "status", "" } }).lock, std::nullopt);
    EXPECT_EQ(one_guest({ { "name", "" } }).name, std::nullopt);
    // The id is put in lower case, so one guest has one id however the host spells it.
    EXPECT_EQ(one_guest({ { "id", "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C" } }).guest.id, k_id);
}

TEST(HypervReaders, GuestListOrderAndFailures)
{
    // The name is json so that an entry can have a null name.
    auto entry = [](std::string id, json name) { return json { { "id", id }, { "name", name } }; };
    // The entries are sent in the order of their ids, 1 to 5, so the order expected below can only
    // come from the reader's sorting.
    auto list = read_guests(json { { "host", "HV01" },
        { "guests",
            { entry("00000000-0000-0000-0000-00000000000"
                    "1",
                  "b"),
                entry("00000000-0000-0000-0000-00000000000"
                      "2",
                    "B"),
                entry("00000000-0000-0000-0000-00000000000"
                      "3",
                    nullptr),
                entry("00000000-0000-0000-0000-00000000000"
                      "4",
                    "a"),
                entry("00000000-0000-0000-0000-00000000000"
                      "5",
                    "b") } } });
    ASSERT_TRUE(list) << list.error().text;
    std::vector<std::string> order;
    // An id has 36 characters, so position 35 leaves the last digit, which tells the five entries
    // apart.
    for (const auto& guest : *list)
        order.push_back(guest.guest.id.substr(35));
    // The guest without a name (3) comes first, then "B" (2), "a" (4) and the two called "b" (1
    // and 5). Capitals sort before small letters here, unlike in the list of media.
    EXPECT_EQ(order, (std::vector<std::string> { "3", "2", "4", "1", "5" }));
    // A host without guests is a good answer with an empty list, not an error.
    EXPECT_TRUE(read_guests(json { { "host", "HV01" }, { "guests", json::array() } })->empty());

    struct Case {
        json answer;
        std::string text;
    };
    // One guest without a usable id fails the whole read, where the storage, switch, media,
    // checkpoint and backup readers skip an unusable entry. The id in the second to last refusal
    // is one digit short; the last one is a number.
    const std::vector<Case> cases = {
        { { { "guests", json::array() } }, "the host did not give its name" },
        { { { "host", "" }, { "guests", json::array() } }, "the host did not give its name" },
        { { { "host", "HV01" } }, "the host's answer has no \"guests\" list" },
        { { { "host", "HV01" }, { "guests", json::object() } }, "the host's answer has no \"guests\" list" },
        { { { "host", "HV01" }, { "guests", { { { "name", "web" } } } } }, "a guest without a proper id" },
        { { { "host", "HV01" }, { "guests", { { { "id", "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2" } } } } },
            "a guest without a proper id" },
        { { { "host", "HV01" }, { "guests", { { { "id", 5 } } } } }, "a guest without a proper id" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_guests(c.answer).error(), ProviderError::bad_answer(c.text)) << c.answer;
}

TEST(HypervReaders, StoragesSwitchesAndMedia)
{
    // The first folder claims 150 free of 100, so its used space is 0. In the second, "yes" is no
    // boolean and the free space is null, so both of those results stay unknown. The last two
    // entries have no usable path and are skipped.
    auto storages = read_storages(json { { "host", "HV01" },
        { "items",
            { { { "path", "D:\\VMs" }, { "exists", true }, { "fs", "NTFS" }, { "size", 100 }, { "free", 150 } },
                { { "path", "\\\\nas\\vms" }, { "exists", "yes" }, { "fs", "" }, { "size", 100 }, { "free", nullptr } },
                { { "path", "" } }, { { "exists", true } } } } });
    ASSERT_TRUE(storages) << storages.error().text;
    // The answer says nothing about content, so each folder is expected with this same list.
    const std::vector<std::string> content { "images", "iso", "backup" };
    // The file system is shown in lower case inside the brackets, and without one the brackets go
    // too. The flag after the existence is false for the drive folder and true for the network
    // path.
    EXPECT_EQ(*storages,
        (std::vector<Storage> { { "D:\\VMs", "HV01", "folder (ntfs)", content, true, false, 100, 0 },
            { "\\\\nas\\vms", "HV01", "folder", content, std::nullopt, true, 100, std::nullopt } }));

    // The type picks the description, and an external switch names its network card if the host
    // gave one. A type that is not text leaves type and description empty but keeps the switch; an
    // entry without a name is skipped.
    auto networks = read_switches(json { { "host", "HV01" },
        { "items",
            { { { "name", "LAN" }, { "type", "External" }, { "adapter", "Intel NIC" } },
                { { "name", "Up" }, { "type", "External" }, { "adapter", "" } },
                { { "name", "Lab" }, { "type", "Internal" } }, { { "name", "Iso" }, { "type", "Private" } },
                { { "name", "Odd" }, { "type", 3 } }, { { "type", "Private" } } } } });
    ASSERT_TRUE(networks) << networks.error().text;
    EXPECT_EQ(*networks,
        (std::vector<Network> { { "LAN", "HV01", "external", true, "joined to the host's network card Intel NIC" },
            { "Up", "HV01", "external", true, "joined to a network card of the host" },
            { "Lab", "HV01", "internal", true, "the host and its guests only" },
            { "Iso", "HV01", "private", true, "guests only, not even the host" },
            { "Odd", "HV01", std::nullopt, true, std::nullopt } }));

    // Builds a full media entry; the fourth entry below has only a name and must be skipped.
    auto iso = [](std::string name) {
        return json { { "store", "D:\\VMs" }, { "path", "D:\\VMs\\" + name }, { "name", name }, { "size", 10 } };
    };
    // Media are sorted without regard to capitals: b, A, C comes back as A, b, C. A plain byte
    // order would put C before b.
    auto media = read_media(json {
        { "host", "HV01" }, { "items", { iso("b.iso"), iso("A.iso"), iso("C.iso"), { { "name", "x.iso" } } } } });
    ASSERT_TRUE(media) << media.error().text;
    ASSERT_EQ(media->size(), 3u);
    EXPECT_EQ(media->at(0), (Media { MediaKind::iso, "HV01", "D:\\VMs", "D:\\VMs\\A.iso", "A.iso", 10 }));
    EXPECT_EQ(media->at(1).name, "b.iso");
    EXPECT_EQ(media->at(2).name, "C.iso");

    // The unary plus turns each lambda into a plain function pointer. That gives the three one
    // common type, which the braced list in the loop needs.
    for (auto reader : { +[](const json& a) { return read_storages(a).error(); },
             +[](const json& a) { return read_switches(a).error(); },
             +[](const json& a) { return read_media(a).error(); } }) {
        // An empty list of items is no excuse for a missing host name, which these readers put
        // into their results.
        EXPECT_EQ(
            reader(json { { "items", json::array() } }), ProviderError::bad_answer("the host did not give its name"));
        // A text in place of the list is refused in the same words as a missing list would be.
        EXPECT_EQ(reader(json { { "host", "HV01" }, { "items", "none" } }),
            ProviderError::bad_answer("the host's answer has no \"items\" list"));
    }
}

TEST(HypervReaders, Checkpoints)
{
    // Sent out of order, with one entry lacking a name, which is skipped. The time 1.5 is no whole
    // number and counts as missing.
    auto snapshots = read_checkpoints(json { { "items",
        { { { "name", "late" }, { "time", 300 }, { "state", "Off" }, { "notes", "" }, { "parent", "early" } },
            { { "name", "none" }, { "time", nullptr }, { "state", "Saved" } },
            { { "name", "early" }, { "time", 100 }, { "state", "Paused" }, { "notes", "clean" }, { "parent", "" } },
            { { "name", "odd" }, { "time", 1.5 }, { "state", "" } }, { { "time", 5 } } } } });
    ASSERT_TRUE(snapshots) << snapshots.error().text;
    // Checkpoints without a time come first, then the oldest to the newest, 100 before 300. The
    // last field is true for Saved and Paused, false for Off and unknown for an empty state. Empty
    // notes and an empty parent become nothing.
    EXPECT_EQ(*snapshots,
        (std::vector<Snapshot> { { "none", std::nullopt, std::nullopt, std::nullopt, true },
            { "odd", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
            { "early", "clean", 100, std::nullopt, true }, { "late", std::nullopt, 300, "early", false } }));
    // A negative time is kept, unlike a negative size or uptime, because it is a valid moment
    // before the epoch.
    EXPECT_EQ(read_checkpoints(json { { "items", { { { "name", "neg" }, { "time", -5 } } } } })->front().time, -5);
    EXPECT_EQ(
        read_checkpoints(json::object()).error(), ProviderError::bad_answer("the host's answer has no \"items\" list"));
}

TEST(HypervReaders, Backups)
{
    // The first backup has all its fields, the second only a few, and the third is skipped for its
    // empty id. Folders that could not be read arrive in a list of their own, so they do not fail
    // the read.
    auto list = read_backups(json { { "host", "HV01" },
        { "items",
            { { { "store", "D:\\VMs" }, { "id", "web-1" }, { "guest_id", "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C" },
                  { "guest_name", "web" }, { "time", 1700000000 }, { "size", 5 }, { "notes", "" },
                  { "protected", true }, { "verified", "ok" } },
                { { "store", "D:\\VMs" }, { "id", "db-1" }, { "verified", "failed" }, { "protected", "yes" } },
                { { "store", "D:\\VMs" }, { "id", "" } } } },
        { "unread",
            { { { "store", "E:\\B" }, { "problem", "" } }, { { "store", "F:\\B" }, { "problem", "locked" } },
                { { "problem", "x" } } } } });
    ASSERT_TRUE(list) << list.error().text;
    ASSERT_EQ(list->backups.size(), 2u);
    const auto& web = list->backups[0];
    EXPECT_EQ(web.backup, (BackupRef { "D:\\VMs", "HV01", "web-1" }));
    EXPECT_EQ(web.guest_kind, GuestKind::vm);
    EXPECT_EQ(web.guest_id, k_id);
    EXPECT_EQ(web.guest_name, "web");
    EXPECT_EQ(web.time, 1700000000);
    // The answer names no format and says nothing of encryption; the reader sets both itself.
    EXPECT_EQ(web.format, "Hyper-V export");
    EXPECT_EQ(web.notes, std::nullopt);
    EXPECT_EQ(web.protected_, true);
    EXPECT_EQ(web.verified, Verified::ok);
    EXPECT_EQ(web.encrypted, false);
    EXPECT_EQ(list->backups[1].verified, Verified::failed);
    // The text "yes" is not taken for true; the flag stays unknown.
    EXPECT_EQ(list->backups[1].protected_, std::nullopt);
    // An empty problem gets a stock text so that the folder is still reported, while an entry
    // without a store is skipped.
    EXPECT_EQ(list->unread,
        (std::vector<StoreProblem> { { "E:\\B", "HV01", "it could not be read" }, { "F:\\B", "HV01", "locked" } }));
    // An "unread" that is not a list counts as empty and leaves the read successful.
    EXPECT_TRUE(read_backups(json { { "host", "HV01" }, { "items", json::array() }, { "unread", 5 } })->unread.empty());
}

TEST(HypervReaders, SettingsAndHardware)
{
    // The host in small letters and the id in capitals show that both readers hand back the
    // caller's reference unchanged.
    const GuestRef ref { "hv01", GuestKind::vm, "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C" };
    // A setting needs a key that is not empty. With such a key, a value that is missing or not
    // text becomes the empty text, and the setting stays in the list.
    auto config = read_settings(ref,
        json { { "settings",
            { { { "k", "Name" }, { "v", "web" } }, { { "k", "Notes" }, { "v", 5 } }, { { "k", "" }, { "v", "x" } },
                { { "v", "y" } }, { { "k", "Path" } } } } });
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(*config, (GuestConfig { ref, { { "Name", "web" }, { "Notes", "" }, { "Path", "" } }, {} }));
    EXPECT_EQ(read_settings(ref, json::object()).error(),
        ProviderError::bad_answer("the host's answer has no \"settings\" list"));

    // Mixes full, partly empty and unusable entries in each list. A disk or card without a slot is
    // skipped, since the slot is what names it.
    auto hardware = read_hardware(ref,
        json { { "name", "web" }, { "notes", "" }, { "cpus", 2 }, { "memory", 1024 }, { "autostart", true },
            { "generation", 2 },
            { "disks",
                { { { "slot", "scsi0-0" }, { "cd", false }, { "path", "D:\\web.vhdx" }, { "store", "D:\\" },
                      { "size", 10 } },
                    { { "slot", "scsi0-1" }, { "cd", true }, { "path", "" }, { "store", "" }, { "size", nullptr } },
                    { { "slot", "ide0-0" } }, { { "cd", true } } } },
            { "cards",
                { { { "slot", "net0" }, { "switch", "LAN" }, { "mac", "00155d01AB03" }, { "legacy", false } },
                    { { "slot", "net1" }, { "switch", "" }, { "mac", "000000000000" }, { "legacy", true } },
                    { { "slot", "net2" }, { "mac", "00155D0102" } }, { { "switch", "LAN" } } } },
            { "boot", { "scsi0-0", 5, "net0" } }, { "choices", "all" } });
    ASSERT_TRUE(hardware) << hardware.error().text;
    EXPECT_EQ(hardware->guest, ref);
    EXPECT_EQ(hardware->name, "web");
    EXPECT_EQ(hardware->description, std::nullopt);
    EXPECT_EQ(hardware->cpus, 2u);
    EXPECT_EQ(hardware->memory, 1024u);
    EXPECT_EQ(hardware->autostart, true);
    // A disk entry with nothing but a slot is read as a hard disk, not a CD drive. Empty texts and
    // a null size become unknown.
    EXPECT_EQ(hardware->disks,
        (std::vector<GuestDisk> { { "scsi0-0", false, "D:\\web.vhdx", "D:\\", 10 },
            { "scsi0-1", true, std::nullopt, std::nullopt, std::nullopt },
            { "ide0-0", false, std::nullopt, std::nullopt, std::nullopt } }));
    // An address of 12 characters is cut into pairs with its capitals left as sent. The all-zero
    // address and the one of 10 characters are shown as none, and a card without the legacy flag
    // is synthetic.
    EXPECT_EQ(hardware->cards,
        (std::vector<GuestCard> { { "net0", "LAN", "00:15:5d:01:AB:03", "synthetic" },
            { "net1", std::nullopt, std::nullopt, "legacy" }, { "net2", std::nullopt, std::nullopt, "synthetic" } }));
    // The number in the boot list is dropped and the order of the rest is kept.
    EXPECT_EQ(hardware->boot, (std::vector<std::string> { "scsi0-0", "net0" }));
    // Choices that are no list give an empty list, not an error.
    EXPECT_TRUE(hardware->boot_choices.empty());
    EXPECT_EQ(hardware->cpu_type, std::nullopt);
    EXPECT_TRUE(hardware->cpu_types.empty());
    // Both lists must be there even when empty, so that a cut-off answer is not read as a guest
    // without cards or disks.
    EXPECT_EQ(read_hardware(ref, json { { "disks", json::array() } }).error(),
        ProviderError::bad_answer("the host's answer has no \"cards\" list"));
    EXPECT_EQ(read_hardware(ref, json { { "cards", json::array() } }).error(),
        ProviderError::bad_answer("the host's answer has no \"disks\" list"));
}

// The address is read by characters: a text of 12 bytes but fewer characters
// is no address, and one of 12 characters is cut between characters, never
// inside one, so what reaches a table or JSON stays UTF-8.
TEST(HypervReaders, CardAddressesCountCharacters)
{
    const GuestRef ref { "HV01", GuestKind::vm, k_id };
    // The first two accented texts have 12 bytes but 11 and 10 characters, so they are refused;
    // the third has 13 bytes but 12 characters and is cut into 00, 15, 5D, 01, é2, 03. The
    // literals are split because a hex escape would otherwise take in the digits that follow it.
    const struct {
        json mac;
        std::optional<std::string> shown;
    } cases[] = {
        { "00155D010203", "00:15:5D:01:02:03" },
        { "00155D010\xc3\xa9"
          "2",
            std::nullopt },
        { "0015\xc3\xa9\xc3\xa9"
          "0203",
            std::nullopt },
        { "00155D01\xc3\xa9"
          "203",
            "00:15:5D:01:\xc3\xa9"
            "2:03" },
        { "00155D01020", std::nullopt },
        { "00155D0102030", std::nullopt },
        { "000000000000", std::nullopt },
        { "", std::nullopt },
        { 155, std::nullopt },
    };
    for (const auto& c : cases) {
        // The empty disk list is needed, as the read fails without one.
        const auto hardware = read_hardware(
            ref, json { { "disks", json::array() }, { "cards", { { { "slot", "net0" }, { "mac", c.mac } } } } });
        ASSERT_TRUE(hardware) << hardware.error().text;
        // A card with an unusable address is still listed; only its address is left out.
        ASSERT_EQ(hardware->cards.size(), 1u);
        EXPECT_EQ(hardware->cards[0].mac, c.shown) << c.mac.dump();
    }
}
