/*
 * Checks what the lab answers when it is asked rather than told: guests, nodes, storages, backups,
 * tasks, histories and hardware. GoogleTest builds a new LabTest for each TEST_F, so each test
 * starts from the seed and may change the lab freely. Calls go through success() or failure(),
 * which run the operation to its end before the next line reads its effect. A few tests change
 * something first, to show which reads follow the change and which keep their fixed text. The
 * DemoLab tests work without the fixture, on labs and helper functions of their own.
 */
#include "lab_fixture.hpp"

#include <cmath>

using namespace stallwick::mock;
using namespace stallwick::mock::testing;

using Reads = LabTest;

TEST_F(Reads, SeedGuestsInLabOrder)
{
    auto guests = success(lab.guests());
    // The loop and the checks after it index up to guests[4], so a wrong count has to end the test
    // here.
    ASSERT_EQ(guests.size(), 5u);
    const char* names[] = { "web", "database", "mail", "dns", "debian-template" };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(guests[i].name, names[i]);
        // Usage figures must be present exactly when the guest runs. Taking the flag from the
        // answer itself checks that rule without listing which guests run.
        bool running = guests[i].state.kind == PowerState::Kind::running;
        EXPECT_EQ(guests[i].cpu_usage.has_value(), running);
        EXPECT_EQ(guests[i].mem_used.has_value(), running);
        EXPECT_EQ(guests[i].uptime.has_value(), running);
        EXPECT_EQ(guests[i].cpu_count, 2u);
        EXPECT_EQ(guests[i].disk_max, 32 * k_gib);
    }
    EXPECT_EQ(guests[0].tags, std::vector<std::string> { "prod" });
    // 1600 MiB, so well under the 4 GiB that this guest has as its memory.
    EXPECT_EQ(guests[0].mem_used, 4 * 400 * k_mib);
    EXPECT_EQ(guests[0].cpu_usage, 0.07);
    EXPECT_EQ(guests[0].uptime, 86400u);
    EXPECT_EQ(guests[1].mem_max, 8 * k_gib);
    EXPECT_EQ(guests[3].guest, k_dns);
    EXPECT_TRUE(guests[4].is_template);
    EXPECT_FALSE(guests[0].is_template);
}

TEST_F(Reads, FixedRecordsOfTheLab)
{
    auto info = success(lab.server_info());
    EXPECT_EQ(info, (ServerInfo { ProviderKind::mock, "Mock cluster", "1.0", "mock@local" }));
    EXPECT_EQ(lab.kind(), ProviderKind::mock);

    auto nodes = success(lab.nodes());
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1], (Node { "beta", NodeStatus::online, 8u, 0.12, 20 * k_gib, 64 * k_gib, 1000000u }));

    auto storages = success(lab.storages());
    ASSERT_EQ(storages.size(), 4u);
    EXPECT_EQ(storages[0],
        (Storage { "local", "alpha", "dir", { "images", "iso", "import" }, true, false, 500 * k_gib, 120 * k_gib }));
    EXPECT_EQ(storages[3], (Storage { "vault", "beta", "pbs", { "backup" }, true, true, 2000 * k_gib, 300 * k_gib }));

    auto networks = success(lab.networks());
    ASSERT_EQ(networks.size(), 4u);
    EXPECT_EQ(networks[1], (Network { "vmbr1", "alpha", "bridge", true, "guests only" }));
    EXPECT_EQ(networks[2], (Network { "vmbr0", "beta", "bridge", true, "LAN" }));

    auto media = success(lab.media());
    ASSERT_EQ(media.size(), 4u);
    EXPECT_EQ(media[0],
        (Media { MediaKind::iso, "alpha", "local", "local:iso/debian-13.iso", "debian-13.iso", 700 * k_mib }));
    EXPECT_EQ(media[3],
        (Media { MediaKind::template_, "beta", "local", "local:vztmpl/alpine-3.24.tar.xz", "alpine-3.24.tar.xz",
            3 * k_mib }));

    // Goes through run() and not success(), because the answer is the plain list and has no error
    // to unwrap.
    auto caps = run(lab.capabilities());
    ASSERT_EQ(caps.size(), 12u);
    for (std::size_t i = 0; i < caps.size(); ++i) {
        // Entry i must carry the enumerator with the value i, so the list covers the values 0 to
        // 11 in order, without gaps or duplicates.
        EXPECT_EQ(caps[i].first, static_cast<Capability>(i));
        EXPECT_EQ(
            caps[i].second, caps[i].first == Capability::migration ? Support::unsupported() : Support::supported());
    }
}

TEST_F(Reads, SwitchedOffAnswersOnlyCapabilities)
{
    // From here each call but capabilities() must give the same error, even task(), whose id was
    // never handed out: the switch is looked at before the arguments.
    lab.set_switched_off(true);
    EXPECT_EQ(run(lab.capabilities()).size(), 12u);
    const ProviderError off = ProviderError::unreachable("mock server is switched off");
    EXPECT_EQ(failure(lab.server_info()), off);
    EXPECT_EQ(failure(lab.nodes()), off);
    EXPECT_EQ(failure(lab.guests()), off);
    EXPECT_EQ(failure(lab.guest(k_web)), off);
    EXPECT_EQ(failure(lab.storages()), off);
    EXPECT_EQ(failure(lab.config(k_web)), off);
    EXPECT_EQ(failure(lab.snapshots(k_web)), off);
    EXPECT_EQ(failure(lab.tasks(5)), off);
    EXPECT_EQ(failure(lab.task({ "alpha", "mock-task-1" })), off);
    EXPECT_EQ(failure(lab.backups(std::nullopt)), off);
    EXPECT_EQ(failure(lab.history(NodeTarget { "alpha" }, Range::hour)), off);
    EXPECT_EQ(failure(lab.networks()), off);
    EXPECT_EQ(failure(lab.media()), off);
    EXPECT_EQ(failure(lab.hardware(k_web)), off);
    EXPECT_EQ(failure(lab.console(k_web)), off);
    EXPECT_EQ(failure(lab.next_guest_id()), off);
    lab.set_switched_off(false);
    // Switching back on brings the five guests back, so the switch hides the data and does not
    // drop it.
    EXPECT_EQ(success(lab.guests()).size(), 5u);
}

TEST_F(Reads, UnknownGuestsNamedByTheirReference)
{
    // The id 100 exists, but on alpha. Asking for it on beta shows that the node is part of a
    // guest's identity, and the last check shows the same for its kind.
    const GuestRef elsewhere { "beta", GuestKind::vm, "100" };
    for (const auto& error : { failure(lab.guest(elsewhere)), failure(lab.config(elsewhere)),
             failure(lab.snapshots(elsewhere)), failure(lab.hardware(elsewhere)) })
        expect_error(error, ProviderErrorKind::not_found, "guest beta/vm/100");
    expect_error(failure(lab.guest({ "alpha", GuestKind::container, "100" })), ProviderErrorKind::not_found,
        "guest alpha/container/100");
}

TEST_F(Reads, ConfigKeepsItsFixedCoresText)
{
    // The edit reaches the hardware record, which reports 6 at the end, while the config text
    // still says 2. The config is not derived from the hardware.
    success(lab.guest_edit(k_web, GuestEdit { .cpus = 6u }));
    auto config = success(lab.config(k_web));
    EXPECT_EQ(config.guest, k_web);
    EXPECT_EQ(config.settings, (std::vector<Setting> { { "name", "web" }, { "cores", "2" }, { "memory", "4096" } }));
    EXPECT_TRUE(config.pending.empty());
    EXPECT_EQ(hardware(k_web).cpus, 6u);
}

TEST_F(Reads, TasksNewestFirstAndByIdOnly)
{
    EXPECT_TRUE(success(lab.tasks(10)).empty());
    success(lab.power(k_database, PowerAction::start));
    success(lab.power(k_database, PowerAction::stop));
    success(lab.power(k_database, PowerAction::start));
    // Three operations made the tasks 1 to 3. A limit of 2 keeps the newest, 3 and then 2, and a
    // limit of 0 means none, not all.
    auto two = success(lab.tasks(2));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, "mock-task-3");
    EXPECT_EQ(two[1].id, "mock-task-2");
    EXPECT_TRUE(success(lab.tasks(0)).empty());
    // The node of the handle is not compared.
    auto task = success(lab.task({ "nowhere", "mock-task-1" }));
    // The first task moves the clock by one and starts and ends at that same reading, so both
    // times are the seed clock plus 1.
    EXPECT_EQ(task,
        (TaskInfo { "mock-task-1", "alpha", "start", "101", "mock@local", k_seed_clock + 1, k_seed_clock + 1,
            TaskState::ok() }));
    // Three tasks exist, so 4 is the first number not yet given out.
    expect_error(failure(lab.task({ "alpha", "mock-task-4" })), ProviderErrorKind::not_found, "task mock-task-4");
}

TEST_F(Reads, BackupsSortedNewestFirst)
{
    auto all = success(lab.backups(std::nullopt));
    ASSERT_EQ(all.backups.size(), 3u);
    EXPECT_TRUE(all.unread.empty());
    EXPECT_EQ(all.backups[0].time, 1796000000);
    EXPECT_EQ(all.backups[1].time, 1795500000);
    EXPECT_EQ(all.backups[2].time, 1795000000);
    const Backup& newest = all.backups[0];
    EXPECT_EQ(newest.backup, (BackupRef { "vault", "alpha", "vault:backup/vm/100/1796000000" }));
    EXPECT_EQ(newest.size, 950 * k_mib);
    EXPECT_EQ(newest.verified, Verified::ok);
    EXPECT_EQ(newest.format, "pbs-vm");
    EXPECT_EQ(newest.owner, "mock@local");
    EXPECT_EQ(all.backups[1].backup.id, "vault:backup/ct/200/1795500000");
    EXPECT_EQ(all.backups[1].format, "pbs-ct");
    EXPECT_EQ(all.backups[2].protected_, true);
    EXPECT_EQ(all.backups[2].notes, "before the move");

    // The vault alone holds the seeded backups, so naming it must give the same answer as naming
    // no storage.
    EXPECT_EQ(success(lab.backups("vault")), all);
    // The storage \"local\" does exist, but backups are not among its contents. That counts as not
    // found, and is not answered with an empty list.
    expect_error(
        failure(lab.backups("local")), ProviderErrorKind::not_found, "a storage called \"local\" that holds backups");
}

TEST_F(Reads, NodeHistoryHasItsGapAndCurve)
{
    // The node name is not looked up: \"anything\" gets a curve too.
    auto points = success(lab.history(NodeTarget { "anything" }, Range::hour));
    ASSERT_EQ(points.size(), 56u);
    for (std::size_t i = 1; i < points.size(); ++i) {
        auto gap = points[i].time - points[i - 1].time;
        // Points are 60 seconds apart except between 19 and 20, where 300 seconds leave out four
        // points. 56 points and the 4 left out make 60 steps of a minute, the hour asked for.
        EXPECT_EQ(gap, i == 20 ? 300 : 60) << i;
    }
    EXPECT_EQ(points.back().time % 60, 0);
    const auto& first = points.front();
    EXPECT_DOUBLE_EQ(*first.cpu, 0.25);
    // Exactly 24 GiB, written out in bytes.
    EXPECT_EQ(first.mem_used, 25769803776u);
    EXPECT_EQ(first.mem_total, 64 * k_gib);
    EXPECT_DOUBLE_EQ(*first.net_in, 1000000.0);
    EXPECT_DOUBLE_EQ(*first.net_out, 500000.0);
    // Tests presence and not value: a field that held 0 would fail here as well.
    EXPECT_FALSE(first.used || first.disk_read || first.disk_write);

    auto year = success(lab.history(NodeTarget { "alpha" }, Range::year));
    // The step grows with the range: 365 days of 86400 seconds, split into 60 steps, give 525600
    // seconds.
    EXPECT_EQ(year[1].time - year[0].time, 525600);
}

TEST_F(Reads, GuestAndStorageHistories)
{
    auto storage = success(lab.history(StorageTarget { "alpha", "local" }, Range::day));
    ASSERT_EQ(storage.size(), 56u);
    EXPECT_EQ(storage[0].used, 100 * k_gib);
    // A third of a GiB is cut to whole bytes here, yet point 3 must be exactly 101 GiB. Adding the
    // cut third three times would end one byte short, so the multiplication has to come before the
    // division.
    EXPECT_EQ(storage[1].used, 100 * k_gib + k_gib / 3);
    EXPECT_EQ(storage[3].used, 101 * k_gib);
    EXPECT_EQ(storage[55].total, 500 * k_gib);
    EXPECT_FALSE(storage[0].cpu.has_value());

    auto db = success(lab.history(GuestTarget { k_database }, Range::week));
    EXPECT_EQ(db[0].mem_total, 8 * k_gib);
    EXPECT_EQ(db[0].mem_used, 3865470566u); // 0.45 of 8 GiB, cut towards zero
    EXPECT_DOUBLE_EQ(*db[0].disk_read, 1500000.0);
    EXPECT_FALSE(db[0].disk_write.has_value());

    // The history of a deleted guest is still answered. Its total then falls back to 4 GiB in
    // place of the 8 GiB the guest had.
    success(lab.guest_delete(k_database, DeleteDisks::remove));
    auto gone = success(lab.history(GuestTarget { k_database }, Range::hour));
    EXPECT_EQ(gone[0].mem_total, 4 * k_gib);
}

TEST_F(Reads, HardwareOfVmAndContainer)
{
    auto web = hardware(k_web);
    EXPECT_EQ(web.name, "web");
    EXPECT_EQ(web.memory, 4 * k_gib);
    EXPECT_EQ(web.autostart, false);
    EXPECT_EQ(web.cpu_type, "x86-64-v2-AES");
    EXPECT_EQ(web.cpu_types, (std::vector<std::string> { "x86-64-v2-AES", "host", "kvm64", "max" }));
    EXPECT_EQ(web.boot, (std::vector<std::string> { "scsi0", "ide2", "net0" }));
    // The choices follow the order of the disks and then the cards, while the boot list above has
    // its own order with scsi0 first.
    EXPECT_EQ(web.boot_choices, (std::vector<std::string> { "ide2", "scsi0", "net0" }));
    ASSERT_EQ(web.disks.size(), 2u);
    // A CD drive with nothing in it: the slot stays, while volume, storage and size are all
    // absent.
    EXPECT_EQ(web.disks[0], (GuestDisk { "ide2", true, std::nullopt, std::nullopt, std::nullopt }));
    EXPECT_EQ(web.disks[1], (GuestDisk { "scsi0", false, "local:disk-scsi0", "local", 32 * k_gib }));
    EXPECT_EQ(web.cards, (std::vector<GuestCard> { { "net0", "vmbr0", "BC:24:11:00:00:00", "virtio" } }));

    // A container has no processor type and no boot order, so these fields are empty and not
    // filled with defaults.
    auto dns = hardware(k_dns);
    EXPECT_FALSE(dns.cpu_type.has_value());
    EXPECT_TRUE(dns.cpu_types.empty());
    EXPECT_TRUE(dns.boot_choices.empty());
    EXPECT_TRUE(dns.boot.empty());
    ASSERT_EQ(dns.disks.size(), 1u);
    EXPECT_EQ(dns.disks[0].slot, "rootfs");
}

TEST_F(Reads, RecordsAreCopies)
{
    // The record is taken before the stop and must still say running afterwards, so callers can
    // compare a state before and after an operation.
    auto before = guest(k_web);
    success(lab.power(k_web, PowerAction::stop));
    EXPECT_EQ(before.state, PowerState::running());
    EXPECT_EQ(guest(k_web).state, PowerState::stopped());
}

// Needs two labs side by side, so it is a plain TEST. Stopping a guest in the first must not show
// in the second, which rules out state shared between labs.
TEST(DemoLab, EachLabStartsFromTheSeed)
{
    auto first = mock_lab();
    auto second = mock_lab();
    stallwick::testing::run(first->power(k_web, PowerAction::stop));
    auto other = stallwick::testing::run(second->guest(k_web));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->state, PowerState::running());
}

TEST(DemoLab, Helpers)
{
    auto card = mock_make_card(10, "vmbr1");
    // The index appears twice: in decimal in the slot name, net10, and in hexadecimal as the last
    // byte of the hardware address, 0A.
    EXPECT_EQ(card, (GuestCard { "net10", "vmbr1", "BC:24:11:00:00:0A", "virtio" }));
    std::vector<GuestDisk> disks = { mock_make_cd(std::nullopt), mock_make_disk("scsi0", k_gib) };
    EXPECT_EQ(mock_free_slot("scsi", 0, 30, disks), "scsi1");
    // The upper bound is not part of the range: with 2 and 3 only ide2 may be tried, and the CD
    // drive already has it.
    EXPECT_EQ(mock_free_slot("ide", 2, 3, disks), std::nullopt);
    // The storage is the part of the volume name before the colon.
    EXPECT_EQ(mock_make_cd("local:iso/x.iso"), (GuestDisk { "ide2", true, "local:iso/x.iso", "local", std::nullopt }));
    // Both scsi9 and x are unknown, and the first of them in boot order is the one answered.
    EXPECT_EQ(
        mock_unknown_boot_entry({ "scsi0", "net0", "scsi9", "x" }, disks, { mock_make_card(0, "vmbr0") }), "scsi9");
    EXPECT_EQ(mock_unknown_boot_entry({ "ide2", "net0" }, disks, { mock_make_card(0, "vmbr0") }), std::nullopt);
}
