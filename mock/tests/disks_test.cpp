/*
 * Drives the mock provider's calls for disks, network cards, CD images and disk export and import,
 * and pins down the exact results, error kinds and error texts. Each test gets a new fixture,
 * starts from the seeded guests and reads the outcome back through the hardware, guest, media and
 * task queries. Within a test the order of calls matters, because later expectations build on
 * earlier changes. Many refusals use a request with two faults, so that the error shows which
 * check runs first. Calls that answer with a task are checked by its kind; the others must leave
 * the task list empty.
 */
#include "lab_fixture.hpp"

#include "testing/files.hpp"

#include <filesystem>
#include <fstream>

using namespace stallwick::mock;
using namespace stallwick::mock::testing;
using stallwick::testing::read_file;

namespace {

// Adds a scratch folder to the lab fixture, because media, export and import calls work on real
// files.
class Disks : public LabTest {
protected:
    // Creates the file or replaces its contents. The temporary stream closes at the end of its
    // statement, so the bytes are written out before the path is returned. Binary mode keeps the
    // size equal to the content's length, which the media size check relies on.
    std::filesystem::path file(const std::string& name, std::string_view content)
    {
        auto path = m_folder / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Must stay above m_folder: members are initialised in order of declaration, and m_folder
    // takes its path from this one.
    stallwick::testing::ScratchFolder m_scratch { "stallwick-disks" };
    const std::filesystem::path m_folder = m_scratch.path();
};

} // namespace

// The VM starts with ide2 and scsi0, so the new disk becomes scsi1 at index 2 and the total goes
// from 32 to 42 GiB. The boot order does not pick it up. On a container the first free slot is
// mp0.
TEST_F(Disks, AddTakesTheFirstFreeSlot)
{
    auto task = success(lab.disk_add(k_web, "local", 10 * k_gib));
    ASSERT_TRUE(task);
    EXPECT_EQ(success(lab.task(*task)).kind, "add disk");
    auto hw = hardware(k_web);
    ASSERT_EQ(hw.disks.size(), 3u);
    EXPECT_EQ(hw.disks[2], (GuestDisk { "scsi1", false, "local:disk-scsi1", "local", 10 * k_gib }));
    EXPECT_EQ(guest(k_web).disk_max, 42 * k_gib);
    EXPECT_EQ(hw.boot, (std::vector<std::string> { "scsi0", "ide2", "net0" }));

    success(lab.disk_add(k_dns, "local", k_gib));
    auto dns = hardware(k_dns);
    ASSERT_EQ(dns.disks.size(), 2u);
    EXPECT_EQ(dns.disks[1].slot, "mp0");
}

// Guest 555 does not exist, so the two last calls tell the checks apart: 1.5 MiB is not a whole
// MiB and fails on size, while 1 MiB, the smallest size allowed, gets as far as the guest lookup.
TEST_F(Disks, AddRefusals)
{
    expect_error(failure(lab.disk_add(k_web, "vault", k_gib)), ProviderErrorKind::not_found, "storage \"vault\"");
    // The size is checked before the guest is looked up.
    expect_error(failure(lab.disk_add({ "alpha", GuestKind::vm, "555" }, "local", k_mib + k_mib / 2)),
        ProviderErrorKind::invalid, "a disk is from 1 MiB to 65536 GiB, in whole MiB");
    expect_error(failure(lab.disk_add({ "alpha", GuestKind::vm, "555" }, "local", k_mib)), ProviderErrorKind::not_found,
        "guest alpha/vm/555");
}

TEST_F(Disks, AddWhenEverySlotIsTakenIsRefused)
{
    // scsi0 is taken from the start, so 29 adds fill scsi1 to scsi29 and use up all 30 slots.
    for (int i = 1; i < 30; ++i)
        ASSERT_TRUE(run(lab.disk_add(k_web, "local", k_mib))) << i;
    auto before = hardware(k_web).disks.size();
    expect_error(failure(lab.disk_add(k_web, "local", k_mib)), ProviderErrorKind::refused,
        "the guest has no free scsi slot for a disk left");
    EXPECT_EQ(hardware(k_web).disks.size(), before);
}

// Asking for the current size is refused just like a smaller one, and the CD drive does not count
// as a disk here.
TEST_F(Disks, GrowOnlyMakesBigger)
{
    expect_error(failure(lab.disk_grow(k_web, "scsi0", 32 * k_gib)), ProviderErrorKind::invalid,
        "scsi0 is that big already; a disk can only be made bigger");
    expect_error(failure(lab.disk_grow(k_web, "ide2", 40 * k_gib)), ProviderErrorKind::not_found, "disk \"ide2\"");
    expect_error(failure(lab.disk_grow(k_web, "scsi0", 0)), ProviderErrorKind::invalid,
        "a disk is from 1 MiB to 65536 GiB, in whole MiB");
    auto task = success(lab.disk_grow(k_web, "scsi0", 40 * k_gib));
    ASSERT_TRUE(task);
    EXPECT_EQ(success(lab.task(*task)).kind, "grow disk");
    EXPECT_EQ(guest(k_web).disk_max, 40 * k_gib);
    // Index 1, because the CD drive comes first in the list.
    EXPECT_EQ(hardware(k_web).disks[1].size, 40 * k_gib);
}

// Disks can live on "local" alone in this lab, so a move either names the store the disk is on
// already or one that is not found. The last call has a wrong slot and a wrong store; the slot is
// reported.
TEST_F(Disks, MoveAlwaysFails)
{
    expect_error(
        failure(lab.disk_move(k_web, "scsi0", "local")), ProviderErrorKind::invalid, "scsi0 is on local already");
    expect_error(failure(lab.disk_move(k_web, "scsi0", "vault")), ProviderErrorKind::not_found, "storage \"vault\"");
    expect_error(failure(lab.disk_move(k_web, "ide2", "vault")), ProviderErrorKind::not_found, "disk \"ide2\"");
    EXPECT_TRUE(tasks().empty());
}

TEST_F(Disks, Remove)
{
    expect_error(failure(lab.disk_remove(k_dns, "rootfs", DeleteVolume::remove)), ProviderErrorKind::refused,
        "a container cannot be without its root disk");
    // By the slot's name alone, even on a guest without such a disk.
    expect_error(failure(lab.disk_remove(k_web, "rootfs", DeleteVolume::remove)), ProviderErrorKind::refused,
        "a container cannot be without its root disk");
    expect_error(failure(lab.disk_remove(k_web, "ide2", DeleteVolume::remove)), ProviderErrorKind::refused,
        "ide2 is the CD drive, not a disk");
    expect_error(
        failure(lab.disk_remove(k_web, "scsi5", DeleteVolume::keep)), ProviderErrorKind::not_found, "disk \"scsi5\"");
    auto task = success(lab.disk_remove(k_web, "scsi0", DeleteVolume::keep));
    ASSERT_TRUE(task);
    EXPECT_EQ(success(lab.task(*task)).kind, "remove disk");
    // The total falls to zero as scsi0 was the one disk counted; the CD drive that remains adds
    // nothing. The boot order below still names scsi0.
    EXPECT_EQ(guest(k_web).disk_max, 0u);
    auto hw = hardware(k_web);
    EXPECT_EQ(hw.disks.size(), 1u);
    EXPECT_EQ(hw.boot, (std::vector<std::string> { "scsi0", "ide2", "net0" }));
}

TEST_F(Disks, CardsTakeTheFirstFreeSlot)
{
    // Both the bridge and the guest are unknown; the bridge is reported, so it is checked first.
    expect_error(failure(lab.card_add({ "alpha", GuestKind::vm, "555" }, "vmbr2")), ProviderErrorKind::not_found,
        "bridge \"vmbr2\"");
    auto task = success(lab.card_add(k_web, "vmbr1"));
    ASSERT_TRUE(task);
    EXPECT_EQ(success(lab.task(*task)).kind, "add network card");
    EXPECT_EQ(hardware(k_web).cards.back(), (GuestCard { "net1", "vmbr1", "BC:24:11:00:00:01", "virtio" }));
    // Takes net2. Removing net1 then leaves a gap, which the next add fills. The new card still
    // goes to the back of the list, giving net0, net2, net1.
    success(lab.card_add(k_web, "vmbr0"));
    auto removed = success(lab.card_remove(k_web, "net1"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(success(lab.task(*removed)).kind, "remove network card");
    success(lab.card_add(k_web, "vmbr0"));
    auto cards = hardware(k_web).cards;
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[2].slot, "net1");
    expect_error(failure(lab.card_remove(k_web, "net7")), ProviderErrorKind::not_found, "network card \"net7\"");
}

TEST_F(Disks, CardSlotsRunOut)
{
    // net0 exists already, so 31 adds fill net1 to net31. The last address ends in 1F, which is 31
    // in hexadecimal.
    for (int i = 1; i < 32; ++i)
        ASSERT_TRUE(run(lab.card_add(k_web, "vmbr0")));
    EXPECT_EQ(hardware(k_web).cards.back().mac, "BC:24:11:00:00:1F");
    expect_error(failure(lab.card_add(k_web, "vmbr0")), ProviderErrorKind::refused,
        "the guest has no free slot for a network card left");
}

TEST_F(Disks, CdImagesAddedAndPutInTheDrive)
{
    auto image = file("tools.iso", "12345");
    expect_error(failure(lab.media_add("gamma", "local", image, "tools.iso")), ProviderErrorKind::not_found,
        "storage local on gamma keeps no CD images");
    expect_error(failure(lab.media_add("beta", "vault", image, "tools.iso")), ProviderErrorKind::not_found,
        "storage vault on beta keeps no CD images");
    EXPECT_FALSE(success(lab.media_add("beta", "local", image, "tools.iso")).has_value());
    expect_error(failure(lab.media_add("beta", "local", image, "tools.iso")), ProviderErrorKind::refused,
        "tools.iso is already on local");
    expect_error(failure(lab.media_add("alpha", "local", image, "debian-13.iso")), ProviderErrorKind::refused,
        "debian-13.iso is already on local");
    // The same name was refused on beta a moment ago but is free on alpha: names must be unique
    // per host and store, not across the lab.
    success(lab.media_add("alpha", "local", image, "tools.iso"));
    auto missing = m_folder / "missing.iso";
    expect_error(failure(lab.media_add("alpha", "local", missing, "other.iso")), ProviderErrorKind::invalid,
        missing.string() + ": No such file or directory");

    auto media = success(lab.media());
    // Four seeded images plus the two added above. New ones go to the end, so index 4 is the one
    // on beta, with the 5 bytes of "12345" as its size.
    ASSERT_EQ(media.size(), 6u);
    EXPECT_EQ(media[4], (Media { MediaKind::iso, "beta", "local", "local:iso/tools.iso", "tools.iso", 5 }));
    EXPECT_TRUE(tasks().empty());

    success(lab.media_set(k_mail, "local:iso/tools.iso"));
    EXPECT_EQ(hardware(k_mail).disks[0], (GuestDisk { "ide2", true, "local:iso/tools.iso", "local", std::nullopt }));
    success(lab.media_set(k_web, std::string(k_demo_iso)));
    EXPECT_EQ(hardware(k_web).disks[0].volume, std::string(k_demo_iso));
    success(lab.media_set(k_web, std::nullopt));
    // Ejecting clears the volume and the store but keeps the drive itself in the list.
    EXPECT_EQ(hardware(k_web).disks[0], (GuestDisk { "ide2", true, std::nullopt, std::nullopt, std::nullopt }));
    EXPECT_EQ(guest(k_web).disk_max, 32 * k_gib);

    expect_error(failure(lab.media_set(k_dns, std::nullopt)), ProviderErrorKind::refused, "the guest has no CD drive");
    // The volume is a container template and the guest does not exist; the image is what gets
    // reported, so it is checked before the guest.
    expect_error(failure(lab.media_set({ "alpha", GuestKind::vm, "555" }, std::string(k_demo_template))),
        ProviderErrorKind::invalid, "that is not a CD image on this server");
}

TEST_F(Disks, ExportWritesThePracticeDisk)
{
    auto target = m_folder / "out.qcow2";
    EXPECT_EQ(success(lab.disk_export(k_database, "scsi0", target, std::nullopt)), "qcow2");
    EXPECT_EQ(read_file(target), "a practice disk");
    // The old text has 24 characters and the practice disk 15, so an export that failed to
    // truncate would leave a tail behind.
    file("again.qcow2", "much longer old contents");
    success(lab.disk_export(k_web, "scsi0", m_folder / "again.qcow2", "root"));
    EXPECT_EQ(read_file(m_folder / "again.qcow2"), "a practice disk");

    expect_error(
        failure(lab.disk_export(k_web, "ide2", target, std::nullopt)), ProviderErrorKind::not_found, "disk \"ide2\"");
    // A missing parent folder is not created; the export fails with the system's message.
    auto nowhere = m_folder / "no-such-folder" / "x.qcow2";
    expect_error(failure(lab.disk_export(k_web, "scsi0", nowhere, std::nullopt)), ProviderErrorKind::invalid,
        nowhere.string() + ": No such file or directory");
}

// The answer names a volume as if the file had been stored, yet the media list keeps its four
// entries. Removal accepts any node and volume without looking them up.
TEST_F(Disks, ImportNamesTheVolumeAndChangesNothing)
{
    auto image = file("web.qcow2", "x");
    auto imported = success(lab.disk_import("alpha", "local", image, "web.qcow2"));
    EXPECT_EQ(imported, (ImportedDisk { "local:import/web.qcow2", std::nullopt }));
    expect_error(failure(lab.disk_import("alpha", "vault", image, "web.qcow2")), ProviderErrorKind::not_found,
        "storage vault on alpha takes no disk images to import");
    expect_error(failure(lab.disk_import("beta", "local", m_folder / "nope", "n")), ProviderErrorKind::invalid,
        (m_folder / "nope").string() + ": No such file or directory");
    EXPECT_FALSE(success(lab.import_remove("alpha", imported.volume)).has_value());
    EXPECT_FALSE(success(lab.import_remove("anywhere", "anything")).has_value());
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(success(lab.media()).size(), 4u);
}

// Several calls would be refused anyway, with a size of 0, an unknown bridge or a move to the same
// store. Getting the switched-off error from each shows that it comes before the request's own
// checks.
TEST_F(Disks, SwitchedOffChangesNothing)
{
    lab.set_switched_off(true);
    const ProviderError off = ProviderError::unreachable("mock server is switched off");
    auto image = file("a.iso", "x");
    EXPECT_EQ(failure(lab.disk_add(k_web, "local", 0)), off);
    EXPECT_EQ(failure(lab.disk_grow(k_web, "scsi0", 0)), off);
    EXPECT_EQ(failure(lab.disk_move(k_web, "scsi0", "local")), off);
    EXPECT_EQ(failure(lab.disk_remove(k_web, "scsi0", DeleteVolume::remove)), off);
    EXPECT_EQ(failure(lab.card_add(k_web, "vmbr9")), off);
    EXPECT_EQ(failure(lab.card_remove(k_web, "net0")), off);
    EXPECT_EQ(failure(lab.media_add("alpha", "local", image, "a.iso")), off);
    EXPECT_EQ(failure(lab.media_set(k_web, std::nullopt)), off);
    EXPECT_EQ(failure(lab.disk_export(k_web, "scsi0", m_folder / "x", std::nullopt)), off);
    EXPECT_EQ(failure(lab.disk_import("alpha", "local", image, "a")), off);
    EXPECT_EQ(failure(lab.import_remove("alpha", "v")), off);
    EXPECT_FALSE(std::filesystem::exists(m_folder / "x"));
    lab.set_switched_off(false);
    EXPECT_EQ(hardware(k_web).disks.size(), 2u);
}
