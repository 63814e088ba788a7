// The read operations of the libvirt provider: each runs virsh with the read
// limit, the commands that do not wait on each other's answers in one run, and
// turns its output into records with the text and XML readers.

#include "libvirt/libvirt_provider.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "libvirt/provider_steps.hpp"
#include "libvirt/virsh_runner.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/host_keys.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <map>

namespace stallwick::libvirt {

using remote::pin_host_key;

using namespace provider;

namespace {

// Block devices beyond this many are not looked at for disk sizes.
constexpr std::uint64_t k_size_devices = 64;

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A volume of a started pool whose name ends in ".iso" in any case and whose path is absolute.
bool is_cd_image(const ListedVolume& volume)
{
    return text::ascii_lower(volume.name).ends_with(".iso") && volume.path.starts_with('/');
}

// The names of a "pool-list" that may go to virsh: others are passed over.
std::vector<std::string> usable_pool_names(std::string_view text)
{
    std::vector<std::string> names;
    // A name that fails is_libvirt_name is dropped without an error, so one odd pool does not stop
    // the rest from being read. The order of the listing is kept.
    for (auto& name : name_lines(text)) {
        if (is_libvirt_name(name))
            names.push_back(std::move(name));
    }
    return names;
}

// Sizes of block devices by their target name, as "domstats --block" gives them.
void add_disk_sizes(GuestHardware& hardware, const StatFields& fields)
{
    // Disks without a volume are left as they were. For the others the target name is matched
    // against the numbered records: a disk in slot "vdb" with "block.1.name" equal to "vdb" takes
    // its size from "block.1.capacity".
    for (auto& disk : hardware.disks) {
        if (!disk.volume)
            continue;
        // Cleared before the search, so a disk that has no matching record ends with no size
        // instead of keeping one that was set earlier.
        disk.size.reset();
        // A missing number does not end the search, it only moves on to the next one. The numbers
        // tried are 0 to 63.
        for (std::uint64_t n = 0; n < k_size_devices; ++n) {
            const auto name = fields.find(fmt::format("block.{}.name", n));
            if (name == fields.end() || name->second != disk.slot)
                continue;
            disk.size = stat_number(fields, fmt::format("block.{}.capacity", n));
            break;
        }
    }
}

bool sorts_before(const Guest& a, const Guest& b)
{
    // Guests without a name come first. Two of them compare as equal, which keeps this a valid
    // strict order for the sort.
    if (!a.name || !b.name)
        return !a.name && b.name;
    return *a.name < *b.name; // char_traits<char> compares as unsigned bytes
}

} // namespace

// Runs the given read and, where virsh shells are kept, starts two more shells beside it. The
// result is the read's own answer in either case; nothing from the warming is handed back.
Async<std::string> LibvirtProvider::warm_kept_virsh(Async<std::string> read)
{
    // With no shells to keep, or with run_virsh set, there is nothing to warm, so the read is
    // awaited alone.
    if (!m_tools.keep_virsh || m_tools.run_virsh) {
        auto answer = co_await std::move(read);
        co_return answer;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    // Two warmings are written out below by hand. If k_most changes, this stops the build until
    // their number is changed to match.
    static_assert(VirshShells::k_most == 3, "the read's own and two more");
    auto warming = warm_virsh_shell(m_host, m_shells, k_read_limit) && warm_virsh_shell(m_host, m_shells, k_read_limit);
    // The && operator runs both sides at the same time and finishes when both are done, so the
    // answer also waits for the two warmings, each of which is given the read limit.
    auto together = std::move(read) && std::move(warming);
    auto answer = co_await std::move(together);
    co_return answer;
}

Async<ServerInfo> LibvirtProvider::server_info()
{
    // Pinned afresh each time: a host whose key changed is found out here, by name.
    auto pinning = pin_host_key(host());
    // Awaited before anything else goes to the host: when pinning fails, the call ends here and no
    // virsh command is run.
    auto pinned = co_await std::move(pinning);
    SW_CO_TRY(std::move(pinned));
    // The reads after an opening come together, each wanting a kept virsh: they start now,
    // beside the one that asks for the version.
    auto asking = virsh_read({ "version" }, k_read_limit);
    auto answering = warm_kept_virsh(std::move(asking));
    auto answer = co_await std::move(answering);
    const auto version_text = SW_CO_TRY(std::move(answer));
    const auto version = read_libvirt_version(version_text);
    auto naming = host_name();
    auto name = co_await std::move(naming);
    // The name is not part of the answer. It is asked for so that a host that cannot give it fails
    // here and not in the later reads, which nearly all begin with it.
    SW_CO_TRY(std::move(name));
    if (!version.library)
        co_return std::unexpected(ProviderError::bad_answer("libvirt did not give its version"));
    ServerInfo info;
    info.provider = ProviderKind::libvirt;
    // The hypervisor part is optional and is put in brackets after "libvirt"; a missing library
    // version, in contrast, has already ended the call above.
    info.product = version.hypervisor ? fmt::format("libvirt ({})", *version.hypervisor) : std::string("libvirt");
    info.version = *version.library;
    info.identity = user_label();
    co_return info;
}

boost::asio::awaitable<CapabilityList> LibvirtProvider::capabilities()
{
    // A fixed table: the host is not asked, so the answer is the same for each host and cannot
    // fail.
    co_return CapabilityList {
        { Capability::inventory, Support::supported() },
        { Capability::containers, Support::notbuilt() },
        { Capability::power, Support::supported() },
        { Capability::snapshots, Support::supported() },
        { Capability::storage, Support::supported() },
        { Capability::tasks, Support::supported() },
        { Capability::console, Support::supported() },
        { Capability::backup, Support::notbuilt() },
        { Capability::migration, Support::notbuilt() },
        { Capability::metrics, Support::unsupported() },
        { Capability::create, Support::supported() },
        { Capability::hardware, Support::supported() },
    };
}

Async<std::vector<Node>> LibvirtProvider::nodes()
{
    auto naming = host_name();
    auto named = co_await std::move(naming);
    auto name = SW_CO_TRY(std::move(named));
    // One run for all three. Memory in use and processor times are extras: a host that does
    // not give them still shows its size.
    auto asking = virsh_commands({ { "nodeinfo" }, { "nodememstats" }, { "nodecpustats" } }, k_read_limit);
    auto answers = co_await std::move(asking);
    // Answers come in the order of the commands. Only the first is required; a failure of the
    // other two just leaves their values empty.
    const auto info_text = SW_CO_TRY(std::move(answers[0]));
    const auto info = read_node_info(info_text);
    std::optional<Bytes> mem_used;
    if (answers[1])
        mem_used = read_host_memory_used(*answers[1]);
    std::optional<HostCpuTimes> times;
    if (answers[2])
        times = read_host_cpu_times(*answers[2]);

    Node node;
    node.name = std::move(name);
    node.status = NodeStatus::online;
    node.cpu_count = info.cpus;
    // Called even when no processor times were read; the empty optional is passed on as it is.
    node.cpu_usage = host_cpu_usage(times);
    node.mem_used = mem_used;
    node.mem_total = info.memory;
    // A libvirt host is a single node, so the list holds exactly one entry.
    co_return std::vector<Node> { std::move(node) };
}

Async<std::vector<Guest>> LibvirtProvider::guests()
{
    auto naming = host_name();
    auto named = co_await std::move(naming);
    const auto name = SW_CO_TRY(std::move(named));
    auto asking = virsh_commands(
        { { "list", "--all", "--uuid", "--name" },
            { "domstats", "--raw", "--state", "--cpu-total", "--balloon", "--vcpu", "--interface", "--block" } },
        k_read_limit);
    auto answers = co_await std::move(asking);
    // Both answers are required here: the listing gives the guests and the statistics fill them
    // in, so either one failing fails the read.
    const auto list_text = SW_CO_TRY(std::move(answers[0]));
    const auto stats = SW_CO_TRY(std::move(answers[1]));

    // The callback sends guests through update_rates together with their raw fields, the same step
    // guest() takes for a single one, so both reads get their rates in the same way.
    auto guests = guests_from_stats(name, parse_guest_list(list_text), parse_domstats(stats),
        [this](Guest guest, const StatFields& fields) { return update_rates(std::move(guest), fields); });
    // Stable, so guests with equal names, or with none, keep the order in which guests_from_stats
    // gave them.
    std::stable_sort(guests.begin(), guests.end(), sorts_before);
    co_return guests;
}

Async<Guest> LibvirtProvider::guest(const GuestRef& ref)
{
    auto asking = guest_stats(ref);
    auto answer = co_await std::move(asking);
    const auto record = SW_CO_TRY(std::move(answer));
    // The node comes from the caller's reference, so no host name has to be asked for here.
    auto found = guest_from_stats(ref.node, ref.id, record.name, record.fields);
    co_return update_rates(std::move(found), record.fields);
}

// The pools of the last reading are described in the listing's own run, right after it; only
// a pool new since then takes a second run.
Async<std::vector<Storage>> LibvirtProvider::storages()
{
    auto naming = host_name();
    auto named = co_await std::move(naming);
    const auto name = SW_CO_TRY(std::move(named));
    std::vector<std::string> known;
    {
        // The names are copied and the lock is released before the first wait below. Holding it
        // over a co_await would block other calls, and the coroutine might resume on another
        // thread.
        std::lock_guard lock(m_lock);
        known = m_pool_names;
    }
    // These two must stay first: the answers are read by position, 0 for all pools and 1 for the
    // started ones, with the descriptions from 2 on.
    std::vector<std::vector<std::string>> commands = { { "pool-list", "--all", "--name" }, { "pool-list", "--name" } };
    for (const auto& pool : known)
        commands.push_back({ "pool-dumpxml", "--", pool });
    auto listing = virsh_commands(std::move(commands), k_read_limit);
    auto listed = co_await std::move(listing);
    const auto all = SW_CO_TRY(std::move(listed[0]));
    const auto started = SW_CO_TRY(std::move(listed[1]));
    const auto started_names = name_lines(started);
    const auto pools = name_lines(all);
    {
        // Saved before the descriptions are looked at, so the next call starts from this listing
        // even if this one fails further down.
        std::lock_guard lock(m_lock);
        m_pool_names = pools;
    }

    // Failures are kept in the map too and judged only in the last loop. That loop walks the new
    // listing, so the error of a pool that was known but is now gone is never looked at.
    std::map<std::string, Result<std::string>> descriptions;
    // With known pools "a" and "b", the description of "a" is answer 2 and that of "b" is answer
    // 3.
    for (std::size_t i = 0; i < known.size(); ++i)
        descriptions.emplace(known[i], std::move(listed[2 + i]));
    std::vector<std::string> new_pools;
    std::vector<std::vector<std::string>> describe;
    // If "a" and "b" were known and the listing now gives "b" and "c", only "c" is asked for in
    // the second run.
    for (const auto& pool : pools) {
        if (descriptions.contains(pool))
            continue;
        new_pools.push_back(pool);
        describe.push_back({ "pool-dumpxml", "--", pool });
    }
    auto describing = virsh_commands(std::move(describe), k_read_limit);
    auto described = co_await std::move(describing);
    for (std::size_t i = 0; i < new_pools.size(); ++i)
        descriptions.emplace(new_pools[i], std::move(described[i]));

    std::vector<Storage> storages;
    for (const auto& pool : pools) {
        // The lookup cannot miss: each listed pool was either known before or added to new_pools
        // above.
        auto& description = descriptions.at(pool);
        if (!description && description.error().kind == ProviderErrorKind::not_found)
            continue; // removed since the listing
        // Any failure other than a pool that has gone fails the whole read, so a shortened list is
        // not taken for a full one.
        const auto xml = SW_CO_TRY(std::move(description));
        auto storage = SW_CO_TRY(read_pool(xml, name, contains(started_names, pool)));
        storages.push_back(std::move(storage));
    }
    co_return storages;
}

Async<std::vector<Network>> LibvirtProvider::networks()
{
    auto naming = host_name();
    auto named = co_await std::move(naming);
    const auto name = SW_CO_TRY(std::move(named));
    // A host without libvirt's network part still has the built-in network.
    auto listing = virsh_commands({ { "net-list", "--all", "--name" }, { "net-list", "--name" } }, k_read_limit);
    auto listed = co_await std::move(listing);
    // The two answers are used without SW_CO_TRY on purpose. If the first failed, only the
    // built-in network is left; if only the second failed, the networks are listed with no names
    // given as active.
    const auto& all = listed[0];
    const auto& active = listed[1];
    auto networks = list_networks(all ? name_lines(*all) : std::vector<std::string> {},
        active ? name_lines(*active) : std::vector<std::string> {}, name);
    // Added after the host's own networks, so the list is never empty.
    networks.push_back(Network { .name = "user",
        .node = name,
        .kind = "user",
        .active = true,
        .note = "out through the host only; nothing can reach the guest" });
    co_return networks;
}

Async<std::vector<Media>> LibvirtProvider::media()
{
    auto naming = host_name();
    auto named = co_await std::move(naming);
    const auto name = SW_CO_TRY(std::move(named));
    // Without "--all" only started pools are listed; libvirt cannot list the volumes of a stopped
    // one.
    auto listing = virsh_read({ "pool-list", "--name" }, k_read_limit);
    auto listed = co_await std::move(listing);
    const auto pools = SW_CO_TRY(std::move(listed));

    std::vector<Media> images;
    const auto names = usable_pool_names(pools);
    std::vector<std::vector<std::string>> asking_volumes;
    asking_volumes.reserve(names.size());
    for (const auto& pool : names)
        asking_volumes.push_back({ "vol-list", "--", pool });
    auto listing_volumes = virsh_commands(std::move(asking_volumes), k_read_limit, VirshLocale::c_utf8);
    auto all_volumes = co_await std::move(listing_volumes);
    // names, asking_volumes and all_volumes run in parallel, so index p means the same pool in
    // each of them.
    for (std::size_t p = 0; p < names.size(); ++p) {
        const auto& pool = names[p];
        const auto& volumes = all_volumes[p];
        if (!volumes)
            continue; // a pool that cannot be listed just shows no images
        const auto listed = parse_vol_list(*volumes);
        // An image is held back while the same pool also has a volume named as its unfinished
        // mark, so a half-written image is not offered.
        const auto is_marked_unfinished = [&](const ListedVolume& image) {
            return std::any_of(listed.begin(), listed.end(),
                [&](const ListedVolume& other) { return other.name == unfinished_mark(image.name); });
        };
        for (const auto& volume : listed) {
            if (!is_cd_image(volume) || is_marked_unfinished(volume))
                continue;
            // A host without C.UTF-8 escapes names beyond ASCII as "\xNN"; such a name is kept
            // only when libvirt knows it as it stands.
            if (volume.name.find("\\x") != std::string::npos || volume.path.find("\\x") != std::string::npos) {
                // The name is given back to libvirt as it was printed. If it was an escaped form,
                // no volume has that name and the image is skipped; a name that really contains a
                // backslash and an "x" is found, and its path must also match.
                auto asking_path = virsh_read({ "vol-path", "--pool", pool, "--", volume.name }, k_read_limit);
                auto path = co_await std::move(asking_path);
                if (!path || text::trim_ascii_space(*path) != volume.path)
                    continue;
            }
            // The path serves as the id, since equal names can appear in more than one pool.
            images.push_back(
                Media { .kind = MediaKind::iso, .node = name, .store = pool, .id = volume.path, .name = volume.name });
        }
    }
    // Sorts over all pools together; images of the same name keep the order of their pools.
    std::stable_sort(images.begin(), images.end(), [](const Media& a, const Media& b) { return a.name < b.name; });
    co_return images;
}

Async<GuestHardware> LibvirtProvider::hardware(const GuestRef& ref)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto id = SW_CO_TRY(std::move(checked));
    // "--inactive" asks for the saved definition, which a running guest takes up at its next
    // start, so changes not yet in force are shown too.
    auto describing = virsh_commands(
        { { "dumpxml", "--inactive", id }, { "dominfo", id }, { "domstats", "--raw", "--block", id } }, k_read_limit);
    auto described = co_await std::move(describing);
    const auto xml = SW_CO_TRY(std::move(described[0]));
    GuestHardware hardware = SW_CO_TRY(read_guest_hardware(xml, ref));
    const auto info = SW_CO_TRY(std::move(described[1]));
    const auto values = parse_key_values(info);
    // Only the word "enable" counts as on. Without that line the field keeps the value it already
    // had.
    if (auto autostart = values.find("Autostart"); autostart != values.end())
        hardware.autostart = autostart->second == "enable";

    // Sizes and stores are extras: without them the disks are still listed.
    if (const auto& sizes = described[2]) {
        const auto records = parse_domstats(*sizes);
        if (!records.empty())
            add_disk_sizes(hardware, records.front().fields);
    }
    // These point into hardware.disks, so that vector must not grow or shrink until the stores are
    // filled in below. Entry i here belongs to command i and answer i.
    std::vector<GuestDisk*> volumes;
    std::vector<std::vector<std::string>> asking_pools;
    for (auto& disk : hardware.disks) {
        // CD drives and disks without a volume are not asked about, which leaves their store
        // untouched.
        if (disk.is_cd || !disk.volume)
            continue;
        volumes.push_back(&disk);
        asking_pools.push_back({ "vol-pool", "--", *disk.volume });
    }
    auto asking = virsh_commands(std::move(asking_pools), k_read_limit);
    auto pools = co_await std::move(asking);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // A disk whose file lies in no pool makes vol-pool fail; it stays in the list without a
        // store from here.
        if (!pools[i])
            continue;
        const std::string store(text::trim_ascii_space(*pools[i]));
        if (!store.empty())
            volumes[i]->store = store;
    }
    co_return hardware;
}

Async<GuestConfig> LibvirtProvider::config(const GuestRef& ref)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto id = SW_CO_TRY(std::move(checked));
    // The first form describes the guest as it is now, the second as it is saved. For a stopped
    // guest they describe the same settings.
    auto describing = virsh_commands({ { "dumpxml", id }, { "dumpxml", "--inactive", id } }, k_read_limit);
    auto described = co_await std::move(describing);
    const auto now_xml = SW_CO_TRY(std::move(described[0]));
    auto now = SW_CO_TRY(read_guest_settings(now_xml));
    const auto saved_xml = SW_CO_TRY(std::move(described[1]));
    const auto saved = SW_CO_TRY(read_guest_settings(saved_xml));
    GuestConfig config;
    config.guest = ref;
    // Has to come before the move below, which empties the settings it compares.
    config.pending = pending_settings(now, saved);
    config.settings = std::move(now);
    co_return config;
}

Async<std::vector<Snapshot>> LibvirtProvider::snapshots(const GuestRef& ref)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto id = SW_CO_TRY(std::move(checked));
    // "--topological" lists a parent before its children. That order is carried through the
    // commands and their answers into the result, which is not sorted again.
    auto listing = virsh_read({ "snapshot-list", id, "--name", "--topological" }, k_read_limit);
    auto listed = co_await std::move(listing);
    const auto names = SW_CO_TRY(std::move(listed));
    std::vector<std::vector<std::string>> describe;
    for (const auto& name : name_lines(names))
        describe.push_back({ "snapshot-dumpxml", id, "--", name });
    auto describing = virsh_commands(std::move(describe), k_read_limit);
    auto described = co_await std::move(describing);
    std::vector<Snapshot> snapshots;
    for (auto& answer : described) {
        if (!answer && answer.error().kind == ProviderErrorKind::not_found)
            continue; // deleted since the listing
        // Any other failure, or XML that cannot be read, fails the whole call, so a snapshot is
        // not left out unnoticed.
        const auto xml = SW_CO_TRY(std::move(answer));
        auto snapshot = SW_CO_TRY(read_snapshot(xml));
        snapshots.push_back(std::move(snapshot));
    }
    co_return snapshots;
}

} // namespace stallwick::libvirt
