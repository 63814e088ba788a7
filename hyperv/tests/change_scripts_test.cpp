// The change scripts as the host runs them: each answers once, begins with its guest where it
// has one, and holds the texts the host's refusals are told with (the stand-in host cannot run
// PowerShell, so these texts are checked here).

#include "hyperv/embedded_scripts.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

using namespace stallwick::hyperv;

namespace {

// Counts matches that do not overlap, as the search goes on after the end of each match: "aa" is
// found once in "aaa". The piece must not be empty, or the search would stay where it is.
std::size_t occurrences(std::string_view text, std::string_view piece)
{
    std::size_t count = 0;
    // The search position moves on by the length of the piece, so text already counted is not
    // looked at again.
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

} // namespace

// Compares plain text and runs nothing. A changed wording, variable name or even spacing in a
// script has to be changed here too if it lies within one of the pieces.
TEST(ChangeScripts, EachHoldsItsStepsAndTexts)
{
    // The name serves the failure output and the one exception below. The texts are views, which
    // is enough because string literals live as long as the program.
    struct Case {
        std::string_view name;
        std::string_view script;
        bool about_a_guest;
        std::vector<std::string_view> holds;
    };
    // The pieces are script source before PowerShell fills it in, so $v, $A.name and the like
    // appear as written, with the quotes that surround a message. The flag is false for guest-new,
    // cd-image-add and part-finish: the first makes its guest, and the other two work on files, so
    // none of them looks up an existing guest by id.
    const std::vector<Case> cases = {
        { "guest-new", scripts::guest_new, false,
            { "Fail 'invalid' \"there is already a guest called $($A.name)\"", "Need-Store $A.store",
                "\"$($A.switch) is not a virtual switch of this host\"",
                "\"$($A.iso) is not a CD image in a storage folder of this host\"",
                "\"$f is not a disk image in $($A.store)\"", "Fail 'refused' \"$f is a disk of a guest already\"",
                "\"there is a file $vhd already\"", "\"there is a folder $own already\"", "-SizeBytes $A.size -Dynamic",
                "\"$($A.name)-disk$k.vhdx\"", "-SecureBootTemplate MicrosoftWindows",
                "-SecureBootTemplate MicrosoftUEFICertificateAuthority",
                "Set-VMKeyProtector -VM $made -NewLocalKeyProtector", "Enable-VMTPM -VM $made",
                "@('CD', 'IDE', 'LegacyNetworkAdapter', 'Floppy')", "throw $failure",
                "if ($A.start) { Start-VM -VM $made }", "Out-SW @{ id = \"$($made.VMId)\" }" } },
        { "guest-edit", scripts::guest_edit, true,
            { "Need-Off $v 'change its number of CPUs'", "Set-VMProcessor -VM $v -Count $A.cpus",
                "$m.MaximumBytes = $A.memory", "$m.MinimumBytes = $A.memory",
                "\"$w is not something a Generation 1 guest starts from (cd, ide, network, floppy)\"",
                "Set-VMFirmware -VM $v -BootOrder $devices", "Set-VMBios -VM $v -StartupOrder $order",
                "Rename-VM -VM $v -NewName $A.name" } },
        { "guest-delete", scripts::guest_delete, true,
            { "Need-Off $v 'be deleted'", "No-Checkpoints $v 'delete its disks with it'", "Only-Mine $v $f",
                "Remove-VM -VM $v -Force", "VirtualMachinePath", "VirtualHardDiskPath" } },
        { "guest-clone", scripts::guest_clone, true,
            { "Need-Off $v 'be copied'", "\"there is a folder $dest already\"",
                "'swcopy-' + [guid]::NewGuid().ToString('N')", "Fail 'refused' 'the export made no settings file'",
                "-Copy -GenerateNewId", "-DynamicMacAddress", "} finally {" } },
        { "disk-add", scripts::disk_add, true,
            { "Need-Off $v 'be given its first SCSI controller'", "Add-VMScsiController -VM $v",
                "Add-VMHardDiskDrive -VM $v -ControllerType SCSI -Path $file", "Out-SW @{ path = $file }" } },
        { "disk-grow", scripts::disk_grow, true,
            { "\"$($A.slot) is a CD drive\"", "No-Checkpoints $v 'make a disk bigger'",
                "'a disk is only ever made bigger, never smaller'", "Resize-VHD -Path $d.Path -SizeBytes $A.size" } },
        { "disk-remove", scripts::disk_remove, true,
            { "Remove-VMDvdDrive", "No-Checkpoints $v 'delete a disk file'", "Only-Mine $v $file",
                "Remove-VMHardDiskDrive" } },
        { "disk-move", scripts::disk_move, true,
            { "\"$($A.slot) is a CD drive\"", "No-Checkpoints $v 'move a disk'",
                "\"that disk is in $($A.store) already\"", "\"there is a file $to already\"", "Move-VMStorage",
                "Out-SW @{ path = $to }" } },
        { "card-add", scripts::card_add, true,
            { "\"$($A.switch) is not a virtual switch of this host\"",
                "Add-VMNetworkAdapter -VM $v -SwitchName $A.switch" } },
        { "card-remove", scripts::card_remove, true, { "Find-Card $v $A.slot", "Remove-VMNetworkAdapter" } },
        { "cd-set", scripts::cd_set, true,
            { "\"$($v.Name) has no CD drive\"", "Need-Off $v 'be given a CD drive'",
                "Add-VMDvdDrive -VM $v -Path $A.iso", "Set-VMDvdDrive -VMDvdDrive $dvd -Path $A.iso" } },
        { "cd-image-add", scripts::cd_image_add, false,
            { "\"$($A.store) is a shared folder; Stallwick copies CD images only to a folder on one of the host's own "
              "drives\"",
                "\"$($A.name) is in $($A.store) already\"", "'iso', 'isos'", "(Join-Path $A.store 'ISO')",
                "\"$final is there already\"",
                "\"drive $($A.store.Substring(0, 2)) has $([math]::Round($vol.SizeRemaining / 1GB, 1)) GB free; the "
                "image needs $([math]::Round($A.size / 1GB, 1)) GB and 1 GB is kept spare\"",
                "Out-SW @{ part = $part; final = $final }" } },
        { "part-finish", scripts::part_finish, false,
            { "\"not a part file of Stallwick's\"",
                "\"only $got of $($A.size) bytes arrived; the part copied was removed\"",
                "Rename-Item -LiteralPath $A.part" } },
    };
    for (const auto& c : cases) {
        // Puts the script's name beside each failure in this round, since the checks are the same
        // for all the scripts.
        SCOPED_TRACE(c.name);
        // Counts the places in the text where an answer is written, not the answers of one run.
        // The blank after the name is part of the piece. part-finish has two such places, so a new
        // branch with its own answer changes the number expected here.
        EXPECT_EQ(occurrences(c.script, "Out-SW "), c.name == "part-finish" ? 2u : 1u);
        // Checks both ways: a script about a guest must have this line, and the others must not.
        // The line feed makes it match only if nothing follows on the same line, not even a
        // carriage return.
        EXPECT_EQ(c.script.find("$v = Get-SWVm $A.id\n") != std::string_view::npos, c.about_a_guest);
        // Looks only for presence, so the order of the pieces in a script is not checked. With
        // EXPECT, one run reports each missing piece instead of stopping at the first.
        for (const auto piece : c.holds)
            EXPECT_NE(c.script.find(piece), std::string_view::npos) << piece;
    }
}
