/*
 * Builds and edits libvirt XML as pugixml trees. A new document starts as an empty tree that small
 * helpers fill; an edit of an existing guest goes through parse_domain, changes nodes in place,
 * and both end in written, so elements an edit does not touch carry over. Text handed in by
 * callers passes cleaned_text on its way into a node, and pugixml escapes it on output. The
 * functions share no state: each works on its own document, and the node handles it passes around
 * are valid only while that document lives. The remaining functions pick free slots and names from
 * lists the caller supplies.
 */
#include "libvirt/domain_xml.hpp"

#include "libvirt/libvirt_xml.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <sstream>

namespace stallwick::libvirt {

using provider::ProviderError;

namespace {

// Comments are kept so that an edited document keeps them; the document type is parsed
// only so that it can be refused.
constexpr unsigned k_parse_options = pugi::parse_default | pugi::parse_comments | pugi::parse_doctype;

ProviderError not_a_guest()
{
    // Also the answer for well-formed XML of another kind, such as a <network> document.
    return ProviderError::bad_answer("libvirt did not describe a guest");
}

std::string written(const pugi::xml_document& document)
{
    std::ostringstream out;
    // Single quotes match the way libvirt writes attributes, and the XML declaration is left out.
    // Indentation is made anew, because the parser drops text that is only white space.
    document.save(out, "  ", pugi::format_indent | pugi::format_no_declaration | pugi::format_attribute_single_quote,
        pugi::encoding_utf8);
    return out.str();
}

// The domain element of a description virsh gave.
DomainXmlResult<pugi::xml_node> parse_domain(pugi::xml_document& document, std::string_view xml)
{
    // The reader would end a text at the NUL, and the document written back would lose the rest.
    if (holds_nul_character(xml))
        return std::unexpected(nul_character_refused());
    // load_buffer works on its own copy, so `xml` need not outlive this call.
    const auto result = document.load_buffer(xml.data(), xml.size(), k_parse_options);
    // A text that stops inside the tree leaves elements unclosed, which the parser reports with
    // one of these two statuses. They are tested ahead of the general failure below so that this
    // case gets its own message.
    if (result.status == pugi::status_end_element_mismatch || result.status == pugi::status_bad_end_element)
        return std::unexpected(ProviderError::bad_answer("the guest's description is cut short"));
    if (!result)
        return std::unexpected(ProviderError::bad_answer(fmt::format(
            "libvirt's description could not be read: {} at offset {}", result.description(), result.offset)));
    // Comments may stand beside the root and are not counted; only elements are.
    int elements = 0;
    for (auto node : document.children()) {
        if (node.type() == pugi::node_doctype)
            return std::unexpected(ProviderError::bad_answer(
                "libvirt's description could not be read: a document type declaration is not accepted"));
        elements += node.type() == pugi::node_element ? 1 : 0;
    }
    // The parser takes a second top element, which the edit would write back after the domain.
    if (elements > 1)
        return std::unexpected(ProviderError::bad_answer(
            "libvirt's description could not be read: it holds more than one element at its top"));
    auto root = document.document_element();
    // The name is compared whole and case-sensitively.
    if (std::string_view(root.name()) != "domain")
        return std::unexpected(not_a_guest());
    // The node is a handle into `document`, which is why the caller owns the document and must
    // keep it until the result is written.
    return root;
}

void set_text(pugi::xml_node element, std::string_view text)
{
    // The text goes in as a character data node, so markup in it stays text: "a<b" is written as
    // "a&lt;b". set_value copies, so the temporary string may end with this statement.
    element.append_child(pugi::node_pcdata).set_value(cleaned_text(text).c_str());
}

pugi::xml_node add_element(pugi::xml_node parent, const char* name, std::string_view text)
{
    // The element is returned so that callers can hang attributes on it in the same statement.
    auto element = parent.append_child(name);
    set_text(element, text);
    return element;
}

void set_attribute(pugi::xml_node element, const char* name, std::string_view value)
{
    // Appends without looking for an attribute of that name, so it suits elements just made, not
    // ones that may already carry it.
    element.append_attribute(name).set_value(cleaned_text(value).c_str());
}

// Every element of that name below `parent`, in document order, found before any is removed.
void collect_named(pugi::xml_node parent, std::string_view name, std::vector<pugi::xml_node>& found)
{
    // `parent` itself is not tested, only what lies below it. A match is also searched for further
    // matches, and it comes before them in the list.
    for (auto child : parent.children()) {
        if (child.type() != pugi::node_element)
            continue;
        if (std::string_view(child.name()) == name)
            found.push_back(child);
        collect_named(child, name, found);
    }
}

std::vector<pugi::xml_node> descendants_named(pugi::xml_node parent, std::string_view name)
{
    std::vector<pugi::xml_node> found;
    collect_named(parent, name, found);
    return found;
}

void remove_all(const std::vector<pugi::xml_node>& nodes)
{
    // Each node is removed through its own parent, since matches can sit at different depths of
    // the tree.
    for (auto node : nodes)
        node.parent().remove_child(node);
}

struct Device {
    // The name in the <target> element, such as "vda"; no two disks of a guest may share one, CD
    // drives included.
    std::string dev;
    std::string bus;
};

// Disks of a new guest: a made one, or the imported ones in order with their bus.
std::string_view import_bus(const provider::NewGuest& request)
{
    // The views returned are of literals and so do not depend on the request's lifetime. Any value
    // other than these two, an empty one included, ends at "sata".
    if (request.import_bus == "virtio")
        return "virtio";
    if (request.import_bus == "scsi")
        return "scsi";
    return "sata";
}

std::string_view image_format(std::string_view path)
{
    // Goes by the ending alone and is case-sensitive: "a.raw" gives raw, while "a.img" and "a.RAW"
    // give qcow2. QEMU reads the file as the type declared here, so the name has to agree with the
    // content; name_for_content serves that end.
    if (path.ends_with(".raw"))
        return "raw";
    if (path.ends_with(".vmdk"))
        return "vmdk";
    return "qcow2";
}

void add_disk(pugi::xml_node devices, std::string_view format, std::string_view file, const Device& target)
{
    auto disk = devices.append_child("disk");
    disk.append_attribute("type") = "file";
    disk.append_attribute("device") = "disk";
    auto driver = disk.append_child("driver");
    driver.append_attribute("name") = "qemu";
    set_attribute(driver, "type", format);
    // Passes the guest's discards on to the image file, so that space the guest frees can be given
    // back to the host.
    driver.append_attribute("discard") = "unmap";
    set_attribute(disk.append_child("source"), "file", file);
    auto where = disk.append_child("target");
    set_attribute(where, "dev", target.dev);
    set_attribute(where, "bus", target.bus);
}

// The disks; answers the CD drive's device.
std::string add_disks(pugi::xml_node devices, const provider::NewGuest& request, const NewGuestDisks& disks)
{
    // Windows setup brings no virtio drivers, so its new disk sits on SATA, where the installer
    // can see it. The CD drive then takes the next sd name; beside a virtio disk, "sda" is still
    // free.
    const bool windows = request.os == provider::OsFamily::windows;
    if (request.import_disks.empty()) {
        add_disk(devices, "qcow2", disks.main_disk, windows ? Device { "sda", "sata" } : Device { "vda", "virtio" });
        return windows ? "sdb" : "sda";
    }
    const auto bus = import_bus(request);
    // Disks on the scsi bus need a controller. Its model is named because the virtio-scsi one is
    // wanted rather than libvirt's default.
    if (bus == "scsi") {
        auto controller = devices.append_child("controller");
        controller.append_attribute("type") = "scsi";
        controller.append_attribute("model") = "virtio-scsi";
    }
    const std::string prefix = bus == "virtio" ? "vd" : "sd";
    // 26 letters is more than any request may hold (8 at most); past z the names stop growing.
    char letter = 'a';
    for (const auto& path : request.import_disks) {
        // The format is chosen for each file, so one guest can mix a .vmdk and a .qcow2 disk.
        add_disk(devices, image_format(path), path, Device { prefix + letter, std::string(bus) });
        if (letter < 'z')
            ++letter;
    }
    // After the loop `letter` is the first unused one. Two scsi or sata disks take sda and sdb,
    // and the CD drive gets sdc; two virtio disks take vda and vdb, and the CD drive gets sda.
    // SCSI and SATA share the "sd" names, hence the continued count.
    return bus == "virtio" ? std::string("sda") : "sd" + std::string(1, letter);
}

void add_cd_drive(pugi::xml_node devices, const std::string& dev, const std::optional<std::string>& image)
{
    auto disk = devices.append_child("disk");
    disk.append_attribute("type") = "file";
    disk.append_attribute("device") = "cdrom";
    auto driver = disk.append_child("driver");
    driver.append_attribute("name") = "qemu";
    driver.append_attribute("type") = "raw";
    // Without an image the drive is still made, but empty, so that a disc can be put in later.
    if (image)
        set_attribute(disk.append_child("source"), "file", *image);
    auto target = disk.append_child("target");
    set_attribute(target, "dev", dev);
    // The drive is on SATA whatever bus the disks use, so `dev` has to be an "sd" name.
    target.append_attribute("bus") = "sata";
    disk.append_child("readonly");
}

void add_interface(pugi::xml_node parent, const GuestNetwork& network, std::string_view model)
{
    // Kind::none adds nothing at all, so the guest has no card.
    if (network.kind == GuestNetwork::Kind::none)
        return;
    auto card = parent.append_child("interface");
    if (network.kind == GuestNetwork::Kind::user) {
        card.append_attribute("type") = "user";
    } else {
        card.append_attribute("type") = "network";
        set_attribute(card.append_child("source"), "network", network.name);
    }
    // Written for both kinds, after the part that says what the card is joined to.
    set_attribute(card.append_child("model"), "type", model);
}

void add_fixed_devices(pugi::xml_node devices)
{
    // The console listens on the host's loopback address only, so a viewer elsewhere needs a
    // tunnel. autoport lets libvirt choose a free port for each guest.
    auto graphics = devices.append_child("graphics");
    graphics.append_attribute("type") = "vnc";
    graphics.append_attribute("autoport") = "yes";
    graphics.append_attribute("listen") = "127.0.0.1";
    devices.append_child("video").append_child("model").append_attribute("type") = "vga";
    // A tablet reports absolute positions, which keeps the guest's pointer in line with the
    // viewer's; a mouse reports only movements.
    auto tablet = devices.append_child("input");
    tablet.append_attribute("type") = "tablet";
    tablet.append_attribute("bus") = "usb";
    devices.append_child("memballoon").append_attribute("model") = "virtio";
    auto rng = devices.append_child("rng");
    rng.append_attribute("model") = "virtio";
    auto backend = add_element(rng, "backend", "/dev/urandom");
    backend.append_attribute("model") = "random";
    auto channel = devices.append_child("channel");
    channel.append_attribute("type") = "unix";
    auto target = channel.append_child("target");
    target.append_attribute("type") = "virtio";
    // The QEMU guest agent looks for its channel under exactly this name, so changing it would cut
    // the agent off.
    target.append_attribute("name") = "org.qemu.guest_agent.0";
}

std::string_view card_model(provider::OsFamily os)
{
    // Windows has a driver for e1000e but none for virtio of its own, so a virtio card would leave
    // a new guest without a network. The return after the switch serves values outside the
    // enumeration.
    switch (os) {
    case provider::OsFamily::windows:
        return "e1000e";
    case provider::OsFamily::linux_:
        return "virtio";
    case provider::OsFamily::other:
        return "e1000";
    }
    return "e1000";
}

} // namespace

std::string cleaned_text(std::string_view text)
{
    // Repairing the UTF-8 comes first, because the loop reads 0xC2 as the start of a two-byte
    // character, which holds only in valid text.
    const std::string valid = text::utf8_lossy(text);
    std::string kept;
    kept.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        // Tab and carriage return go as well: "a\tb" becomes "ab".
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            continue;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < valid.size()) {
            const auto next = static_cast<unsigned char>(valid[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        kept.push_back(valid[i]);
    }
    return kept;
}

DomainType domain_type_from_capabilities(std::string_view capabilities_xml)
{
    pugi::xml_document document;
    // parse_domain is not used here, as the root is not a domain and a failure to read is an
    // answer, not an error.
    if (!document.load_buffer(capabilities_xml.data(), capabilities_xml.size()))
        return DomainType::qemu;
    // Capabilities list one <guest> per architecture and OS type, so the search goes on after an
    // x86_64 entry without kvm.
    for (auto guest : document.document_element().children("guest")) {
        auto arch = guest.child("arch");
        if (std::string_view(arch.attribute("name").value()) != "x86_64")
            continue;
        for (auto domain : arch.children("domain")) {
            if (std::string_view(domain.attribute("type").value()) == "kvm")
                return DomainType::kvm;
        }
    }
    return DomainType::qemu;
}

std::string new_guest_xml(
    const provider::NewGuest& request, const NewGuestDisks& disks, const GuestNetwork& network, DomainType type)
{
    const bool windows = request.os == provider::OsFamily::windows;
    // A new Windows guest of its own disks gets UEFI and a TPM, as Windows 11 asks; one made
    // from imported disks keeps the firmware those disks were installed with.
    const bool fresh_windows = windows && request.import_disks.empty();
    // Imported Windows disks get UEFI only when the request asks for it, and no TPM even then.
    const bool efi = request.firmware == provider::Firmware::uefi || fresh_windows;
    // The request counts bytes and the document KiB: 4294967296 (4 GiB) becomes 4194304. A
    // remainder below 1024 bytes is dropped.
    const auto kib = std::to_string(request.memory / 1024);

    pugi::xml_document document;
    auto domain = document.append_child("domain");
    domain.append_attribute("type") = type == DomainType::kvm ? "kvm" : "qemu";
    add_element(domain, "name", request.name);
    // Cleaned before it is trimmed, so a description of nothing but control characters and spaces
    // counts as empty. The trimming is for this test only; the text is written with its outer
    // spaces.
    if (request.description && !text::trim_ascii_space(cleaned_text(*request.description)).empty())
        add_element(domain, "description", *request.description);
    add_element(domain, "memory", kib).append_attribute("unit") = "KiB";
    // The same value as the maximum, so the guest starts with all its memory and the balloon holds
    // none back.
    add_element(domain, "currentMemory", kib).append_attribute("unit") = "KiB";
    add_element(domain, "vcpu", std::to_string(request.cpus)).append_attribute("placement") = "static";

    auto os = domain.append_child("os");
    if (efi)
        os.append_attribute("firmware") = "efi";
    auto os_type = add_element(os, "type", "hvm");
    os_type.append_attribute("arch") = "x86_64";
    os_type.append_attribute("machine") = "q35";
    // The order matters: a blank disk fails to boot and the firmware goes on to the CD drive,
    // while an installed system starts from its disk even with the disc still in.
    os.append_child("boot").append_attribute("dev") = "hd";
    os.append_child("boot").append_attribute("dev") = "cdrom";

    auto features = domain.append_child("features");
    features.append_child("acpi");
    features.append_child("apic");
    // The host's own processor needs hardware help; under software emulation libvirt's
    // default model is the one QEMU can run.
    if (type == DomainType::kvm)
        domain.append_child("cpu").append_attribute("mode") = "host-passthrough";
    // Windows takes the hardware clock for local time, other systems commonly for UTC; the wrong
    // choice shifts the guest's clock by the time zone's offset.
    domain.append_child("clock").append_attribute("offset") = windows ? "localtime" : "utc";
    add_element(domain, "on_poweroff", "destroy");
    add_element(domain, "on_reboot", "restart");
    add_element(domain, "on_crash", "destroy");

    auto devices = domain.append_child("devices");
    // Runs before the CD drive is added, because the drive's name depends on how many disks took
    // names and on which bus.
    const auto cd_dev = add_disks(devices, request, disks);
    add_cd_drive(devices, cd_dev, disks.cd_image);
    add_interface(devices, network, card_model(request.os));
    add_fixed_devices(devices);
    if (fresh_windows) {
        auto tpm = devices.append_child("tpm");
        tpm.append_attribute("model") = "tpm-crb";
        auto backend = tpm.append_child("backend");
        backend.append_attribute("type") = "emulator";
        backend.append_attribute("version") = "2.0";
    }
    return written(document);
}

DomainXmlResult<std::string> set_cpu_mode(std::string_view xml, std::string_view mode)
{
    pugi::xml_document document;
    auto domain = SW_TRY(parse_domain(document, xml));
    // Taken out at any depth, not just directly below the domain. With "default" nothing replaces
    // them, and libvirt picks the processor model.
    remove_all(descendants_named(domain, "cpu"));
    if (mode != "default")
        set_attribute(domain.append_child("cpu"), "mode", mode);
    return written(document);
}

DomainXmlResult<std::string> clone_domain_xml(
    std::string_view xml, std::string_view old_name, std::string_view new_name)
{
    pugi::xml_document document;
    auto domain = SW_TRY(parse_domain(document, xml));
    auto name = domain.child("name");
    // Compared before anything changes, so a description of some other guest is not turned into a
    // copy. Only a <name> directly below the domain counts, as devices can hold elements of that
    // name too.
    if (!name || std::string_view(name.text().get()) != old_name)
        return std::unexpected(ProviderError::bad_answer("the guest's description does not hold its name"));
    name.text().set(cleaned_text(new_name).c_str());
    // A UUID identifies one guest: defining the copy with the old one would clash with the
    // original.
    remove_all(descendants_named(domain, "uuid"));
    std::vector<pugi::xml_node> addresses;
    for (auto mac : descendants_named(domain, "mac")) {
        // Only <mac> elements with an address go, whole; others stay as they are.
        if (mac.attribute("address"))
            addresses.push_back(mac);
    }
    remove_all(addresses);
    return written(document);
}

DomainXmlResult<std::string> set_boot_order(std::string_view xml, const std::vector<std::string>& devices)
{
    pugi::xml_document document;
    auto domain = SW_TRY(parse_domain(document, xml));
    // Checked over the whole domain before any edit. libvirt does not accept per-device orders
    // together with <boot dev=…> entries, so adding those would give a document it rejects.
    for (auto boot : descendants_named(domain, "boot")) {
        if (boot.attribute("order"))
            return std::unexpected(ProviderError::refused(
                "this guest's start-up order is set device by device; Stallwick does not change that kind"));
    }
    auto os = domain.child("os");
    if (!os)
        return std::unexpected(ProviderError::bad_answer("the guest's description has no start-up part"));
    std::vector<pugi::xml_node> old_boots;
    for (auto boot : os.children("boot")) {
        // Collected first and removed afterwards, since removing a child during the walk would
        // break the iteration. <boot> elements without a dev attribute stay.
        if (boot.attribute("dev"))
            old_boots.push_back(boot);
    }
    remove_all(old_boots);
    // The position in the list is the start-up order. An empty list leaves no boot device entries.
    for (const auto& device : devices)
        set_attribute(os.append_child("boot"), "dev", device);
    return written(document);
}

DomainXmlResult<FileSwap> swap_disk_file(std::string_view xml, std::string_view old_path, std::string_view new_path)
{
    pugi::xml_document document;
    auto domain = SW_TRY(parse_domain(document, xml));
    FileSwap swap;
    for (auto source : descendants_named(domain, "source")) {
        auto file = source.attribute("file");
        // The parser has already resolved escapes, so `old_path` is the plain path: "/a&b", not
        // "/a&amp;b". The whole value must match, so "/d/x.raw" leaves "/d/x.raw.bak" alone.
        if (file && std::string_view(file.value()) == old_path) {
            file.set_value(cleaned_text(new_path).c_str());
            ++swap.replaced;
        }
    }
    // No match is not an error: the document is written all the same with `replaced` at 0, and the
    // caller has to look at that count.
    swap.xml = written(document);
    return swap;
}

std::string volume_xml(std::string_view name, std::uint64_t capacity, std::string_view format)
{
    pugi::xml_document document;
    auto volume = document.append_child("volume");
    add_element(volume, "name", name);
    // The unit is stated so that the number is read as bytes.
    add_element(volume, "capacity", std::to_string(capacity)).append_attribute("unit") = "bytes";
    set_attribute(volume.append_child("target").append_child("format"), "type", format);
    return written(document);
}

std::string interface_xml(std::string_view network, std::string_view model)
{
    pugi::xml_document document;
    const GuestNetwork card = network == "user"
        ? GuestNetwork { .kind = GuestNetwork::Kind::user, .name = {} }
        : GuestNetwork { .kind = GuestNetwork::Kind::network, .name = std::string(network) };
    // The document itself serves as the parent, which makes <interface> the top element.
    add_interface(document, card, model);
    return written(document);
}

bool is_disk_slot(std::string_view slot)
{
    // The length test comes first because the steps below rely on two prefix characters being
    // there. "vda" and "sdab" pass; "vd", "vd1" and "xda" do not.
    if (slot.size() != 3 && slot.size() != 4)
        return false;
    const auto prefix = slot.substr(0, 2);
    if (prefix != "vd" && prefix != "sd" && prefix != "hd")
        return false;
    return std::all_of(slot.begin() + 2, slot.end(), text::is_ascii_lower);
}

DomainXmlResult<std::string> free_disk_slot(std::string_view prefix, const std::vector<provider::GuestDisk>& disks)
{
    // Gaps are filled: with vda and vdc taken, "vd" gives vdb. Only the exact slot counts, so sda
    // does not block vda. Two-letter slots are not offered, though is_disk_slot accepts them.
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        std::string slot = std::string(prefix) + letter;
        const bool taken = std::any_of(
            disks.begin(), disks.end(), [&](const provider::GuestDisk& disk) { return disk.slot == slot; });
        if (!taken)
            return slot;
    }
    return std::unexpected(ProviderError::refused("the guest has no free disk slot left"));
}

bool name_not_in_use(std::string_view name, const std::vector<std::string>& names_in_use)
{
    // An exact, case-sensitive comparison: "Disk" does not block "disk".
    return std::find(names_in_use.begin(), names_in_use.end(), name) == names_in_use.end();
}

std::optional<std::string> free_numbered_name(std::string_view base, std::string_view ending, std::uint32_t first,
    std::uint32_t end, const std::vector<std::string>& names_in_use)
{
    // With "disk", ".qcow2" and first 1, a taken disk-1.qcow2 leads to disk-2.qcow2. When `first`
    // is not below `end`, the answer is none at once.
    for (std::uint32_t n = first; n < end; ++n) {
        auto name = fmt::format("{}-{}{}", base, n, ending);
        if (name_not_in_use(name, names_in_use))
            return name;
    }
    return std::nullopt;
}

} // namespace stallwick::libvirt
