/*
 * Checks the readers that turn parsed JSON answers into records for nodes, guests, storages,
 * media, networks and hardware. The lenient member getters are tested first, then what makes a
 * reader refuse an answer, then the records from good answers. A missing key field such as a node
 * name or guest id fails a whole list, whereas a missing reading only leaves an empty optional.
 * Expected lists are compared in order, so they fix the sorting as well as the values. The tests
 * share no state, and the larger answers are loaded from fixtures by name.
 */
#include "fixture_files.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/json_members.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::provider;
using nlohmann::json;
using stallwick::proxmox::testing::fixture_data;

TEST(JsonMembers, ReadNumbersAndTextsLeniently)
{
    const json value = json::parse(R"({
        "u": 42, "neg": -5, "f": 2.9, "fneg": -0.1, "big": 1e30, "one": 1.0,
        "plus": "+42", "minus": "-42", "lone": "+", "empty": "", "junk": "12a", "over": "18446744073709551616",
        "maxu": 18446744073709551615, "t": "abc", "b": true, "n": null, "arr": [1], "obj": {}
    })");
    struct Case {
        const char* member;
        std::optional<std::string> text;
        std::optional<std::uint64_t> u64;
        std::optional<std::int64_t> i64;
    };
    // Columns are the member, then its reading as text, unsigned and signed. Fractions are cut for
    // unsigned only: 2.9 gives 2 there and nothing as signed, and -0.1 is refused, not cut to 0.
    // The number 1e30 is held at the unsigned maximum, but the text "18446744073709551616", one
    // above that maximum, gives nothing.
    const Case cases[] = {
        { "u", "42", 42, 42 },
        { "neg", "-5", std::nullopt, -5 },
        { "f", "2.9", 2, std::nullopt },
        { "fneg", "-0.1", std::nullopt, std::nullopt },
        { "big", "1e+30", 18446744073709551615ull, std::nullopt },
        { "one", "1.0", 1, std::nullopt },
        { "plus", "+42", 42, 42 },
        { "minus", "-42", std::nullopt, -42 },
        { "lone", "+", std::nullopt, std::nullopt },
        { "empty", "", std::nullopt, std::nullopt },
        { "junk", "12a", std::nullopt, std::nullopt },
        { "over", "18446744073709551616", std::nullopt, std::nullopt },
        { "maxu", "18446744073709551615", 18446744073709551615ull, std::nullopt },
        { "t", "abc", std::nullopt, std::nullopt },
        { "b", std::nullopt, std::nullopt, std::nullopt },
        { "n", std::nullopt, std::nullopt, std::nullopt },
        { "arr", std::nullopt, std::nullopt, std::nullopt },
        { "obj", std::nullopt, std::nullopt, std::nullopt },
        { "missing", std::nullopt, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(get_text(value, c.member), c.text);
        EXPECT_EQ(get_u64(value, c.member), c.u64);
        EXPECT_EQ(get_i64(value, c.member), c.i64);
    }
    // A list has no members, so "0" must not be taken as an index to its first element.
    EXPECT_EQ(get_text(json::array({ 1 }), "0"), std::nullopt);
}

TEST(JsonMembers, FlagRule)
{
    const json value = json::parse(R"({"t": true, "f": false, "one": 1, "zero": 0, "fzero": 0.0,
        "s1": "1", "strue": "true", "n": null, "arr": [1], "obj": {"a": 1}})");
    struct Case {
        const char* member;
        std::optional<bool> flag;
    };
    // Empty means the member is missing, null, a list or an object; other values decide one way or
    // the other. The integer 0 gives false but 0.0 gives true, and the text "1" gives true but
    // "true" gives false.
    const Case cases[] = { { "t", true }, { "f", false }, { "one", true }, { "zero", false }, { "fzero", true },
        { "s1", true }, { "strue", false }, { "n", std::nullopt }, { "arr", std::nullopt }, { "obj", std::nullopt },
        { "missing", std::nullopt } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(get_flag(value, c.member), c.flag);
    }
}

TEST(InventoryReaders, ListReadersRefuseWhatIsNotAList)
{
    using Reader = std::function<std::optional<ProviderError>(const json&)>;
    // The readers return results of different types. This generic lambda reduces each one to its
    // error, or to nothing on success, so that a single table can hold them all.
    const auto error_of = [](const auto& result) -> std::optional<ProviderError> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    const GuestRef ref { "pve1", GuestKind::vm, "100" };
    // The first entry of each pair is also the start of the expected message, so "storage content"
    // must match the reader's own wording.
    const std::pair<std::string, Reader> readers[] = {
        { "nodes", [&](const json& v) { return error_of(read_nodes(v)); } },
        { "guests", [&](const json& v) { return error_of(read_cluster_guests(v)); } },
        { "guests of a node", [&](const json& v) { return error_of(read_node_guests(v, "pve1", GuestKind::vm)); } },
        { "storages", [&](const json& v) { return error_of(read_storages(v)); } },
        { "datastores", [&](const json& v) { return error_of(read_datastores(v, "localhost")); } },
        { "storage content",
            [&](const json& v) { return error_of(read_storage_content(v, "pve1", "local", MediaKind::iso)); } },
        { "networks", [&](const json& v) { return error_of(read_networks(v, "pve1")); } },
    };
    for (const auto& [what, reader] : readers) {
        // An empty object is refused as well, so it does not pass for an empty list.
        for (const json& value : { json(nullptr), json::object(), json("x") }) {
            SCOPED_TRACE(what + " of " + value.dump());
            const auto error = reader(value);
            // Stops here if the reader took the value, because the next line dereferences the
            // error.
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, ProviderError::bad_answer(what + ": expected a list"));
        }
    }
    // Hardware comes from a single object, so here the list is the wrong shape.
    EXPECT_EQ(read_hardware(ref, json::array()).error(), ProviderError::bad_answer("config: expected an object"));
    // A cpu reading alone does not make a guest status. An answer that is no object at all gets
    // the same text.
    EXPECT_EQ(read_guest_status(json::object({ { "cpu", 1 } }), ref).error(),
        ProviderError::bad_answer("guest status: nothing usable in the answer"));
    EXPECT_EQ(read_guest_status(json::array(), ref).error(),
        ProviderError::bad_answer("guest status: nothing usable in the answer"));
}

TEST(InventoryReaders, MissingKeyFieldsFailTheWholeList)
{
    struct Case {
        const char* answer;
        std::function<std::optional<ProviderError>(const json&)> reader;
        const char* text;
    };
    const auto error_of = [](const auto& result) -> std::optional<ProviderError> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    // Several rows put a complete element before the faulty one, so a reader that returned what it
    // had collected so far would fail. In the second row guest 1 is complete, yet guest 100
    // without a node refuses the whole answer.
    const Case cases[] = {
        { R"([{"node": "a"}, {"status": "online"}])", [&](const json& v) { return error_of(read_nodes(v)); },
            "node without a name" },
        { R"([{"type": "qemu", "vmid": 1, "node": "a"}, {"type": "qemu", "vmid": 100}])",
            [&](const json& v) { return error_of(read_cluster_guests(v)); }, "guest without a node" },
        { R"([{"type": "lxc", "node": "a"}])", [&](const json& v) { return error_of(read_cluster_guests(v)); },
            "guest without an id" },
        { R"([{"vmid": 1}, {"name": "x"}])",
            [&](const json& v) { return error_of(read_node_guests(v, "a", GuestKind::container)); },
            "guest without an id" },
        { R"([{"type": "storage", "node": "a"}])", [&](const json& v) { return error_of(read_storages(v)); },
            "storage without a name" },
        { R"([{"type": "storage", "storage": "a"}])", [&](const json& v) { return error_of(read_storages(v)); },
            "storage without a node" },
        { R"([{"store": "a"}, {"total": 1}])", [&](const json& v) { return error_of(read_datastores(v, "localhost")); },
            "datastore without a name" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto error = c.reader(json::parse(c.answer));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, ProviderError::bad_answer(c.text));
    }
}

// Members of the wrong type: names given as numbers are read as their
// digits, other wrong types count as missing, and an element that is not an
// object has no members at all.
TEST(InventoryReaders, MistypedMembersCountAsTheirTextOrAsMissing)
{
    const auto nodes = read_nodes(json::parse(R"([{"node": 7, "status": true, "maxcpu": "x", "maxmem": [1],
        "cpu": "fast", "mem": {}, "uptime": -1}])"));
    ASSERT_TRUE(nodes) << nodes.error().text;
    // A node name is text, so 7 becomes "7". The status true is no text and leaves the node
    // unknown.
    EXPECT_EQ(*nodes, (std::vector<Node> { { "7", NodeStatus::unknown } }));
    // Nodes that are not online carry no usage readings anyway, so the bad readings are tried
    // again on an online node. Here an empty value can only come from the reading itself.
    const auto online = read_nodes(json::parse(R"([{"node": "a", "status": "online", "cpu": "fast", "mem": -3,
        "uptime": 1.5}])"));
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)[0].cpu_usage, std::nullopt);
    EXPECT_EQ((*online)[0].mem_used, std::nullopt);
    // An uptime of 1.5 is cut to 1 by the unsigned rule.
    EXPECT_EQ((*online)[0].uptime, 1u);

    struct Case {
        const char* answer;
        std::function<std::optional<ProviderError>(const json&)> reader;
        const char* text;
    };
    const auto error_of = [](const auto& result) -> std::optional<ProviderError> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    // A number would do as a name or id, but true, null, lists and objects do not, and for a key
    // field that means refusal. The bare 5 and null elements fail in the same way, since no name
    // or id can be found in them.
    const Case refusals[] = {
        { R"([5])", [&](const json& v) { return error_of(read_nodes(v)); }, "node without a name" },
        { R"([{"node": null}])", [&](const json& v) { return error_of(read_nodes(v)); }, "node without a name" },
        { R"([{"node": ["a"]}])", [&](const json& v) { return error_of(read_nodes(v)); }, "node without a name" },
        { R"([{"type": "qemu", "vmid": true, "node": "a"}])",
            [&](const json& v) { return error_of(read_cluster_guests(v)); }, "guest without an id" },
        { R"([{"type": "lxc", "vmid": 1, "node": {"name": "a"}}])",
            [&](const json& v) { return error_of(read_cluster_guests(v)); }, "guest without a node" },
        { R"([null])", [&](const json& v) { return error_of(read_node_guests(v, "a", GuestKind::vm)); },
            "guest without an id" },
        { R"([{"type": "storage", "storage": false, "node": "a"}])",
            [&](const json& v) { return error_of(read_storages(v)); }, "storage without a name" },
        { R"([{"store": ["a"]}])", [&](const json& v) { return error_of(read_datastores(v, "localhost")); },
            "datastore without a name" },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.answer);
        const auto error = c.reader(json::parse(c.answer));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, ProviderError::bad_answer(c.text));
    }

    // Elements that only show they are of no interest are passed over.
    const auto guests = read_cluster_guests(json::parse(R"([5, {"type": 7, "vmid": 1, "node": "a"},
        {"type": "qemu", "vmid": 100.0, "node": 9, "status": 1, "name": 3, "tags": 4}])"));
    ASSERT_TRUE(guests) << guests.error().text;
    // Only the third element is left. The type is looked at before the key fields, so the bare 5
    // is skipped and not refused for its missing id.
    ASSERT_EQ(guests->size(), 1u);
    // Ids are kept as text and not normalised, so the number 100.0 gives "100.0" and not "100".
    EXPECT_EQ((*guests)[0].guest, (GuestRef { "9", GuestKind::vm, "100.0" }));
    // A status that is not a known word is kept as it reads, here the digit 1.
    EXPECT_EQ((*guests)[0].state, PowerState::other("1"));
    EXPECT_EQ((*guests)[0].name, "3");
    EXPECT_EQ((*guests)[0].tags, (std::vector<std::string> { "4" }));
    // Neither element has the type "storage", so both are skipped before their missing names could
    // count as an error.
    EXPECT_EQ(read_storages(json::parse(R"([null, {"type": ["storage"]}])")).value(), std::vector<Storage> {});
    // Networks and media have no refusal for a missing name: an entry without a usable one is left
    // out, and the list may end up empty.
    EXPECT_EQ(read_networks(json::parse(R"([{"iface": null}, 3])"), "a").value(), std::vector<Network> {});
    EXPECT_EQ(
        read_storage_content(json::parse(R"([{"volid": 5}, "local:iso/a.iso"])"), "a", "local", MediaKind::iso).value(),
        std::vector<Media> {});
    const auto hardware = read_hardware(GuestRef { "a", GuestKind::vm, "1" },
        json::parse(R"({"scsi0": 5, "net0": ["virtio=BC:24:11:00:00:01"], "cores": "two", "memory": true})"));
    ASSERT_TRUE(hardware);
    EXPECT_TRUE(hardware->disks.empty());
    EXPECT_TRUE(hardware->cards.empty());
    // The unreadable "two" counts like a missing core count, which stands for 1.
    EXPECT_EQ(hardware->cpus, 1u);
    EXPECT_EQ(hardware->memory, std::nullopt);
}

TEST(InventoryReaders, NodesSortedWithReadingsOnlyWhenOnline)
{
    const auto nodes = read_nodes(fixture_data("nodes.json"));
    ASSERT_TRUE(nodes) << nodes.error().text;
    // After the name and status come cpu count, cpu usage, memory used, memory total and uptime.
    // The offline pve2 keeps its totals, 8 and 1000, but has no usage or uptime.
    const std::vector<Node> expected = {
        { "pve1", NodeStatus::online, 4, 0.25, 1024, 2048, 3600 },
        { "pve2", NodeStatus::offline, 8, std::nullopt, std::nullopt, 1000, std::nullopt },
        { "pve3", NodeStatus::unknown, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt },
    };
    EXPECT_EQ(*nodes, expected);
}

TEST(InventoryReaders, NodeStatusOfBackupServerKeepsCpuWithinOne)
{
    // This reader returns a plain node, not a result that can fail. The name comes from the
    // argument, the total given as the text "2" is read as a number, and a cpu of 1.5 is lowered
    // to 1.0.
    const auto node = read_node_status(
        json::parse(R"({"cpu": 1.5, "cpuinfo": {"cpus": 8}, "memory": {"used": 1, "total": "2"}, "uptime": 9})"),
        "localhost");
    EXPECT_EQ(node, (Node { "localhost", NodeStatus::online, 8, 1.0, 1, 2, 9 }));
    // The lower bound holds for text too: "-0.5" is raised to 0.0.
    EXPECT_EQ(read_node_status(json::parse(R"({"cpu": "-0.5"})"), "localhost").cpu_usage, 0.0);
    // Even an answer that is no object gives an online node, with its readings empty.
    EXPECT_EQ(read_node_status(json("junk"), "h"), (Node { "h", NodeStatus::online }));
}

TEST(InventoryReaders, ClusterGuestsReadStatesTagsAndSortById)
{
    const auto guests = read_cluster_guests(fixture_data("cluster_resources_vm.json"));
    ASSERT_TRUE(guests) << guests.error().text;
    ASSERT_EQ(guests->size(), 4u);
    // Ids sort by number and not as text, which would put "100" before "99". "+7" counts as 7
    // while keeping its sign in the id, and "abc", which is no number, comes last.
    const Guest& plus7 = (*guests)[0];
    const Guest& ct99 = (*guests)[1];
    const Guest& vm100 = (*guests)[2];
    const Guest& abc = (*guests)[3];
    EXPECT_EQ(plus7.guest, (GuestRef { "pve2", GuestKind::vm, "+7" }));
    EXPECT_EQ(plus7.state, PowerState::other("prelaunch"));
    EXPECT_EQ(plus7.mem_max, 2u);
    EXPECT_TRUE(plus7.is_template);
    EXPECT_EQ(plus7.cpu_usage, std::nullopt);

    EXPECT_EQ(ct99.guest, (GuestRef { "pve2", GuestKind::container, "99" }));
    EXPECT_EQ(ct99.state, PowerState::stopped());
    EXPECT_TRUE(ct99.is_template);
    // A stopped guest keeps its configured cpu count, but its usage readings are empty.
    EXPECT_EQ(ct99.cpu_count, 4u);
    EXPECT_EQ(ct99.cpu_usage, std::nullopt);
    EXPECT_EQ(ct99.mem_used, std::nullopt);

    Guest want;
    want.guest = { "pve1", GuestKind::vm, "100" };
    want.name = "web";
    want.state = PowerState::paused();
    want.cpu_count = 2;
    want.cpu_usage = 0.0;
    want.mem_used = 512;
    want.uptime = 60;
    want.mem_max = 1024;
    want.disk_max = 4096;
    want.tags = { "a", "b", "c", "d" };
    want.lock = "backup";
    // Comparing the whole record also catches a field that the reader fills although it is not set
    // above.
    EXPECT_EQ(vm100, want);

    EXPECT_EQ(abc.guest.id, "abc");
    EXPECT_EQ(abc.state, PowerState::unknown());
    EXPECT_EQ(abc.cpu_usage, std::nullopt);
    EXPECT_EQ(abc.mem_max, std::nullopt);
}

TEST(InventoryReaders, NodeListsReplaceTheirHostsGuests)
{
    auto cluster = read_cluster_guests(fixture_data("cluster_resources_vm.json"));
    ASSERT_TRUE(cluster);
    auto own = read_node_guests(fixture_data("node_qemu.json"), "pve1", GuestKind::vm);
    ASSERT_TRUE(own) << own.error().text;
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ((*own)[0].mem_max, 42u);
    EXPECT_FALSE((*own)[0].is_template);
    // Each pair holds a host name and the full guest list that this host gave for itself.
    std::vector<std::pair<std::string, std::vector<Guest>>> per_host;
    // The list is moved away here, so the checks on it have to come before this line.
    per_host.emplace_back("pve1", std::move(*own));
    const auto merged = merge_node_guests(std::move(*cluster), std::move(per_host));
    std::vector<std::string> ids;
    for (const auto& guest : merged)
        ids.push_back(guest.guest.node + "/" + guest.guest.id);
    // The list from pve1 replaces what the cluster answer said about that host: 100 is gone and
    // 101 is there. The guests of pve2, which sent no list of its own, stay as they were.
    EXPECT_EQ(ids, (std::vector<std::string> { "pve2/+7", "pve2/99", "pve1/101" }));
}

TEST(InventoryReaders, GuestStatusUsesTheAskedReference)
{
    const GuestRef ref { "pve1", GuestKind::container, "105" };
    // The answer carries vmid 1 on purpose. The reference passed in, with id 105, must win over
    // it. The cpu value is text and still gives 0.5.
    const auto guest = read_guest_status(json::parse(R"({"status": "running", "cpu": "0.5", "vmid": 1})"), ref);
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->guest, ref);
    EXPECT_EQ(guest->state, PowerState::running());
    EXPECT_EQ(guest->cpu_usage, 0.5);
}

TEST(InventoryReaders, StoragesActiveOnlyWithAvailableStatus)
{
    const auto storages = read_storages(fixture_data("cluster_resources_storage.json"));
    ASSERT_TRUE(storages) << storages.error().text;
    // The order is by node and then by name, so "nfs" on pve1 comes before "local" on pve2. Being
    // active has three values, with empty for not known, and the sizes 100 and 40 appear only on
    // the active storage. The blank entry between "iso" and "vztmpl" is kept.
    const std::vector<Storage> expected = {
        { "local", "pve1", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        { "nfs", "pve1", std::nullopt, {}, false, true, std::nullopt, std::nullopt },
        { "local", "pve2", "dir", { "iso", "", "vztmpl" }, true, false, 100, 40 },
    };
    EXPECT_EQ(*storages, expected);
}

TEST(InventoryReaders, DatastoresWithAnErrorAreListedInactive)
{
    const auto stores = read_datastores(json::parse(R"([
        {"store": "zeta", "total": 10, "used": 5, "error": null},
        {"store": "alpha", "total": 10, "used": 5, "error": "not mounted"}])"),
        "localhost");
    ASSERT_TRUE(stores);
    // The answer lists zeta first, so this order shows the sorting by name. A null error counts as
    // none, while "not mounted" makes alpha inactive and drops its total of 10 and used 5.
    const std::vector<Storage> expected = {
        { "alpha", "localhost", "datastore", { "backup" }, false, std::nullopt, std::nullopt, std::nullopt },
        { "zeta", "localhost", "datastore", { "backup" }, true, std::nullopt, 10, 5 },
    };
    EXPECT_EQ(*stores, expected);
}

TEST(InventoryReaders, StorageContentKeepsOnlyMediaOfTheAskedKind)
{
    const json answer = fixture_data("storage_content_iso.json");
    const auto isos = read_storage_content(answer, "pve1", "local", MediaKind::iso);
    ASSERT_TRUE(isos);
    // The display name is what follows the slash in the volume id, so "local:iso/debian.iso" gives
    // "debian.iso".
    EXPECT_EQ(*isos,
        (std::vector<Media> { { MediaKind::iso, "pve1", "local", "local:iso/debian.iso", "debian.iso", 1024 } }));
    // The same answer is read again for the other kind, so what each call leaves out is visible in
    // the other.
    const auto templates = read_storage_content(answer, "pve1", "local", MediaKind::template_);
    ASSERT_TRUE(templates);
    EXPECT_EQ(*templates,
        (std::vector<Media> {
            { MediaKind::template_, "pve1", "local", "local:vztmpl/alpine.tar.xz", "alpine.tar.xz", 2 } }));
}

TEST(InventoryReaders, NetworksJoinAddressAndTrimmedComment)
{
    const auto networks = read_networks(fixture_data("network.json"), "pve1");
    ASSERT_TRUE(networks);
    const std::vector<Network> expected = {
        { "vmbr0", "pve1", "bridge", std::nullopt, "192.168.1.2/24" },
        { "vmbr1", "pve1", "bridge", true, "10.0.0.1/24, lab" },
        { "vmbr2", "pve1", std::nullopt, std::nullopt, std::nullopt },
    };
    EXPECT_EQ(*networks, expected);
}

TEST(InventoryReaders, VirtualMachineHardware)
{
    const GuestRef ref { "pve1", GuestKind::vm, "100" };
    const auto hardware = read_hardware(ref, fixture_data("qemu_config.json"));
    ASSERT_TRUE(hardware) << hardware.error().text;
    // Sizes are in bytes: 34359738368 is 32 GiB and 536870912 is 512 MiB. The storage name is the
    // part of the volume before the colon.
    const std::vector<GuestDisk> disks = {
        { "ide2", true, std::nullopt, std::nullopt, std::nullopt },
        { "scsi1", false, "local-lvm:vm-100-disk-0", "local-lvm", 34359738368ull },
        { "scsi10", false, "local:vm-100-disk-2", "local", std::nullopt },
        { "virtio0", false, "ceph:vm-100-disk-1", "ceph", 536870912ull },
    };
    // Slots sort by their number. Sorted as text, net10 would come before net2.
    const std::vector<GuestCard> cards = {
        { "net2", "vmbr0", "BC:24:11:00:00:01", "virtio" },
        { "net10", std::nullopt, "BC:24:11:00:00:02", "e1000" },
    };
    EXPECT_EQ(hardware->guest, ref);
    EXPECT_EQ(hardware->disks, disks);
    EXPECT_EQ(hardware->cards, cards);
    EXPECT_EQ(hardware->name, "web");
    EXPECT_EQ(hardware->description, "hello");
    EXPECT_EQ(hardware->memory, 2147483648ull);
    EXPECT_EQ(hardware->autostart, true);
    EXPECT_EQ(hardware->cpus, 2u);
    EXPECT_EQ(hardware->cpu_type, "host");
    // "host" is already among the known types, so nothing is added to the list.
    EXPECT_EQ(hardware->cpu_types, known_cpu_types());
    // The boot order is given as configured, blank entry included, and may name a slot such as
    // scsi0 that is not among the disks. The choices are built from the slots found instead, disks
    // first and then cards.
    EXPECT_EQ(hardware->boot, (std::vector<std::string> { "scsi0", "", "net0" }));
    EXPECT_EQ(
        hardware->boot_choices, (std::vector<std::string> { "ide2", "scsi1", "scsi10", "virtio0", "net2", "net10" }));
}

TEST(InventoryReaders, VirtualMachineCpuTypeAndCounts)
{
    const GuestRef ref { "pve1", GuestKind::vm, "100" };
    struct Case {
        const char* config;
        std::string cpu_type;
        std::size_t type_count;
        std::uint32_t cpus;
    };
    // The cpu count is cores times sockets, each counting as 1 when missing, so 2 and 2 give 4.
    // The type is the text before the first comma. In the second row nothing is left after the
    // repeated "cputype=", so it falls back to kvm64 like a missing entry.
    const Case cases[] = {
        { R"({})", "kvm64", 8, 1 },
        { R"({"cpu": "cputype=cputype=", "cores": 4})", "kvm64", 8, 4 },
        { R"({"cpu": "Skylake-Server,flags=+aes", "cores": "2", "sockets": 2})", "Skylake-Server", 9, 4 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const auto hardware = read_hardware(ref, json::parse(c.config));
        ASSERT_TRUE(hardware);
        EXPECT_EQ(hardware->cpu_type, c.cpu_type);
        EXPECT_EQ(hardware->cpu_types.size(), c.type_count);
        // The eight known types end with "max". A configured type outside them is added as the
        // ninth at the end, so that the current value can be found in the list.
        EXPECT_EQ(hardware->cpu_types.back(), c.type_count == 8 ? "max" : c.cpu_type);
        EXPECT_EQ(hardware->cpus, c.cpus);
        EXPECT_EQ(hardware->autostart, false);
        EXPECT_EQ(hardware->memory, std::nullopt);
    }
}

TEST(InventoryReaders, ContainerHardware)
{
    const GuestRef ref { "pve1", GuestKind::container, "101" };
    const auto hardware = read_hardware(ref, fixture_data("lxc_config.json"));
    ASSERT_TRUE(hardware);
    // The root file system counts as a disk, and its 8589934592 bytes are 8 GiB.
    EXPECT_EQ(hardware->disks,
        (std::vector<GuestDisk> { { "rootfs", false, "local:subvol-101-disk-0", "local", 8589934592ull } }));
    EXPECT_EQ(hardware->cards, (std::vector<GuestCard> { { "net0", "vmbr0", "AA:BB:CC:DD:EE:FF", std::nullopt } }));
    EXPECT_EQ(hardware->name, "ct1");
    // A container without a core count stays empty here, whereas a virtual machine gets 1. The cpu
    // type and boot lists are likewise left empty for containers.
    EXPECT_EQ(hardware->cpus, std::nullopt);
    EXPECT_EQ(hardware->cpu_type, std::nullopt);
    EXPECT_TRUE(hardware->cpu_types.empty());
    EXPECT_TRUE(hardware->boot_choices.empty());
    EXPECT_EQ(hardware->autostart, false);
}

TEST(InventoryReaders, DiskSizesAndOverflow)
{
    const GuestRef ref { "pve1", GuestKind::vm, "100" };
    struct Case {
        std::string disk;
        std::optional<std::uint64_t> size;
    };
    // Without a letter the size is in bytes, and the units are upper case powers of 1024, so "+2T"
    // is 2 times 2^40. 16777216T is 2^24 times 2^40, or 2^64, one above the largest value, and
    // must give nothing instead of wrapping to 0.
    const Case cases[] = {
        { "a:b,size=4096", 4096 },
        { "a:b,size=1K", 1024 },
        { "a:b,size=+2T", 2199023255552ull },
        { "a:b,size=", std::nullopt },
        { "a:b,size=G", std::nullopt },
        { "a:b,size=1g", std::nullopt },
        { "a:b,size=16777216T", std::nullopt },
        { "a:b", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk);
        // The inner braces hold a key and a value, which the JSON library turns into an object
        // with one member, not a list.
        const auto hardware = read_hardware(ref, json { { "sata0", c.disk } });
        ASSERT_TRUE(hardware);
        // An unreadable size does not remove the disk; only its size is empty.
        ASSERT_EQ(hardware->disks.size(), 1u);
        EXPECT_EQ(hardware->disks[0].size, c.size);
    }
}

TEST(InventoryReaders, PrivilegeGrantedOnAnyPath)
{
    // The privilege is missing on "/" but set on "/vms", and one path is enough.
    EXPECT_TRUE(has_privilege(json::parse(R"({"/": {"Sys.Audit": 1}, "/vms": {"VM.Audit": 1}})"), "VM.Audit"));
    // A value of 0 does not grant, and a path that holds the privilege's name as mere text does
    // not either.
    EXPECT_FALSE(has_privilege(json::parse(R"({"/": {"VM.Audit": 0}, "/x": "VM.Audit"})"), "VM.Audit"));
    // Paths are members of an object, so a list grants nothing even when an element holds the
    // privilege.
    EXPECT_FALSE(has_privilege(json::array({ json { { "VM.Audit", 1 } } }), "VM.Audit"));
}

} // namespace
