/*
 * Feeds short XML texts, and two fixture documents, to the functions that turn libvirt's
 * descriptions into plain values, and compares the answers field by field. Most tests hold a table
 * of cases and run one reader over it, with the input as trace text so that a failure names its
 * row. The tables separate two outcomes: a document that is refused with an error, and one that is
 * accepted while a single value in it stays empty. No daemon is involved and the tests share no
 * changing state, so they can run in any order.
 */
#include "libvirt/libvirt_xml.hpp"

#include "libvirt/tests/fixture.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

using namespace stallwick::libvirt;
using stallwick::libvirt::testing::fixture;
using stallwick::provider::GuestCard;
using stallwick::provider::GuestDisk;
using stallwick::provider::GuestRef;
using stallwick::provider::ProviderErrorKind;
using stallwick::provider::Setting;

namespace {

// Hardware answers carry this reference back unchanged. The fixture's guest is called "test" while
// the id here is "web", which shows that the name comes from the XML and not from the reference.
const GuestRef k_guest { .node = "host1", .id = "web" };

// Joins the texts without escaping anything. Attributes for the root must start with a space, as
// in " type='kvm'", or they would run into the tag name.
std::string domain(const std::string& inside, const std::string& root_attributes = "")
{
    return "<domain" + root_attributes + ">" + inside + "</domain>";
}

// Every reader refuses the same broken texts with the same prefix.
template <class Read> void expect_unreadable(Read read)
{
    // The first three texts are not well-formed: nothing, no markup, and a name element that is
    // never closed. The last two are well-formed XML, so only their document type declaration can
    // get them refused, whether it defines an entity inside or points to an outside file.
    const std::string broken[] = {
        "",
        "not xml at all",
        "<domain><name>x</domain>",
        "<!DOCTYPE domain [<!ENTITY x \"boom\">]><domain><name>&x;</name></domain>",
        "<?xml version='1.0'?><!DOCTYPE domain SYSTEM \"file:///etc/passwd\"><domain/>",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        auto result = read(text);
        // Leaves only this helper, not the test that called it: the remaining texts are skipped
        // for this reader, and the next reader still gets its turn. It must come before error() is
        // used, which needs a failed result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ProviderErrorKind::bad_answer);
        EXPECT_TRUE(result.error().text.starts_with("libvirt's description could not be read: "))
            << result.error().text;
    }
}

} // namespace

TEST(LibvirtXml, EveryReaderRefusesMalformedXmlAndDocumentTypes)
{
    // The lambdas bring readers with different parameters to one shape, taking just the text. The
    // extra arguments are fixed values that must not cause an answer of their own.
    expect_unreadable([](const std::string& t) { return read_guest_hardware(t, k_guest); });
    expect_unreadable([](const std::string& t) { return own_disk_files(t); });
    // The MAC has to be well-formed here. A malformed one is answered with an empty value before
    // the XML is looked at, and the expected refusal would never come.
    expect_unreadable([](const std::string& t) { return card_type_by_mac(t, "aa:bb:cc:dd:ee:ff"); });
    expect_unreadable([](const std::string& t) { return read_guest_settings(t); });
    expect_unreadable([](const std::string& t) { return read_volume(t); });
    expect_unreadable([](const std::string& t) { return read_pool(t, "h", true); });
    expect_unreadable([](const std::string& t) { return read_pool_target(t); });
    expect_unreadable([](const std::string& t) { return read_snapshot(t); });
    expect_unreadable([](const std::string& t) { return read_console_address(t); });
    // With no entity and an acceptable root element, the declaration alone is the reason for the
    // refusal. The whole message is compared here, where the helper above checks only its prefix.
    auto doctype = read_guest_hardware("<!DOCTYPE domain><domain/>", k_guest);
    ASSERT_FALSE(doctype);
    EXPECT_EQ(
        doctype.error().text, "libvirt's description could not be read: a document type declaration is not accepted");
}

TEST(ReadUnsigned, DigitsWithOptionalPlusOnly)
{
    struct Case {
        std::string text;
        // An empty value means the text was refused, which keeps a refusal apart from a real 0.
        std::optional<std::uint64_t> value;
    };
    // 18446744073709551615 is the largest 64-bit value and is accepted; one more must be refused
    // and not wrap round to 0. A sign needs digits after it, and the whole text has to be digits,
    // so "1 2" and "0x10" give nothing instead of 1 and 0.
    const Case cases[] = { { "0", 0 }, { "+42", 42 }, { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt }, { "", std::nullopt }, { "+", std::nullopt }, { "-", std::nullopt },
        { "-1", std::nullopt }, { "1 2", std::nullopt }, { "0x10", std::nullopt }, { "++1", std::nullopt } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_unsigned(c.text), c.value);
    }
}

TEST(GuestHardware, ReadsTheTestDriversGuest)
{
    auto hardware = read_guest_hardware(fixture("test-domain.xml"), k_guest);
    ASSERT_TRUE(hardware) << hardware.error().text;
    EXPECT_EQ(hardware->guest, k_guest);
    EXPECT_EQ(hardware->name, "test");
    EXPECT_EQ(hardware->cpus, 2u);
    // The amount is in bytes: 2097152 KiB times 1024 is 2147483648. It is the guest's current
    // memory, as the settings test on the same fixture lists 8388608 KiB as "memory" and 2097152
    // KiB as "memory now".
    EXPECT_EQ(hardware->memory, 2097152ull * 1024);
    // The reader leaves this unset and does not report false, so a caller can tell "not known"
    // from "off".
    EXPECT_EQ(hardware->autostart, std::nullopt);
    EXPECT_EQ(hardware->disks, (std::vector<GuestDisk> { { .slot = "vda", .volume = "/guest/diskimage1" } }));
    // The MAC address serves as the card's slot too, so both fields hold the same text.
    EXPECT_EQ(hardware->cards,
        (std::vector<GuestCard> { { .slot = "aa:bb:cc:dd:ee:ff", .network = "default", .mac = "aa:bb:cc:dd:ee:ff" } }));
    EXPECT_EQ(hardware->cpu_type, "default");
    EXPECT_EQ(hardware->cpu_types, (std::vector<std::string> { "host-passthrough", "host-model", "default" }));
    EXPECT_EQ(hardware->boot, (std::vector<std::string> { "hd" }));
    EXPECT_EQ(hardware->boot_choices, (std::vector<std::string> { "hd", "cdrom", "network" }));
}

TEST(GuestHardware, ProcessorsAndMemory)
{
    struct Case {
        std::string inside;
        // The current attribute wins over the element's text, so 2 is read from a maximum of 4. A
        // current of 4294967296 is one more than 32 bits hold, and the answer is empty instead of
        // falling back to the element's 1.
        std::optional<std::uint32_t> cpus;
        // Bytes, with KiB assumed when no unit is given: 1024 becomes 1048576. 17179869184 GiB is
        // 2^34 times 2^30, or 2^64, one past the largest value, so the product has to be checked
        // as well as the number.
        std::optional<std::uint64_t> memory;
    };
    // Blanks around a number are ignored. When currentMemory is present it decides alone: 2097152
    // KiB gives 2147483648 although memory says twice that, and if its unit is not taken the
    // answer is empty and memory is not used in its place. A comment in front of the digits also
    // leaves the value empty.
    const Case cases[] = {
        { "<vcpu current='2'>4</vcpu>", 2, std::nullopt },
        { "<vcpu> 4 </vcpu><memory>1024</memory>", 4, 1048576 },
        { "<vcpu>four</vcpu><memory unit='TiB'>1</memory>", std::nullopt, std::nullopt },
        { "<memory unit='KiB'>4194304</memory><currentMemory unit='KiB'>2097152</currentMemory>", std::nullopt,
            2147483648ull },
        { "<memory unit='KiB'>4194304</memory><currentMemory unit='K'>2097152</currentMemory>", std::nullopt,
            std::nullopt },
        { "<memory unit='b'>77</memory>", std::nullopt, 77 },
        { "<memory unit='G'>2</memory>", std::nullopt, 2ull << 30 },
        { "<memory unit='GiB'>17179869184</memory>", std::nullopt, std::nullopt }, // does not fit in 64 bits
        { "<memory><!-- c -->5</memory>", std::nullopt, std::nullopt },
        { "<vcpu current='4294967296'>1</vcpu>", std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        auto hardware = read_guest_hardware(domain(c.inside), k_guest);
        // A bad number is no reason to refuse the guest. The read succeeds in each row and only
        // the field concerned stays empty.
        ASSERT_TRUE(hardware) << hardware.error().text;
        EXPECT_EQ(hardware->cpus, c.cpus);
        EXPECT_EQ(hardware->memory, c.memory);
    }
}

TEST(GuestHardware, ProcessorType)
{
    struct Case {
        std::string inside;
        std::string cpu_type;
        // Set when the type is not among the three standard choices. It is then added to the end
        // of the list, so that the guest's present type can still be offered.
        bool extra_choice;
    };
    // A custom model of qemu64 counts as "default", with or without the mode attribute and with
    // blanks around the name; another model, such as Skylake-Client, stays "custom". An empty mode
    // attribute is kept as an empty type, and that too becomes a fourth choice.
    const Case cases[] = {
        { "", "default", false },
        { "<cpu mode='custom'><model>qemu64</model></cpu>", "default", false },
        { "<cpu><model> qemu64 </model></cpu>", "default", false },
        { "<cpu mode='custom'><model>Skylake-Client</model></cpu>", "custom", true },
        { "<cpu mode='host-passthrough'/>", "host-passthrough", false },
        { "<cpu mode=''/>", "", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        auto hardware = read_guest_hardware(domain(c.inside), k_guest);
        ASSERT_TRUE(hardware);
        EXPECT_EQ(hardware->cpu_type, c.cpu_type);
        EXPECT_EQ(hardware->cpu_types.size(), c.extra_choice ? 4u : 3u);
        if (c.extra_choice) {
            EXPECT_EQ(hardware->cpu_types.back(), c.cpu_type);
        }
    }
}

TEST(GuestHardware, DisksCardsAndBootOrder)
{
    // Holds entries that must be dropped next to ones that must stay. The first disk has no target
    // and the last interface no MAC, so neither has a slot to be known by; the boot element
    // without a dev is skipped. A disk with no device attribute still counts as a disk.
    const std::string xml
        = domain("<os><boot dev='cdrom'/><boot/><boot dev='hd'/></os><devices>"
                 "<disk device='disk'><source file='/a.img'/></disk>"
                 "<disk device='cdrom'><target dev='sda'/></disk>"
                 "<disk device='disk'><source pool='default' volume='disk.qcow2'/><target dev='vdb'/></disk>"
                 "<disk><source dev='/dev/sdb'/><target dev='vdc'/></disk>"
                 "<interface type='bridge'><mac address='52:54:00:AB:CD:EF'/><source bridge='br0'/>"
                 "<model type='virtio'/></interface>"
                 "<interface type='user'><mac address='52:54:00:00:00:01'/><source network='x'/></interface>"
                 "<interface type='network'><source network='lost'/></interface>"
                 "</devices>",
            " type='kvm'");
    auto hardware = read_guest_hardware(xml, k_guest);
    ASSERT_TRUE(hardware) << hardware.error().text;
    // The volume is the file or device path, or pool and volume joined with a slash, as in
    // "default/disk.qcow2". The CD drive has no source, so its volume stays empty.
    EXPECT_EQ(hardware->disks,
        (std::vector<GuestDisk> { { .slot = "sda", .is_cd = true }, { .slot = "vdb", .volume = "default/disk.qcow2" },
            { .slot = "vdc", .volume = "/dev/sdb" } }));
    // MAC addresses come out in lower case whatever the XML has. A card of type user is reported
    // as network "user" even though its source names network x.
    EXPECT_EQ(hardware->cards,
        (std::vector<GuestCard> {
            { .slot = "52:54:00:ab:cd:ef", .network = "br0", .mac = "52:54:00:ab:cd:ef", .model = "virtio" },
            { .slot = "52:54:00:00:00:01", .network = "user", .mac = "52:54:00:00:00:01" } }));
    EXPECT_EQ(hardware->boot, (std::vector<std::string> { "cdrom", "hd" }));

    // An empty domain is still a guest: it has no boot order, but the three devices to choose from
    // are offered.
    auto bare = read_guest_hardware("<domain/>", k_guest);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->boot.empty());
    EXPECT_EQ(bare->boot_choices.size(), 3u);

    // This text parses, so the refusal is about its root element and has a message of its own,
    // without the "could not be read" prefix.
    auto pool = read_guest_hardware("<pool><name>x</name></pool>", k_guest);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind, ProviderErrorKind::bad_answer);
    EXPECT_EQ(pool.error().text, "libvirt did not describe a guest");
}

TEST(GuestHardware, NamespacedElementsMatchByLocalName)
{
    // The prefix d: is ignored when elements are looked up, the name loses its surrounding blanks,
    // and an empty description counts as none.
    auto hardware = read_guest_hardware(
        "<d:domain xmlns:d='urn:x'><d:name> web </d:name><d:description></d:description></d:domain>", k_guest);
    ASSERT_TRUE(hardware) << hardware.error().text;
    EXPECT_EQ(hardware->name, "web");
    EXPECT_EQ(hardware->description, std::nullopt);
}

TEST(OwnDiskFiles, OnlyWritableUnsharedFileDisks)
{
    // Two disks qualify, the second without a device attribute. Each of the others breaks one
    // condition: it is read-only, shareable, a CD, a block device instead of a file, or has no
    // target to name it by.
    const std::string xml = "<domain><devices>"
                            "<disk device='disk'><source file='/a.qcow2'/><target dev='vda'/></disk>"
                            "<disk><source file='/b.qcow2'/><target dev='vdb'/></disk>"
                            "<disk device='disk'><source file='/ro.img'/><target dev='vdc'/><readonly/></disk>"
                            "<disk device='disk'><source file='/sh.img'/><target dev='vdd'/><shareable/></disk>"
                            "<disk device='cdrom'><source file='/x.iso'/><target dev='sda'/></disk>"
                            "<disk device='disk'><source dev='/dev/sdb'/><target dev='vde'/></disk>"
                            "<disk device='disk'><source file='/no-target.img'/></disk>"
                            "</devices></domain>";
    auto files = own_disk_files(xml);
    ASSERT_TRUE(files) << files.error().text;
    EXPECT_EQ(*files, (std::vector<DiskFile> { { "vda", "/a.qcow2" }, { "vdb", "/b.qcow2" } }));
}

TEST(CardTypeByMac, FindsTheFirstMatchIgnoringCase)
{
    const std::string xml = "<domain><devices>"
                            "<interface type='network'><mac address='52:54:00:ab:cd:ef'/></interface>"
                            "<interface type='vhost-user'><mac address='52:54:00:00:00:02'/></interface>"
                            "<interface><mac address='52:54:00:00:00:03'/></interface>"
                            "</devices></domain>";
    struct Case {
        std::string mac;
        // Empty is a successful answer, not an error. It covers a MAC that no card has, and also a
        // card that is found but has no type attribute or has the type vhost-user.
        std::optional<std::string> type;
    };
    const Case cases[] = { { "52:54:00:AB:CD:EF", "network" }, { "52:54:00:ab:cd:ef", "network" },
        { "52:54:00:00:00:02", std::nullopt }, { "52:54:00:00:00:03", std::nullopt },
        { "52:54:00:00:00:09", std::nullopt } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        auto type = card_type_by_mac(xml, c.mac);
        ASSERT_TRUE(type) << type.error().text;
        EXPECT_EQ(*type, c.type);
    }
    // A malformed MAC is answered without reading the XML at all.
    auto dashed = card_type_by_mac("not xml", "52-54-00-ab-cd-ef");
    ASSERT_TRUE(dashed);
    EXPECT_EQ(*dashed, std::nullopt);
}

TEST(GuestSettings, ReadsTheTestDriversGuestInOrder)
{
    auto settings = read_guest_settings(fixture("test-domain.xml"));
    ASSERT_TRUE(settings) << settings.error().text;
    // The vectors are compared in order, so this fixes the order of the rows as well as their
    // text. Memory keeps its number and unit as text here, unlike the byte count in the hardware
    // answer.
    const std::vector<Setting> expected = {
        { "name", "test" },
        { "uuid", "6695eb01-f6a4-8304-79aa-97f2502e193f" },
        { "hypervisor", "test" },
        { "memory", "8388608 KiB" },
        { "memory now", "2097152 KiB" },
        { "vcpus", "2" },
        { "machine", "hvm, i686" },
        { "boot order", "hd" },
        { "on power off", "destroy" },
        { "on reboot", "restart" },
        { "on crash", "destroy" },
        { "disk vda", "/guest/diskimage1 (virtio)" },
        { "network card 0", "network, default, aa:bb:cc:dd:ee:ff" },
    };
    EXPECT_EQ(*settings, expected);
}

TEST(GuestSettings, RowsForProcessorsFirmwareAndDevices)
{
    // Mixes elements that give a row with ones that must not: memory_x only resembles memory, the
    // controller is not listed, and a video element without a model has nothing to show. The two
    // interfaces stand apart on purpose, to show that cards are numbered by their own count and
    // listed where they occur.
    const std::string xml
        = domain("<memory>4194304</memory><memory_x/><vcpu current='2'>4</vcpu>"
                 "<cpu mode='custom'><model>Skylake-Client</model></cpu>"
                 "<os firmware='efi'><type machine='pc-q35-8.2'/><loader>/l.fd</loader></os>"
                 "<devices>"
                 "<disk device='disk'><driver type='qcow2'/><source file='/w.qcow2'/>"
                 "<target dev='vda' bus='virtio'/></disk>"
                 "<disk device='cdrom'><driver type='raw'/><target dev='sdb' bus='sata'/><readonly/></disk>"
                 "<disk><source file='/n.img'/></disk>"
                 "<controller type='usb'/>"
                 "<interface type='network'><source network='default'/><mac address='52:54:00:AA:00:01'/>"
                 "<model type='virtio'/></interface>"
                 "<graphics type='vnc' port='-1' listen='127.0.0.1'/>"
                 "<video><model type='vga'/></video><video/>"
                 "<interface type='user'/>"
                 "</devices>");
    auto settings = read_guest_settings(xml);
    ASSERT_TRUE(settings) << settings.error().text;
    // Parts that are missing are left out of a row's text, while a disk without a target is listed
    // as "disk ?" and a drive without a source as "(empty)". The firmware attribute wins over the
    // loader path, a port of -1 is not shown, and the MAC keeps its upper case, unlike in the
    // hardware answer.
    const std::vector<Setting> expected = {
        { "memory", "4194304 KiB" },
        { "vcpus", "2 of 4" },
        { "cpu", "custom, Skylake-Client" },
        { "machine", "pc-q35-8.2" },
        { "firmware", "efi" },
        { "disk vda", "/w.qcow2 (qcow2, virtio)" },
        { "cdrom sdb", "(empty) (raw, sata, read-only)" },
        { "disk ?", "/n.img" },
        { "network card 0", "network, default, 52:54:00:AA:00:01, virtio" },
        { "screen", "vnc, on 127.0.0.1" },
        { "video", "vga" },
        { "network card 1", "user" },
    };
    EXPECT_EQ(*settings, expected);

    // Without a firmware attribute the loader path stands in, with its blanks removed. Empty cpu
    // and memory elements give no rows.
    auto loader = read_guest_settings(domain("<os><loader> /l.fd </loader></os><cpu/><memory/>"));
    ASSERT_TRUE(loader);
    EXPECT_EQ(*loader, (std::vector<Setting> { { "firmware", "/l.fd" } }));

    auto pool = read_guest_settings("<pool/>");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text, "libvirt did not describe a guest");
}

TEST(PendingSettings, OnlyChangedOrNewNextStartEntriesCount)
{
    // "memory now" and "screen" differ between the two lists but must not be reported, since such
    // values can change while a guest runs without a new definition. Nor is "disk vdb" reported,
    // which exists only on the running side.
    const std::vector<Setting> running = { { "memory", "2097152 KiB" }, { "memory now", "1048576 KiB" },
        { "screen", "vnc, port 5900" }, { "network card 0", "network, default" }, { "disk vdb", "/old.img" } };
    const std::vector<Setting> next_start = { { "memory", "4194304 KiB" }, { "memory now", "4194304 KiB" },
        { "screen", "vnc" }, { "network card 0", "network, default" }, { "network card 1", "network, lab" } };
    // What is reported is the next start's value: 4194304 KiB, not the running 2097152 KiB.
    EXPECT_EQ(pending_settings(running, next_start),
        (std::vector<Setting> { { "memory", "4194304 KiB" }, { "network card 1", "network, lab" } }));
    EXPECT_TRUE(pending_settings(running, running).empty());
}

TEST(Volume, CapacityInBytesAndFormat)
{
    struct Case {
        std::string xml;
        // Empty marks a refusal. Unlike a guest's memory, a volume's capacity is required, so a
        // bad one fails the whole read.
        std::optional<VolumeInfo> info;
    };
    // Only plain bytes are taken: a unit of KiB is refused, not converted. A missing format, or
    // one such as "q-cow", becomes "raw", but an empty type attribute stays an empty format.
    const Case cases[] = {
        { "<volume><capacity unit='bytes'>10737418240</capacity><target><format type='qcow2'/></target></volume>",
            VolumeInfo { 10737418240ull, "qcow2" } },
        { "<volume><capacity>10737418240</capacity></volume>", VolumeInfo { 10737418240ull, "raw" } },
        { "<volume><capacity>1</capacity><target><format type='q-cow'/></target></volume>", VolumeInfo { 1, "raw" } },
        { "<volume><capacity>1</capacity><target><format type=''/></target></volume>", VolumeInfo { 1, "" } },
        { "<volume><capacity unit='KiB'>1</capacity></volume>", std::nullopt },
        { "<volume><capacity>-1</capacity></volume>", std::nullopt },
        { "<volume><capacity/></volume>", std::nullopt },
        { "<volume/>", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        auto info = read_volume(c.xml);
        if (c.info) {
            ASSERT_TRUE(info) << info.error().text;
            EXPECT_EQ(*info, *c.info);
        } else {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().kind, ProviderErrorKind::bad_answer);
            EXPECT_EQ(info.error().text, "libvirt did not say how big the disk is");
        }
    }
}

TEST(Pool, ReadsTheTestDriversPool)
{
    const auto xml = fixture("default-pool.xml");
    auto pool = read_pool(xml, "host1", true);
    ASSERT_TRUE(pool) << pool.error().text;
    EXPECT_EQ(pool->name, "default-pool");
    EXPECT_EQ(pool->node, "host1");
    EXPECT_EQ(pool->kind, "dir");
    EXPECT_EQ(pool->content, (std::vector<std::string> { "images", "iso" }));
    EXPECT_EQ(pool->active, true);
    EXPECT_EQ(pool->shared, std::nullopt);
    // 100 times 2^30 bytes.
    EXPECT_EQ(pool->total, 107374182400ull);
    EXPECT_EQ(pool->used, 0u);

    // The same XML is read again with the pool marked inactive. The sizes are then withheld
    // although the document contains them.
    auto inactive = read_pool(xml, "host1", false);
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->active, false);
    EXPECT_EQ(inactive->total, std::nullopt);
    EXPECT_EQ(inactive->used, std::nullopt);

    auto target = read_pool_target(xml);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, (PoolTarget { "dir", "/default-pool" }));
}

TEST(Pool, KindsUnitsAndRefusals)
{
    // Each size is judged alone. The capacity's KB is not taken and leaves the total empty, while
    // 2 T of allocation still gives 2 times 2^40 bytes.
    auto logical = read_pool("<pool type='logical'><name>vg</name><capacity unit='KB'>1</capacity>"
                             "<allocation unit='T'>2</allocation></pool>",
        "h", true);
    ASSERT_TRUE(logical);
    EXPECT_EQ(logical->content, (std::vector<std::string> { "images" }));
    EXPECT_EQ(logical->total, std::nullopt);
    EXPECT_EQ(logical->used, 2ull << 40);

    // A pool without a type is accepted, its kind left empty, and is taken to hold images only;
    // "iso" is added for the dir pool above.
    auto untyped = read_pool("<pool><name>p</name></pool>", "h", true);
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->kind, std::nullopt);
    EXPECT_EQ(untyped->content, (std::vector<std::string> { "images" }));

    auto nameless = read_pool("<pool type='dir'/>", "h", true);
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().kind, ProviderErrorKind::bad_answer);
    EXPECT_EQ(nameless.error().text, "a storage pool without a name");

    // The target reader is stricter about the kind than read_pool, which accepts a pool without
    // one.
    auto kindless = read_pool_target("<pool><target><path>/p</path></target></pool>");
    ASSERT_FALSE(kindless);
    EXPECT_EQ(kindless.error().text, "a storage pool without a kind");
    // A type attribute that is present but empty is enough to pass, and a missing path is not an
    // error.
    auto pathless = read_pool_target("<pool type=''/>");
    ASSERT_TRUE(pathless);
    EXPECT_EQ(*pathless, (PoolTarget { "", std::nullopt }));
}

TEST(Snapshot, FieldsAndRefusal)
{
    // The parent has a name element too, so the snapshot's own name must be taken from the root's
    // direct child and the other one from inside parent.
    auto snapshot = read_snapshot("<domainsnapshot><name>before-upgrade</name><description>safe</description>"
                                  "<creationTime>1700000000</creationTime><parent><name>base</name></parent>"
                                  "<memory snapshot='internal'/></domainsnapshot>");
    ASSERT_TRUE(snapshot) << snapshot.error().text;
    EXPECT_EQ(*snapshot,
        (stallwick::provider::Snapshot { .name = "before-upgrade",
            .description = "safe",
            .time = 1700000000,
            .parent = "base",
            .includes_memory = true }));

    // A time that is no number and a parent without a name leave their fields unset instead of
    // failing the read. A memory value of "no" gives false, which differs from having no memory
    // element at all, as the next case shows.
    auto other = read_snapshot("<domainsnapshot><name>s</name><creationTime>abc</creationTime>"
                               "<memory snapshot='no'/><parent/></domainsnapshot>");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, (stallwick::provider::Snapshot { .name = "s", .includes_memory = false }));

    // Creation times are signed, so -5 is kept, where read_unsigned would refuse it.
    auto plain = read_snapshot("<domainsnapshot><name>s</name><creationTime>-5</creationTime></domainsnapshot>");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->time, -5);
    EXPECT_EQ(plain->includes_memory, std::nullopt);

    auto nameless = read_snapshot("<domainsnapshot/>");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().text, "a snapshot without a name");
}

// Character references outside Unicode leave bytes that are no UTF-8 in the parsed
// document; texts and attribute values taken from it are UTF-8 all the same.
TEST(Texts, ReferencesOutsideUnicodeBecomeReplacementCharacters)
{
    // D800 is half of a surrogate pair and 20FFFF lies above 10FFFF, the last code point. The two
    // texts and the attribute value below cover both ways a string is taken from the document.
    auto snapshot = read_snapshot("<domainsnapshot><name>a&#xD800;b</name>"
                                  "<description>c&#x20FFFF;d</description></domainsnapshot>");
    ASSERT_TRUE(snapshot) << snapshot.error().text;
    auto files = own_disk_files("<domain><devices><disk device='disk'><source file='/x&#xDFFF;.img'/>"
                                "<target dev='vda'/></disk></devices></domain>");
    ASSERT_TRUE(files) << files.error().text;
    // Has to stop the test on an empty list, because front() is used on it next.
    ASSERT_EQ(files->size(), 1u);
    for (const std::string& text : { snapshot->name, snapshot->description.value_or(""), files->front().file }) {
        EXPECT_TRUE(stallwick::text::is_valid_utf8(text)) << text;
        // These three bytes are the UTF-8 form of U+FFFD, the replacement character. Looking for
        // them shows that the bad reference was replaced and not just dropped.
        EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
    }
    EXPECT_TRUE(snapshot->name.starts_with('a') && snapshot->name.ends_with('b'));
}

TEST(ConsoleAddress, TcpSocketAndRefusals)
{
    struct Case {
        std::string devices;
        // Set for a usable screen, either as host and port or as a socket path with an empty host
        // and port 0. An empty password attribute stays an empty password, distinct from having
        // none.
        std::optional<VncAddress> address;
        // The default lets the accepted rows end early; kind and text are compared only where no
        // address is expected. Unsupported means there is no VNC screen to show, bad_answer that
        // there is one but its details cannot be used.
        ProviderErrorKind kind = ProviderErrorKind::bad_answer;
        std::string text;
    };
    const Case cases[] = {
        { "<graphics type='vnc' port='5901' listen='0.0.0.0' passwd='pw'/>",
            VncAddress { "127.0.0.1", 5901, "pw", std::nullopt } },
        { "<graphics type='vnc' port='5901' listen='::' passwd=''/>", VncAddress { "::1", 5901, "", std::nullopt } },
        { "<graphics type='vnc' port='5902'><listen type='address' address='192.168.1.20'/></graphics>",
            VncAddress { "192.168.1.20", 5902, std::nullopt, std::nullopt } },
        { "<graphics type='vnc' port='5903'/>", VncAddress { "127.0.0.1", 5903, std::nullopt, std::nullopt } },
        { "<graphics type='spice' port='5910'/><graphics type='vnc' port='5904'/><graphics type='vnc' port='5905'/>",
            VncAddress { "127.0.0.1", 5904, std::nullopt, std::nullopt } },
        { "<graphics type='vnc' socket='/var/lib/libvirt/qemu/vnc.sock'/>",
            VncAddress { "", 0, std::nullopt, "/var/lib/libvirt/qemu/vnc.sock" } },
        { "<graphics type='vnc'><listen type='socket' socket='/run/a@b.sock'/></graphics>",
            VncAddress { "", 0, std::nullopt, "/run/a@b.sock" } },
        { "<graphics type='spice'/>", std::nullopt, ProviderErrorKind::unsupported,
            "a console for a guest whose screen is spice only (Stallwick shows VNC screens)" },
        { "<graphics type='spice'/><graphics/><graphics type='rdp'/>", std::nullopt, ProviderErrorKind::unsupported,
            "a console for a guest whose screen is spice and rdp only (Stallwick shows VNC screens)" },
        { "", std::nullopt, ProviderErrorKind::unsupported,
            "a console for a guest with no screen (it has no graphics device)" },
        { "<graphics/>", std::nullopt, ProviderErrorKind::unsupported,
            "a console for a guest with no screen (it has no graphics device)" },
        { "<graphics type='vnc' port='-1' autoport='yes' listen='bad host'/>", std::nullopt,
            ProviderErrorKind::bad_answer, "the guest's screen has no port yet" },
        { "<graphics type='vnc' port='0'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen has no port yet" },
        { "<graphics type='vnc' port='70000'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen has no port yet" },
        { "<graphics type='vnc' port='5900' listen='localhost'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen listens on an address Stallwick will not use" },
        { "<graphics type='vnc' port='5900' listen='1.2.3.4;touch x'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen listens on an address Stallwick will not use" },
        { "<graphics type='vnc'><listen type='socket'/></graphics>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen has no socket file yet" },
        { "<graphics type='vnc' socket='/var/../etc/x'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen is on a socket file with a name Stallwick will not use" },
        { "<graphics type='vnc' socket='/my vnc.sock'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen is on a socket file with a name Stallwick will not use" },
        { "<graphics type='vnc' socket='relative.sock'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen is on a socket file with a name Stallwick will not use" },
        { "<graphics type='vnc' socket='/" + std::string(199, 'a') + "'/>", std::nullopt, ProviderErrorKind::bad_answer,
            "the guest's screen is on a socket file with a name Stallwick will not use" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices);
        auto address = read_console_address(domain("<devices>" + c.devices + "</devices>"));
        if (c.address) {
            ASSERT_TRUE(address) << address.error().text;
            EXPECT_EQ(*address, *c.address);
        } else {
            ASSERT_FALSE(address);
            EXPECT_EQ(address.error().kind, c.kind);
            EXPECT_EQ(address.error().text, c.text);
        }
    }
}
