// The edits the libvirt provider makes to a guest's domain XML as libvirt handed it over:
// the processor mode, a clone's name, the start-up order and a disk's file. The input is up
// to six texts parted by NUL bytes (mode, old name, new name, old path, new path, boot
// devices parted by ','), then the XML. Each edit gives a document or a provider error with
// text; an edited document that libvirt's description read before still reads, and doing the
// same edit again changes nothing that libvirt's description reads (the written form of a
// document with text among its elements may differ in its white space).

#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "libvirt/domain_xml.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "platform/text.hpp"

namespace libvirt_edits_target {
namespace {

using namespace stallwick;

const provider::GuestRef k_guest { "lab", provider::GuestKind::vm, "4b0c4a3e-0000-4000-8000-000000000001" };

template <class T> bool check_result(const libvirt::DomainXmlResult<T>& result)
{
    if (result)
        return true;
    FUZZ_CHECK(!result.error().text.empty(), "an error without text");
    return false;
}

// The edited document reads wherever the original did.
void check_still_reads(std::string_view before, std::string_view after)
{
    if (!libvirt::read_guest_hardware(before, k_guest))
        return;
    const auto read = libvirt::read_guest_hardware(after, k_guest);
    FUZZ_CHECK(read.has_value(), std::string(after) + "\n  " + (read ? std::string() : read.error().text));
    FUZZ_CHECK(libvirt::read_guest_settings(after).has_value(), std::string(after));
}

// Doing the edit again reads the same.
void check_same_reading(std::string_view once, const libvirt::DomainXmlResult<std::string>& twice)
{
    FUZZ_CHECK(twice.has_value(), std::string(once) + "\n  " + (twice ? std::string() : twice.error().text));
    const auto first = libvirt::read_guest_hardware(once, k_guest);
    const auto second = libvirt::read_guest_hardware(*twice, k_guest);
    FUZZ_CHECK(first.has_value() == second.has_value(), *twice);
    if (first)
        FUZZ_CHECK(*first == *second, *twice);
    const auto settings = libvirt::read_guest_settings(once);
    const auto settings_again = libvirt::read_guest_settings(*twice);
    FUZZ_CHECK(settings.has_value() == settings_again.has_value(), *twice);
    if (settings)
        FUZZ_CHECK(*settings == *settings_again, *twice);
}

std::vector<std::string> split(std::string_view text, char mark)
{
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto end = text.find(mark);
        parts.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

int libvirt_edits(const std::uint8_t* data, std::size_t size)
{
    // virsh's answers are read as UTF-8, invalid bytes replaced, before any edit sees them.
    const std::string input = text::utf8_lossy(fuzz::text_of(data, size));
    std::vector<std::string> texts { "host-passthrough", "web", "web-copy", "/var/lib/libvirt/images/web.qcow2",
        "/srv/web.qcow2", "hd,cdrom" };
    std::string_view rest = input;
    for (auto& text : texts) {
        const auto end = rest.find('\0');
        if (end == std::string_view::npos)
            break;
        text = std::string(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    const std::string xml(rest);
    const auto& [mode, old_name, new_name, old_path, new_path, boot]
        = std::tie(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]);

    const auto moded = libvirt::set_cpu_mode(xml, mode);
    if (check_result(moded)) {
        check_still_reads(xml, *moded);
        check_same_reading(*moded, libvirt::set_cpu_mode(*moded, mode));
    }

    const auto cloned = libvirt::clone_domain_xml(xml, old_name, new_name);
    if (check_result(cloned)) {
        check_still_reads(xml, *cloned);
        for (const char* uuid : { "<uuid>", "<uuid ", "<uuid/" })
            FUZZ_CHECK(cloned->find(uuid) == std::string::npos, *cloned);
    }

    const auto devices = split(boot, ',');
    const auto ordered = libvirt::set_boot_order(xml, devices);
    if (check_result(ordered)) {
        check_still_reads(xml, *ordered);
        check_same_reading(*ordered, libvirt::set_boot_order(*ordered, devices));
    }

    const auto swapped = libvirt::swap_disk_file(xml, old_path, new_path);
    if (check_result(swapped)) {
        check_still_reads(xml, swapped->xml);
        if (swapped->replaced > 0 && libvirt::cleaned_text(new_path) != old_path) {
            const auto left = libvirt::swap_disk_file(swapped->xml, old_path, new_path);
            FUZZ_CHECK(left.has_value() && left->replaced == 0, swapped->xml);
        }
    }
    return 0;
}

const fuzz::Registration k_registration({ .name = "libvirt_edits", .run = libvirt_edits });

} // namespace
} // namespace libvirt_edits_target
