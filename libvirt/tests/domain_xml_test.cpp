// The documents written for libvirt: a new guest's domain and each edit of an
// existing one, against small expected files, and the naming rules for new
// disk slots and volumes.

#include "libvirt/domain_xml.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "libvirt/tests/fixture.hpp"

#include <gtest/gtest.h>

using namespace stallwick::libvirt;
using namespace stallwick::provider;
using stallwick::libvirt::testing::fixture;

namespace {

// Calls the document builders and editors directly with strings and compares what comes back, as
// whole files for the large documents and as literals for the small ones. linux_guest gives the
// base request that cases copy and alter, so a case shows only what differs from it. The edits
// return either a result or a ProviderError, so a test checks which of the two it holds before it
// reads one. The last tests cover slot and volume names, where the expected value follows from the
// names already taken.
NewGuest linux_guest()
{
    NewGuest request;
    request.node = "lab";
    request.name = "web";
    request.cpus = 2;
    request.memory = 2048ull << 20;
    request.disk_store = "default";
    request.disk_size = 8ull << 30;
    return request;
}

const NewGuestDisks k_made_disk { .main_disk = "/pool/web.qcow2", .cd_image = std::nullopt };

} // namespace

TEST(NewGuestXml, MatchesTheExpectedDocuments)
{
    auto windows = linux_guest();
    windows.os = OsFamily::windows;
    // The name holds characters that XML gives a meaning to. The description mixes a newline with
    // a tab, a carriage return and a DEL, kinds of character that the cleaned_text check further
    // down keeps or drops.
    windows.name = "w&<'\"x";
    windows.description = "line one\nline\ttwo\r\x7f";
    windows.memory = 3ull << 30;

    auto imported = linux_guest();
    imported.os = OsFamily::windows;
    // The number of files matters below: on an sd bus three imports take sda, sdb and sdc.
    imported.import_disks = { "/images/a.raw", "/images/b.vmdk", "/images/c.QCOW2" };
    imported.import_bus = "scsi";

    // Copied once the disks are set, so it carries the same three files.
    auto on_virtio = imported;
    on_virtio.os = OsFamily::other;
    on_virtio.firmware = Firmware::uefi;
    on_virtio.import_bus = "virtio";
    on_virtio.description = "   ";

    struct Case {
        const char* expected;
        NewGuest request;
        NewGuestDisks disks;
        GuestNetwork network;
        DomainType type;
    };
    const Case cases[] = {
        { "new-guest-linux.xml", linux_guest(), k_made_disk, {}, DomainType::qemu },
        { "new-guest-windows.xml", windows, { .main_disk = "/pool/w.qcow2", .cd_image = "/iso/Win 11 & more.iso" },
            { .kind = GuestNetwork::Kind::network, .name = "lan's" }, DomainType::kvm },
        { "new-guest-imported-scsi.xml", imported, k_made_disk, { .kind = GuestNetwork::Kind::user, .name = {} },
            DomainType::kvm },
        { "new-guest-imported-virtio.xml", on_virtio, k_made_disk, {}, DomainType::qemu },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The whole text is compared, so a change of indentation or attribute order needs the
        // expected file changed too.
        EXPECT_EQ(new_guest_xml(c.request, c.disks, c.network, c.type), fixture(c.expected));
    }

    // An import bus is one of libvirt's words exactly, else sata.
    auto other_case = imported;
    other_case.import_bus = "VirtIO";
    const auto xml = new_guest_xml(other_case, k_made_disk, {}, DomainType::qemu);
    // Only letter case differs from "virtio", and that is enough to fall back to sata. The third
    // import is at sdc, and the drive follows at sdd although k_made_disk names no CD image.
    EXPECT_NE(xml.find("<target dev='sdc' bus='sata' />"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<target dev='sdd' bus='sata' />"), std::string::npos) << xml; // the CD drive
}

TEST(NewGuestXml, DomainTypeFromTheHostsCapabilities)
{
    // kvm is listed after qemu, so taking the first domain type would give the wrong answer.
    const std::string with_kvm = "<capabilities><guest><os_type>hvm</os_type><arch name='x86_64'>"
                                 "<domain type='qemu'/><domain type='kvm'/></arch></guest></capabilities>";
    // kvm is offered here too, but only for aarch64; a search of the whole document for kvm would
    // wrongly find it.
    const std::string without = "<capabilities><guest><arch name='x86_64'><domain type='qemu'/></arch></guest>"
                                "<guest><arch name='aarch64'><domain type='kvm'/></arch></guest></capabilities>";
    EXPECT_EQ(domain_type_from_capabilities(with_kvm), DomainType::kvm);
    EXPECT_EQ(domain_type_from_capabilities(without), DomainType::qemu);
    // Text that cannot be read gives qemu; this function has no error to return.
    EXPECT_EQ(domain_type_from_capabilities("not xml"), DomainType::qemu);
}

TEST(DomainXmlEdits, MatchTheExpectedDocuments)
{
    // Each edit starts from this same text, not from another edit's result, so every expected file
    // shows one change.
    const auto source = fixture("edit-source.xml");
    struct Case {
        const char* expected;
        DomainXmlResult<std::string> got;
    };
    const Case cases[] = {
        { "edit-cpu-host-model.xml", set_cpu_mode(source, "host-model") },
        { "edit-cpu-default.xml", set_cpu_mode(source, "default") },
        { "edit-clone.xml", clone_domain_xml(source, "web & co", "web2") },
        { "edit-boot.xml", set_boot_order(source, { "cdrom", "hd" }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Stops the test on a refused edit, since reading the document out of a result that holds
        // an error is undefined.
        ASSERT_TRUE(c.got) << c.got.error().text;
        EXPECT_EQ(*c.got, fixture(c.expected));
    }

    auto swapped = swap_disk_file(source, "/images/web.qcow2", "/fast/web's.qcow2");
    ASSERT_TRUE(swapped) << swapped.error().text;
    EXPECT_EQ(swapped->replaced, 1u);
    // The path is written into an attribute in single quotes, so its own apostrophe has to become
    // &apos; or the value would end early.
    EXPECT_NE(swapped->xml.find("<source file='/fast/web&apos;s.qcow2' />"), std::string::npos) << swapped->xml;
    auto none = swap_disk_file(source, "/images/other.qcow2", "/x");
    ASSERT_TRUE(none);
    // A path that no disk uses is not an error: the edit succeeds with a count of 0, and the
    // caller has to look at the count.
    EXPECT_EQ(none->replaced, 0u);
}

TEST(DomainXmlEdits, RefuseDocumentsTheyCannotEdit)
{
    // Serves two rows: its name is "a", so a clone that expects "b" is refused, and it has no os
    // element for a boot order to go in.
    const std::string no_os = "<domain><name>a</name></domain>";
    // The os element is there, so the refusal can only come from the order set on the disk itself.
    const std::string device_order = "<domain><name>a</name><os><type>hvm</type></os><devices><disk>"
                                     "<boot order='1'/></disk></devices></domain>";
    // The cpu element is opened and never closed, so an edit that replaces it cannot tell where it
    // ends.
    const std::string cut_short = "<domain><name>a</name><cpu mode='custom'><model>x</model></domain>";
    struct Case {
        const char* what;
        DomainXmlResult<std::string> got;
        ProviderError error;
    };
    const Case cases[] = {
        { "cpu end missing", set_cpu_mode(cut_short, "host-model"),
            ProviderError::bad_answer("the guest's description is cut short") },
        { "not a domain", set_cpu_mode("<pool/>", "default"),
            ProviderError::bad_answer("libvirt did not describe a guest") },
        { "other name", clone_domain_xml(no_os, "b", "c"),
            ProviderError::bad_answer("the guest's description does not hold its name") },
        { "no os", set_boot_order(no_os, { "hd" }),
            ProviderError::bad_answer("the guest's description has no start-up part") },
        { "order per device", set_boot_order(device_order, { "hd" }),
            ProviderError::refused(
                "this guest's start-up order is set device by device; Stallwick does not change that kind") },
        { "document type", set_cpu_mode("<!DOCTYPE domain><domain/>", "default"),
            ProviderError::bad_answer(
                "libvirt's description could not be read: a document type declaration is not accepted") },
        // A second top element would be written back after the edited domain, where libvirt
        // refuses the whole document.
        { "two top elements", clone_domain_xml("<domain><name>a</name></domain><uuid>1</uuid>", "a", "b"),
            ProviderError::bad_answer("libvirt's description could not be read: it holds more than one element at "
                                      "its top") },
        { "two domains", set_cpu_mode("<domain/><domain/>", "default"),
            ProviderError::bad_answer("libvirt's description could not be read: it holds more than one element at "
                                      "its top") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.got);
        EXPECT_EQ(c.got.error(), c.error);
    }
    // For text that is no XML at all only the kind of error is fixed, not its words.
    EXPECT_EQ(set_cpu_mode("x", "default").error().kind, ProviderErrorKind::bad_answer);
}

// A NUL in the description would end its text in the reader, and every edit would write the
// document back without the rest: such a description is refused by the edits and the readers.
TEST(DomainXmlEdits, RefuseADescriptionHoldingANul)
{
    const std::string nul_error
        = "libvirt's description could not be read: it holds a NUL character (such as &#0;), which no XML "
          "document may hold";
    // Puts the given text in the middle of a description, in a guest that has the name, the boot
    // entry and the disk path the edits below ask for. Without the NUL none of them would have a
    // reason to refuse.
    const auto domain = [](const std::string& description) {
        return "<domain><name>a</name><description>kept" + description
            + " and the rest</description><os><type>hvm</type><boot dev='hd'/></os><devices><disk type='file' "
              "device='disk'><source file='/p/a.qcow2'/><target dev='vda'/></disk></devices></domain>";
    };
    // The reference in decimal, in hexadecimal with either case of x, with extra zeros, and as the
    // raw byte. That last one needs its length given, as a string made from "\0" alone would be
    // empty.
    for (const std::string& nul :
        std::vector<std::string> { "&#0;", "&#x0;", "&#X00;", "&#000;", std::string("\0", 1) }) {
        SCOPED_TRACE(nul);
        const auto xml = domain(nul);
        const DomainXmlResult<std::string> edits[] = {
            set_cpu_mode(xml, "host-model"),
            set_boot_order(xml, { "cdrom" }),
            clone_domain_xml(xml, "a", "b"),
        };
        for (const auto& edit : edits) {
            ASSERT_FALSE(edit) << *edit;
            EXPECT_EQ(edit.error(), ProviderError::bad_answer(nul_error));
        }
        // Stands apart from the array because its result also carries a count and so has another
        // type.
        const auto swapped = swap_disk_file(xml, "/p/a.qcow2", "/q/a.qcow2");
        ASSERT_FALSE(swapped) << swapped->xml;
        EXPECT_EQ(swapped.error(), ProviderError::bad_answer(nul_error));
        const auto settings = read_guest_settings(xml);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error(), ProviderError::bad_answer(nul_error));
    }
    // Other references, and a "&#" that ends no reference, are read as before.
    for (const std::string kept : { "&#10;", "&#x20;", "&#0x;", "&amp;#0;" }) {
        SCOPED_TRACE(kept);
        // In "&#0x;" the x comes after a digit, so it marks no hexadecimal number, and "&amp;#0;"
        // is an escaped ampersand followed by plain text. Neither stands for a NUL.
        const auto edited = set_cpu_mode(domain(kept), "host-model");
        ASSERT_TRUE(edited) << edited.error().text;
        EXPECT_NE(edited->find(" and the rest</description>"), std::string::npos) << *edited;
    }
}

TEST(DomainXmlPieces, VolumeAndInterfaceDescriptions)
{
    // An apostrophe stays as it is in element text, while the network name below, written into a
    // quoted attribute, has it escaped.
    EXPECT_EQ(volume_xml("data's.img", 1073741824, "qcow2"),
        "<volume>\n  <name>data's.img</name>\n  <capacity unit='bytes'>1073741824</capacity>\n  <target>\n"
        "    <format type='qcow2' />\n  </target>\n</volume>\n");
    // The word "user" picks the interface type and leaves out the source element; the other name
    // is taken as that of a libvirt network.
    EXPECT_EQ(interface_xml("user", "e1000"), "<interface type='user'>\n  <model type='e1000' />\n</interface>\n");
    EXPECT_EQ(interface_xml("lan & 'wan'", "virtio"),
        "<interface type='network'>\n  <source network='lan &amp; &apos;wan&apos;' />\n"
        "  <model type='virtio' />\n</interface>\n");
    // Tab, carriage return, \x01 and DEL go, and the newline stays. The last two characters share
    // the lead byte \xc2: U+0085 is a control character and goes, U+00A0 is not and stays, so the
    // choice is made by character and not by byte.
    EXPECT_EQ(cleaned_text("a\tb\r\nc\x01\x7f\xc2\x85\xc2\xa0"), "ab\nc\xc2\xa0");
}

TEST(DiskNames, SlotsAndFreeVolumeNames)
{
    // A slot is vd, sd or hd and then one or two small letters; the refused names below each break
    // one part of that.
    for (const char* slot : { "vda", "sdb", "hdc", "vdaa" })
        EXPECT_TRUE(is_disk_slot(slot)) << slot;
    for (const char* slot : { "vd", "vd1", "xvda", "vdA", "sdabc", "" })
        EXPECT_FALSE(is_disk_slot(slot)) << slot;

    const std::vector<GuestDisk> two { { .slot = "vda" }, { .slot = "vdb", .is_cd = true } };
    // The CD drive at vdb counts as taken as well, so vdc is next; no slot starts with sd, so that
    // search begins at sda.
    EXPECT_EQ(free_disk_slot("vd", two).value(), "vdc");
    EXPECT_EQ(free_disk_slot("sd", two).value(), "sda");
    std::vector<GuestDisk> full;
    for (char letter = 'a'; letter <= 'z'; ++letter)
        full.push_back({ .slot = std::string("sd") + letter });
    // With sda to sdz taken the search ends in a refusal; it does not go on to two letters, though
    // is_disk_slot accepts those.
    EXPECT_EQ(free_disk_slot("sd", full).error(), ProviderError::refused("the guest has no free disk slot left"));

    const std::vector<std::string> used { "web.qcow2", "web-1.qcow2", "web-3.qcow2" };
    EXPECT_FALSE(name_not_in_use("web.qcow2", used));
    EXPECT_TRUE(name_not_in_use("Web.qcow2", used));
    // Numbers are tried upwards from 1: web-1 is taken and web-2 is free, so the gap is filled
    // before web-3 is reached.
    EXPECT_EQ(free_numbered_name("web", ".qcow2", 1, 1000, used), "web-2.qcow2");
    // Whole names are compared, so web-1.qcow2 does not take "web-1".
    EXPECT_EQ(free_numbered_name("web", "", 1, 1000, used), "web-1");
    // The upper number is left out of the search: from 1 to 2 only web-1 is tried, which is taken,
    // though web-2 is free.
    EXPECT_EQ(free_numbered_name("web", ".qcow2", 1, 2, used), std::nullopt);
}
