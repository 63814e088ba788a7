// The demo provider's reading operations. None of them suspends; each holds
// the lab lock only while it copies what it answers.

#include "mock/mock_provider.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace stallwick::mock {

using namespace provider;

// No guard() here: what the provider can do does not depend on whether the demo is switched on.
boost::asio::awaitable<CapabilityList> MockProvider::capabilities()
{
    CapabilityList list;
    for (std::size_t i = 0; i < k_capability_count; ++i) {
        // The cast needs the enumerators to run from 0 to k_capability_count - 1 without gaps.
        // Everything except migration is reported as supported, including a capability added
        // later.
        auto capability = static_cast<Capability>(i);
        list.emplace_back(
            capability, capability == Capability::migration ? Support::unsupported() : Support::supported());
    }
    co_return list;
}

Async<ServerInfo> MockProvider::server_info()
{
    SW_CO_TRY(guard());
    co_return ServerInfo { ProviderKind::mock, "Mock cluster", "1.0", std::string(k_mock_user) };
}

Async<std::vector<Node>> MockProvider::nodes()
{
    SW_CO_TRY(guard());
    std::vector<Node> nodes;
    nodes.reserve(k_mock_hosts.size());
    // Built from constants alone, so the lab lock is not needed, and the figures do not follow the
    // guests on the host.
    for (auto host : k_mock_hosts)
        nodes.push_back(Node { std::string(host), NodeStatus::online, 8u, 0.12, 20 * k_gib, 64 * k_gib, 1000000u });
    co_return nodes;
}

Async<std::vector<Guest>> MockProvider::guests()
{
    SW_CO_TRY(guard());
    // Copies the records in lab order, templates included; disks, cards and snapshots are left to
    // hardware() and snapshots().
    co_return with_lab([](MockLab& lab) {
        std::vector<Guest> guests;
        guests.reserve(lab.guests.size());
        for (const auto& g : lab.guests)
            guests.push_back(g.record);
        return guests;
    });
}

Async<Guest> MockProvider::guest(const GuestRef& ref)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<Guest> {
        const MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // The Result return type copies the record while the lock is held; the pointer itself is
        // not valid to use outside this function.
        return g->record;
    });
}

Async<std::vector<Storage>> MockProvider::storages()
{
    SW_CO_TRY(guard());
    std::vector<Storage> storages;
    // Both storages appear once per host, giving four entries. The names matter elsewhere: the
    // disk builder uses "local", and backups() accepts only "vault".
    for (auto host : k_mock_hosts) {
        storages.push_back(Storage {
            "local", std::string(host), "dir", { "images", "iso", "import" }, true, false, 500 * k_gib, 120 * k_gib });
        storages.push_back(
            Storage { "vault", std::string(host), "pbs", { "backup" }, true, true, 2000 * k_gib, 300 * k_gib });
    }
    co_return storages;
}

Async<GuestConfig> MockProvider::config(const GuestRef& ref)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<GuestConfig> {
        const MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        // Whole MiB as text: 4 GiB becomes "4096". A guest without a memory maximum gives "0".
        std::string memory_mib = g->record.mem_max ? std::to_string(*g->record.mem_max / k_mib) : "0";
        // "cores" stays "2" whatever the CPU count: the demo's settings text is fixed.
        return GuestConfig { ref,
            { { "name", g->record.name.value_or("") }, { "cores", "2" }, { "memory", memory_mib } }, {} };
    });
}

Async<std::vector<Snapshot>> MockProvider::snapshots(const GuestRef& ref)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<std::vector<Snapshot>> {
        const MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        return g->snapshots;
    });
}

Async<std::vector<TaskInfo>> MockProvider::tasks(std::size_t limit)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) {
        // Clamping keeps the end iterator inside the list. As the list is newest first, a limit of
        // 5 returns the five latest tasks.
        auto count = std::min(limit, lab.tasks.size());
        return std::vector<TaskInfo>(lab.tasks.begin(), lab.tasks.begin() + static_cast<std::ptrdiff_t>(count));
    });
}

Async<TaskInfo> MockProvider::task(const TaskHandle& handle)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<TaskInfo> {
        // Only the id is compared; the node in the handle plays no part. Ids stay distinct because
        // the lab's counter goes up with each task.
        auto found = std::ranges::find_if(lab.tasks, [&](const TaskInfo& t) { return t.id == handle.id; });
        if (found == lab.tasks.end())
            return std::unexpected(ProviderError::not_found("task " + handle.id));
        return *found;
    });
}

Async<BackupList> MockProvider::backups(const std::optional<std::string>& store)
{
    SW_CO_TRY(guard());
    if (store && *store != "vault")
        co_return std::unexpected(ProviderError::not_found("a storage called \"" + *store + "\" that holds backups"));
    // Works on a copy, so sorting happens outside the lock and leaves the lab's stored order as it
    // is.
    auto backups = with_lab([](MockLab& lab) { return lab.backups; });
    // Timed backups first, newest first; then by id.
    std::ranges::sort(backups, [](const Backup& a, const Backup& b) {
        // Once this test is passed, both backups have a time or neither has. That is why the next
        // test may read b.time after checking only a.time.
        if (a.time.has_value() != b.time.has_value())
            return a.time.has_value();
        if (a.time && *a.time != *b.time)
            return *a.time > *b.time;
        // Breaks ties between equal times and orders the untimed backups, so the result does not
        // depend on stored order.
        return a.backup.id < b.backup.id;
    });
    co_return BackupList { std::move(backups), {} };
}

namespace {

// Seconds between readings, chosen so that 60 steps fill the range: 60 * 1440 is 86400, one day. A
// month counts as 30 days and a year as 365.
std::int64_t history_step(Range range)
{
    switch (range) {
    case Range::hour:
        return 60;
    case Range::day:
        return 1440;
    case Range::week:
        return 10080;
    case Range::month:
        return 43200;
    case Range::year:
        return 525600;
    }
    // Reached only by a value outside the enumerators. The result must not be zero, because
    // history() divides by it.
    return 60;
}

// Goes through double and drops the fraction: a factor of 0.5 on 8 GiB gives 4 GiB. Factors must
// not be negative, since the result is a byte count.
Bytes scaled(double factor, Bytes base)
{
    return static_cast<Bytes>(factor * static_cast<double>(base));
}

} // namespace

Async<std::vector<MetricPoint>> MockProvider::history(const MetricTarget& target, Range range)
{
    SW_CO_TRY(guard());
    const std::int64_t step = history_step(range);
    // Uses the real clock, not the lab's, so the curve ends near the present while task times
    // follow the lab clock.
    const auto now
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Rounds down to a whole step so that repeated calls within one step give the same times:
    // 1796200000 with step 60 becomes 1796199960.
    const std::int64_t t0 = std::max<std::int64_t>(now, 0) / step * step;
    std::vector<MetricPoint> points;
    for (int i = 0; i < 60; ++i) {
        // Skips i from 20 to 23, so 56 points are returned and the times jump by five steps at the
        // gap.
        if (i >= 20 && i <= 23)
            continue; // a gap of four readings
        // A sine wave moved into the range 0 to 1, starting at 0.5 and peaking near i = 14. The
        // figures derived from it depend on i alone, not on the time.
        const double u = 0.5 + 0.5 * std::sin(static_cast<double>(i) / 9.0);
        // The last reading, i = 59, falls on t0 and the first lies 59 steps earlier, so points
        // come out oldest first.
        MetricPoint p { .time = t0 + static_cast<std::int64_t>(i - 59) * step };
        if (std::holds_alternative<NodeTarget>(target)) {
            p.cpu = 0.1 + 0.3 * u;
            p.mem_used = 20 * k_gib + scaled(u, 8 * k_gib);
            p.mem_total = 64 * k_gib;
            p.net_in = u * 2000000.0;
            p.net_out = (1.0 - u) * 1000000.0;
        } else if (const auto* guest = std::get_if<GuestTarget>(&target)) {
            // Looked up per point; an unknown guest counts as 4 GiB.
            const Bytes total = with_lab([&](MockLab& lab) -> Bytes {
                auto found = mock_find_guest(lab.guests, guest->guest);
                // A guest that exists but has no memory maximum takes the same fallback, so
                // history() does not fail for a missing guest.
                if (!found || !(*found)->record.mem_max)
                    return 4 * k_gib;
                return *(*found)->record.mem_max;
            });
            p.cpu = 0.05 + 0.6 * u;
            p.mem_used = scaled(0.3 + 0.3 * u, total);
            p.mem_total = total;
            p.net_in = u * 400000.0;
            p.net_out = u * 150000.0;
            p.disk_read = (1.0 - u) * 3000000.0;
        } else {
            // Grows by a third of a GiB per reading, from 100 GiB to just under 120 GiB.
            // Multiplying before dividing matters: i / 3 in integers would rise only at every
            // third reading.
            p.used = 100 * k_gib + static_cast<Bytes>(i) * k_gib / 3;
            p.total = 500 * k_gib;
        }
        points.push_back(p);
    }
    co_return points;
}

Async<std::vector<Network>> MockProvider::networks()
{
    SW_CO_TRY(guard());
    std::vector<Network> networks;
    // Both bridges exist on each host; vmbr0 is the one the lab's guests are connected to when
    // built.
    for (auto host : k_mock_hosts) {
        networks.push_back(Network { "vmbr0", std::string(host), "bridge", true, "LAN" });
        networks.push_back(Network { "vmbr1", std::string(host), "bridge", true, "guests only" });
    }
    co_return networks;
}

Async<std::vector<Media>> MockProvider::media()
{
    SW_CO_TRY(guard());
    std::vector<Media> media;
    for (auto host : k_mock_hosts) {
        media.push_back(Media {
            MediaKind::iso, std::string(host), "local", std::string(k_demo_iso), "debian-13.iso", 700 * k_mib });
        media.push_back(Media { MediaKind::template_, std::string(host), "local", std::string(k_demo_template),
            "alpine-3.24.tar.xz", 3 * k_mib });
    }
    // Added ISOs follow the built-in media in the order they were stored. The volume id is formed
    // from the name, so "a.iso" becomes "local:iso/a.iso".
    with_lab([&](MockLab& lab) {
        for (const auto& iso : lab.isos)
            media.push_back(Media { MediaKind::iso, iso.node, "local", "local:iso/" + iso.name, iso.name, iso.size });
    });
    co_return media;
}

Async<GuestHardware> MockProvider::hardware(const GuestRef& ref)
{
    SW_CO_TRY(guard());
    co_return with_lab([&](MockLab& lab) -> Result<GuestHardware> {
        const MockGuest* g = SW_TRY(mock_find_guest(lab.guests, ref));
        GuestHardware hw;
        hw.guest = ref;
        hw.name = g->record.name;
        hw.description = g->description;
        hw.autostart = g->autostart;
        hw.cpus = g->record.cpu_count;
        hw.memory = g->record.mem_max;
        hw.disks = g->disks;
        hw.cards = g->cards;
        hw.boot = g->boot;
        // CPU types and boot choices are filled for VMs only. A container's record also holds a
        // cpu_type, but it is not passed on.
        if (ref.kind == GuestKind::vm) {
            hw.cpu_type = g->cpu_type;
            hw.cpu_types = { "x86-64-v2-AES", "host", "kvm64", "max" };
            // Disks come before cards, each in stored order, so the seeded VM "web" offers ide2,
            // scsi0, net0. This lists what can be chosen; hw.boot holds the current order.
            for (const auto& d : g->disks)
                hw.boot_choices.push_back(d.slot);
            for (const auto& c : g->cards)
                hw.boot_choices.push_back(c.slot);
        }
        return hw;
    });
}

} // namespace stallwick::mock
