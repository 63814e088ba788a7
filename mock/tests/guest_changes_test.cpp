/*
 * Exercises creating, editing, deleting, cloning, templating and powering guests on the mock
 * provider, together with the choice of the next free id. Each test gets a new fixture with five
 * seeded guests, one of them a template, and changes it step by step, so its expectations depend
 * on the order of its calls. Results are read back through the guest, hardware, backup and task
 * queries. Refusals are checked by kind and text, and also by what they leave behind: some change
 * nothing, while a refused edit keeps the parts applied before the failure.
 */
#include "lab_fixture.hpp"

using namespace stallwick::mock;
using namespace stallwick::mock::testing;

namespace {

// A request that the lab accepts as it stands, so that a test can spoil one field and know what
// caused the refusal. Without an id the lab picks the next one.
NewGuest new_vm(std::optional<std::string> id = std::nullopt)
{
    NewGuest g;
    g.node = "alpha";
    g.name = "fresh";
    g.id = std::move(id);
    g.cpus = 4;
    g.memory = 256 * k_mib;
    g.disk_store = "local";
    g.disk_size = 10 * k_gib;
    return g;
}

// Starts from the VM request and so shares its name, CPUs, memory and disk; node, kind, template
// and password are what differ.
NewGuest new_container()
{
    NewGuest g = new_vm();
    g.node = "beta";
    g.kind = GuestKind::container;
    g.media = std::string(k_demo_template);
    g.password = "secret";
    return g;
}

} // namespace

using GuestChanges = LabTest;

// The suggestion is one above the highest id that counts. Seeded guests reach 200, giving 201,
// although the template holds 900. Id 650 moves it to 651, 950 is ignored, and 899 moves it to
// 900.
TEST_F(GuestChanges, NextGuestIdSkipsTemplatesAndOddIds)
{
    EXPECT_EQ(success(lab.next_guest_id()), "201");
    success(lab.guest_create(new_vm("650")));
    EXPECT_EQ(success(lab.next_guest_id()), "651");
    success(lab.guest_create(new_vm("950")));
    EXPECT_EQ(success(lab.next_guest_id()), "651");
    success(lab.guest_create(new_vm("899")));
    EXPECT_EQ(success(lab.next_guest_id()), "900");
    // 900 is taken by the template, so making a guest without an id is refused.
    expect_error(failure(lab.guest_create(new_vm())), ProviderErrorKind::refused, "guest id 900 is already taken");
}

TEST_F(GuestChanges, NextGuestIdOfAnEmptyLabIs100)
{
    for (auto ref : { k_web, k_database, k_mail, k_dns }) {
        // A running guest cannot be deleted, so it is stopped first.
        if (guest(ref).state.kind != PowerState::Kind::stopped)
            success(lab.power(ref, PowerAction::stop));
        success(lab.guest_delete(ref, DeleteDisks::remove));
    }
    // The template is still in the lab, but it does not count, so numbering starts at the lowest
    // id.
    EXPECT_EQ(success(lab.next_guest_id()), "100");
}

TEST_F(GuestChanges, CreateVirtualMachinesAndContainers)
{
    auto first = success(lab.guest_create(new_vm()));
    auto second = success(lab.guest_create(new_vm()));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (TaskHandle { "alpha", "mock-task-1" }));
    // The task list runs from newest to oldest, so the first guest made is at index 1.
    auto list = tasks();
    EXPECT_EQ(list[1].target, "201");
    EXPECT_EQ(list[0].target, "202");
    EXPECT_EQ(list[0].kind, "create");

    auto made = guest({ "alpha", GuestKind::vm, "201" });
    EXPECT_EQ(made.state, PowerState::stopped());
    // A guest that has not been started has no readings at all.
    EXPECT_FALSE(made.cpu_usage || made.mem_used || made.uptime);
    EXPECT_EQ(made.cpu_count, 4u);
    EXPECT_EQ(made.mem_max, 256 * k_mib);
    EXPECT_EQ(made.disk_max, 10 * k_gib);
    auto hw = hardware({ "alpha", GuestKind::vm, "201" });
    ASSERT_EQ(hw.disks.size(), 2u);
    // A new VM gets a CD drive even when the request names no image; the drive is then empty and
    // stands before the disk.
    EXPECT_EQ(hw.disks[0], (GuestDisk { "ide2", true, std::nullopt, std::nullopt, std::nullopt }));
    EXPECT_EQ(hw.disks[1], (GuestDisk { "scsi0", false, "local:disk-scsi0", "local", 10 * k_gib }));
    EXPECT_EQ(hw.cards.size(), 1u);

    NewGuest with_cd = new_vm("300");
    with_cd.media = std::string(k_demo_iso);
    with_cd.start = true;
    with_cd.autostart = true;
    with_cd.description = "notes";
    success(lab.guest_create(with_cd));
    auto running = guest({ "alpha", GuestKind::vm, "300" });
    EXPECT_EQ(running.state, PowerState::running());
    EXPECT_EQ(running.mem_used, 400 * k_mib); // made for 1 GiB, whatever memory says
    auto cd = hardware({ "alpha", GuestKind::vm, "300" });
    EXPECT_EQ(cd.disks[0], (GuestDisk { "ide2", true, std::string(k_demo_iso), "local", std::nullopt }));
    EXPECT_EQ(cd.autostart, true);
    EXPECT_EQ(cd.description, "notes");

    success(lab.guest_create(new_container()));
    // The id is 301 because the VM made above took 300. A container has no CD drive, and its disk
    // sits in rootfs instead of scsi0.
    auto ct = hardware({ "beta", GuestKind::container, "301" });
    ASSERT_EQ(ct.disks.size(), 1u);
    EXPECT_EQ(ct.disks[0], (GuestDisk { "rootfs", false, "local:disk-rootfs", "local", 10 * k_gib }));
    EXPECT_EQ(success(lab.guests()).back().guest.id, "301");
}

TEST_F(GuestChanges, CreateRefusals)
{
    // One refusal: a change that spoils a good request, and the error it must cause. The lambdas
    // capture nothing, so they convert to a plain function pointer.
    struct Case {
        const char* what;
        void (*change)(NewGuest&);
        ProviderErrorKind kind;
        std::string text;
    };
    // The first two rows carry two faults each and so fix the order of checks: the name rule comes
    // before the node, and the node before the store. The remaining rows spoil one field each.
    const Case cases[] = {
        { "check first",
            [](NewGuest& g) {
                g.name = "bad name";
                g.node = "gamma";
            },
            ProviderErrorKind::invalid, std::string(k_guest_name_rule) },
        { "node",
            [](NewGuest& g) {
                g.node = "gamma";
                g.disk_store = "vault";
            },
            ProviderErrorKind::not_found, "node \"gamma\"" },
        { "store", [](NewGuest& g) { g.disk_store = "vault"; }, ProviderErrorKind::not_found, "storage \"vault\"" },
        { "vm from a template", [](NewGuest& g) { g.media = std::string(k_demo_template); }, ProviderErrorKind::invalid,
            "that is not on this server to install from" },
        { "id taken on another host and kind", [](NewGuest& g) { g.id = "200"; }, ProviderErrorKind::refused,
            "guest id 200 is already taken" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so that no fault carries over to the next.
        NewGuest g = new_vm();
        c.change(g);
        expect_error(failure(lab.guest_create(g)), c.kind, c.text);
    }
    // Id 100 belongs to a VM on alpha, while this is a container on beta: an id is unique across
    // hosts and kinds.
    NewGuest ct = new_container();
    ct.id = "100";
    expect_error(failure(lab.guest_create(ct)), ProviderErrorKind::refused, "guest id 100 is already taken");
    ct = new_container();
    // The mirror of the VM row above: a container needs a template, and a CD image will not do.
    ct.media = std::string(k_demo_iso);
    expect_error(
        failure(lab.guest_create(ct)), ProviderErrorKind::invalid, "that is not on this server to install from");
    EXPECT_EQ(success(lab.guests()).size(), 5u);
    EXPECT_TRUE(tasks().empty());
}

TEST_F(GuestChanges, EditAppliesInOrderAndKeepsWhatWasApplied)
{
    success(lab.guest_edit(k_web, GuestEdit { .description = "first" }));
    EXPECT_EQ(hardware(k_web).description, "first");
    // An empty description removes the text rather than storing an empty one. The answer holds no
    // task, since edits take effect at once.
    auto answer = success(lab.guest_edit(k_web, GuestEdit { .description = "" }));
    EXPECT_FALSE(answer.has_value());
    EXPECT_FALSE(hardware(k_web).description.has_value());

    success(lab.guest_edit(k_web, GuestEdit { .name = "web2", .cpus = 4u, .memory = 2 * k_gib, .autostart = true }));
    auto hw = hardware(k_web);
    EXPECT_EQ(hw.name, "web2");
    EXPECT_EQ(hw.cpus, 4u);
    EXPECT_EQ(hw.memory, 2 * k_gib);
    EXPECT_EQ(hw.autostart, true);
    // 4 times 400 MiB is 1600 MiB, the use this guest had before the edit; lowering its memory to
    // 2 GiB does not recompute it.
    EXPECT_EQ(guest(k_web).mem_used, 4 * 400 * k_mib); // memory use keeps its value

    success(lab.guest_edit(k_web, GuestEdit { .boot = std::vector<std::string> { "scsi0", "net0" } }));
    EXPECT_EQ(hardware(k_web).boot, (std::vector<std::string> { "scsi0", "net0" }));

    // An edit is not all or nothing. The CPU type is set before the boot list is examined, so it
    // stays, while the bad list leaves the old boot order in place.
    expect_error(
        failure(lab.guest_edit(k_web, GuestEdit { .cpu_type = "host", .boot = std::vector<std::string> { "scsi1" } })),
        ProviderErrorKind::invalid, "the guest has no device called \"scsi1\" to start from");
    EXPECT_EQ(hardware(k_web).cpu_type, "host"); // applied before the boot list was refused
    EXPECT_EQ(hardware(k_web).boot, (std::vector<std::string> { "scsi0", "net0" }));

    expect_error(failure(lab.guest_edit(k_web, GuestEdit { .cpu_type = "pentium" })), ProviderErrorKind::invalid,
        "\"pentium\" is not a kind of CPU");
    EXPECT_TRUE(tasks().empty()); // edits record no task
}

TEST_F(GuestChanges, EditRefusals)
{
    expect_error(failure(lab.guest_edit(k_web, GuestEdit {})), ProviderErrorKind::invalid, "nothing to change");
    expect_error(failure(lab.guest_edit({ "alpha", GuestKind::vm, "555" }, GuestEdit { .cpus = 2u })),
        ProviderErrorKind::not_found, "guest alpha/vm/555");
    // The same rule for a container: the boot order is unsupported, but the new name has been
    // applied by then.
    expect_error(
        failure(lab.guest_edit(k_dns, GuestEdit { .name = "resolver", .boot = std::vector<std::string> { "rootfs" } })),
        ProviderErrorKind::unsupported, "a kind of CPU or a start-up order for a container");
    EXPECT_EQ(guest(k_dns).name, "resolver");
}

TEST_F(GuestChanges, Delete)
{
    expect_error(failure(lab.guest_delete(k_web, DeleteDisks::remove)), ProviderErrorKind::refused,
        "guest alpha/vm/100 is running");
    // A suspended guest still counts as running when it comes to deletion, and the error text says
    // so too.
    success(lab.power(k_web, PowerAction::suspend));
    expect_error(failure(lab.guest_delete(k_web, DeleteDisks::remove)), ProviderErrorKind::refused,
        "guest alpha/vm/100 is running");
    // This guest is stopped, so the refusal comes from the request to keep the disks.
    expect_error(failure(lab.guest_delete(k_database, DeleteDisks::keep)), ProviderErrorKind::unsupported,
        "keeping the disks of a deleted guest");
    auto task = success(lab.guest_delete(k_database, DeleteDisks::remove));
    ASSERT_TRUE(task);
    EXPECT_EQ(success(lab.task(*task)).kind, "delete");
    auto guests = success(lab.guests());
    EXPECT_EQ(guests.size(), 4u);
    // The deleted guest was at index 1, and the next one has moved up into its place.
    EXPECT_EQ(guests[1].guest, k_mail);
    expect_error(failure(lab.guest(k_database)), ProviderErrorKind::not_found, "guest alpha/vm/101");
    // Backups outlive their guest: the three seeded ones are still listed.
    EXPECT_EQ(success(lab.backups(std::nullopt)).backups.size(), 3u);
}

TEST_F(GuestChanges, CloneCopiesDisksButNotTheRest)
{
    // Gives the source values that differ from a new guest's, so that the checks below can tell
    // what was copied from what was reset. The extra card on the next line serves the same
    // purpose.
    success(lab.guest_edit(k_web, GuestEdit { .description = "front", .autostart = true, .cpu_type = "host" }));
    success(lab.card_add(k_web, "vmbr1"));
    auto task = success(lab.guest_clone(k_web, CloneRequest { "web-copy", std::nullopt }));
    ASSERT_TRUE(task);
    EXPECT_EQ(success(lab.task(*task)).target, "201");
    EXPECT_EQ(success(lab.task(*task)).kind, "clone");

    const GuestRef copy_ref { "alpha", GuestKind::vm, "201" };
    auto copy = guest(copy_ref);
    EXPECT_EQ(copy.name, "web-copy");
    EXPECT_EQ(copy.state, PowerState::stopped());
    EXPECT_EQ(copy.mem_max, 4 * k_gib);
    EXPECT_TRUE(copy.tags.empty());
    auto hw = hardware(copy_ref);
    // Disks are equal in full, volume names included. Memory size and description also carry over,
    // while the cards, CPU type, autostart, power state and tags are those of a new guest.
    EXPECT_EQ(hw.disks, hardware(k_web).disks);
    EXPECT_EQ(hw.description, "front");
    EXPECT_EQ(hw.cards.size(), 1u);
    EXPECT_EQ(hw.cpu_type, "x86-64-v2-AES");
    EXPECT_EQ(hw.autostart, false);
    EXPECT_TRUE(success(lab.snapshots(copy_ref)).empty());
}

TEST_F(GuestChanges, CloneRefusals)
{
    // The underscore breaks the rule for guest names.
    expect_error(failure(lab.guest_clone(k_web, CloneRequest { "x_y", std::nullopt })), ProviderErrorKind::invalid,
        std::string(k_guest_name_rule));
    // The id is checked before the source is looked up.
    expect_error(failure(lab.guest_clone({ "alpha", GuestKind::vm, "555" }, CloneRequest { "c", "102" })),
        ProviderErrorKind::refused, "guest id 102 is already taken");
    // With a free id the request gets past that check, and the missing source is reported.
    expect_error(failure(lab.guest_clone({ "alpha", GuestKind::vm, "555" }, CloneRequest { "c", "400" })),
        ProviderErrorKind::not_found, "guest alpha/vm/555");
}

// Conversion needs a stopped guest and may be repeated without an error. Afterwards power actions
// are refused, and stopping gives the same text as starting.
TEST_F(GuestChanges, TemplatesCannotBePowered)
{
    expect_error(failure(lab.guest_to_template(k_web)), ProviderErrorKind::refused,
        "guest alpha/vm/100 is running; stop it first");
    success(lab.power(k_web, PowerAction::stop));
    auto task = success(lab.guest_to_template(k_web));
    ASSERT_TRUE(task);
    EXPECT_EQ(success(lab.task(*task)).kind, "template");
    EXPECT_TRUE(guest(k_web).is_template);
    success(lab.guest_to_template(k_web)); // again: still fine
    expect_error(
        failure(lab.power(k_web, PowerAction::start)), ProviderErrorKind::refused, "a template cannot be started");
    expect_error(
        failure(lab.power(k_template, PowerAction::stop)), ProviderErrorKind::refused, "a template cannot be started");
}

TEST_F(GuestChanges, PowerTable)
{
    // One power action, the refusal expected from it and the state the guest must be in
    // afterwards.
    struct Step {
        GuestRef ref;
        PowerAction action;
        std::string refusal; // "" = allowed
        PowerState::Kind after;
    };
    // The rows run in order on one lab, and each starts from the state the row before left that
    // guest in, so they cannot be reordered freely. Reboot and reset need a running guest and
    // leave it running; suspend needs a running one, while stop also works on a paused one.
    const Step steps[] = {
        { k_database, PowerAction::start, "", PowerState::Kind::running },
        { k_database, PowerAction::start, "cannot start a guest that is running", PowerState::Kind::running },
        { k_database, PowerAction::reboot, "", PowerState::Kind::running },
        { k_database, PowerAction::reset, "", PowerState::Kind::running },
        { k_database, PowerAction::suspend, "", PowerState::Kind::paused },
        { k_database, PowerAction::suspend, "cannot suspend a guest that is paused", PowerState::Kind::paused },
        { k_database, PowerAction::reboot, "cannot reboot a guest that is paused", PowerState::Kind::paused },
        { k_database, PowerAction::resume, "", PowerState::Kind::running },
        { k_database, PowerAction::suspend, "", PowerState::Kind::paused },
        { k_database, PowerAction::stop, "", PowerState::Kind::stopped },
        { k_database, PowerAction::resume, "cannot resume a guest that is stopped", PowerState::Kind::stopped },
        { k_database, PowerAction::shutdown, "cannot shutdown a guest that is stopped", PowerState::Kind::stopped },
        { k_mail, PowerAction::shutdown, "", PowerState::Kind::stopped },
    };
    // Counts the accepted actions. The comparison after the loop shows that a refused action
    // records no task.
    std::size_t recorded = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(to_text(s.action)) + " " + guest_ref_text(s.ref));
        auto answer = run(lab.power(s.ref, s.action));
        if (s.refusal.empty()) {
            ASSERT_TRUE(answer) << answer.error().text;
            ++recorded;
            EXPECT_EQ(success(lab.task(*answer)).kind, to_text(s.action));
        } else {
            ASSERT_FALSE(answer);
            expect_error(answer.error(), ProviderErrorKind::refused, s.refusal);
        }
        // Checked after refusals as well, where the state must be the one from before.
        EXPECT_EQ(guest(s.ref).state.kind, s.after);
    }
    EXPECT_EQ(tasks().size(), recorded);
}

TEST_F(GuestChanges, PowerSetsTheReadings)
{
    auto task = success(lab.power(k_database, PowerAction::start));
    EXPECT_EQ(task, (TaskHandle { "alpha", "mock-task-1" }));
    auto db = guest(k_database);
    EXPECT_EQ(db.uptime, 1u);
    // A third of 8 GiB in whole bytes, 2863311530, as integer division drops the remainder.
    EXPECT_EQ(db.mem_used, 8 * k_gib / 3);
    EXPECT_EQ(db.cpu_usage, 0.05);
    success(lab.power(k_web, PowerAction::suspend));
    auto web = guest(k_web);
    EXPECT_EQ(web.state, PowerState::paused());
    // Pausing clears the readings just as stopping does.
    EXPECT_FALSE(web.uptime || web.mem_used || web.cpu_usage);

    auto list = tasks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "mock-task-2");
    // Each task moves the clock on by one, so the start is at second 1 and the suspend at second
    // 2. The equal start and end below show that a task finishes in the second it begins.
    EXPECT_EQ(list[0].started, k_seed_clock + 2);
    EXPECT_EQ(list[1].started, k_seed_clock + 1);
    EXPECT_EQ(list[1].ended, k_seed_clock + 1);
    EXPECT_EQ(list[1].user, "mock@local");
    EXPECT_EQ(list[1].state, TaskState::ok());
}

// Empty and otherwise invalid requests get the same switched-off error as good ones. After
// switching back on, the web guest still runs, no guest is missing and no task was recorded.
TEST_F(GuestChanges, SwitchedOffChangesNothing)
{
    lab.set_switched_off(true);
    const ProviderError off = ProviderError::unreachable("mock server is switched off");
    EXPECT_EQ(failure(lab.guest_create(NewGuest {})), off); // before the request's own check
    EXPECT_EQ(failure(lab.guest_edit(k_web, GuestEdit {})), off);
    EXPECT_EQ(failure(lab.guest_delete(k_database, DeleteDisks::remove)), off);
    EXPECT_EQ(failure(lab.guest_clone(k_web, CloneRequest { "c", std::nullopt })), off);
    EXPECT_EQ(failure(lab.guest_to_template(k_database)), off);
    EXPECT_EQ(failure(lab.power(k_web, PowerAction::stop)), off);
    lab.set_switched_off(false);
    EXPECT_EQ(guest(k_web).state, PowerState::running());
    EXPECT_EQ(success(lab.guests()).size(), 5u);
    EXPECT_TRUE(tasks().empty());
}
