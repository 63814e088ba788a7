/*
 * Turns XML text about guests, storage volumes, pools and snapshots into plain records. A reader
 * keeps a pugi document for the length of its call, has parse() fill it, and pulls values from the
 * returned root through small helpers that yield optionals. A missing element travels through
 * those helpers as a null node and comes out as an absent value, so a reader checks only what it
 * requires. Nodes are handles into the document, so values leave as copies. Elements are matched
 * by local name, attributes by their full name.
 */
#include "libvirt/libvirt_xml.hpp"

#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <pugixml.hpp>

namespace stallwick::libvirt {

using provider::ProviderError;
using provider::Setting;

namespace {

// Comments are kept so that an element whose first child is a comment has no text; the
// document type is parsed only so that it can be refused.
constexpr unsigned k_parse_options = pugi::parse_default | pugi::parse_comments | pugi::parse_doctype;

ProviderError unreadable(std::string_view why)
{
    return ProviderError::bad_answer(fmt::format("libvirt's description could not be read: {}", why));
}

// The caller owns the document and must keep it alive while it uses the returned root or any node
// reached from it, since pugi nodes only point into it.
XmlResult<pugi::xml_node> parse(pugi::xml_document& document, std::string_view xml)
{
    // This has to look at the raw text before pugi does: pugi hands values out as C strings, where
    // a zero character can no longer be told from the end.
    if (holds_nul_character(xml))
        return std::unexpected(nul_character_refused());
    const auto result = document.load_buffer(xml.data(), xml.size(), k_parse_options);
    if (!result)
        return std::unexpected(unreadable(fmt::format("{} at offset {}", result.description(), result.offset)));
    // A document type can only stand at the top level, next to the root element, so the direct
    // children are enough to look at.
    for (auto node : document.children()) {
        if (node.type() == pugi::node_doctype)
            return std::unexpected(unreadable("a document type declaration is not accepted"));
    }
    auto root = document.document_element();
    if (!root)
        return std::unexpected(unreadable("no root element"));
    return root;
}

// Cuts a namespace prefix at the last colon: "a:disk" gives "disk", and "disk" stays as it is. The
// view points into the document's own storage.
std::string_view local_name(const pugi::xml_node& node)
{
    std::string_view name = node.name();
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Comments and text are nodes of the tree too, so the type is tested before the name. The
// comparison is case-sensitive.
bool is_named(const pugi::xml_node& node, std::string_view name)
{
    return node.type() == pugi::node_element && local_name(node) == name;
}

// Looks at direct children only, and the first match wins. A null parent gives a null node, which
// lets calls nest, as in first_child(first_child(root, "target"), "format"), without a check in
// between.
pugi::xml_node first_child(const pugi::xml_node& parent, std::string_view name)
{
    if (!parent)
        return {};
    for (auto child : parent.children()) {
        if (is_named(child, name))
            return child;
    }
    return {};
}

// Collects matches at any depth in document order, leaving out the root itself. Callers can
// therefore find a device without knowing what wraps it, and without requiring a particular root
// element.
std::vector<pugi::xml_node> descendants_named(const pugi::xml_node& root, std::string_view name)
{
    std::vector<pugi::xml_node> found;
    struct Walker : pugi::xml_tree_walker {
        std::string_view name;
        std::vector<pugi::xml_node>* found;
        bool for_each(pugi::xml_node& node) override
        {
            if (is_named(node, name))
                found->push_back(node);
            // Returning false would end the whole traversal at this node, so matches after it
            // would be lost.
            return true;
        }
    } walker;
    walker.name = name;
    walker.found = &found;
    // traverse() is not a const member, so it is called on a copy of the handle; the copy refers
    // to the same tree.
    auto copy = root;
    copy.traverse(walker);
    return found;
}

// Keeps a missing attribute (none) apart from an empty one (an empty string). child_text() differs
// here: it treats both cases as none.
std::optional<std::string> attribute(const pugi::xml_node& node, const char* name)
{
    if (!node)
        return std::nullopt;
    auto value = node.attribute(name);
    if (!value)
        return std::nullopt;
    return text::utf8_lossy(value.value());
}

// The element's own text: its first child when that is text, else none. A character
// reference outside Unicode (&#xD800;, &#x110000;) leaves bytes that are no UTF-8 in it.
std::optional<std::string_view> element_text(const pugi::xml_node& node)
{
    if (!node)
        return std::nullopt;
    auto first = node.first_child();
    if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata))
        return std::nullopt;
    // The view points into the document, so it must be used or copied before the document goes
    // away.
    return std::string_view(first.value());
}

// The result can still be an empty string, for instance from a CDATA section that holds only
// blanks. Plain text of blanks alone is dropped by the parser under these options and gives none.
std::optional<std::string> trimmed_text(const pugi::xml_node& node)
{
    auto text = element_text(node);
    if (!text)
        return std::nullopt;
    return text::utf8_lossy(text::trim_ascii_space(*text));
}

// Empty text counts as missing, so callers that require a value need only one test.
std::optional<std::string> child_text(const pugi::xml_node& parent, std::string_view name)
{
    auto text = trimmed_text(first_child(parent, name));
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> source_text(const pugi::xml_node& element)
{
    auto source = first_child(element, "source");
    if (!source)
        return std::nullopt;
    // The order decides when a source carries several of these attributes: the first one present
    // is used. A pool is put in front of it, so pool="default" with volume="a.img" gives
    // "default/a.img", while file="/a.img" alone gives "/a.img".
    for (const char* name : { "file", "dev", "volume", "name", "network", "bridge", "dir", "protocol" }) {
        auto value = attribute(source, name);
        if (!value)
            continue;
        if (auto pool = attribute(source, "pool"))
            return *pool + "/" + *value;
        return value;
    }
    return std::nullopt;
}

bool is_letters_and_digits(std::string_view text)
{
    for (char c : text) {
        if (!stallwick::text::is_ascii_alnum(c))
            return false;
    }
    return true;
}

// Takes an optional so that a failed read_unsigned() passes straight through as none.
std::optional<std::uint64_t> times(std::optional<std::uint64_t> value, std::uint64_t factor)
{
    // Dividing first finds the overflow without causing it. With factor 1024 the largest value let
    // through is 2^54 - 1; 2^54 would give 2^64, which does not fit. The test for zero keeps the
    // division defined.
    if (!value || (factor != 0 && *value > UINT64_MAX / factor))
        return std::nullopt;
    return *value * factor;
}

// Bytes per unit of a guest's memory. A missing unit means KiB here, unlike in pool_size_factor(),
// where it means bytes, so the two cannot be swapped. An unknown unit gives none, and the size is
// then left out instead of being off by a factor.
std::optional<std::uint64_t> memory_factor(const std::optional<std::string>& unit)
{
    if (!unit)
        return 1024;
    const std::string& u = *unit;
    if (u == "bytes" || u == "b")
        return 1;
    if (u == "k" || u == "KiB")
        return 1024;
    if (u == "M" || u == "MiB")
        return 1ull << 20;
    if (u == "G" || u == "GiB")
        return 1ull << 30;
    return std::nullopt;
}

// Bytes per unit of a pool's size, with a missing unit meaning bytes. All the larger units are
// powers of 1024, with or without the "iB" ending.
std::optional<std::uint64_t> pool_size_factor(const std::optional<std::string>& unit)
{
    if (!unit || *unit == "bytes" || *unit == "B" || *unit == "b")
        return 1;
    const std::string& u = *unit;
    if (u == "K" || u == "k" || u == "KiB")
        return 1024;
    if (u == "M" || u == "MiB")
        return 1ull << 20;
    if (u == "G" || u == "GiB")
        return 1ull << 30;
    if (u == "T" || u == "TiB")
        return 1ull << 40;
    return std::nullopt;
}

// Memory in bytes, taking the current amount before the maximum. For example, currentMemory of
// 2097152 with unit KiB gives 2147483648. The fallback applies only when currentMemory is absent;
// one that is present but cannot be read gives none.
std::optional<std::uint64_t> read_memory(const pugi::xml_node& root)
{
    auto element = first_child(root, "currentMemory");
    if (!element)
        element = first_child(root, "memory");
    if (!element)
        return std::nullopt;
    auto factor = memory_factor(attribute(element, "unit"));
    auto text = trimmed_text(element);
    if (!factor || !text)
        return std::nullopt;
    return times(read_unsigned(*text), *factor);
}

// The "current" attribute goes before the element's text, so a vcpu element with current="2" and
// text 4 gives 2. If the attribute is present but is no number the result is none, and the text is
// not tried.
std::optional<std::uint32_t> read_cpus(const pugi::xml_node& root)
{
    auto vcpu = first_child(root, "vcpu");
    if (!vcpu)
        return std::nullopt;
    auto text = attribute(vcpu, "current");
    std::optional<std::uint64_t> value;
    if (text)
        value = read_unsigned(text::trim_ascii_space(*text));
    else if (auto own = trimmed_text(vcpu))
        value = read_unsigned(*own);
    // The range is tested before the cast, which would otherwise silently drop the upper bits.
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Reduces the cpu element to one word. No element gives "default", and an element without a mode
// counts as "custom". Custom with model qemu64 is reported as "default" too, while custom with
// another model stays "custom".
std::string read_cpu_type(const pugi::xml_node& root)
{
    auto cpu = first_child(root, "cpu");
    if (!cpu)
        return "default";
    std::string mode = attribute(cpu, "mode").value_or("custom");
    // An optional compares equal to the literal only when it holds that text, so a missing model
    // falls through to the mode.
    if (mode == "custom" && child_text(cpu, "model") == "qemu64")
        return "default";
    return mode;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    return fmt::format("{}", fmt::join(parts, separator));
}

bool is_domain(const pugi::xml_node& root)
{
    return local_name(root) == "domain";
}

ProviderError not_a_guest()
{
    return ProviderError::bad_answer("libvirt did not describe a guest");
}

} // namespace

bool holds_nul_character(std::string_view xml)
{
    if (xml.find('\0') != std::string_view::npos)
        return true;
    // Looks at each character reference in the raw text, decimal or hexadecimal. Since nothing is
    // parsed yet, a reference inside a comment or a CDATA section counts as well.
    for (auto at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
        auto digits = xml.substr(at + 2);
        if (digits.starts_with('x') || digits.starts_with('X'))
            digits.remove_prefix(1);
        // Finds the end of the leading zeros; the reference is zero only if there is at least one
        // and a semicolon follows at once. "&#x00;" leaves "00;", where position 2 is the
        // semicolon, so it is caught. "&#10;" has no leading zero, and "&#010;" has a 1 after its
        // zero, so both pass.
        const auto zeros = digits.find_first_not_of('0');
        if (zeros != 0 && zeros != std::string_view::npos && digits[zeros] == ';')
            return true;
    }
    return false;
}

provider::ProviderError nul_character_refused()
{
    return unreadable("it holds a NUL character (such as &#0;), which no XML document may hold");
}

std::optional<std::uint64_t> read_unsigned(std::string_view text)
{
    // Only one plus is taken off; a second one fails the digit test below. Blanks fail it too, so
    // callers trim element text first.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!stallwick::text::is_ascii_digit(c))
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests whether value * 10 + digit would pass the 64-bit limit before computing it. At
        // 1844674407370955161 a further 5 gives exactly UINT64_MAX and is accepted, while a
        // further 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

XmlResult<provider::GuestHardware> read_guest_hardware(std::string_view xml, const provider::GuestRef& guest)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    if (!is_domain(root))
        return std::unexpected(not_a_guest());

    provider::GuestHardware hardware;
    hardware.guest = guest;
    hardware.name = child_text(root, "name");
    hardware.description = child_text(root, "description");
    hardware.cpus = read_cpus(root);
    hardware.memory = read_memory(root);

    auto devices = first_child(root, "devices");
    // A null node has an empty range of children, so a guest without a devices element needs no
    // check and gets no disks or cards.
    for (auto device : devices.children()) {
        if (is_named(device, "disk")) {
            // The target's dev is what identifies the disk in the record, so a disk without one is
            // left out.
            auto slot = attribute(first_child(device, "target"), "dev");
            if (!slot)
                continue;
            // A missing device attribute is not equal to "cdrom", so such an entry counts as an
            // ordinary disk. An empty drive has no source and gets no volume.
            hardware.disks.push_back(provider::GuestDisk {
                .slot = *slot, .is_cd = attribute(device, "device") == "cdrom", .volume = source_text(device) });
        } else if (is_named(device, "interface")) {
            auto address = attribute(first_child(device, "mac"), "address");
            if (!address)
                continue;
            provider::GuestCard card;
            // The MAC address doubles as the card's slot. It is lower-cased so that one card has
            // one spelling; card_type_by_mac() ignores case to match.
            card.slot = text::ascii_lower(*address);
            card.mac = card.slot;
            if (attribute(device, "type") == "user") {
                card.network = "user";
            } else {
                auto source = first_child(device, "source");
                // The first attribute present names the network. When none is, the last assignment
                // leaves it as none.
                for (const char* name : { "network", "bridge", "dev" }) {
                    card.network = attribute(source, name);
                    if (card.network)
                        break;
                }
            }
            card.model = attribute(first_child(device, "model"), "type");
            hardware.cards.push_back(std::move(card));
        }
    }

    hardware.cpu_type = read_cpu_type(root);
    hardware.cpu_types = { "host-passthrough", "host-model", "default" };
    // The guest's present type, such as "custom", is added when the fixed list lacks it, so that
    // the choices include the value in use. The dereferences rely on cpu_type having been set just
    // above.
    if (*hardware.cpu_type != "host-passthrough" && *hardware.cpu_type != "host-model"
        && *hardware.cpu_type != "default")
        hardware.cpu_types.push_back(*hardware.cpu_type);
    // The order of the boot elements is the boot order, so it is kept as found.
    for (auto boot : first_child(root, "os").children()) {
        if (!is_named(boot, "boot"))
            continue;
        if (auto dev = attribute(boot, "dev"))
            hardware.boot.push_back(*dev);
    }
    hardware.boot_choices = { "hd", "cdrom", "network" };
    return hardware;
}

XmlResult<std::vector<DiskFile>> own_disk_files(std::string_view xml)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    std::vector<DiskFile> files;
    // The root element's name is not checked here; disks are taken from wherever they stand in the
    // tree.
    for (const auto& disk : descendants_named(root, "disk")) {
        auto device = attribute(disk, "device");
        // A disk without a device attribute is an ordinary disk and stays in; cdrom and floppy are
        // among those passed over.
        if (device && *device != "disk")
            continue;
        // The mere presence of either element marks the disk, as they carry no text to read.
        if (first_child(disk, "readonly") || first_child(disk, "shareable"))
            continue;
        auto slot = attribute(first_child(disk, "target"), "dev");
        // Only file-backed sources count, so a disk on a block device or a pool volume does not
        // appear in the result.
        auto file = attribute(first_child(disk, "source"), "file");
        if (slot && file)
            files.push_back(DiskFile { *slot, *file });
    }
    return files;
}

XmlResult<std::optional<std::string>> card_type_by_mac(std::string_view xml, std::string_view mac)
{
    // Six pairs of digits and five separators make 17 characters. This runs before parsing, so a
    // malformed MAC gives none even when the XML could not be read.
    if (mac.size() != 17)
        return std::optional<std::string>();
    for (char c : mac) {
        if (!stallwick::text::is_ascii_hex_digit(c) && c != ':')
            return std::optional<std::string>();
    }
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    const std::string wanted = text::ascii_lower(mac);
    for (const auto& card : descendants_named(root, "interface")) {
        auto address = attribute(first_child(card, "mac"), "address");
        if (!address || address->size() != 17 || text::ascii_lower(*address) != wanted)
            continue;
        auto type = attribute(card, "type");
        // The first card with this MAC settles the answer; if its type is unsuitable, later cards
        // with the same MAC are not tried.
        if (!type || !is_letters_and_digits(*type))
            return std::optional<std::string>();
        return type;
    }
    return std::optional<std::string>();
}

void add_setting(std::vector<Setting>& settings, std::string key, std::optional<std::string> value)
{
    if (value)
        settings.emplace_back(std::move(key), std::move(*value));
}

namespace {

// Keeps the number and unit as written, without converting, so 2048 with unit MiB reads "2048
// MiB". The default of KiB agrees with memory_factor().
std::optional<std::string> sized_text(const pugi::xml_node& element)
{
    auto text = trimmed_text(element);
    if (!text || text->empty())
        return std::nullopt;
    return *text + " " + attribute(element, "unit").value_or("KiB");
}

std::vector<std::string> present(std::initializer_list<std::optional<std::string>> parts)
{
    std::vector<std::string> kept;
    for (const auto& part : parts) {
        if (part)
            kept.push_back(*part);
    }
    return kept;
}

void add_os_settings(std::vector<Setting>& settings, const pugi::xml_node& os)
{
    if (auto type = first_child(os, "type")) {
        auto text = trimmed_text(type);
        // Empty text is turned into none so that present() drops it; otherwise the joined text
        // would begin with a stray ", ".
        if (text && text->empty())
            text.reset();
        add_setting(
            settings, "machine", joined(present({ text, attribute(type, "arch"), attribute(type, "machine") }), ", "));
    }
    auto firmware = attribute(os, "firmware");
    // The firmware attribute goes before the loader's path, which is shown only when the attribute
    // is absent.
    add_setting(settings, "firmware", firmware ? firmware : child_text(os, "loader"));
    std::vector<std::string> order;
    for (auto boot : os.children()) {
        if (!is_named(boot, "boot"))
            continue;
        if (auto dev = attribute(boot, "dev"))
            order.push_back(*dev);
    }
    if (!order.empty())
        add_setting(settings, "boot order", joined(order, ", "));
}

void add_device_settings(std::vector<Setting>& settings, const pugi::xml_node& devices)
{
    int card_number = 0;
    for (auto device : devices.children()) {
        if (is_named(device, "disk")) {
            auto target = first_child(device, "target");
            // Gives keys such as "disk vda" or "cdrom sda", with a value like "/a.img (qcow2,
            // virtio, read-only)". The brackets are left out when there are no details.
            std::string key
                = attribute(device, "device").value_or("disk") + " " + attribute(target, "dev").value_or("?");
            std::string value = source_text(device).value_or("(empty)");
            auto details = present({ attribute(first_child(device, "driver"), "type"), attribute(target, "bus"),
                first_child(device, "readonly") ? std::optional<std::string>("read-only") : std::nullopt });
            if (!details.empty())
                value += " (" + joined(details, ", ") + ")";
            add_setting(settings, std::move(key), std::move(value));
        } else if (is_named(device, "video")) {
            add_setting(settings, "video", attribute(first_child(device, "model"), "type"));
        } else if (is_named(device, "graphics")) {
            std::vector<std::string> parts { attribute(device, "type").value_or("?") };
            // libvirt writes -1 for a port that is still to be chosen, so it is not shown as a
            // port.
            if (auto port = attribute(device, "port"); port && *port != "-1")
                parts.push_back("port " + *port);
            if (auto listen = attribute(device, "listen"))
                parts.push_back("on " + *listen);
            add_setting(settings, "screen", joined(parts, ", "));
        } else if (is_named(device, "interface")) {
            auto parts = present({ attribute(device, "type"), source_text(device),
                attribute(first_child(device, "mac"), "address"), attribute(first_child(device, "model"), "type") });
            // Cards are numbered from 0 in document order, so taking one away shifts the keys of
            // those after it, and pending_settings() compares by key.
            add_setting(settings, fmt::format("network card {}", card_number), joined(parts, ", "));
            ++card_number;
        }
    }
}

} // namespace

XmlResult<std::vector<Setting>> read_guest_settings(std::string_view xml)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    if (!is_domain(root))
        return std::unexpected(not_a_guest());

    std::vector<Setting> settings;
    for (const char* key : { "name", "uuid", "title", "description" })
        add_setting(settings, key, child_text(root, key));
    add_setting(settings, "hypervisor", attribute(root, "type"));
    add_setting(settings, "memory", sized_text(first_child(root, "memory")));
    add_setting(settings, "memory now", sized_text(first_child(root, "currentMemory")));
    if (auto vcpu = first_child(root, "vcpu")) {
        auto text = trimmed_text(vcpu);
        if (text && !text->empty()) {
            auto current = attribute(vcpu, "current");
            // With current="2" and text 4 this reads "2 of 4"; without the attribute it is just
            // "4".
            add_setting(settings, "vcpus", current ? *current + " of " + *text : *text);
        }
    }
    if (auto cpu = first_child(root, "cpu")) {
        auto text = joined(present({ attribute(cpu, "mode"), child_text(cpu, "model") }), ", ");
        // A cpu element with neither a mode nor a model joins to an empty string, which would
        // otherwise be shown as a blank setting.
        if (!text.empty())
            add_setting(settings, "cpu", text);
    }
    if (auto os = first_child(root, "os"))
        add_os_settings(settings, os);
    add_setting(settings, "on power off", child_text(root, "on_poweroff"));
    add_setting(settings, "on reboot", child_text(root, "on_reboot"));
    add_setting(settings, "on crash", child_text(root, "on_crash"));
    if (auto devices = first_child(root, "devices"))
        add_device_settings(settings, devices);
    return settings;
}

// An entry is pending when its key is new or its value differs. The result keeps the order of
// next_start and holds the values that will apply then.
std::vector<Setting> pending_settings(const std::vector<Setting>& running, const std::vector<Setting>& next_start)
{
    std::map<std::string, std::string> now;
    for (const auto& [key, value] : running)
        now[key] = value;
    std::vector<Setting> pending;
    for (const auto& entry : next_start) {
        // Both can differ without anyone having changed the configuration. A screen's text, for
        // one, includes its port, which add_device_settings() leaves out while it is -1 and shows
        // once it is known.
        if (entry.first == "memory now" || entry.first == "screen")
            continue;
        auto found = now.find(entry.first);
        if (found == now.end() || found->second != entry.second)
            pending.push_back(entry);
    }
    return pending;
}

XmlResult<VolumeInfo> read_volume(std::string_view xml)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    auto capacity_element = first_child(root, "capacity");
    auto unit = attribute(capacity_element, "unit");
    auto text = trimmed_text(capacity_element);
    std::optional<std::uint64_t> capacity;
    // Only bytes are accepted, stated or implied. Another unit leaves the capacity unset, and the
    // volume is refused below instead of being given a wrong size.
    if (capacity_element && (!unit || *unit == "bytes") && text)
        capacity = read_unsigned(*text);
    if (!capacity)
        return std::unexpected(ProviderError::bad_answer("libvirt did not say how big the disk is"));
    auto format = attribute(first_child(first_child(root, "target"), "format"), "type");
    if (!format || !is_letters_and_digits(*format))
        format = "raw";
    return VolumeInfo { *capacity, *format };
}

namespace {

// Size in bytes of the named child: capacity 10 with unit GiB gives 10737418240. Missing text, an
// unknown unit, a bad number or an overflow gives none.
std::optional<std::uint64_t> read_pool_size(const pugi::xml_node& root, std::string_view name)
{
    auto element = first_child(root, name);
    auto text = trimmed_text(element);
    if (!text)
        return std::nullopt;
    auto factor = pool_size_factor(attribute(element, "unit"));
    if (!factor)
        return std::nullopt;
    return times(read_unsigned(*text), *factor);
}

} // namespace

XmlResult<provider::Storage> read_pool(std::string_view xml, const std::string& node, bool active)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    auto name = child_text(root, "name");
    if (!name)
        return std::unexpected(ProviderError::bad_answer("a storage pool without a name"));
    provider::Storage storage;
    storage.name = *name;
    storage.node = node;
    storage.kind = attribute(root, "type");
    // These three kinds keep their volumes as files in a directory, so they are offered for ISO
    // images as well as for disks.
    if (storage.kind == "dir" || storage.kind == "fs" || storage.kind == "netfs")
        storage.content = { "images", "iso" };
    else
        storage.content = { "images" };
    storage.active = active;
    // For an inactive pool, total and used stay unset even if the description has figures.
    if (active) {
        storage.total = read_pool_size(root, "capacity");
        storage.used = read_pool_size(root, "allocation");
    }
    return storage;
}

XmlResult<PoolTarget> read_pool_target(std::string_view xml)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    auto kind = attribute(root, "type");
    if (!kind)
        return std::unexpected(ProviderError::bad_answer("a storage pool without a kind"));
    // The path may be absent, with or without a target element; only the kind is required.
    return PoolTarget { *kind, child_text(first_child(root, "target"), "path") };
}

namespace {

std::optional<std::int64_t> read_signed(std::string_view text)
{
    bool negative = false;
    if (text.starts_with('-') || text.starts_with('+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // One sign is already gone, and read_unsigned() would take another plus by itself, so without
    // this test "-+5" would be read as -5.
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    auto magnitude = read_unsigned(text);
    if (!magnitude)
        return std::nullopt;
    // The negative side reaches one further than the positive: 9223372036854775808 is allowed
    // after a minus, but only 9223372036854775807 without one.
    const auto limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    if (*magnitude > limit)
        return std::nullopt;
    // The magnitude 2^63 has no positive counterpart in 64 signed bits, so it cannot be cast and
    // then negated; INT64_MIN is returned directly.
    if (negative)
        return *magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

} // namespace

XmlResult<provider::Snapshot> read_snapshot(std::string_view xml)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    auto name = child_text(root, "name");
    if (!name)
        return std::unexpected(ProviderError::bad_answer("a snapshot without a name"));
    provider::Snapshot snapshot;
    snapshot.name = *name;
    snapshot.description = child_text(root, "description");
    if (auto time = child_text(root, "creationTime"))
        snapshot.time = read_signed(*time);
    snapshot.parent = child_text(first_child(root, "parent"), "name");
    // Any value but "no" means that memory is included, for example "internal" or "external".
    // Without the element or its attribute the field keeps its default.
    if (auto memory = attribute(first_child(root, "memory"), "snapshot"))
        snapshot.includes_memory = *memory != "no";
    return snapshot;
}

namespace {

// Accepts an absolute path of at most 199 bytes made of the listed characters, which leaves out
// blanks, quotes and commas. Two dots in a row are refused anywhere, even inside a name such as
// "/a..b".
bool is_usable_socket_path(std::string_view path)
{
    if (path.empty() || path.size() > 199 || path.front() != '/' || path.find("..") != std::string_view::npos)
        return false;
    for (char c : path) {
        const bool fits
            = stallwick::text::is_ascii_alnum(c) || std::string_view("@+-./:_").find(c) != std::string_view::npos;
        if (!fits)
            return false;
    }
    return true;
}

// Filters characters only and does not parse the address. It turns away host names such as
// "localhost", which fails at its first letter, and IPv6 addresses with a "%" zone.
bool is_address_literal(std::string_view address)
{
    for (char c : address) {
        const bool fits = stallwick::text::is_ascii_hex_digit(c) || c == '.' || c == ':';
        if (!fits)
            return false;
    }
    return true;
}

} // namespace

XmlResult<VncAddress> read_console_address(std::string_view xml)
{
    pugi::xml_document document;
    const auto root = SW_TRY(parse(document, xml));
    const auto screens = descendants_named(root, "graphics");
    pugi::xml_node vnc;
    std::vector<std::string> kinds;
    // The first VNC screen wins. The other types are gathered only to name them in the refusal, so
    // stopping early loses nothing.
    for (const auto& screen : screens) {
        auto type = attribute(screen, "type");
        if (type == "vnc") {
            vnc = screen;
            break;
        }
        if (type)
            kinds.push_back(*type);
    }
    if (!vnc) {
        if (kinds.empty())
            return std::unexpected(
                ProviderError::unsupported("a console for a guest with no screen (it has no graphics device)"));
        return std::unexpected(ProviderError::unsupported(fmt::format(
            "a console for a guest whose screen is {} only (Stallwick shows VNC screens)", joined(kinds, " and "))));
    }

    VncAddress address;
    // Read before the two kinds of address part ways, so that a socket address carries the
    // password too.
    address.password = attribute(vnc, "passwd");
    auto listen = first_child(vnc, "listen");
    // A socket can be given on the graphics element or on its first listen child, and the graphics
    // element goes first. This branch returns before any port is read, so the port stays 0 and a
    // missing port is no error here.
    if (attribute(vnc, "socket") || attribute(listen, "type") == "socket") {
        auto path = attribute(vnc, "socket");
        if (!path)
            path = attribute(listen, "socket");
        if (!path)
            return std::unexpected(ProviderError::bad_answer("the guest's screen has no socket file yet"));
        if (!is_usable_socket_path(*path))
            return std::unexpected(
                ProviderError::bad_answer("the guest's screen is on a socket file with a name Stallwick will not use"));
        address.socket = *path;
        return address;
    }

    auto port_text = attribute(vnc, "port");
    auto port = port_text ? read_unsigned(*port_text) : std::nullopt;
    // A port of -1 is not a number to read_unsigned() and ends here as missing, along with 0.
    // Values above 65535 are refused before the cast could wrap them.
    if (!port || *port == 0 || *port > UINT16_MAX)
        return std::unexpected(ProviderError::bad_answer("the guest's screen has no port yet"));
    address.port = static_cast<std::uint16_t>(*port);
    auto host = attribute(vnc, "listen");
    if (!host)
        host = attribute(listen, "address");
    address.address = host.value_or("127.0.0.1");
    // These addresses mean "listen on every interface" and name no host to connect to, so the
    // loopback address of the same family takes their place.
    if (address.address == "0.0.0.0")
        address.address = "127.0.0.1";
    else if (address.address == "::")
        address.address = "::1";
    if (!is_address_literal(address.address))
        return std::unexpected(
            ProviderError::bad_answer("the guest's screen listens on an address Stallwick will not use"));
    return address;
}

} // namespace stallwick::libvirt
