// The form fields of a new guest, and the slot and size rules of disks.

#include "proxmox/new_guest_parameters.hpp"

#include <gtest/gtest.h>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::provider;
using Fields = std::vector<FormField>;

// The smallest guest these tests accept as a virtual machine: no media, network, firmware or
// import is set, so each test changes only what it is about. Memory and disk size are held in
// bytes, hence the unit factors.
NewGuest linux_vm()
{
    NewGuest guest;
    guest.node = "pve1";
    guest.name = "web";
    guest.cpus = 2;
    guest.memory = 2048 * k_mib;
    guest.disk_store = "local-lvm";
    guest.disk_size = 32 * k_gib;
    return guest;
}

// The eight fields that open each expected list of a virtual machine, in the order they are sent.
// Memory goes out in MiB, so 2048 * k_mib becomes "2048". Adding a field here moves the disks from
// index 8, which the import test below relies on.
Fields fixed(const NewGuest& g, std::string_view ostype)
{
    return { { "vmid", "105" }, { "name", g.name }, { "sockets", "1" }, { "cores", std::to_string(g.cpus) },
        { "cpu", "x86-64-v2-AES" }, { "memory", std::to_string(g.memory / k_mib) }, { "ostype", std::string(ostype) },
        { "scsihw", "virtio-scsi-single" } };
}

// Takes the head by value, so it can be extended and returned without touching the caller's list.
Fields joined(Fields head, const Fields& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Compares complete lists, so a missing, extra or reordered field fails as surely as a wrong
// value.
TEST(VmParameters, WholeListsForTheUsualKinds)
{
    auto plain = linux_vm();
    auto full = linux_vm();
    full.media = "local:iso/debian.iso";
    full.network = "vmbr0";
    full.description = "front end";
    full.autostart = true;
    full.start = true;
    auto uefi = linux_vm();
    uefi.firmware = Firmware::uefi;
    // No firmware is set here, yet the expected list has UEFI, a TPM and pre-enrolled keys: they
    // follow from the Windows family. The same family also moves the disk to sata and the card to
    // e1000.
    auto windows = linux_vm();
    windows.os = OsFamily::windows;
    windows.network = "vmbr1";
    auto imported = linux_vm();
    imported.os = OsFamily::windows;
    // The 32 GiB from the base guest plays no part once images are given: each disk is sent with
    // size 0 and an import source, and only the first is in the boot order.
    imported.import_disks = { "nfs:import/a.qcow2", "nfs:import/b.vmdk" };
    imported.import_bus = "ide";

    struct Case {
        std::string name;
        NewGuest guest;
        std::string suffix;
        Fields fields;
    };
    const Case cases[] = {
        { "disk only", plain, "",
            joined(fixed(plain, "l26"), { { "scsi0", "local-lvm:32" }, { "boot", "order=scsi0" } }) },
        { "CD, network and flags", full, ",format=qcow2",
            joined(fixed(full, "l26"),
                { { "scsi0", "local-lvm:32,format=qcow2" }, { "ide2", "local:iso/debian.iso,media=cdrom" },
                    { "net0", "virtio,bridge=vmbr0" }, { "boot", "order=scsi0;ide2;net0" },
                    { "description", "front end" }, { "onboot", "1" }, { "start", "1" } }) },
        { "uefi linux", uefi, "",
            joined(fixed(uefi, "l26"),
                { { "scsi0", "local-lvm:32" }, { "boot", "order=scsi0" }, { "bios", "ovmf" }, { "machine", "q35" },
                    { "efidisk0", "local-lvm:1,efitype=4m,pre-enrolled-keys=0" } }) },
        { "windows", windows, "",
            joined(fixed(windows, "win11"),
                { { "sata0", "local-lvm:32" }, { "net0", "e1000,bridge=vmbr1" }, { "boot", "order=sata0;net0" },
                    { "bios", "ovmf" }, { "machine", "q35" },
                    { "efidisk0", "local-lvm:1,efitype=4m,pre-enrolled-keys=1" },
                    { "tpmstate0", "local-lvm:1,version=v2.0" } }) },
        // Windows brought in from disk images keeps its BIOS.
        { "windows from two images on ide", imported, "",
            joined(fixed(imported, "win11"),
                { { "ide0", "local-lvm:0,import-from=nfs:import/a.qcow2" },
                    { "ide1", "local-lvm:0,import-from=nfs:import/b.vmdk" }, { "boot", "order=ide0" } }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = vm_parameters(c.guest, "105", c.suffix);
        // Stops the test here on an error, because the next line reads the value.
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.fields);
    }
}

// Covers the choice of bus for imported disks, then one refusal for each kind of bad input.
TEST(VmParameters, ImportBusAndRefusals)
{
    auto three = linux_vm();
    three.import_disks = { "s:import/a.raw", "s:import/b.raw", "s:import/c.raw" };
    // Two images stay on ide in the test above, but three do not fit there and all move to sata.
    // Index 8 is the first field after the eight fixed ones, so the disks are at 8, 9 and 10.
    three.import_bus = "ide";
    const auto fallback = vm_parameters(three, "105", "");
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)[8].first, "sata0");
    EXPECT_EQ((*fallback)[10].first, "sata2");

    struct Case {
        std::string name;
        NewGuest guest;
        std::string error;
    };
    auto half = linux_vm();
    // One and a half GiB: refused, not rounded.
    half.disk_size = 3 * k_gib / 2;
    half.network = "bad name"; // the size is looked at first
    auto five = linux_vm();
    five.import_disks = std::vector<std::string>(5, "s:import/a.raw");
    five.import_bus = "virtio";
    auto img = linux_vm();
    img.import_disks = { "s:import/a.img" };
    auto cd = linux_vm();
    cd.media = "local:vztmpl/alpine.tar.xz";
    auto net = linux_vm();
    // Sixteen characters, one more than a network name may have.
    net.network = "vmbr0123456789ab";
    const Case cases[] = {
        { "half a GiB", half, "Proxmox makes disks in whole GiB" },
        { "five images", five, "at most 4 disks of this kind are taken in at once" },
        { "not an image", img, "\"s:import/a.img\" is not a disk image to import on this server" },
        { "a template as CD", cd, "\"local:vztmpl/alpine.tar.xz\" is not a CD image on this server" },
        { "bridge of 16", net, "\"vmbr0123456789ab\" is not a network on this server" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Equal only if the call failed with this very error, so a guest that is wrongly accepted
        // fails the check as well.
        EXPECT_EQ(vm_parameters(c.guest, "105", ""), std::unexpected(ProviderError::invalid(c.error)));
    }
}

// A container has its own field names and order, and its root disk is given as a plain size in GiB
// on the store.
TEST(ContainerParameters, FieldsSwapAndTemplate)
{
    NewGuest ct = linux_vm();
    ct.kind = GuestKind::container;
    ct.memory = 256 * k_mib;
    ct.disk_size = 8 * k_gib;
    ct.media = "local:vztmpl/alpine-3.19.tar.xz";
    ct.password = "secret-pw";
    ct.network = "vmbr0";
    ct.start = true;
    const auto got = container_parameters(ct, "200");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got,
        (Fields { { "vmid", "200" }, { "hostname", "web" }, { "ostemplate", "local:vztmpl/alpine-3.19.tar.xz" },
            { "cores", "2" }, { "memory", "256" }, { "swap", "256" }, { "rootfs", "local-lvm:8" },
            { "unprivileged", "1" }, { "password", "secret-pw" }, { "net0", "name=eth0,bridge=vmbr0,ip=dhcp" },
            { "start", "1" } }));
    // Swap follows memory up to 512 MiB: 256 gave 256 above, and 2048 gives 512. Swap is the sixth
    // field, hence index 5.
    ct.memory = 2048 * k_mib;
    EXPECT_EQ(container_parameters(ct, "200")->at(5), (FormField { "swap", "512" }));
    ct.media = "local:iso/debian.iso";
    EXPECT_EQ(container_parameters(ct, "200").error(),
        ProviderError::invalid("\"local:iso/debian.iso\" is not a container template on this server"));
}

TEST(DiskRules, SuffixSlotsAndSizes)
{
    // Stores that keep disks as files get the qcow2 suffix; a block store such as lvmthin, or an
    // unknown type, gets none.
    EXPECT_EQ(disk_format_suffix("dir"), ",format=qcow2");
    EXPECT_EQ(disk_format_suffix("glusterfs"), ",format=qcow2");
    EXPECT_EQ(disk_format_suffix("lvmthin"), "");
    EXPECT_EQ(disk_format_suffix(std::nullopt), "");

    // Only the slot and the CD flag vary between the cases, so the other members stay empty.
    const auto disk = [](std::string slot, bool cd = false) { return GuestDisk { std::move(slot), cd, {}, {}, {} }; };
    struct Case {
        std::vector<GuestDisk> disks;
        std::expected<std::string, ProviderError> slot;
    };
    // Fills sata0 to sata5, leaving no number free on that bus.
    std::vector<GuestDisk> full_sata;
    for (int n = 0; n <= 5; ++n)
        full_sata.push_back(disk("sata" + std::to_string(n)));
    // A CD drive does not decide the bus: beside virtio0 the next slot is virtio1, and with a CD
    // alone it is scsi0. The lowest free number is taken, so scsi1 leaves scsi0 to be used, even
    // with an ide disk listed first. A full bus is an error, not a move to another bus.
    const Case cases[] = {
        { { disk("ide2", true), disk("virtio0") }, "virtio1" },
        { { disk("ide2", true) }, "scsi0" },
        { { disk("scsi0"), disk("ide2", true) }, "scsi1" },
        { { disk("ide0"), disk("scsi1") }, "scsi0" },
        { full_sata, std::unexpected(ProviderError::refused("the guest has no free sata slot left")) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_disk_slot(c.disks), c.slot);

    EXPECT_EQ(whole_gib(20 * k_gib), 20u);
    // One MiB over a whole GiB is refused, so a size is never silently cut or raised.
    EXPECT_EQ(whole_gib(k_gib + k_mib), std::unexpected(ProviderError::invalid("Proxmox makes disks in whole GiB")));

    const std::vector<Storage> stores = { { "local", "pve1", "dir", { "iso" }, true, false, {}, {} },
        { "fast", "pve1", "lvmthin", { "images", "rootdir" }, true, false, {}, {} } };
    // Compares addresses: the result points into the caller's list, which must therefore outlive
    // it and stay unchanged while it is used.
    EXPECT_EQ(disk_store_on(stores, "pve1", "fast").value(), &stores[1]);
    EXPECT_EQ(disk_store_on(stores, "pve1", "local").error(),
        ProviderError::invalid("storage \"local\" does not take virtual machine disks"));
    // A store is looked up by node and name together: "fast" exists, but on pve1.
    EXPECT_EQ(disk_store_on(stores, "pve2", "fast").error(), ProviderError::not_found("storage \"fast\" on pve2"));
}

} // namespace
