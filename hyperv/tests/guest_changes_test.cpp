// New guests, settings changes, deleting and cloning on the stand-in host: the exact script
// and arguments each change sends, the refusals that send nothing, the host's failures as
// errors, and the finished tasks they leave.

#include "hyperv/tests/provider_fixture.hpp"

#include <fmt/format.h>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::provider;
using nlohmann::json;

namespace {

const std::string k_guest_web = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
const GuestRef k_guest_web_ref { "HV01", GuestKind::vm, k_guest_web };

// A valid request with the optional parts filled in, so that one test can see them all sent and
// others can spoil or clear single fields. The node is in lower case on purpose: it must still
// match the host HV01.
NewGuest new_guest()
{
    NewGuest request;
    request.node = "hv01";
    request.name = "web2";
    request.description = "front\nend";
    request.cpus = 2;
    // An odd number of MiB, so that the rounding to 2 MiB shows in what is sent.
    request.memory = 1001 * k_mib;
    request.disk_store = "D:\\VMs";
    request.disk_size = 40 * k_gib;
    request.network = "LAN";
    request.media = "D:\\VMs\\iso\\debian-12.iso";
    request.os = OsFamily::windows;
    request.firmware = Firmware::uefi;
    request.autostart = true;
    request.extra_disks = { { "E:\\Data", 8 * k_gib } };
    request.extra_networks = { "DMZ" };
    return request;
}

class GuestChangesTest : public hyperv::testing::ProviderFixture {
protected:
    // The arguments of the last run of `script`, as the host read them.
    json last_arguments(const std::string& script)
    {
        const auto run = host->scripts_run();
        for (auto line = run.rbegin(); line != run.rend(); ++line) {
            // The space after the name keeps a script whose name merely begins the same from
            // matching; the line below skips it to reach the JSON.
            if (line->starts_with(script + " "))
                return json::parse(line->substr(script.size() + 1));
        }
        // ASSERT macros cannot be used in a function that returns a value, so the failure is only
        // recorded and the caller gets a null json.
        ADD_FAILURE() << script << " did not run";
        return {};
    }

    bool ran(const std::string& script)
    {
        const auto run = host->scripts_run();
        return std::ranges::any_of(run, [&](const std::string& line) { return line.starts_with(script + " "); });
    }

    TaskInfo newest_task()
    {
        auto tasks = ok(provider->tasks(1));
        EXPECT_EQ(tasks.size(), 1u);
        // The size check above does not stop the test, so an empty list must not reach front().
        return tasks.empty() ? TaskInfo {} : tasks.front();
    }
};

} // namespace

TEST_F(GuestChangesTest, NewGuestSendsTheRequestAndRecordsTheCreation)
{
    const auto handle = ok(provider->guest_create(new_guest()));
    ASSERT_TRUE(handle);
    // The values show the conversions: 1001 MiB goes up to 1002 MiB, which is 1050673152 bytes, 40
    // GiB becomes 42949672960, and UEFI firmware becomes generation 2. The request never sets
    // start, so it goes out as false.
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "probe {}",
            R"(guest-new {"autostart":true,"cpus":2,"disks":[],"gen":2,"iso":"D:\\VMs\\iso\\debian-12.iso",)"
            R"("memory":1050673152,"more_disks":[{"size":8589934592,"store":"E:\\Data"}],"more_switches":["DMZ"],)"
            R"("name":"web2","notes":"front\nend","os":"windows","size":42949672960,"start":false,)"
            R"("store":"D:\\VMs","switch":"LAN"})" }));
    const auto task = newest_task();
    EXPECT_EQ(task.id, handle->id);
    // The task carries the host's own spelling, not the "hv01" of the request.
    EXPECT_EQ(task.node, "HV01");
    EXPECT_EQ(task.kind, "create");
    // The target is the new guest's id, taken from the host's answer; the name is used only when
    // there is no id.
    EXPECT_EQ(task.target, "9c0e7a52-1b2c-4d3e-8f40-5a6b7c8d9e0f");
    EXPECT_EQ(task.state, TaskState::ok());
    EXPECT_EQ(ok(provider->task(*handle)), task);
}

TEST_F(GuestChangesTest, NewGuestMemoryRoundsUpToTwoMiBAndTheRestIsSentAsItIs)
{
    struct Case {
        Bytes memory;
        Bytes sent;
    };
    // Only the odd value moves: 1001 goes up to 1002, while 1000 and 1024 are multiples of two
    // already and stay.
    for (const auto& c : { Case { 1001 * k_mib, 1002 * k_mib }, Case { 1000 * k_mib, 1000 * k_mib },
             Case { 1024 * k_mib, 1024 * k_mib } }) {
        auto request = new_guest();
        request.memory = c.memory;
        request.network.reset();
        request.media.reset();
        request.description.reset();
        request.extra_disks.clear();
        request.extra_networks.clear();
        request.firmware = Firmware::bios;
        request.os = OsFamily::other;
        request.start = true;
        request.import_disks = { "D:\\VMs\\web.vhdx", "D:\\VMs\\data.vhdx" };
        ASSERT_TRUE(ok(provider->guest_create(request)));
        // This object is const, and nlohmann's const operator[] requires the key to exist. Each
        // key read below therefore has to be sent even when its value is null or empty.
        const auto sent = last_arguments("guest-new");
        EXPECT_EQ(sent["memory"], c.sent);
        // No network and no CD image travel as null, but a missing description travels as an empty
        // string.
        EXPECT_EQ(sent["switch"], nullptr);
        EXPECT_EQ(sent["iso"], nullptr);
        EXPECT_EQ(sent["notes"], "");
        EXPECT_EQ(sent["gen"], 1);
        EXPECT_EQ(sent["os"], "other");
        EXPECT_EQ(sent["start"], true);
        EXPECT_EQ(sent["disks"], json::parse(R"(["D:\\VMs\\web.vhdx","D:\\VMs\\data.vhdx"])"));
        EXPECT_EQ(sent["more_disks"], json::array());
    }
}

TEST_F(GuestChangesTest, NewGuestRefusalsSendNothing)
{
    // Each case changes an otherwise valid request, so the error can only come from that change.
    struct Case {
        std::string what;
        std::function<void(NewGuest&)> change;
        ProviderError error;
    };
    // Control characters, empty or overlong names and text that is not UTF-8 are refused here,
    // before any script. The byte FF occurs nowhere in UTF-8, and nlohmann's dump throws on such a
    // string by default, so it has to be caught before the arguments are written out.
    const Case cases[] = {
        { "bad name", [](NewGuest& r) { r.name = "web_2"; }, ProviderError::invalid(std::string(k_guest_name_rule)) },
        { "container",
            [](NewGuest& r) {
                // Media and password are set too, yet the answer must be about the kind of guest
                // and not about those fields.
                r.kind = GuestKind::container;
                r.media = "tpl";
                r.password = "secret";
            },
            ProviderError::unsupported("containers on Hyper-V (it has none)") },
        { "id", [](NewGuest& r) { r.id = "120"; },
            ProviderError::invalid("Hyper-V guests have no number to choose; leave the id out") },
        { "image", [](NewGuest& r) { r.import_disks = { "D:\\VMs\\a\nb.vhdx" }; },
            ProviderError::invalid("that is not a disk image of this host") },
        { "extra folder",
            [](NewGuest& r) {
                r.extra_disks = { { "", 8 * k_gib } };
            },
            ProviderError::invalid("that is not a storage folder of this host") },
        { "node", [](NewGuest& r) { r.node = "HV02"; },
            ProviderError::not_found("this connection has no host called HV02") },
        { "store", [](NewGuest& r) { r.disk_store = std::string(401, 'D'); },
            ProviderError::invalid("that is not a storage folder of this host") },
        { "media", [](NewGuest& r) { r.media = "D:\\x\t.iso"; },
            ProviderError::invalid("that is not a CD image of this host") },
        { "switch", [](NewGuest& r) { r.extra_networks = { std::string(201, 's') }; },
            ProviderError::invalid("that is not a virtual switch of this host") },
        { "switch not UTF-8", [](NewGuest& r) { r.network = "LAN\xFF"; },
            ProviderError::invalid("that is not a virtual switch of this host") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = new_guest();
        c.change(request);
        EXPECT_EQ(failure(provider->guest_create(request)), c.error);
    }
    // Asks about this script alone, not about an empty log, because matching a node name may
    // already have probed the host.
    EXPECT_FALSE(ran("guest-new"));
    // A request refused on this side leaves no task; only changes that reached the host do.
    EXPECT_TRUE(ok(provider->tasks(10)).empty());
}

TEST_F(GuestChangesTest, NewGuestFailureOfTheHostIsRecordedAndAnAnswerWithoutIdNamesTheGuest)
{
    // The tag in SW[invalid] picks the kind of the error and is removed from its text.
    host->answer("guest-new",
        R"(SWERR:{"message":"SW[invalid] there is already a guest called web2","category":"","id":""})"
        "\n");
    EXPECT_EQ(
        failure(provider->guest_create(new_guest())), ProviderError::invalid("there is already a guest called web2"));
    auto task = newest_task();
    EXPECT_EQ(task.kind, "create");
    EXPECT_EQ(task.target, "web2");
    // A creation that the host refuses still leaves a task. There is no id to record, so the
    // target is the requested name.
    EXPECT_EQ(task.state, TaskState::failed("there is already a guest called web2"));

    // A success without an id is still a success: the guest exists, so the call must not report an
    // error, and the task falls back to the name.
    host->answer("guest-new", "SWJSON:{\"made\":true}\n");
    EXPECT_TRUE(ok(provider->guest_create(new_guest())));
    task = newest_task();
    EXPECT_EQ(task.target, "web2");
    EXPECT_EQ(task.state, TaskState::ok());
}

TEST_F(GuestChangesTest, EditSendsOnlyWhatChangesBehindTheStartUpTable)
{
    GuestEdit edit;
    edit.name = "web3";
    edit.description = "a\nb";
    edit.cpus = 4;
    // Unlike creation, an edit sends the memory unrounded: 1001 MiB arrives as 1049624576 bytes.
    edit.memory = 1001 * k_mib;
    // False is a change like any other. Only a field left unset is kept out of the arguments.
    edit.autostart = false;
    edit.boot = std::vector<std::string> { "net0", "scsi0-1", "cd" };
    const auto handle = ok(provider->guest_edit(k_guest_web_ref, edit));
    ASSERT_TRUE(handle);
    EXPECT_EQ(host->scripts_run().back(),
        "guest-edit {\"autostart\":false,\"boot\":[\"net0\",\"scsi0-1\",\"cd\"],\"cpus\":4,\"id\":\"" + k_guest_web
            + "\",\"memory\":1049624576,\"name\":\"web3\",\"notes\":\"a\\nb\"}");
    const auto task = newest_task();
    EXPECT_EQ(task.kind, "change settings");
    EXPECT_EQ(task.target, k_guest_web);

    GuestEdit notes_only;
    // An empty description is set, not absent, so it is sent and empties the notes. The second
    // line checked below holds nothing but the id and the notes.
    notes_only.description = "";
    ASSERT_TRUE(ok(provider->guest_edit(k_guest_web_ref, notes_only)));
    EXPECT_EQ(host->scripts_run().back(), "guest-edit {\"id\":\"" + k_guest_web + "\",\"notes\":\"\"}");
}

TEST_F(GuestChangesTest, EditRefusalsSendNothing)
{
    struct Case {
        std::string what;
        GuestEdit edit;
        ProviderError error;
    };
    const auto cpu_text
        = ProviderError::unsupported("choosing the kind of CPU on Hyper-V (every guest is shown the host's own)");
    // An edit is refused as a whole: a valid name next to a CPU type is not sent on its own, and
    // one bad boot entry spoils the list although scsi0-0 is fine.
    const Case cases[] = {
        { "nothing", GuestEdit {}, ProviderError::invalid("nothing to change") },
        { "cpu type", GuestEdit { .cpu_type = "host" }, cpu_text },
        { "cpu type and name", GuestEdit { .name = "web3", .cpu_type = "host" }, cpu_text },
        { "boot word", GuestEdit { .boot = std::vector<std::string> { "scsi0-0", "usb" } },
            ProviderError::invalid("\"usb\" is not something a Hyper-V guest starts from") },
        { "boot slot", GuestEdit { .boot = std::vector<std::string> { "sata0-0" } },
            ProviderError::invalid("\"sata0-0\" is not something a Hyper-V guest starts from") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure(provider->guest_edit(k_guest_web_ref, c.edit)), c.error);
    }
    // The guest reference is checked before the script too.
    EXPECT_EQ(failure(provider->guest_edit({ "HV01", GuestKind::vm, "101" }, GuestEdit { .cpus = 2 })),
        ProviderError::invalid("\"101\" is not a Hyper-V guest id"));
    EXPECT_FALSE(ran("guest-edit"));
}

TEST_F(GuestChangesTest, HostRefusalsOfAnEditComeBackWithTheirKind)
{
    struct Case {
        std::string message;
        ProviderError error;
    };
    // One case for each tag the host's scripts use here: refused, invalid and notfound each become
    // their own error kind, with the tag cut from the text.
    const Case cases[] = {
        { "SW[refused] web must be stopped (turned off, not saved or paused) to change its number of CPUs",
            ProviderError::refused(
                "web must be stopped (turned off, not saved or paused) to change its number of CPUs") },
        { "SW[invalid] net0 is not something a Generation 1 guest starts from (cd, ide, network, floppy)",
            ProviderError::invalid(
                "net0 is not something a Generation 1 guest starts from (cd, ide, network, floppy)") },
        { "SW[notfound] web has no disk or CD drive cd", ProviderError::not_found("web has no disk or CD drive cd") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Built with dump so that the message is escaped properly. Each answer replaces the one
        // before it.
        host->answer(
            "guest-edit", "SWERR:" + json { { "message", c.message }, { "category", "" }, { "id", "" } }.dump() + "\n");
        EXPECT_EQ(failure(provider->guest_edit(k_guest_web_ref, GuestEdit { .cpus = 8 })), c.error);
        // The task keeps the display text, which may say more than the plain error text: a refusal
        // gets "the server refused: " in front.
        EXPECT_EQ(newest_task().state, TaskState::failed(c.error.display_text()));
    }
}

TEST_F(GuestChangesTest, DeleteCloneAndTemplate)
{
    ASSERT_TRUE(ok(provider->guest_delete(k_guest_web_ref, DeleteDisks::remove)));
    // The choice about the disks travels as a plain true or false; mixing up the two would delete
    // disks the user wanted to keep.
    EXPECT_EQ(host->scripts_run().back(), "guest-delete {\"disks\":true,\"id\":\"" + k_guest_web + "\"}");
    EXPECT_EQ(newest_task().kind, "delete");
    ASSERT_TRUE(ok(provider->guest_delete(k_guest_web_ref, DeleteDisks::keep)));
    EXPECT_EQ(host->scripts_run().back(), "guest-delete {\"disks\":false,\"id\":\"" + k_guest_web + "\"}");

    ASSERT_TRUE(ok(provider->guest_clone(k_guest_web_ref, CloneRequest { "web-copy", std::nullopt })));
    EXPECT_EQ(host->scripts_run().back(), "guest-clone {\"id\":\"" + k_guest_web + "\",\"name\":\"web-copy\"}");
    const auto task = newest_task();
    EXPECT_EQ(task.kind, "clone");
    // The target is the guest that was copied, not the new one called web-copy.
    EXPECT_EQ(task.target, k_guest_web);

    // Taken after the clone that worked, so the equal count further down proves that none of the
    // three refusals ran a script.
    const auto runs = host->scripts_run().size();
    EXPECT_EQ(failure(provider->guest_clone(k_guest_web_ref, CloneRequest { "web-copy", "120" })),
        ProviderError::invalid("Hyper-V guests have no number to choose; leave the id out"));
    EXPECT_EQ(failure(provider->guest_clone(k_guest_web_ref, CloneRequest { "web copy", std::nullopt })),
        ProviderError::invalid(std::string(k_guest_name_rule)));
    EXPECT_EQ(failure(provider->guest_to_template(k_guest_web_ref)),
        ProviderError::unsupported("templates on Hyper-V (it has none; clone a stopped guest instead)"));
    EXPECT_EQ(host->scripts_run().size(), runs);

    host->answer("guest-clone",
        R"(SWERR:{"message":"SW[refused] the export made no settings file","category":"","id":""})"
        "\n");
    EXPECT_EQ(failure(provider->guest_clone(k_guest_web_ref, CloneRequest { "web-copy", std::nullopt })),
        ProviderError::refused("the export made no settings file"));
    // The caller above gets the bare text with its kind, while the task stores one string and so
    // needs the kind spelled out in it.
    EXPECT_EQ(newest_task().state, TaskState::failed("the server refused: the export made no settings file"));
}
