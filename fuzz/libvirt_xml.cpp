// Any text read by every reader of libvirt's XML. Each gives its record or a bad_answer
// (unsupported: no VNC screen) with a text; records survive their JSON form.

#include "libvirt/libvirt_xml.hpp"
#include "fuzz/round_trip.hpp"
#include "fuzz/target.hpp"
#include "platform/text.hpp"

namespace libvirt_xml_target {
namespace {

using namespace stallwick;
using provider::ProviderErrorKind;

template <class T> const T* record_of(const libvirt::XmlResult<T>& result)
{
    if (result)
        return &*result;
    FUZZ_CHECK(!result.error().text.empty(), "an error without text");
    FUZZ_CHECK(
        result.error().kind == ProviderErrorKind::bad_answer || result.error().kind == ProviderErrorKind::unsupported,
        result.error().text);
    return nullptr;
}

int libvirt_xml(const std::uint8_t* data, std::size_t size)
{
    // virsh's answers are read as UTF-8, invalid bytes replaced, before any reader sees them.
    const std::string input = text::utf8_lossy(fuzz::text_of(data, size));
    const std::string_view xml = input;
    const provider::GuestRef guest { "lab", provider::GuestKind::vm, "4b0c4a3e-0000-4000-8000-000000000001" };
    const auto hardware = libvirt::read_guest_hardware(xml, guest);
    if (const auto* record = record_of(hardware))
        fuzz::check_round_trip(*record);
    (void)record_of(libvirt::own_disk_files(xml));
    (void)record_of(libvirt::card_type_by_mac(xml, "52:54:00:12:34:56"));
    const auto settings = libvirt::read_guest_settings(xml);
    if (const auto* running = record_of(settings))
        (void)libvirt::pending_settings(*running, {});
    (void)record_of(libvirt::read_volume(xml));
    const auto pool = libvirt::read_pool(xml, "lab", true);
    if (const auto* record = record_of(pool))
        fuzz::check_round_trip(*record);
    (void)record_of(libvirt::read_pool_target(xml));
    const auto snapshot = libvirt::read_snapshot(xml);
    if (const auto* record = record_of(snapshot))
        fuzz::check_round_trip(*record);
    const auto address = libvirt::read_console_address(xml);
    if (const auto* record = record_of(address))
        FUZZ_CHECK(!record->socket || record->port == 0, *record->socket);
    return 0;
}

const fuzz::Registration k_registration({ .name = "libvirt_xml", .run = libvirt_xml });

} // namespace
} // namespace libvirt_xml_target
