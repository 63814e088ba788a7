// Backups on the host against the stand-in: what each operation refuses before anything is sent,
// the scripts and arguments sent, the list read back, host changes as finished tasks and the
// three jobs as running tasks that record their end.

#include "hyperv/backup_checks.hpp"
#include "hyperv/change_texts.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/tests/change_fixture.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::hyperv::testing;
using namespace stallwick::provider;

namespace {

// Folder and backup are both well formed, so a call that uses them fails only for its other
// arguments or for what the host answers.
const std::string k_store = "D:\\VMs";
const BackupRef k_backup { k_store, std::string("HV01"), "web-20261216-101500" };

} // namespace

TEST(BackupNotes, AreOneLineOfAtMost1000Characters)
{
    // No notes and empty notes are the same to the scripts.
    EXPECT_EQ(backup_notes(std::nullopt), "");
    // Control characters are dropped and not turned into spaces, so the words run together. The
    // plain space before the tab stays, even at the end.
    EXPECT_EQ(backup_notes("before\nthe\r\nupgrade\t "), "beforetheupgrade ");
    EXPECT_EQ(backup_notes(std::string(1500, 'n')), std::string(1000, 'n'));
    // The limit counts characters and not bytes: the two bytes C3 A9 are one character, so 999
    // more fit behind it and the result is 1001 bytes long.
    EXPECT_EQ(backup_notes("\xC3\xA9" + std::string(1500, 'n')), "\xC3\xA9" + std::string(999, 'n'));
}

// The accepted values sit right at each limit and the refused ones just past it, so moving a limit
// by one breaks a line here.
TEST(BackupChecks, RefuseWhatTheHostScriptsWouldNotTake)
{
    const auto not_store = [](const std::string& folder) {
        return ProviderError::invalid("\"" + folder + "\" is not a storage folder of this host");
    };
    EXPECT_TRUE(check_store_name(std::string(400, 's')));
    // A shared folder passes as a name; whether an operation can use one is decided later.
    EXPECT_TRUE(check_store_name("\\\\nas\\vms"));
    // Besides the empty and the overlong name these hold a tab, the control character U+0085
    // written as two bytes of UTF-8, and a byte that cannot occur in UTF-8.
    for (const std::string& folder : { std::string(), std::string(401, 's'), std::string("D:\\a\tb"),
             std::string("D:\\a\xC2\x85"), std::string("D:\\\xFF") })
        EXPECT_EQ(check_store_name(folder).error(), not_store(folder));

    // 151 characters is the longest id, and a reference without a node is fine at this stage.
    EXPECT_TRUE(check_backup_ref({ k_store, std::nullopt, std::string(151, 'b') }));
    EXPECT_TRUE(check_backup_ref({ k_store, std::nullopt, "_x.y-1" }));
    // An id may not begin with a dot or hold a space or a path separator, so a value such as ..\x
    // cannot lead to a folder outside the store.
    for (const std::string& id : { std::string(), std::string(152, 'b'), std::string(".hidden"), std::string("a b"),
             std::string("..\\x"), std::string("a/b") })
        EXPECT_EQ(check_backup_ref({ k_store, std::nullopt, id }).error(),
            ProviderError::invalid("\"" + id + "\" is not a backup Stallwick made"));
    // The folder inside the reference is checked too, with the same message as a folder on its
    // own.
    EXPECT_EQ(check_backup_ref({ "", std::nullopt, "b" }).error(), not_store(""));

    EXPECT_TRUE(check_guest_name(std::string(100, 'g')));
    EXPECT_TRUE(check_guest_name("web server (old)"));
    // Letters outside ASCII are allowed in a guest's name, though not in a backup's id.
    EXPECT_TRUE(check_guest_name("\xC3\xA9t\xC3\xA9"));
    // An empty name, a space at either end, a dot at the end and a line break are refused with the
    // same text as the characters it lists.
    for (const std::string& name :
        { std::string(), std::string(101, 'g'), std::string("web."), std::string(" web"), std::string("web "),
            std::string("a:b"), std::string("a\\b"), std::string("a/b"), std::string("a*b"), std::string("a?b"),
            std::string("a\"b"), std::string("a<b"), std::string("a>b"), std::string("a|b"), std::string("a\nb") })
        EXPECT_EQ(check_guest_name(name).error(),
            ProviderError::invalid("\"" + name
                + "\" is not a name for a Hyper-V guest (up to 100 characters, none of \\ / : * ? \" < > |)"));
}

TEST_F(ChangeTest, BackupOperationsCheckEverythingBeforeSending)
{
    // Bad only in its id, which begins with a dot, and without a node, so no check of the host's
    // name comes into play.
    const BackupRef bad_name { k_store, std::nullopt, ".x" };
    // An empty folder is not the same as none: nullopt asks for every folder, while an empty
    // string is a name and a wrong one.
    EXPECT_EQ(
        failure(provider->backups(std::string())), ProviderError::invalid("\"\" is not a storage folder of this host"));
    EXPECT_EQ(failure(provider->backup_create(k_web_ref, { "D:\\\x01", BackupMode::snapshot, std::nullopt })).kind,
        ProviderErrorKind::invalid);
    EXPECT_EQ(
        failure(provider->backup_delete(bad_name)), ProviderError::invalid("\".x\" is not a backup Stallwick made"));
    EXPECT_EQ(failure(provider->backup_protect(bad_name, Protection::protect)).kind, ProviderErrorKind::invalid);
    EXPECT_EQ(failure(provider->backup_verify(bad_name)).kind, ProviderErrorKind::invalid);
    // The restore checks the backup, then the new name, then the folder.
    EXPECT_EQ(failure(provider->backup_restore(bad_name, { "", "a:b", std::nullopt })).text,
        "\".x\" is not a backup Stallwick made");
    // Name and folder are both wrong here, and the error must be about the name. The next call has
    // a good name, so the folder's error shows.
    EXPECT_EQ(failure(provider->backup_restore(k_backup, { "", std::string(101, 'n'), std::string("\t") })).text,
        "\"" + std::string(101, 'n')
            + "\" is not a name for a Hyper-V guest (up to 100 characters, none of \\ / : * ? \" < > |)");
    EXPECT_EQ(failure(provider->backup_restore(k_backup, { "", "web2", std::string("\t") })).text,
        "\"\t\" is not a storage folder of this host");
    // The log also notes each start of a process, so an empty one means that the provider did not
    // even open a connection.
    EXPECT_TRUE(host->log().empty());
    // Then the nodes: the backup's, and the one the restore names.
    const BackupRef elsewhere { k_store, std::string("HV02"), "web-1" };
    // The reference is well formed, so it gets past the first checks and fails on its node.
    EXPECT_EQ(failure(provider->backup_delete(elsewhere)),
        ProviderError::not_found("this connection has no host called HV02"));
    // The backup's own node is right and the one for the restore is not. The message repeats it as
    // the caller wrote it, in small letters.
    EXPECT_EQ(failure(provider->backup_restore(k_backup, { "hv02", "web2", std::nullopt })),
        ProviderError::not_found("this connection has no host called hv02"));
    // Two nodes were checked with one probe: the host's name is kept after the first answer.
    EXPECT_EQ(host->scripts_run(), std::vector<std::string> { "probe {}" });
    EXPECT_TRUE(ok(provider->tasks(10)).empty());
}

TEST_F(ChangeTest, BackupsAreListedFromEveryFolderOrOne)
{
    const auto all = ok(provider->backups(std::nullopt));
    // Stops here when the count is wrong, as both entries are read by index below.
    ASSERT_EQ(all.backups.size(), 2u);
    // Filled in field by field and compared as a whole, so a value lost or misread on the way from
    // the script's answer shows up.
    Backup web;
    // The call named no node, yet each backup comes back with the one it lies on and can be passed
    // on to the other operations as it is.
    web.backup = { k_store, std::string("HV01"), "web-20261216-101500" };
    web.guest_kind = GuestKind::vm;
    web.guest_id = k_web;
    web.guest_name = "web";
    web.time = 1781604900;
    // 40 GiB and 1024 bytes, more than 32 bits can hold, so the size has to stay in 64 bits all
    // the way.
    web.size = 42949673984u;
    web.format = "Hyper-V export";
    web.notes = "before the upgrade";
    web.protected_ = true;
    web.verified = Verified::ok;
    web.encrypted = false;
    EXPECT_EQ(all.backups[0], web);
    // No value stands for a backup without a result of a check, which is not the same as one that
    // failed it.
    EXPECT_EQ(all.backups[1].verified, std::nullopt);
    // A folder with an unreadable backup does not fail the list. The readable ones are returned,
    // and the problem is reported beside them with its folder and host.
    EXPECT_EQ(
        all.unread, (std::vector<StoreProblem> { { "E:\\Old", std::string("HV01"), "Invalid JSON primitive: x." } }));
    ok(provider->backups(k_store));
    // There is no probe before either list, since the script's answer brings the host's name
    // along.
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "backup-list {\"store\":null}", "backup-list {\"store\":\"D:\\\\VMs\"}" }));
    // Four backslashes in the source are two in the JSON and one once it is read, as the expected
    // error shows.
    host->answer("backup-list", host_failure("SW[invalid] D:\\\\VMs is not a storage folder of this host"));
    EXPECT_EQ(
        failure(provider->backups(k_store)), ProviderError::invalid("D:\\VMs is not a storage folder of this host"));
}

TEST_F(ChangeTest, DeletingAndProtectingAreFinishedTasksOfTheHost)
{
    // Without a node the backup belongs to the host of this connection, which the task must then
    // show as HV01.
    const BackupRef no_node { k_store, std::nullopt, "db-20261215-230000" };
    const auto deleted = ok(provider->backup_delete(no_node));
    ASSERT_TRUE(deleted);
    ok(provider->backup_protect(k_backup, Protection::protect));
    ok(provider->backup_protect(k_backup, Protection::unprotect));
    // The first change asks for the host's name and the other two use the kept answer, so there is
    // one probe for three scripts.
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "probe {}", R"(backup-delete {"id":"db-20261215-230000","store":"D:\\VMs"})",
            R"(backup-protect {"id":"web-20261216-101500","protect":true,"store":"D:\\VMs"})",
            R"(backup-protect {"id":"web-20261216-101500","protect":false,"store":"D:\\VMs"})" }));
    const auto tasks = ok(provider->tasks(10));
    ASSERT_EQ(tasks.size(), 3u);
    // The list runs from newest to oldest, so the deletion, done first, stands last.
    EXPECT_EQ(tasks[0].kind, "unprotect backup");
    EXPECT_EQ(tasks[1].kind, "protect backup");
    EXPECT_EQ(tasks[2].kind, "delete backup");
    EXPECT_EQ(tasks[2].id, deleted->id);
    EXPECT_EQ(tasks[2].target, "db-20261215-230000");
    EXPECT_EQ(tasks[2].node, "HV01");
    EXPECT_EQ(tasks[2].state, TaskState::ok());

    host->answer("backup-delete",
        host_failure("SW[refused] the backup web-20261216-101500 is protected; take the protection off first"));
    EXPECT_EQ(failure(provider->backup_delete(k_backup)),
        ProviderError::refused("the backup web-20261216-101500 is protected; take the protection off first"));
    // The task's text has "the server refused: " in front, which display_text() adds for this
    // kind; the error's own text does not have it.
    EXPECT_EQ(ok(provider->tasks(1))[0].state,
        TaskState::failed(
            "the server refused: the backup web-20261216-101500 is protected; take the protection off first"));
}

TEST_F(ChangeTest, BackingUpCheckingAndRestoringAreJobs)
{
    // Node and id are in the other case from the host's own, to show which spelling ends up where.
    const GuestRef upper { "hv01", GuestKind::vm, k_web_upper };
    const auto backing_up
        = ok(provider->backup_create(upper, { k_store, BackupMode::suspend, std::string("nightly\nrun") }));
    // Recorded as running at once, with the host's name and the guest as the caller named it.
    auto info = ok(provider->task(backing_up));
    // Read before the job is waited for, so these fields are set when the task is made and not
    // when it ends.
    EXPECT_EQ(info.kind, "back up");
    EXPECT_EQ(info.node, "HV01");
    // The task keeps the capitals of the caller, while the script further down gets the id as
    // k_web.
    EXPECT_EQ(info.target, k_web_upper);
    EXPECT_EQ(ended(backing_up).state, TaskState::ok());

    // Set before the job begins, since the job runs its script without further calls from the
    // test.
    host->answer(
        "backup-verify", host_failure("SW[refused] the backup is damaged: Virtual Machines\\\\x.vmcx has changed"));
    const auto checking = ok(provider->backup_verify(k_backup));
    EXPECT_EQ(ok(provider->task(checking)).kind, "check backup");
    const auto checked = ended(checking);
    EXPECT_EQ(checked.target, "web-20261216-101500");
    // A job records the bare text of the failure, without the "the server refused: " that a
    // finished change puts in front.
    EXPECT_EQ(checked.state, TaskState::failed("the backup is damaged: Virtual Machines\\x.vmcx has changed"));

    const auto restoring = ok(provider->backup_restore(k_backup, { "HV01", "web restored", std::nullopt }));
    const auto restored = ended(restoring);
    EXPECT_EQ(restored.kind, "restore backup");
    // A restore is listed under the name of the new guest, not under the id of the backup it came
    // from.
    EXPECT_EQ(restored.target, "web restored");
    EXPECT_EQ(restored.state, TaskState::ok());
    // An empty node stands for the backup's own host, and the folder given here replaces the null
    // of the restore before it.
    ok(provider->backup_restore(k_backup, { "", "web3", std::string("E:\\Guests") }));
    // Nothing waits for this last restore, so the event loop is run one handler at a time until
    // its script, the ninth entry, has arrived. Comparing earlier would find the list short.
    for (auto ran = host->scripts_run(); ran.size() < 9; ran = host->scripts_run())
        loop.context().run_one();

    // Each job's process answers a read before the job's own script goes to it.
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "probe {}", "probe {}",
            R"(backup-create {"id":")" + k_web + R"(","mode":"suspend","notes":"nightlyrun","store":"D:\\VMs"})",
            "probe {}", R"(backup-verify {"id":"web-20261216-101500","store":"D:\\VMs"})", "probe {}",
            R"(backup-restore {"id":"web-20261216-101500","name":"web restored","storage":null,"store":"D:\\VMs"})",
            "probe {}",
            R"(backup-restore {"id":"web-20261216-101500","name":"web3","storage":"E:\\Guests","store":"D:\\VMs"})" }));
    // Every job had a process of its own.
    const auto log = host->log();
    // Four jobs and the process that answered the first probe make five. A job sharing a process
    // would lower the count.
    EXPECT_EQ(std::count(log.begin(), log.end(), "start"), 5);
}

// What the host runs cannot be run here; these are the steps each script must take, so an edit
// that drops one shows.
TEST(BackupScripts, TakeTheStepsTheHostReliesOn)
{
    namespace scripts = stallwick::hyperv::scripts;
    struct Case {
        std::string_view script;
        // Pieces of text that must occur word for word. Some run across a line break, such as
        // Get-SWVm followed by Need-Store, and so also hold that one step comes directly after the
        // other.
        std::vector<std::string_view> steps;
    };
    // Some steps depend on a partner in another script: backup_create exports into "$dest.swpart"
    // and renames it at the end, and backup_list passes over *.swpart, so an unfinished export is
    // not listed as a backup. Change such pairs together.
    const Case cases[] = {
        { scripts::backup_create,
            { "$v = Get-SWVm $A.id\nNeed-Store $A.store", "-notmatch '^[A-Za-z]:\\\\'", "'[^A-Za-z0-9_-]', '_'",
                "ToString('yyyyMMdd-HHmmss')", "try again in a second", "$need + 1GB", "\"$dest.swpart\"",
                "-in 'Running', 'Paused'", "Save-VM -VM $v; $again = $true", "Need-Shutdown $v; Stop-VM -VM $v",
                "Export-VM -VM $v -Path $part", "} finally {\n        # A guest saved",
                "Start-VM -VM (Get-VM -Id $v.VMId)", "Get-FileHash -LiteralPath $_.FullName -Algorithm SHA256",
                "ConvertTo-Json -InputObject $meta -Depth 6", "Rename-Item -LiteralPath $part -NewName $name",
                "Remove-Item -LiteralPath $part -Recurse -Force -ErrorAction SilentlyContinue\n    throw",
                "Out-SW @{ id = $name }" } },
        { scripts::backup_list,
            { "Need-Store $A.store", "$dirs = Stores", "-notlike '*.swpart'", "ConvertFrom-Json",
                "$unread += @{ store = $s; problem =", "Out-SW @{ host = $env:COMPUTERNAME; items = $items; unread" } },
        { scripts::backup_delete,
            { "Find-Backup $A.store $A.id", "take the protection off first",
                "Remove-Item -LiteralPath $b.dir -Recurse" } },
        { scripts::backup_protect, { "Find-Backup $A.store $A.id", "$b.meta.protected =", "Save-Meta $b" } },
        { scripts::backup_verify,
            { "Find-Backup $A.store $A.id", "'it lists no files'", "is missing", "has changed",
                "Length -ne [int64]$f.size -or (Get-FileHash", "$b.meta.verified_time =",
                "Save-Meta $b\nif ($bad.Count)", "the backup is damaged: $($bad -join '; ')" } },
        { scripts::backup_restore,
            { "Find-Backup $A.store $A.id", "Get-VM -Name $A.name", "Need-Store $to", "there is a folder $dest already",
                "$_.Directory.Name -eq 'Virtual Machines'", "guest settings files, not one",
                "Compare-VM -Path $vmcx[0].FullName -Copy -GenerateNewId", "'Virtual Hard Disks'", "33012",
                "Disconnect-VMNetworkAdapter", "cannot be brought back on this host",
                "Import-VM -CompatibilityReport $report", "Rename-VM -VM $new -NewName $A.name",
                "Remove-VM -VM $new -Force", "Out-SW @{ id = \"$($new.VMId)\".ToLower() }" } },
        { scripts::checkpoint_take,
            { "$v = Get-SWVm $A.id", "already has a checkpoint called", "'Standard' } else { $want = 'ProductionOnly'",
                "Set-VM -VM $v -Notes $A.notes", "Checkpoint-VM -VM $v -SnapshotName $A.name",
                "-not $A.memory -and \"$($v.State)\" -eq 'Running'", "$($_.Exception.Message.Trim()) A checkpoint",
                "} finally {\n    Set-VM -VM $v -Notes $notes", "Set-VM -VM $v -CheckpointType $type" } },
        { scripts::checkpoint_lookup,
            { "$v = Get-SWVm $A.id", "has no checkpoint called", "rename one in Hyper-V Manager first",
                "$cp = $found[0]" } },
        { scripts::checkpoint_delete, { "Remove-VMSnapshot -VMSnapshot $cp -Confirm:$false" } },
        { scripts::checkpoint_rollback,
            { "-in 'Saved', 'Paused'", "Restore-VMSnapshot -VMSnapshot $cp -Confirm:$false", "AddSeconds(30)",
                "Start-Sleep -Milliseconds 250", "Set-VM -VM (Get-VM -Id $v.VMId) -Notes $notes" } },
    };
    for (const auto& c : cases) {
        std::size_t answers = 0;
        // The space after the name belongs to the search, so only calls with an argument count.
        // Each search begins one character past the last hit, or it would find the same one
        // forever.
        for (auto at = c.script.find("Out-SW "); at != std::string_view::npos; at = c.script.find("Out-SW ", at + 1))
            ++answers;
        // A script gives one answer. checkpoint_lookup gives none, as it only sets the $cp that
        // the delete and rollback scripts go on to use.
        EXPECT_EQ(answers, c.script == scripts::checkpoint_lookup ? 0u : 1u) << c.script;
        // Each search begins at the top of the script, so the order of the steps in the table is
        // not enforced, and a step that is gone does not hide the next.
        for (const auto step : c.steps)
            EXPECT_NE(c.script.find(step), std::string_view::npos) << step;
    }
}
