// Disks, network cards and CDs on the stand-in host: each change's script, arguments and
// task, the refusals that send nothing, and a CD image copied over real sftp into a part
// file and named on the host, also with the connection cut halfway.

#include "hyperv/tests/provider_fixture.hpp"
#include "testing/files.hpp"

#include <fmt/format.h>

#include <functional>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::provider;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// This is the id the expected script lines carry in place of their '@', and the target each
// finished change must record.
const std::string k_hardware_web = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
const GuestRef k_hardware_web_ref { "HV01", GuestKind::vm, k_hardware_web };

class HardwareChangesTest : public hyperv::testing::ProviderFixture {
protected:
    // Asks the provider for a list of one, which holds the latest change. With no task at all the
    // expectation fails and an empty TaskInfo comes back, because front() on an empty vector would
    // be undefined. ASSERT_EQ cannot be used here, as it returns nothing and the method returns a
    // value.
    TaskInfo newest_task()
    {
        auto tasks = ok(provider->tasks(1));
        EXPECT_EQ(tasks.size(), 1u);
        return tasks.empty() ? TaskInfo {} : tasks.front();
    }

    // Walks the whole drive and gives paths relative to its root, such as VMs/ISO/debian-13.iso.
    // Directory iteration has no fixed order, so a comparison with more than one file would need
    // sorting first; the tests here expect one file or none.
    std::vector<std::string> files_on_the_drive()
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(host->drive())) {
            // Folders are left out, since VMs/ISO stays on the drive after a failed copy and the
            // drive must still count as empty then.
            if (entry.is_regular_file())
                found.push_back(fs::relative(entry.path(), host->drive()).string());
        }
        return found;
    }

    // Holds the images to be sent, apart from host->drive(), so a source file can never show up in
    // files_on_the_drive().
    stallwick::testing::ScratchFolder local;
};

// Its node and kind are good, so the id is the one thing left to refuse.
const GuestRef k_not_an_id { "HV01", GuestKind::vm, "abc" };
// A constant of the whole file and not a literal in the lambdas: a temporary string made from a
// literal would be gone once the lambda returned its coroutine, before the provider read it.
const std::string k_fast = "E:\\Fast";
// A well-formed slot for the case where the folder is the argument under test.
const std::string k_slot = "scsi0-0";

// A change with its one text argument, which the case keeps alive while the change runs (the
// provider's coroutines hold their arguments by reference).
using Change = std::function<Async<MaybeTask>(HyperVProvider&, const std::optional<std::string>&)>;

} // namespace

TEST_F(HardwareChangesTest, EachChangeSendsItsScriptAndRecordsItsTask)
{
    struct Case {
        Change change;
        // Empty only for the CD change that sends null. The CD changes hand over the optional
        // itself, while the others dereference it and so need a value in their row.
        std::optional<std::string> arg;
        std::string line; // without the guest's id
        std::string kind;
    };
    // The lines are compared as whole text, so the order of the keys counts: it is alphabetical,
    // as in delete, id, slot. Inside the raw strings a doubled backslash is JSON's own escape for
    // one.
    const Case cases[] = {
        { [](HyperVProvider& p, const std::optional<std::string>& a) {
             // 8 * 1073741824 gives the 8589934592 in the expected line; sizes travel in bytes.
             return p.disk_add(k_hardware_web_ref, *a, 8 * k_gib);
         },
            std::optional<std::string>("D:\\VMs"), R"(disk-add {"id":"@","size":8589934592,"store":"D:\\VMs"})",
            "add disk" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) {
             return p.disk_grow(k_hardware_web_ref, *a, 64 * k_gib);
         },
            std::optional<std::string>("scsi0-1"), R"(disk-grow {"id":"@","size":68719476736,"slot":"scsi0-1"})",
            "grow disk" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) {
             // DeleteVolume::remove must arrive as "delete":true and keep, in the next row, as
             // false. Mixing them up would destroy a disk file that was to stay, so both values
             // have a row.
             return p.disk_remove(k_hardware_web_ref, *a, DeleteVolume::remove);
         },
            std::optional<std::string>("ide1-0"), R"(disk-remove {"delete":true,"id":"@","slot":"ide1-0"})",
            "remove disk" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) {
             return p.disk_remove(k_hardware_web_ref, *a, DeleteVolume::keep);
         },
            std::optional<std::string>("scsi0-1"), R"(disk-remove {"delete":false,"id":"@","slot":"scsi0-1"})",
            "remove disk" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) {
             return p.disk_move(k_hardware_web_ref, *a, k_fast);
         },
            std::optional<std::string>("scsi0-0"), R"(disk-move {"id":"@","slot":"scsi0-0","store":"E:\\Fast"})",
            "move disk" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) { return p.card_add(k_hardware_web_ref, *a); },
            std::optional<std::string>("Default Switch"), R"(card-add {"id":"@","switch":"Default Switch"})",
            "add network card" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) { return p.card_remove(k_hardware_web_ref, *a); },
            std::optional<std::string>("net1"), R"(card-remove {"id":"@","slot":"net1"})", "remove network card" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) { return p.media_set(k_hardware_web_ref, a); },
            std::optional<std::string>("D:\\VMs\\iso\\debian-12.iso"),
            R"(cd-set {"id":"@","iso":"D:\\VMs\\iso\\debian-12.iso"})", "change CD" },
        { [](HyperVProvider& p, const std::optional<std::string>& a) { return p.media_set(k_hardware_web_ref, a); },
            std::optional<std::string>(std::nullopt), R"(cd-set {"id":"@","iso":null})", "change CD" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto handle = ok(c.change(*provider, c.arg));
        // Stops the test when no handle came back, because handle->id is read below.
        ASSERT_TRUE(handle);
        std::string line = c.line;
        // Puts the id where the '@' stands, so {"id":"@"} becomes {"id":"6f2a1b3c-..."}. A row
        // without an '@' would make find() return npos and replace() throw, so every line in the
        // table needs one.
        line.replace(line.find('@'), 1, k_hardware_web);
        // Only the last entry is compared, since the host keeps the scripts of the earlier rows
        // too.
        EXPECT_EQ(host->scripts_run().back(), line);
        const auto task = newest_task();
        // The handle given to the caller and the task in the list must be the same one, or a
        // caller could not follow its own change.
        EXPECT_EQ(task.id, handle->id);
        EXPECT_EQ(task.kind, c.kind);
        EXPECT_EQ(task.target, k_hardware_web);
        EXPECT_EQ(task.state, TaskState::ok());
    }
}

TEST_F(HardwareChangesTest, RefusalsSendNothing)
{
    const auto not_a_slot = [](std::string slot) {
        return ProviderError::invalid(fmt::format(
            "\"{}\" is not a disk, CD drive or network card of a Hyper-V guest (such as scsi0-1 or net0)", slot));
    };
    // Shared by adding and growing, which keep the same limits.
    const auto size_rule = ProviderError::invalid("a disk is from 1 MiB to 65536 GiB, in whole MiB");
    struct Case {
        std::string what;
        Change change;
        std::optional<std::string> arg;
        ProviderError error;
    };
    const Case cases[] = {
        // The size is looked at before the slot or the folder.
        { "add, part MiB",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                // One byte over 8 GiB is no whole number of MiB. The folder in this row is empty,
                // so the expected error also shows which check comes first.
                return p.disk_add(k_hardware_web_ref, *a, 8 * k_gib + 1);
            },
            std::optional<std::string>(""), size_rule },
        { "grow, part MiB",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                // 1 MiB and 512 bytes is above the smallest size, so what is refused is the
                // remainder and not the lower limit.
                return p.disk_grow(k_hardware_web_ref, *a, k_mib + 512);
            },
            std::optional<std::string>("sata0-0"), size_rule },
        { "add, folder",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                // The size is good here, which leaves the carriage return in the folder as the
                // reason.
                return p.disk_add(k_hardware_web_ref, *a, k_gib);
            },
            std::optional<std::string>("D:\\a\rb"),
            ProviderError::invalid("that is not a storage folder of this host") },
        { "grow, slot",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                return p.disk_grow(k_hardware_web_ref, *a, k_gib);
            },
            std::optional<std::string>("sata0-0"), not_a_slot("sata0-0") },
        { "remove, slot",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                // A controller number of three digits is refused, although the bus and the form
                // are right.
                return p.disk_remove(k_hardware_web_ref, *a, DeleteVolume::keep);
            },
            std::optional<std::string>("scsi100-0"), not_a_slot("scsi100-0") },
        { "move, slot",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                // The bus and controller alone, without the "-0" that picks the place on it, do
                // not name a disk.
                return p.disk_move(k_hardware_web_ref, *a, k_fast);
            },
            std::optional<std::string>("scsi0"), not_a_slot("scsi0") },
        { "move, folder",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                // The slot is the good constant and the argument is the folder, 401 characters
                // long.
                return p.disk_move(k_hardware_web_ref, k_slot, *a);
            },
            std::optional<std::string>(std::string(401, 'x')),
            ProviderError::invalid("that is not a storage folder of this host") },
        { "card, slot",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                return p.card_remove(k_hardware_web_ref, *a);
            },
            std::optional<std::string>("net100"), not_a_slot("net100") },
        { "card, switch",
            [](HyperVProvider& p, const std::optional<std::string>& a) { return p.card_add(k_hardware_web_ref, *a); },
            std::optional<std::string>(std::string(201, 's')),
            ProviderError::invalid("that is not a virtual switch of this host") },
        { "card, switch with a tab",
            [](HyperVProvider& p, const std::optional<std::string>& a) { return p.card_add(k_hardware_web_ref, *a); },
            std::optional<std::string>("LAN\t2"), ProviderError::invalid("that is not a virtual switch of this host") },
        { "CD",
            [](HyperVProvider& p, const std::optional<std::string>& a) { return p.media_set(k_hardware_web_ref, a); },
            std::optional<std::string>("D:\\x\n.iso"), ProviderError::invalid("that is not a CD image of this host") },
        { "guest", [](HyperVProvider& p, const std::optional<std::string>& a) { return p.card_add(k_not_an_id, *a); },
            std::optional<std::string>("LAN"), ProviderError::invalid("\"abc\" is not a Hyper-V guest id") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure(c.change(*provider, c.arg)), c.error);
    }
    // Checked after the whole table, so it speaks for every row. Not even a "probe {}" was run,
    // which means these checks need no answer from the host.
    EXPECT_TRUE(host->scripts_run().empty());
    // A switch name of exactly 200 bytes goes to the host.
    const std::string longest(200, 's');
    // One byte fewer than the 201 refused above, which pins the limit from both sides. It has to
    // come after the check for an empty list, because this call does run a script.
    ASSERT_TRUE(ok(provider->card_add(k_hardware_web_ref, longest)));
}

// The arguments in this table pass the provider's own checks, so the script runs and the failure
// is the host's.
TEST_F(HardwareChangesTest, HostFailuresComeBackWithTheirKindAndFailTheTask)
{
    struct Case {
        std::string script;
        // A tag in front picks the kind of error and is taken off the text: "SW[notfound] web has
        // no network card net3" becomes not_found("web has no network card net3").
        std::string message;
        Change change;
        std::optional<std::string> arg;
        ProviderError error;
    };
    const Case cases[] = {
        { "disk-grow", "SW[invalid] scsi0-1 is a CD drive",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                return p.disk_grow(k_hardware_web_ref, *a, k_gib);
            },
            std::optional<std::string>("scsi0-1"), ProviderError::invalid("scsi0-1 is a CD drive") },
        { "disk-grow", "SW[invalid] a disk is only ever made bigger, never smaller",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                return p.disk_grow(k_hardware_web_ref, *a, k_gib);
            },
            std::optional<std::string>("scsi0-0"),
            ProviderError::invalid("a disk is only ever made bigger, never smaller") },
        { "disk-move", "SW[invalid] that disk is in E:\\Fast already",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                return p.disk_move(k_hardware_web_ref, *a, k_fast);
            },
            std::optional<std::string>("scsi0-0"), ProviderError::invalid("that disk is in E:\\Fast already") },
        { "cd-set", "SW[invalid] web has no CD drive",
            [](HyperVProvider& p, const std::optional<std::string>& a) { return p.media_set(k_hardware_web_ref, a); },
            std::optional<std::string>(std::nullopt), ProviderError::invalid("web has no CD drive") },
        { "cd-set", "SW[refused] web must be stopped (turned off, not saved or paused) to be given a CD drive",
            [](HyperVProvider& p, const std::optional<std::string>& a) { return p.media_set(k_hardware_web_ref, a); },
            std::optional<std::string>("D:\\VMs\\Windows.iso"),
            ProviderError::refused("web must be stopped (turned off, not saved or paused) to be given a CD drive") },
        { "card-remove", "SW[notfound] web has no network card net3",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                return p.card_remove(k_hardware_web_ref, *a);
            },
            std::optional<std::string>("net3"), ProviderError::not_found("web has no network card net3") },
        { "disk-add", "You do not have the required permission",
            [](HyperVProvider& p, const std::optional<std::string>& a) {
                // This message has no SW tag. It still comes back as forbidden, with the advice
                // about the Hyper-V Administrators group added behind the host's words.
                return p.disk_add(k_hardware_web_ref, *a, k_gib);
            },
            std::optional<std::string>("D:\\VMs"),
            ProviderError::forbidden("You do not have the required permission. The SSH user must be in the host's "
                                     "Hyper-V Administrators group") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The failure is one line of SWERR: followed by JSON. Building it with dump() escapes the
        // backslash in E:\Fast. Each row sets its own answer first, so the two disk-grow rows can
        // fail differently.
        host->answer(
            c.script, "SWERR:" + json { { "message", c.message }, { "category", "" }, { "id", "" } }.dump() + "\n");
        EXPECT_EQ(failure(c.change(*provider, c.arg)), c.error);
        // A change the host turned down is still recorded, and its task carries display_text(),
        // which can say more than the bare text of the error.
        EXPECT_EQ(newest_task().state, TaskState::failed(c.error.display_text()));
    }
}

TEST_F(HardwareChangesTest, CdImageIsCopiedThroughAPartFileAndNamedOnTheHost)
{
    // The file service has to be up before media_add, which copies over sftp between its two
    // scripts.
    auto served = host->serve_files();
    ASSERT_TRUE(served) << served.error();
    // To the host this folder is C:\VMs\ISO: the image goes into ISO below the storage folder that
    // the caller names.
    fs::create_directories(host->drive() / "VMs" / "ISO");
    // Larger than the 1000000 used for the cut below, so the same file can be broken off before
    // its end.
    const std::string content(2'500'000, 'i');
    ASSERT_TRUE(stallwick::testing::write_file(local.path() / "debian.iso", content));

    // The node is given in small letters and is still found. The image takes the name in the last
    // argument, not the debian.iso it has locally.
    const auto handle = ok(provider->media_add("hv01", "C:\\VMs", local.path() / "debian.iso", "debian-13.iso"));
    ASSERT_TRUE(handle);
    // The order matters: the probe tells which host this is, cd-image-add announces name and size,
    // sftp fills the .swpart file, and part-finish gets both names and the size with keep true.
    // Until that last step nothing stands under the final name.
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "probe {}",
            R"(cd-image-add {"name":"debian-13.iso","size":2500000,"store":"C:\\VMs"})", "sftp",
            R"(part-finish {"final":"C:\\VMs\\ISO\\debian-13.iso","keep":true,"part":"C:\\VMs\\ISO\\debian-13.iso.swpart","size":2500000})" }));
    // One file in all means that the part file was renamed and not copied or left behind.
    EXPECT_EQ(files_on_the_drive(), (std::vector<std::string> { "VMs/ISO/debian-13.iso" }));
    EXPECT_EQ(stallwick::testing::read_file(host->drive() / "VMs" / "ISO" / "debian-13.iso"), content);
    const auto task = newest_task();
    EXPECT_EQ(task.id, handle->id);
    // The host's own spelling, although the call said hv01.
    EXPECT_EQ(task.node, "HV01");
    EXPECT_EQ(task.kind, "add CD image");
    EXPECT_EQ(task.target, "debian-13.iso");
    EXPECT_EQ(task.state, TaskState::ok());

    // The connection cut halfway: nothing under either name, the failure reported and recorded.
    fs::remove(host->drive() / "VMs" / "ISO" / "debian-13.iso");
    // The copy ends at 1000000 of 2500000, with a part file already begun.
    host->cue("sftp", "cut 1000000");
    const auto cut = failure(provider->media_add("HV01", "C:\\VMs", local.path() / "debian.iso", "debian-13.iso"));
    EXPECT_FALSE(cut.text.empty());
    EXPECT_TRUE(files_on_the_drive().empty());
    // After the cut part-finish still runs, now with keep false, so the host can remove the part
    // file instead of giving it the final name.
    EXPECT_EQ(host->scripts_run().back(),
        R"(part-finish {"final":"C:\\VMs\\ISO\\debian-13.iso","keep":false,"part":"C:\\VMs\\ISO\\debian-13.iso.swpart","size":2500000})");
    EXPECT_EQ(newest_task().state, TaskState::failed(cut.display_text()));
}

TEST_F(HardwareChangesTest, CdImageRefusalsBeforeAnyCopy)
{
    // Three bytes long, which returns as "size":3 in the last script line.
    ASSERT_TRUE(stallwick::testing::write_file(local.path() / "x.iso", "iso"));
    const auto name_rule = [](std::string name) {
        return ProviderError::invalid(
            fmt::format("\"{}\" is not a CD image name Stallwick copies (letters, digits, . _ -, ending .iso)", name));
    };
    struct Case {
        std::string node;
        std::string store;
        fs::path file;
        std::string name;
        ProviderError error;
    };
    const fs::path file = local.path() / "x.iso";
    // The names fail one rule each: a dash in front, nothing before the ending, a dot in front, a
    // space, another ending, and 117 + 4 = 121 characters, one too many. The rows after them keep
    // a good name and spoil the folder, the node or the local file.
    const Case cases[] = {
        { "HV01", "C:\\VMs", file, "-x.iso", name_rule("-x.iso") },
        { "HV01", "C:\\VMs", file, ".iso", name_rule(".iso") },
        { "HV01", "C:\\VMs", file, ".x.iso", name_rule(".x.iso") },
        { "HV01", "C:\\VMs", file, "a b.iso", name_rule("a b.iso") },
        { "HV01", "C:\\VMs", file, "x.img", name_rule("x.img") },
        { "HV01", "C:\\VMs", file, std::string(117, 'a') + ".iso", name_rule(std::string(117, 'a') + ".iso") },
        { "HV01", "C:\\V\x01Ms", file, "x.iso", ProviderError::invalid("that is not a storage folder of this host") },
        { "HV02", "C:\\VMs", file, "x.iso", ProviderError::not_found("this connection has no host called HV02") },
        { "HV01", "C:\\VMs", local.path() / "gone.iso", "x.iso",
            ProviderError::invalid(
                (local.path() / "gone.iso").string() + " cannot be read: No such file or directory") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(provider->media_add(c.node, c.store, c.file, c.name)), c.error);
    }
    // One probe serves the whole table. Checking a node needs the name of the host, and no row
    // gets as far as cd-image-add.
    EXPECT_EQ(host->scripts_run(), (std::vector<std::string> { "probe {}" }));
    // These refusals come before a task is recorded, unlike the one from the host below.
    EXPECT_TRUE(ok(provider->tasks(10)).empty());

    // A name of 120 bytes in capitals passes, and a shared folder is for the host to refuse.
    host->answer("cd-image-add",
        R"(SWERR:{"message":"SW[unsupported] \\\\nas\\iso is a shared folder; Stallwick copies CD images only to a folder on one of the host's own drives","category":"","id":""})"
        "\n");
    // 116 + 4 = 120 bytes, the longest name allowed, and the ending counts in capitals as well.
    const std::string long_name = std::string(116, 'A') + ".ISO";
    EXPECT_EQ(failure(provider->media_add("HV01", "\\\\nas\\iso", file, long_name)),
        ProviderError::unsupported("\\\\nas\\iso is a shared folder; Stallwick copies CD images only to a folder on "
                                   "one of the host's own drives"));
    // The last script is still cd-image-add: no sftp and no part-finish follow a refusal. The
    // doubled braces are how fmt writes a single one.
    EXPECT_EQ(host->scripts_run().back(),
        fmt::format(R"(cd-image-add {{"name":"{}","size":3,"store":"\\\\nas\\iso"}})", long_name));
    // The host was asked this time, so the failed attempt has left a task.
    EXPECT_EQ(newest_task().kind, "add CD image");
}
