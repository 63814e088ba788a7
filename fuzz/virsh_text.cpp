// Any text read by every reader of virsh's plain answers. They never fail; what they give is
// judged: listed guests carry a UUID, guests and networks survive their JSON form, and the
// rates of successive samples of one guest are finite, with a processor share from 0 to 1.

#include "libvirt/virsh_text.hpp"
#include "fuzz/round_trip.hpp"
#include "fuzz/target.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace virsh_text_target {
namespace {

using namespace stallwick;

void check_rate(const std::optional<double>& rate, const char* what)
{
    FUZZ_CHECK(!rate || (std::isfinite(*rate) && *rate >= 0), fmt::format("{} is {}", what, *rate));
}

void read_stats(std::string_view text)
{
    const auto records = libvirt::parse_domstats(text);
    libvirt::GuestRates rates;
    auto now = libvirt::GuestRates::Clock::time_point {};
    std::vector<libvirt::ListedGuest> listed;
    for (const auto& record : records) {
        now += std::chrono::seconds(2);
        // Every record is the next sample of one guest.
        auto guest
            = libvirt::guest_from_stats("lab", "4b0c4a3e-0000-4000-8000-000000000001", record.name, record.fields);
        fuzz::check_round_trip(guest);
        guest = rates.add_guest_rates(std::move(guest), record.fields, now);
        FUZZ_CHECK(!guest.cpu_usage || (*guest.cpu_usage >= 0 && *guest.cpu_usage <= 1),
            fmt::format("cpu usage {}", *guest.cpu_usage));
        check_rate(guest.net_in, "net_in");
        check_rate(guest.net_out, "net_out");
        check_rate(guest.disk_read, "disk_read");
        check_rate(guest.disk_write, "disk_write");
        fuzz::check_round_trip(guest);
        (void)libvirt::read_guest_counters(record.fields);
        (void)libvirt::read_power_state(record.fields);
        listed.push_back({ fmt::format("4b0c4a3e-0000-4000-8000-{:012}", listed.size()), record.name });
    }
    const auto guests = libvirt::guests_from_stats(
        "lab", listed, records, [](provider::Guest guest, const libvirt::StatFields&) { return guest; });
    FUZZ_CHECK(guests.size() == listed.size(), "a listed guest was lost");
}

int virsh_text(const std::uint8_t* data, std::size_t size)
{
    // virsh's answers are read as UTF-8, invalid bytes replaced, before any reader sees them.
    const std::string input = text::utf8_lossy(fuzz::text_of(data, size));
    const std::string_view text = input;
    read_stats(text);
    const auto fields = libvirt::parse_key_values(text);
    auto guest = libvirt::guest_from_stats("lab", "1", "one", fields);
    fuzz::check_round_trip(guest);
    for (const auto& listed : libvirt::parse_guest_list(text))
        FUZZ_CHECK(libvirt::is_uuid(listed.id), listed.id);
    (void)libvirt::parse_vol_list(text);
    const auto names = libvirt::name_lines(text);
    const std::vector<std::string> active(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(names.size() / 2));
    const auto networks = libvirt::list_networks(names, active, "lab");
    for (const auto& network : networks)
        FUZZ_CHECK(network.name != "user", "the user network was listed");
    fuzz::check_round_trips(networks);
    (void)libvirt::read_host_memory_used(text);
    if (auto times = libvirt::read_host_cpu_times(text))
        FUZZ_CHECK(times->busy <= times->total, fmt::format("busy {} of {}", times->busy, times->total));
    (void)libvirt::read_node_info(text);
    (void)libvirt::read_libvirt_version(text);
    (void)libvirt::parse_kib(text);
    return 0;
}

const fuzz::Registration k_registration({ .name = "virsh_text", .run = virsh_text });

} // namespace
} // namespace virsh_text_target
