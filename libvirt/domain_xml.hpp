#pragma once

// Writers of libvirt documents: a new guest's domain from its request, the
// edits of an existing domain (processor mode, a clone's name, the start-up
// order, disk file paths), the descriptions of a moved volume and of a new
// network card, and the naming rules for new disk slots and volumes.
//
// Every document is built or edited as an XML tree and written out whole, so
// a text from the request or from the host only ever becomes an element's
// text or an attribute's value. Such texts lose their control characters
// (all below U+0020 but the line feed, and U+007F to U+009F) first.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"
#include "provider-api/requests.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt {

template <class T> using DomainXmlResult = std::expected<T, provider::ProviderError>;

// The text without control characters, as it may go to libvirt.
std::string cleaned_text(std::string_view text);

// The first network card of a new guest.
struct GuestNetwork {
    enum class Kind : std::uint8_t { none, user, network };
    Kind kind = Kind::none;
    std::string name; // the libvirt network, for Kind::network
    bool operator==(const GuestNetwork&) const = default;
};

// "kvm" where the host can run guests with hardware help, else "qemu" (software emulation).
enum class DomainType : std::uint8_t { kvm, qemu };

// The domain type the host's capabilities offer for x86_64 guests: kvm when listed, else qemu.
// A text that is not libvirt's capabilities gives qemu, which every QEMU host runs.
DomainType domain_type_from_capabilities(std::string_view capabilities_xml);

struct NewGuestDisks {
    std::string main_disk; // path of the volume made for the guest; unused with import disks
    std::optional<std::string> cd_image;
};

// The whole domain of a new virtual machine. Cannot fail.
std::string new_guest_xml(
    const provider::NewGuest& request, const NewGuestDisks& disks, const GuestNetwork& network, DomainType type);

// Every processor element removed and, unless the mode is "default", one <cpu mode='…'/>
// added. Kind bad_answer "the guest's description is cut short" for a document that ends
// early, "libvirt did not describe a guest" when the root is not a domain, or "libvirt's
// description could not be read: …".
DomainXmlResult<std::string> set_cpu_mode(std::string_view xml, std::string_view mode);

// The domain renamed, without its UUID and the cards' MAC addresses, so that libvirt gives
// the copy new ones. Kind bad_answer "the guest's description does not hold its name" when its
// name element does not hold the old name.
DomainXmlResult<std::string> clone_domain_xml(
    std::string_view xml, std::string_view old_name, std::string_view new_name);

// The <os> part's boot devices replaced by the given ones, in order. Kind refused "this
// guest's start-up order is set device by device; Stallwick does not change that kind" when a
// device carries its own boot order; bad_answer "the guest's description has no start-up part"
// without an <os> part.
DomainXmlResult<std::string> set_boot_order(std::string_view xml, const std::vector<std::string>& devices);

// The domain with every file='old' attribute set to the new path, and how many there were.
struct FileSwap {
    std::string xml;
    std::size_t replaced = 0;
};
DomainXmlResult<FileSwap> swap_disk_file(std::string_view xml, std::string_view old_path, std::string_view new_path);

// <volume> with a name, a capacity in bytes and a target format: the copy of a moved disk.
std::string volume_xml(std::string_view name, std::uint64_t capacity, std::string_view format);

// <interface> of a new card: user-mode networking for the network "user", else joined to
// the libvirt network of that name; the model is the card's.
std::string interface_xml(std::string_view network, std::string_view model);

// "vd", "sd" or "hd" and one or two lower-case letters.
bool is_disk_slot(std::string_view slot);

// The first of prefix + "a" to prefix + "z" that no disk (CD drives included) has. Kind
// refused "the guest has no free disk slot left" when all are taken.
DomainXmlResult<std::string> free_disk_slot(std::string_view prefix, const std::vector<provider::GuestDisk>& disks);

bool name_not_in_use(std::string_view name, const std::vector<std::string>& names_in_use);

// The first "<base>-<n><ending>" for n from `first` up to but not including `end` that no
// name in use equals; none when all are taken.
std::optional<std::string> free_numbered_name(std::string_view base, std::string_view ending, std::uint32_t first,
    std::uint32_t end, const std::vector<std::string>& names_in_use);

} // namespace stallwick::libvirt
