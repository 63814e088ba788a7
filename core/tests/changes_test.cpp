/*
 * Checks what a change says about itself and what it accepts, without a session or a provider. A
 * table pairs each sample change with its name, target, operation text and the warning that must
 * be confirmed, if there is one. Further tests run validate() on requests that break a rule and on
 * CD images made in a scratch folder. The last one covers the file name rules that adding a CD
 * image relies on.
 */
#include "core/changes.hpp"

#include "testing/files.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::provider;

namespace {

const GuestRef k_changed_web { "alpha", GuestKind::vm, "100" };
// The middle field is left empty. The texts expected for this backup use only the store and the
// volume id.
const BackupRef k_backup { "vault", std::nullopt, "vault:backup/vm/100/1" };

Change power_change(PowerAction action)
{
    return Change { change::Power { k_changed_web, action } };
}

} // namespace

TEST(ChangeTexts, TargetsOperationsAndConfirmations)
{
    NewGuest create;
    create.node = "alpha";
    create.name = "fresh";
    create.cpus = 2;
    create.memory = 2ull << 30;
    create.disk_store = "local";
    create.disk_size = 32ull << 30;
    // The copies are taken once the base request is filled in, so each differs from it only in the
    // fields set afterwards.
    NewGuest with_extras = create;
    // As soon as there is an extra of either sort, the operation text counts both, which is why it
    // ends in "2 more disks, 0 more network cards".
    with_extras.extra_disks = { { "local", 1ull << 30 }, { "local", 1ull << 30 } };
    NewGuest imported = create;
    imported.kind = GuestKind::container;
    // Disks brought in take the place of the size in the text: it says "2 disks brought in on
    // local" and leaves out the 32 GiB copied from the base request.
    imported.import_disks = { "local:import/a", "local:import/b" };

    struct Case {
        Change change;
        const char* name;
        std::string target;
        std::string operation;
        // Empty means that the change may run without being confirmed. Otherwise this is the exact
        // warning the user has to accept.
        std::optional<std::string> confirmation;
    };
    // The warning can depend on an option and not just on the type of change. A backup in snapshot
    // mode has none, but stop and suspend interrupt the guest and do. Removing a disk warns in
    // both forms, with different words for deleting and keeping its contents. Adding notes.txt
    // still gives an operation text, only with an empty name, since the texts do not depend on the
    // request being valid.
    const Case cases[] = {
        { power_change(PowerAction::start), "power", "alpha/vm/100", "start", std::nullopt },
        { power_change(PowerAction::stop), "power", "alpha/vm/100", "stop",
            "stop alpha/vm/100 without asking the guest to shut down; unsaved work in it is lost" },
        { power_change(PowerAction::reset), "power", "alpha/vm/100", "reset",
            "reset alpha/vm/100 without asking the guest to shut down; unsaved work in it is lost" },
        { power_change(PowerAction::shutdown), "power", "alpha/vm/100", "shutdown", std::nullopt },
        { power_change(PowerAction::suspend), "power", "alpha/vm/100", "suspend", std::nullopt },
        { { change::SnapshotCreate { k_changed_web, { "s1" } } }, "snapshot_create", "alpha/vm/100",
            "snapshot create s1", std::nullopt },
        { { change::SnapshotDelete { k_changed_web, "s1" } }, "snapshot_delete", "alpha/vm/100", "snapshot delete s1",
            "delete snapshot \"s1\" of alpha/vm/100; it cannot be brought back" },
        { { change::SnapshotRollback { k_changed_web, "s1" } }, "snapshot_rollback", "alpha/vm/100",
            "snapshot rollback s1",
            "roll alpha/vm/100 back to snapshot \"s1\"; everything it has done since then is lost" },
        { { change::BackupCreate { k_changed_web, { "vault", BackupMode::snapshot } } }, "backup_create",
            "alpha/vm/100", "backup to vault (snapshot)", std::nullopt },
        { { change::BackupCreate { k_changed_web, { "vault", BackupMode::stop } } }, "backup_create", "alpha/vm/100",
            "backup to vault (stop)",
            "shut alpha/vm/100 down for as long as the backup takes; it is started again afterwards" },
        { { change::BackupCreate { k_changed_web, { "vault", BackupMode::suspend } } }, "backup_create", "alpha/vm/100",
            "backup to vault (suspend)",
            "freeze alpha/vm/100 for as long as the backup takes; it carries on afterwards" },
        { { change::BackupDelete { k_backup } }, "backup_delete", "backup vault:backup/vm/100/1 in vault",
            "backup delete", "delete backup vault:backup/vm/100/1 in vault; it cannot be brought back" },
        { { change::BackupProtect { k_backup, Protection::unprotect } }, "backup_protect",
            "backup vault:backup/vm/100/1 in vault", "backup unprotect", std::nullopt },
        { { change::BackupProtect { k_backup, Protection::protect } }, "backup_protect",
            "backup vault:backup/vm/100/1 in vault", "backup protect", std::nullopt },
        { { change::BackupVerify { k_backup } }, "backup_verify", "backup vault:backup/vm/100/1 in vault",
            "backup verify", std::nullopt },
        { { change::BackupRestore { k_backup, { "beta", "300" } } }, "backup_restore", "new guest 300 on beta",
            "restore of backup vault:backup/vm/100/1 in vault", std::nullopt },
        { { change::GuestCreate { create } }, "guest_create", "new guest fresh on alpha",
            "create vm (2 cpus, 2.0 GiB memory, 32.0 GiB disk on local)", std::nullopt },
        { { change::GuestCreate { with_extras } }, "guest_create", "new guest fresh on alpha",
            "create vm (2 cpus, 2.0 GiB memory, 32.0 GiB disk on local), and 2 more disks, 0 more network cards",
            std::nullopt },
        { { change::GuestCreate { imported } }, "guest_create", "new guest fresh on alpha",
            "create container (2 cpus, 2.0 GiB memory, 2 disks brought in on local)", std::nullopt },
        { { change::GuestEdit { { .name = "web2", .cpus = 4u }, k_changed_web } }, "guest_edit", "alpha/vm/100",
            "change settings: name web2, 4 cpus", std::nullopt },
        { { change::GuestDelete { k_changed_web, DeleteDisks::remove } }, "guest_delete", "alpha/vm/100",
            "delete guest and its disks",
            "delete alpha/vm/100 and its disks for good; nothing of it can be brought back" },
        { { change::GuestDelete { k_changed_web, DeleteDisks::keep } }, "guest_delete", "alpha/vm/100",
            "delete guest, keep its disks", "delete alpha/vm/100 for good; its disk files are left where they are" },
        { { change::GuestClone { k_changed_web, { "copy" } } }, "guest_clone", "alpha/vm/100", "clone as copy",
            std::nullopt },
        { { change::GuestToTemplate { k_changed_web } }, "guest_to_template", "alpha/vm/100", "turn into a template",
            "turn alpha/vm/100 into a template; it can then only be cloned, not started, and Stallwick cannot turn it "
            "back" },
        { { change::DiskAdd { k_changed_web, "local", 10ull << 30 } }, "disk_add", "alpha/vm/100",
            "add a 10.0 GiB disk on local", std::nullopt },
        { { change::DiskGrow { k_changed_web, "scsi0", 40ull << 30 } }, "disk_grow", "alpha/vm/100",
            "grow disk scsi0 to 40.0 GiB", std::nullopt },
        { { change::DiskRemove { k_changed_web, "scsi1", DeleteVolume::remove } }, "disk_remove", "alpha/vm/100",
            "remove disk scsi1 and delete what is on it",
            "delete disk scsi1 of alpha/vm/100 and everything on it for good; it cannot be brought back" },
        { { change::DiskRemove { k_changed_web, "scsi1", DeleteVolume::keep } }, "disk_remove", "alpha/vm/100",
            "take disk scsi1 off, keeping what is on it",
            "take disk scsi1 off alpha/vm/100; what is on it is kept on the server, but the guest no longer has it" },
        { { change::DiskMove { k_changed_web, "scsi0", "vault" } }, "disk_move", "alpha/vm/100",
            "move disk scsi0 to vault", std::nullopt },
        { { change::CardAdd { k_changed_web, "vmbr1" } }, "card_add", "alpha/vm/100", "add a network card on vmbr1",
            std::nullopt },
        { { change::CardRemove { k_changed_web, "net1" } }, "card_remove", "alpha/vm/100", "remove network card net1",
            "take network card net1 out of alpha/vm/100; whatever reaches it through that card no longer can" },
        { { change::MediaAdd { "alpha", "local", "/tmp/Debian-12.ISO" } }, "media_add", "storage local on alpha",
            "add CD image Debian-12.ISO", std::nullopt },
        { { change::MediaAdd { "alpha", "local", "/tmp/notes.txt" } }, "media_add", "storage local on alpha",
            "add CD image ", std::nullopt },
        { { change::MediaSet { k_changed_web, "local:iso/x.iso" } }, "media_set", "alpha/vm/100",
            "put CD local:iso/x.iso in", std::nullopt },
        { { change::MediaSet { k_changed_web, std::nullopt } }, "media_set", "alpha/vm/100", "take the CD out",
            std::nullopt },
    };
    for (const auto& c : cases) {
        // Names the failing row by its operation, as the rows share the checks below.
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(c.change.name(), c.name);
        EXPECT_EQ(c.change.target(), c.target);
        EXPECT_EQ(c.change.operation(), c.operation);
        EXPECT_EQ(c.change.confirmation(), c.confirmation);
    }
}

TEST(ChangeChecks, RequestChecksAndSizes)
{
    // Gives the text of the check that failed. A change that passes by mistake yields "(passed)",
    // so error() is not called on a good result and the comparison still shows what happened.
    auto failure = [](ChangeKind kind) {
        auto r = Change { std::move(kind) }.validate();
        EXPECT_FALSE(r);
        if (r)
            return std::string("(passed)");
        EXPECT_EQ(r.error().kind, ProviderErrorKind::invalid);
        return r.error().text;
    };
    NewGuest bad;
    // A leading dash is enough to break the name rule.
    bad.name = "-bad";
    EXPECT_EQ(failure(change::GuestCreate { bad }), k_guest_name_rule);
    EXPECT_EQ(failure(change::GuestEdit { {}, k_changed_web }), "nothing to change");
    // The name "ok" is fine, so the error is about the id: 12 is a number but lies below 100.
    EXPECT_EQ(failure(change::GuestClone { k_changed_web, { "ok", "12" } }), "a guest id is a number from 100 up");
    EXPECT_EQ(
        failure(change::DiskAdd { k_changed_web, "local", 0 }), "a disk is from 1 MiB to 65536 GiB, in whole MiB");
    // One byte is under the smallest size and is no whole MiB either. Growing a disk follows the
    // same size rule as adding one.
    EXPECT_EQ(
        failure(change::DiskGrow { k_changed_web, "scsi0", 1 }), "a disk is from 1 MiB to 65536 GiB, in whole MiB");
    // Validation does not ask for confirmation: a stop passes here although it has a warning to
    // accept. The runner deals with that separately.
    EXPECT_TRUE(power_change(PowerAction::stop).validate());
    // Spaces and punctuation pass, so validate() does not hold a snapshot's name to the rule used
    // for guest names.
    const Change snapshot { change::SnapshotCreate { k_changed_web, { "any name at all!" } } };
    EXPECT_TRUE(snapshot.validate());
}

TEST(ChangeChecks, MediaAddNeedsARealImage)
{
    const stallwick::testing::ScratchFolder scratch { "stallwick-media" };
    const auto& folder = scratch.path();
    // A folder with a proper image name, so that only the look at the disk can turn it down.
    std::filesystem::create_directories(folder / "folder.iso");
    std::ofstream(folder / "empty.iso").close();
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before it is checked.
    std::ofstream(folder / "good.iso") << "data";
    // An empty text stands for a request that passed.
    auto check = [](const std::filesystem::path& p) {
        auto r = Change { change::MediaAdd { "alpha", "local", p } }.validate();
        return r ? std::string() : r.error().text;
    };
    EXPECT_EQ(check(folder / "good.iso"), "");
    // A file that cannot be read is told with its full path and the system's reason, while the
    // messages for a folder or an empty file give the file name alone.
    EXPECT_EQ(check(folder / "missing.iso"),
        (folder / "missing.iso").string() + " cannot be read: No such file or directory");
    EXPECT_EQ(check(folder / "folder.iso"), "folder.iso is not a file with something in it");
    EXPECT_EQ(check(folder / "empty.iso"), "empty.iso is not a file with something in it");
    // This file was not created, yet the answer is the naming rule and not that it cannot be read.
    // The name is checked first.
    EXPECT_EQ(check(folder / "bad name.iso"),
        "a CD image is a file whose name ends in .iso and has only letters, digits, dots, dashes and "
        "underscores; rename it first");
}

TEST(CdImageName, Rules)
{
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    // Only the last part of the path counts, and the ending may be in either case but is kept as
    // written. The limit is 120 bytes: 116 letters and ".iso" just fit. A name may not start with
    // a dot or dash, and bytes outside ASCII are refused. The literal holding such bytes is split
    // because the b after \xa9 would otherwise be read as another hex digit.
    const Case cases[] = {
        { "a.iso", "a.iso" },
        { ".iso", std::nullopt },
        { "/media/Debian-12.ISO", "Debian-12.ISO" },
        { std::string(116, 'a') + ".iso", std::string(116, 'a') + ".iso" },
        { std::string(117, 'a') + ".iso", std::nullopt }, // 121 bytes
        { "-x.iso", std::nullopt },
        { ".x.iso", std::nullopt },
        { "my disk.iso", std::nullopt },
        { "x.iso.part", std::nullopt },
        { "d\xc3\xa9"
          "bian.iso",
            std::nullopt },
        { "/media/", std::nullopt },
        { "/media/..", std::nullopt },
        { "under_score.iso", "under_score.iso" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cd_image_name(c.path), c.name);
    }
    // Turns a missing name into an invalid-request error and hands a present one through
    // unchanged.
    EXPECT_EQ(cd_image_or_error(std::nullopt).error(), ProviderError::invalid("not a CD image"));
    EXPECT_EQ(cd_image_or_error("a.iso").value(), "a.iso");
}
