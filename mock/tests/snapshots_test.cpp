/*
 * Checks the operations that change snapshots and backups, and what each leaves behind in the
 * lists, the guests and the task log. Both suite names stand for the same LabTest fixture, so each
 * test begins with the seeded snapshot of the web guest and three backups in the vault. Most
 * operations answer a task handle, which the tests look up again to check its kind, target or
 * time. The expected times rest on the lab's own clock, which moves by one for each recorded task
 * and each new backup, so the order of the calls decides the numbers.
 */
#include "lab_fixture.hpp"

using namespace stallwick::mock;
using namespace stallwick::mock::testing;

using Snapshots = LabTest;
using Backups = LabTest;

namespace {

// Leaves the node out, and the operations below still find the backup by its storage and id.
const BackupRef k_protected { "vault", std::nullopt, "vault:backup/vm/100/1795000000" };
const BackupRef k_dns_backup { "vault", "beta", "vault:backup/ct/200/1795500000" };

} // namespace

TEST_F(Snapshots, NewSnapshotsChainToTheLastOne)
{
    expect_error(failure(lab.snapshot_create(k_web, SnapshotRequest { "before-upgrade", std::nullopt, false })),
        ProviderErrorKind::refused, "snapshot before-upgrade already exists");
    // This snapshot is stamped with the unmoved seed clock, although a refused create came before
    // it. So a refusal does not move the clock, and the time is read before the task advances it.
    auto task = success(lab.snapshot_create(k_web, SnapshotRequest { "after-patch", "patched", true }));
    EXPECT_EQ(success(lab.task(task)).kind, "snapshot");
    auto list = success(lab.snapshots(k_web));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Snapshot { "before-upgrade", "taken before the upgrade", 1796000000, std::nullopt, false }));
    EXPECT_EQ(list[1], (Snapshot { "after-patch", "patched", k_seed_clock, "before-upgrade", true }));
    EXPECT_EQ(guest(k_web).state, PowerState::running());

    success(lab.snapshot_create(k_database, SnapshotRequest { "first", std::nullopt, false }));
    auto first = success(lab.snapshots(k_database));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].parent.has_value());
    EXPECT_EQ(first[0].time, k_seed_clock + 1); // the clock moved with the first task
}

TEST_F(Snapshots, DeletingClosesTheChain)
{
    // Builds a chain in which b has the parent a, and c has the parent b.
    for (const char* name : { "a", "b", "c" })
        success(lab.snapshot_create(k_database, SnapshotRequest { name, std::nullopt, false }));
    // Taking out the middle hands its parent on: c now points to a. Deleting a, which has no
    // parent, then leaves c without one.
    auto task = success(lab.snapshot_delete(k_database, "b"));
    EXPECT_EQ(success(lab.task(task)).kind, "delsnapshot");
    auto list = success(lab.snapshots(k_database));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "c");
    EXPECT_EQ(list[1].parent, "a");
    success(lab.snapshot_delete(k_database, "a"));
    list = success(lab.snapshots(k_database));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].parent.has_value());

    expect_error(failure(lab.snapshot_delete(k_database, "zz")), ProviderErrorKind::not_found, "snapshot zz");
    expect_error(failure(lab.snapshot_rollback(k_database, "zz")), ProviderErrorKind::not_found, "snapshot zz");
    // Neither the guest nor a snapshot of it exists, and the error names the guest: it is looked
    // up first.
    expect_error(failure(lab.snapshot_delete({ "alpha", GuestKind::vm, "555" }, "a")), ProviderErrorKind::not_found,
        "guest alpha/vm/555");
}

TEST_F(Snapshots, RollbackStopsTheGuest)
{
    // A newer snapshot is added so that the rollback goes past it. Both must remain, since a
    // rollback does not cut the chain.
    success(lab.snapshot_create(k_web, SnapshotRequest { "later", std::nullopt, false }));
    auto task = success(lab.snapshot_rollback(k_web, "before-upgrade"));
    EXPECT_EQ(success(lab.task(task)).kind, "rollback");
    auto web = guest(k_web);
    EXPECT_EQ(web.state, PowerState::stopped());
    // A stopped guest has no usage figures at all, so presence is tested and zeros would fail.
    EXPECT_FALSE(web.cpu_usage || web.mem_used || web.uptime);
    EXPECT_EQ(success(lab.snapshots(k_web)).size(), 2u);
}

TEST_F(Backups, CreateAddsToTheVault)
{
    // This storage exists but takes no backups, and it is reported as if it were not there.
    expect_error(failure(lab.backup_create(k_web, BackupRequest { "local", BackupMode::snapshot, std::nullopt })),
        ProviderErrorKind::not_found, "storage \"local\"");
    expect_error(failure(lab.backup_create({ "alpha", GuestKind::vm, "555" }, BackupRequest { "vault" })),
        ProviderErrorKind::not_found, "guest alpha/vm/555");
    auto task = success(lab.backup_create(k_web, BackupRequest { "vault", BackupMode::stop, "nightly" }));
    // Each backup uses two ticks, one for itself and one for its task. The first takes 1 and 2
    // after the seed clock, the second 3 and 4.
    auto second = success(lab.backup_create(k_web, BackupRequest { "vault" }));
    auto info = success(lab.task(task));
    EXPECT_EQ(info.kind, "vzdump");
    EXPECT_EQ(info.started, k_seed_clock + 2); // the backup moved the clock once, the task once more

    auto list = success(lab.backups(std::nullopt)).backups;
    ASSERT_EQ(list.size(), 5u);
    // The id ends in the backup's own time, one tick before its task. It sits at index 1 because
    // the second backup is newer.
    EXPECT_EQ(list[1].backup.id, "vault:backup/vm/100/" + std::to_string(k_seed_clock + 1));
    EXPECT_EQ(list[1].size, 100 * k_mib);
    EXPECT_EQ(list[1].notes, "nightly");
    // Both are backups of the same guest, so only the moving clock keeps their ids apart.
    EXPECT_NE(list[0].backup.id, list[1].backup.id);
    EXPECT_FALSE(list[0].notes.has_value());
    EXPECT_EQ(success(lab.task(second)).started, k_seed_clock + 4);
}

TEST_F(Backups, ProtectedBackupsStay)
{
    expect_error(failure(lab.backup_delete(k_protected)), ProviderErrorKind::refused, "the backup is protected");
    // Success without a value means that the work was done at once and there is no task to follow.
    // The empty task list below confirms it.
    EXPECT_FALSE(success(lab.backup_protect(k_protected, Protection::unprotect)).has_value());
    EXPECT_FALSE(success(lab.backup_delete(k_protected)).has_value());
    EXPECT_EQ(success(lab.backups(std::nullopt)).backups.size(), 2u);
    EXPECT_TRUE(tasks().empty());
    // Protection can also be set on a backup that lacked it, and the next delete must then be
    // refused.
    success(lab.backup_protect(k_dns_backup, Protection::protect));
    expect_error(failure(lab.backup_delete(k_dns_backup)), ProviderErrorKind::refused, "the backup is protected");
}

TEST_F(Backups, VerifyRecordsATaskOnAlpha)
{
    // The backup reference says beta, yet the task is recorded on alpha, so the node does not come
    // from the reference.
    auto task = success(lab.backup_verify(k_dns_backup));
    auto info = success(lab.task(task));
    EXPECT_EQ(info.kind, "verify");
    EXPECT_EQ(info.node, "alpha");
    EXPECT_EQ(info.target, "200");
    EXPECT_EQ(success(lab.backups(std::nullopt)).backups[1].verified, Verified::ok);
}

TEST_F(Backups, WrongStoreFindsNothing)
{
    // A real id paired with the wrong storage. All four operations must give the same error, so
    // none of them may search by id alone.
    const BackupRef elsewhere { "local", std::nullopt, k_protected.id };
    const std::string text = "backup " + k_protected.id + " in local";
    expect_error(failure(lab.backup_delete(elsewhere)), ProviderErrorKind::not_found, text);
    expect_error(failure(lab.backup_verify(elsewhere)), ProviderErrorKind::not_found, text);
    expect_error(failure(lab.backup_protect(elsewhere, Protection::protect)), ProviderErrorKind::not_found, text);
    expect_error(
        failure(lab.backup_restore(elsewhere, RestoreRequest { "beta", "300" })), ProviderErrorKind::not_found, text);
}

TEST_F(Backups, RestoreMakesANewStoppedGuest)
{
    struct Case {
        RestoreRequest request;
        ProviderErrorKind kind;
        std::string text;
    };
    // Each request has one thing wrong. The last asks for 101 on beta while that id is used on
    // alpha, so guest ids are unique across the whole lab and not for each node.
    const Case refusals[] = {
        { { "beta", "099" }, ProviderErrorKind::invalid, "\"099\" cannot be a guest id: use a number from 100 up" },
        { { "gamma", "300" }, ProviderErrorKind::not_found, "node \"gamma\"" },
        { { "beta", "101" }, ProviderErrorKind::refused, "guest id 101 is already taken" },
    };
    for (const auto& c : refusals)
        expect_error(failure(lab.backup_restore(k_protected, c.request)), c.kind, c.text);

    auto task = success(lab.backup_restore(k_protected, RestoreRequest { "beta", "300", "somewhere" }));
    auto info = success(lab.task(task));
    EXPECT_EQ(info.kind, "restore");
    EXPECT_EQ(info.target, "300");
    auto restored = guest({ "beta", GuestKind::vm, "300" });
    // The name is made from the id of the guest that was backed up, 100, and not from the new id.
    EXPECT_EQ(restored.name, "restored-from-100");
    EXPECT_EQ(restored.state, PowerState::stopped());
    EXPECT_EQ(restored.mem_max, 4 * k_gib);
    EXPECT_EQ(success(lab.guests()).back().guest.id, "300");

    // The request carries no guest kind. The restored guest is a container because the backup is
    // one.
    success(lab.backup_restore(k_dns_backup, RestoreRequest { "alpha", "301" }));
    EXPECT_EQ(guest({ "alpha", GuestKind::container, "301" }).name, "restored-from-200");
    // Restoring does not use a backup up: all three are still there.
    EXPECT_EQ(success(lab.backups(std::nullopt)).backups.size(), 3u);
}

TEST_F(Backups, SwitchedOffChangesNothing)
{
    lab.set_switched_off(true);
    const ProviderError off = ProviderError::unreachable("mock server is switched off");
    EXPECT_EQ(failure(lab.snapshot_create(k_web, SnapshotRequest { "x" })), off);
    EXPECT_EQ(failure(lab.snapshot_delete(k_web, "before-upgrade")), off);
    EXPECT_EQ(failure(lab.snapshot_rollback(k_web, "before-upgrade")), off);
    EXPECT_EQ(failure(lab.backup_create(k_web, BackupRequest { "vault" })), off);
    EXPECT_EQ(failure(lab.backup_delete(k_dns_backup)), off);
    EXPECT_EQ(failure(lab.backup_verify(k_dns_backup)), off);
    EXPECT_EQ(failure(lab.backup_protect(k_dns_backup, Protection::protect)), off);
    EXPECT_EQ(failure(lab.backup_restore(k_dns_backup, RestoreRequest { "alpha", "301" })), off);
    lab.set_switched_off(false);
    // The seed counts, one snapshot and three backups, show that the calls above failed before
    // they changed anything.
    EXPECT_EQ(success(lab.snapshots(k_web)).size(), 1u);
    EXPECT_EQ(success(lab.backups(std::nullopt)).backups.size(), 3u);
}
