// The libvirt provider against scripted virsh answers: which runs each
// operation makes, in which order and with which limit, and what it makes of
// answers and failures a real host gives only now and then.

#include "libvirt/connection.hpp"
#include "libvirt/libvirt_provider.hpp"
#include "libvirt/tests/fixture.hpp"
#include "libvirt/tests/scripted_virsh.hpp"
#include "remote/ssh_checks.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using namespace stallwick::provider;
using stallwick::libvirt::testing::fixture;
using namespace stallwick::libvirt::testing;
namespace fs = std::filesystem;

namespace {

// The ids use only hexadecimal digits in the 8-4-4-4-12 form, because the provider refuses any
// other shape before it runs virsh. They differ in their first character, so a mixed-up guest
// shows at once in a failed comparison.
const std::string k_web = "11111111-2222-3333-4444-555555555555";
const std::string k_db = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// Built from k_web, so it has to stay below it: namespace-scope objects in one source file are
// initialised from top to bottom. The host part is "lab", the name the scripted virsh gives for
// "hostname" unless a test sets another answer.
const GuestRef k_web_ref { "lab", GuestKind::vm, k_web };

// The scripted answers are looked up by the whole argument line, so this text must match the
// provider's arguments word for word and in order. Reading a single guest uses the same line with
// the guest's UUID added at the end.
const std::string k_all_stats = "domstats --raw --state --cpu-total --balloon --vcpu --interface --block";

// One raw statistics record of a running guest with 4 processors and one network card. cpu_time is
// in nanoseconds and rx in bytes, both counters since the start, so a rate needs two records. The
// blank line at the end closes the record, as virsh does between guests.
std::string running_stats(const std::string& name, std::uint64_t cpu_time, std::uint64_t rx)
{
    return fmt::format("Domain: '{}'\n  state.state=1\n  vcpu.current=4\n  cpu.time={}\n  net.count=1\n"
                       "  net.0.rx.bytes={}\n  net.0.tx.bytes=0\n\n",
        name, cpu_time, rx);
}

} // namespace

// The name is kept after the first good answer, so two calls make one run. Other tests count on
// this too: their lists of runs show "hostname" once at most for a provider.
TEST(LibvirtProviderHostName, AskedOnceTrimmedAndChecked)
{
    ScriptedVirsh virsh;
    virsh.answer("hostname", std::string("  lab \n\n"));
    LibvirtProvider provider({ {}, "test:///default" }, "alice", virsh.tools());
    EXPECT_EQ(run(provider.host_name()), "lab");
    EXPECT_EQ(run(provider.host_name()), "lab");
    EXPECT_EQ(virsh.runs(), (std::vector<std::string> { "hostname" }));
    // Queries get 40 seconds; the tests of changes expect 900. There is one limit for one run, in
    // the same order as runs().
    EXPECT_EQ(virsh.limits(), (std::vector<std::chrono::seconds> { std::chrono::seconds(40) }));

    struct Case {
        Result<std::string> output;
        ProviderError error;
    };
    // After trimming, the name must be non-empty and free of control characters. A tab in the
    // middle, DEL (0x7f) and the two-byte UTF-8 form of U+0085 all count as control characters.
    // The last case is a failed run, whose error must come through unchanged rather than turn into
    // a bad answer.
    const Case cases[] = {
        { std::string(" \n\t\n"), ProviderError::bad_answer("libvirt gave no host name") },
        { std::string("two\tparts\n"), ProviderError::bad_answer("libvirt gave no host name") },
        { std::string("lab\x7f\n"), ProviderError::bad_answer("libvirt gave no host name") },
        { std::string("lab\xc2\x85\n"), ProviderError::bad_answer("libvirt gave no host name") },
        { std::unexpected(ProviderError::unreachable("libvirt is not running there, or has no such address: x")),
            ProviderError::unreachable("libvirt is not running there, or has no such address: x") },
    };
    for (const auto& c : cases) {
        ScriptedVirsh bad;
        bad.answer("hostname", c.output);
        LibvirtProvider fresh({}, std::nullopt, bad.tools());
        EXPECT_EQ(failure(fresh.host_name()), c.error);
    }
    // A name with letters beyond ASCII is a name.
    ScriptedVirsh wide;
    // The bytes c3 bc are one letter in UTF-8. Together with the c2 85 case above this shows that
    // characters are judged, not bytes: refusing everything from 0x80 up would pass that case and
    // fail here.
    wide.answer("hostname", std::string("k\xc3\xbchl\n"));
    LibvirtProvider fine({}, std::nullopt, wide.tools());
    EXPECT_EQ(run(fine.host_name()), "k\xc3\xbchl");
}

// Guest ids end up in virsh arguments, so an id that is not a plain UUID must be stopped before
// the first run. Each operation that takes a reference is tried with a provider of its own, so
// that a host name kept by one cannot hide a run in the next.
TEST(LibvirtProviderGuestRefs, RefusedBeforeAnythingRuns)
{
    struct Case {
        GuestRef ref;
        ProviderError error;
        bool asks_host;
    };
    // The second and third ids have the right length of 36 but a hyphen in the wrong place: one
    // ends in a hyphen, the other splits 9-3 instead of 8-4. A check of length and character set
    // alone would let both through. The last case has a good id and a wrong host; names are
    // compared with case, and that takes one run to learn the name.
    const Case cases[] = {
        { { "lab", GuestKind::container, k_web }, ProviderError::invalid("\"" + k_web + "\" is not a libvirt guest id"),
            false },
        { { "lab", GuestKind::vm, "11111111-2222-3333-4444-55555555555-" },
            ProviderError::invalid("\"11111111-2222-3333-4444-55555555555-\" is not a libvirt guest id"), false },
        { { "lab", GuestKind::vm, "111111112-222-3333-4444-555555555555" },
            ProviderError::invalid("\"111111112-222-3333-4444-555555555555\" is not a libvirt guest id"), false },
        { { "lab", GuestKind::vm, "web'; reboot" },
            ProviderError::invalid("\"web'; reboot\" is not a libvirt guest id"), false },
        { { "Lab", GuestKind::vm, k_web }, ProviderError::not_found("this connection has no host called Lab"), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref.id);
        for (int operation = 0; operation < 5; ++operation) {
            ScriptedVirsh virsh;
            LibvirtProvider provider({}, std::nullopt, virsh.tools());
            ProviderError error;
            switch (operation) {
            case 0:
                error = failure(provider.guest(c.ref));
                break;
            case 1:
                error = failure(provider.hardware(c.ref));
                break;
            case 2:
                error = failure(provider.config(c.ref));
                break;
            case 3:
                error = failure(provider.snapshots(c.ref));
                break;
            default:
                // The only operation here that would change the guest. Its arguments carry the id
                // directly, so the reference has to be checked before they are used.
                error = failure(provider.change_as_task("start", c.ref, { "start", c.ref.id }));
                break;
            }
            EXPECT_EQ(error, c.error);
            // A bad id costs no run at all, a wrong host exactly the one that asks for the name.
            // The operation's own command must not show up in either case.
            EXPECT_EQ(
                virsh.runs(), c.asks_host ? std::vector<std::string> { "hostname" } : std::vector<std::string> {});
            // A change that was refused up front never began, so it must not leave a task behind.
            // A change that virsh itself refuses does leave one, as the task test below shows.
            EXPECT_TRUE(run(provider.tasks(10)).empty());
        }
    }
    // Upper-case hexadecimal digits are a UUID too, and are passed on as given.
    ScriptedVirsh virsh;
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    // guest_uuid checks the reference like the operations do and returns the id. The case of the
    // letters is kept, since a rewritten id would no longer equal the reference the caller holds.
    EXPECT_EQ(run(provider.guest_uuid({ "lab", GuestKind::vm, "AAAAAAAA-bbbb-CCCC-dddd-EEEEEEEEEEEE" })),
        "AAAAAAAA-bbbb-CCCC-dddd-EEEEEEEEEEEE");
}

// The guest list is joined from two runs: the listing gives id and name, the statistics are
// matched to it by name. Sorting is by byte value, so "Web" (0x57) comes before "gone" (0x67) and
// "web" (0x77), and names that differ only in case stay two guests.
TEST(LibvirtProviderGuests, TwoRunsListOrderByBytesAndMissingRecords)
{
    ScriptedVirsh virsh;
    virsh.answer("list --all --uuid --name",
        std::string(k_web + " web\n" + k_db + " Web\n" + "bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee gone\n\n"));
    // The records come in another order than the expected result and there is none for "gone", so
    // matching by position would give wrong states. "Web" has no processor or memory lines, which
    // is how a stopped guest may look.
    virsh.answer(k_all_stats,
        std::string("Domain: 'web'\n  state.state=1\n  vcpu.current=2\n  balloon.maximum=1048576\n\n"
                    "Domain: 'Web'\n  state.state=5\n\n"));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    const auto guests = run(provider.guests());
    EXPECT_EQ(virsh.runs(), (std::vector<std::string> { "hostname", "list --all --uuid --name", k_all_stats }));
    ASSERT_EQ(guests.size(), 3u);
    EXPECT_EQ(guests[0].name, "Web"); // capitals first
    EXPECT_EQ(guests[0].state, PowerState::stopped());
    EXPECT_EQ(guests[0].guest, (GuestRef { "lab", GuestKind::vm, k_db }));
    EXPECT_EQ(guests[1].name, "gone"); // vanished between the two runs: still listed
    EXPECT_EQ(guests[1].state, PowerState::unknown());
    EXPECT_EQ(guests[2].name, "web");
    EXPECT_EQ(guests[2].cpu_count, 2u);
    // balloon.maximum is in KiB and the provider reports bytes, hence the factor 1024. The ull
    // suffix makes the product 64 bits wide.
    EXPECT_EQ(guests[2].mem_max, 1048576ull * 1024);
    // Processor use is a difference between two readings, so the first one has no value. It must
    // be absent rather than 0, which would read as an idle guest.
    EXPECT_EQ(guests[2].cpu_usage, std::nullopt);

    // With the earlier runs forgotten, the second listing shows the host name kept from the first:
    // two runs instead of three.
    virsh.forget_runs();
    run(provider.guests());
    EXPECT_EQ(virsh.runs(), (std::vector<std::string> { "list --all --uuid --name", k_all_stats }));

    // The two go in one run: the statistics come back all the same, the listing's error wins.
    ScriptedVirsh failing;
    failing.answer("list --all --uuid --name", std::unexpected(ProviderError::forbidden("no access")));
    failing.answer(k_all_stats, std::string("Domain: 'web'\n  state.state=1\n\n"));
    LibvirtProvider refused({}, std::nullopt, failing.tools());
    EXPECT_EQ(failure(refused.guests()), ProviderError::forbidden("no access"));
}

// Rates come from counter differences between a kept base reading and a new one at least a second
// later. The clock is moved by hand, so the expected figures are exact and the test does not wait.
TEST(LibvirtProviderGuests, RatesFromTheSecondReadingAMomentLaterOnly)
{
    // The provider's tools share this time point, so adding to *now moves the provider's clock as
    // well. It starts at five hours, clear of the clock's zero.
    auto now = std::make_shared<Clock::time_point>(Clock::time_point {} + std::chrono::hours(5));
    ScriptedVirsh virsh;
    virsh.answer("list --all --uuid --name", std::string(k_web + " web\n"));
    virsh.answer(k_all_stats, std::string(running_stats("web", 1000000000, 1000)));
    const std::string one = "domstats --raw --state --cpu-total --balloon --vcpu --interface --block " + k_web;
    virsh.answer(one, std::string(running_stats("web", 1000000000, 1000)));
    LibvirtProvider provider({}, std::nullopt, virsh.tools(now));
    EXPECT_EQ(run(provider.guests()).front().cpu_usage, std::nullopt);

    // Within a second: no rates, and the first reading stays the base.
    *now += std::chrono::milliseconds(400);
    // These counters must not become the new base. If they did, the next reading would give 1500
    // bytes in 0.6 s, a rate of 2500 instead of the 2000 expected below.
    virsh.answer(k_all_stats, std::string(running_stats("web", 1200000000, 1500)));
    EXPECT_EQ(run(provider.guests()).front().cpu_usage, std::nullopt);

    // One second after the first: 4 s of processor time over 4 processors is all of them;
    // one guest read alone shares the samples of the list.
    *now += std::chrono::milliseconds(600);
    // Measured from the first reading, exactly 1 s ago: processor time went from 1 s to 5 s, so 4
    // s / (1 s * 4 processors) = 1.0, and received bytes went from 1000 to 3000, so 2000 a second.
    // Exactly one second is already enough for a rate.
    virsh.answer(one, std::string(running_stats("web", 5000000000, 3000)));
    const auto alone = run(provider.guest(k_web_ref));
    EXPECT_EQ(alone.cpu_usage, 1.0);
    EXPECT_EQ(alone.net_in, 2000.0);
    // The sent counter stayed at 0 between two valid readings, so the rate is a real 0 and not an
    // absent value.
    EXPECT_EQ(alone.net_out, 0.0);
    EXPECT_EQ(alone.name, "web");
    EXPECT_EQ(alone.guest, k_web_ref);

    // Two seconds later, 4 s more over 4 processors: half.
    *now += std::chrono::seconds(2);
    // The base is now the reading of the single guest: 9 s - 5 s = 4 s over 2 s * 4 processors
    // gives 0.5. Had the list kept a base of its own, it would be 8 s over 3 s * 4, about 0.67.
    virsh.answer(k_all_stats, std::string(running_stats("web", 9000000000, 3000)));
    EXPECT_EQ(run(provider.guests()).front().cpu_usage, 0.5);
}

// In the list a guest without a record stays with an unknown state, but here the record is all
// that was asked for, so an empty answer is an error even though the run succeeded.
TEST(LibvirtProviderGuest, NoRecordIsABadAnswer)
{
    ScriptedVirsh virsh;
    virsh.answer("domstats --raw --state --cpu-total --balloon --vcpu --interface --block " + k_web, std::string("\n"));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    EXPECT_EQ(
        failure(provider.guest(k_web_ref)), ProviderError::bad_answer("libvirt gave no statistics for the guest"));
}

// The host is reported as a single node, put together from three runs after the host name.
// Processor use needs two nodecpustats readings, so one provider is kept for the whole test and
// the order of the steps matters.
TEST(LibvirtProviderNodes, HostFiguresAndProcessorUseBetweenReadings)
{
    ScriptedVirsh virsh;
    virsh.answer("nodeinfo", std::string(fixture("test-nodeinfo.txt")));
    virsh.answer("nodememstats", std::string("total  :  16000000 KiB\nfree   :   6000000 KiB\n"));
    virsh.answer("nodecpustats", std::string("user: 100\nsystem: 100\nidle: 800\n"));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    auto nodes = run(provider.nodes());
    EXPECT_EQ(virsh.runs(), (std::vector<std::string> { "hostname", "nodeinfo", "nodememstats", "nodecpustats" }));
    ASSERT_EQ(nodes.size(), 1u);
    // Memory in use is total minus free from nodememstats: 16000000 - 6000000 = 10000000 KiB. The
    // size of the memory is 3145728 KiB, not the 16000000 given there, so it is taken from
    // nodeinfo.
    EXPECT_EQ(nodes[0],
        (Node { "lab", NodeStatus::online, 16, std::nullopt, 10000000ull * 1024, 3145728ull * 1024, std::nullopt }));

    struct Step {
        std::string cpu; // empty: the run fails
        std::optional<double> usage;
    };
    // Busy is user plus system; idle and iowait are not. The base before the first step is busy
    // 200 of 1000, so that step gives (500 - 200) / (2000 - 1000) = 0.3. A reading that cannot
    // give a figure leaves both the sample and the last figure alone, and so the fourth step still
    // counts from busy 500 of 2000: (700 - 500) / (2500 - 2000) = 0.4.
    const Step steps[] = {
        { "user: 300\nsystem: 200\nidle: 1000\niowait: 500\n", 0.3 }, // 300 busy of 1000
        { "user: 300\nsystem: 200\nidle: 1000\niowait: 500\n", 0.3 }, // no time passed: kept
        { "user: 100\nsystem: 100\nidle: 9000\n", 0.3 }, // busy went back: both kept
        { "user: 400\nsystem: 300\nidle: 1200\niowait: 600\n", 0.4 }, // 200 of 500 since the kept one
        { "", std::nullopt }, // no sample: all forgotten
        { "user: 900\nsystem: 900\nidle: 9000\n", std::nullopt }, // first again
        { "user: 1000\nsystem: 900\nidle: 9000\n", 1.0 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.cpu);
        if (step.cpu.empty())
            virsh.answer("nodecpustats", std::unexpected(ProviderError::refused("not supported")));
        else
            virsh.answer("nodecpustats", step.cpu);
        // The failed run must not fail the node either: run() expects a result at each step, and
        // only the figure goes missing.
        EXPECT_EQ(run(provider.nodes()).front().cpu_usage, step.usage);
    }

    // Memory in use and processor times are extras; nodeinfo is not.
    virsh.answer("nodememstats", std::unexpected(ProviderError::refused("not supported")));
    EXPECT_EQ(run(provider.nodes()).front().mem_used, std::nullopt);
    virsh.answer(
        "nodeinfo", std::unexpected(ProviderError::timeout("libvirt did not answer \"nodeinfo\" in 40 seconds")));
    // Without nodeinfo there is no processor count or memory size to show, so its error is passed
    // on as it came.
    EXPECT_EQ(failure(provider.nodes()), ProviderError::timeout("libvirt did not answer \"nodeinfo\" in 40 seconds"));
}

// One run lists all pools and a second the started ones; a pool is active when it is in both. Each
// name then gets its own description run, so a pool can be deleted between listing and
// description.
TEST(LibvirtProviderStorages, PoolsInListOrderRemovedOnesLeftOut)
{
    ScriptedVirsh virsh;
    // Names are trimmed at the end, as virsh pads its columns: the run for the first pool must be
    // "pool-dumpxml -- lab-pool". The "--" keeps a name that starts with a hyphen from being read
    // as an option.
    virsh.answer("pool-list --all --name", std::string("lab-pool  \nparked\ngone\n\n"));
    virsh.answer("pool-list --name", std::string("lab-pool\n"));
    virsh.answer("pool-dumpxml -- lab-pool", std::string(fixture("default-pool.xml")));
    virsh.answer("pool-dumpxml -- parked",
        std::string("<pool type='logical'><name>parked</name><capacity unit='bytes'>5</capacity>"
                    "<allocation unit='bytes'>2</allocation></pool>"));
    virsh.answer("pool-dumpxml -- gone", std::unexpected(ProviderError::not_found("storage pool not found: gone")));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    const auto storages = run(provider.storages());
    ASSERT_EQ(storages.size(), 2u);
    EXPECT_EQ(storages[0].node, "lab");
    EXPECT_EQ(storages[0].active, true);
    // A pool that is not started tells no sizes worth showing.
    EXPECT_EQ(storages[1],
        (Storage { .name = "parked", .node = "lab", .kind = "logical", .content = { "images" }, .active = false }));

    // Only "not found" means that the pool has gone. Any other error fails the whole listing,
    // because a shortened list would look like the full one.
    virsh.answer("pool-dumpxml -- gone", std::unexpected(ProviderError::forbidden("no access")));
    EXPECT_EQ(failure(provider.storages()), ProviderError::forbidden("no access"));
    virsh.answer("pool-dumpxml -- gone", std::string("<!DOCTYPE pool><pool type='dir'/>"));
    EXPECT_EQ(failure(provider.storages()).kind, ProviderErrorKind::bad_answer);
}

// Listed networks keep virsh's order and the built-in one is added at the end, since it does not
// come from libvirt. The activity flag comes from the second run, which names the started
// networks.
TEST(LibvirtProviderNetworks, UsableNamesThenTheBuiltInUserNetwork)
{
    const Network user { "user", "lab", "user", true, "out through the host only; nothing can reach the guest" };
    ScriptedVirsh virsh;
    // Three names are left out: "user" would clash with the built-in network, "my net" has a space
    // and "-x" starts like an option.
    virsh.answer("net-list --all --name", std::string("default\nisolated\nuser\nmy net\n-x\n\n"));
    virsh.answer("net-list --name", std::string("default\n"));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    EXPECT_EQ(run(provider.networks()),
        (std::vector<Network> { { "default", "lab", "network", true, std::nullopt },
            { "isolated", "lab", "network", false, std::nullopt }, user }));

    // Without libvirt's network part only the built-in one is there.
    virsh.answer("net-list --all --name", std::unexpected(ProviderError::refused("no network driver")));
    virsh.answer("net-list --name", std::unexpected(ProviderError::refused("no network driver")));
    EXPECT_EQ(run(provider.networks()), (std::vector<Network> { user }));
}

// Images are looked for in started pools only, one vol-list run for each pool with a usable name.
// A pool that fails is skipped, as one broken pool should not hide the images of the others.
TEST(LibvirtProviderMedia, IsoVolumesOfStartedPoolsSortedByName)
{
    ScriptedVirsh virsh;
    virsh.answer("pool-list --name", std::string("images\nbad pool;x\nbroken\nisos\n"));
    // The ending is compared without case, so "Debian.ISO" counts, while "disk.qcow2" is no image.
    // "notes.iso" has the right ending but a relative path, and is left out as well.
    virsh.answer("vol-list -- images",
        std::string(" Name         Path\n---------------------\n"
                    " Debian.ISO   /var/lib/libvirt/images/Debian.ISO\n"
                    " disk.qcow2   /var/lib/libvirt/images/disk.qcow2\n"
                    " notes.iso   relative/notes.iso\n"));
    virsh.answer("vol-list -- broken", std::unexpected(ProviderError::refused("pool is not active")));
    virsh.answer("vol-list -- isos",
        std::string(" Name         Path\n---------------------\n"
                    " alpine.iso   /isos/alpine.iso\n"
                    " Debian.ISO   /isos/Debian.ISO\n"));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    const auto media = run(provider.media());
    // There is no run for "bad pool;x", whose name is not usable, but there is one for "broken",
    // which failed only when asked.
    EXPECT_EQ(virsh.runs(),
        (std::vector<std::string> {
            "hostname", "pool-list --name", "vol-list -- images", "vol-list -- broken", "vol-list -- isos" }));
    // Capitals sort first here too. The two Debian.ISO files are both kept, since their paths
    // differ, and the one in "images" comes first.
    EXPECT_EQ(media,
        (std::vector<Media> {
            { MediaKind::iso, "lab", "images", "/var/lib/libvirt/images/Debian.ISO", "Debian.ISO", std::nullopt },
            { MediaKind::iso, "lab", "isos", "/isos/Debian.ISO", "Debian.ISO", std::nullopt },
            { MediaKind::iso, "lab", "isos", "/isos/alpine.iso", "alpine.iso", std::nullopt } }));

    // Without the list of pools there is nothing to go on, so unlike the failure of a single pool
    // this one is reported.
    virsh.answer("pool-list --name", std::unexpected(ProviderError::unreachable("down")));
    EXPECT_EQ(failure(provider.media()), ProviderError::unreachable("down"));
}

// Hardware is joined from several runs: the saved description gives the devices, dominfo the
// autostart flag, domstats the sizes and vol-pool the storage pool of each disk file.
TEST(LibvirtProviderHardware, AutostartSizesAndStores)
{
    // The second path has a space, to show that a path reaches vol-pool as one argument. The third
    // device is a CD drive, which gets a size but no pool.
    const std::string xml = "<domain type='kvm'><name>web</name><memory unit='KiB'>1048576</memory><vcpu>2</vcpu>"
                            "<devices>"
                            "<disk type='file' device='disk'><source file='/pool/web.qcow2'/><target dev='vda'/></disk>"
                            "<disk type='file' device='disk'><source file='/pool/data disk.raw'/>"
                            "<target dev='vdb'/></disk>"
                            "<disk type='file' device='cdrom'><source file='/isos/debian.iso'/><target dev='sda'/>"
                            "<readonly/></disk>"
                            "</devices></domain>";
    struct Case {
        std::string autostart_line;
        std::optional<bool> autostart;
    };
    const Case cases[]
        = { { "Autostart:      enable\n", true }, { "Autostart:      disable\n", false }, { "", std::nullopt } };
    for (const auto& c : cases) {
        ScriptedVirsh virsh;
        virsh.answer("dumpxml --inactive " + k_web, xml);
        virsh.answer("dominfo " + k_web, "Name:           web\n" + c.autostart_line);
        // Sizes are matched by device name, not by position: block.0 is vdb, the second disk in
        // the description. There is no entry for vda, so its size stays absent instead of taking
        // 2048 from the first block.
        virsh.answer("domstats --raw --block " + k_web,
            std::string("Domain: 'web'\n  block.count=2\n  block.0.name=vdb\n  block.0.capacity=2048\n"
                        "  block.1.name=sda\n  block.1.capacity=700\n"));
        virsh.answer("vol-pool -- /pool/web.qcow2", std::string("images\n"));
        virsh.answer("vol-pool -- /pool/data disk.raw", std::unexpected(ProviderError::not_found("no volume")));
        LibvirtProvider provider({}, std::nullopt, virsh.tools());
        const auto hardware = run(provider.hardware(k_web_ref));
        // The CD image has no vol-pool run: only the two disks are looked up, in the order of the
        // description.
        EXPECT_EQ(virsh.runs(),
            (std::vector<std::string> { "hostname", "dumpxml --inactive " + k_web, "dominfo " + k_web,
                "domstats --raw --block " + k_web, "vol-pool -- /pool/web.qcow2", "vol-pool -- /pool/data disk.raw" }));
        EXPECT_EQ(hardware.guest, k_web_ref);
        EXPECT_EQ(hardware.autostart, c.autostart);
        ASSERT_EQ(hardware.disks.size(), 3u);
        EXPECT_EQ(hardware.disks[0],
            (GuestDisk { "vda", false, "/pool/web.qcow2", "images", std::nullopt })); // no such device
        EXPECT_EQ(hardware.disks[1], (GuestDisk { "vdb", false, "/pool/data disk.raw", std::nullopt, 2048 }));
        EXPECT_EQ(hardware.disks[2], (GuestDisk { "sda", true, "/isos/debian.iso", std::nullopt, 700 }));
    }

    // A failed size run leaves the sizes the description gave; dominfo is needed.
    ScriptedVirsh virsh;
    virsh.answer("dumpxml --inactive " + k_web, xml);
    virsh.answer("dominfo " + k_web, std::string("Autostart: enable\n"));
    virsh.answer("domstats --raw --block " + k_web, std::unexpected(ProviderError::refused("no")));
    // An empty answer means no pool, just like "not found" in the cases above, and must not become
    // a pool with an empty name.
    virsh.answer("vol-pool -- /pool/web.qcow2", std::string("\n"));
    virsh.answer("vol-pool -- /pool/data disk.raw", std::string("data\n"));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    const auto hardware = run(provider.hardware(k_web_ref));
    EXPECT_EQ(hardware.disks[0].store, std::nullopt);
    EXPECT_EQ(hardware.disks[1].store, "data");
    virsh.answer("dominfo " + k_web, std::unexpected(ProviderError::not_found("domain not found")));
    EXPECT_EQ(failure(provider.hardware(k_web_ref)), ProviderError::not_found("domain not found"));
}

// Settings are read from the running description, and pending changes are what differs in the
// saved one. Both come from the same fixture with one value changed, so exactly one pending entry
// is expected.
TEST(LibvirtProviderConfig, RunningAndSavedDescriptions)
{
    ScriptedVirsh virsh;
    virsh.answer("dumpxml " + k_web, std::string(fixture("test-domain.xml")));
    auto saved = fixture("test-domain.xml");
    const auto vcpu = saved.find("<vcpu");
    // With npos the replace below would throw, so the test stops here if the fixture has lost its
    // processor element.
    ASSERT_NE(vcpu, std::string::npos);
    // Replaces the opening tag and the number and leaves the closing tag in place. The fixture
    // must have a count other than 4, or there would be no difference to find.
    saved.replace(vcpu, saved.find("</vcpu>") - vcpu, "<vcpu placement='static'>4");
    virsh.answer("dumpxml --inactive " + k_web, saved);
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    const auto config = run(provider.config(k_web_ref));
    EXPECT_EQ(
        virsh.runs(), (std::vector<std::string> { "hostname", "dumpxml " + k_web, "dumpxml --inactive " + k_web }));
    EXPECT_EQ(config.guest, k_web_ref);
    EXPECT_FALSE(config.settings.empty());
    ASSERT_EQ(config.pending.size(), 1u) << config.pending.size();
    EXPECT_EQ(config.pending[0].second, "4");

    // The running description is still good here, but without a readable saved one the pending
    // changes are unknown, so the whole call fails.
    virsh.answer("dumpxml --inactive " + k_web, std::string("not xml"));
    EXPECT_EQ(failure(provider.config(k_web_ref)).kind, ProviderErrorKind::bad_answer);
}

TEST(LibvirtProviderSnapshots, InListOrderDeletedOnesLeftOut)
{
    // Builds a minimal description. An empty parent leaves the element out altogether, as for a
    // first snapshot, instead of writing an empty name.
    auto snapshot = [](const std::string& name, const std::string& parent) {
        return "<domainsnapshot><name>" + name + "</name><creationTime>1700000000</creationTime>"
            + (parent.empty() ? "" : "<parent><name>" + parent + "</name></parent>") + "</domainsnapshot>";
    };
    ScriptedVirsh virsh;
    // Names are trimmed at both ends, so "  gone " is asked for as "gone", while the space inside
    // "after update" belongs to the name.
    virsh.answer("snapshot-list " + k_web + " --name --topological", std::string("base\n  gone \nafter update\n\n"));
    virsh.answer("snapshot-dumpxml " + k_web + " -- base", snapshot("base", ""));
    virsh.answer("snapshot-dumpxml " + k_web + " -- gone",
        std::unexpected(ProviderError::not_found("no domain snapshot with matching name 'gone'")));
    virsh.answer("snapshot-dumpxml " + k_web + " -- after update", snapshot("after update", "base"));
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    const auto snapshots = run(provider.snapshots(k_web_ref));
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].name, "base");
    EXPECT_EQ(snapshots[0].time, 1700000000);
    EXPECT_EQ(snapshots[1].name, "after update");
    EXPECT_EQ(snapshots[1].parent, "base");

    // The same snapshot now fails with a timeout. It may well still exist, so it cannot be left
    // out quietly and the listing fails.
    virsh.answer("snapshot-dumpxml " + k_web + " -- gone", std::unexpected(ProviderError::timeout("late")));
    EXPECT_EQ(failure(provider.snapshots(k_web_ref)), ProviderError::timeout("late"));
}

// Two runs are combined: "version" gives the product and its version, "hostname" confirms the
// host. The identity is the label handed to the constructor, and stays absent when there was none.
TEST(LibvirtProviderServerInfo, VersionHostNameAndIdentity)
{
    ScriptedVirsh virsh;
    virsh.answer("version", std::string(fixture("test-version.txt")));
    LibvirtProvider provider({}, "alice", virsh.tools());
    EXPECT_EQ(
        run(provider.server_info()), (ServerInfo { ProviderKind::libvirt, "libvirt (TEST 0.0.2)", "9.0.0", "alice" }));
    EXPECT_EQ(virsh.runs(), (std::vector<std::string> { "version", "hostname" }));

    // Only the library line sets the version. Without a hypervisor line the product is plain
    // "libvirt", with nothing in brackets.
    virsh.answer("version", std::string("Using library: libvirt 10.1.0\n"));
    LibvirtProvider unnamed({}, std::nullopt, virsh.tools());
    EXPECT_EQ(run(unnamed.server_info()), (ServerInfo { ProviderKind::libvirt, "libvirt", "10.1.0", std::nullopt }));

    // The host name is asked even when the version is missing, and its failure comes first.
    ScriptedVirsh bare;
    bare.answer("version", std::string("Running hypervisor: QEMU 7.2.0\n"));
    LibvirtProvider no_version({}, std::nullopt, bare.tools());
    EXPECT_EQ(failure(no_version.server_info()), ProviderError::bad_answer("libvirt did not give its version"));
    // Both answers are now unusable, and the error about the host name is the one reported. A new
    // provider is needed because the one above may already have kept its name.
    bare.answer("hostname", std::string("\n"));
    LibvirtProvider no_name({}, std::nullopt, bare.tools());
    EXPECT_EQ(failure(no_name.server_info()), ProviderError::bad_answer("libvirt gave no host name"));
}

// The list describes what the provider can do, not what the host offers, so it must be available
// without reaching the host at all.
TEST(LibvirtProviderCapabilities, FixedListWithoutRuns)
{
    ScriptedVirsh virsh;
    LibvirtProvider provider({}, std::nullopt, virsh.tools());
    const auto list = stallwick::testing::run(provider.capabilities());
    const CapabilityList expected {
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
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(virsh.runs().empty());
    EXPECT_EQ(provider.kind(), ProviderKind::libvirt);
    EXPECT_EQ(failure(provider.backups(std::nullopt)), ProviderError::unsupported("listing backups"));
}

// virsh changes are finished when the run ends, so the provider keeps its own record of them, with
// ids counted up from stallwick-1. The numbers below depend on every earlier record in this test;
// adding one shifts all that follow.
TEST(LibvirtProviderTasks, FinishedChangesKeptNewestFirstUpTo200)
{
    ScriptedVirsh virsh;
    LibvirtProvider provider({}, "root@kvm1 (SSH)", virsh.tools());
    // Before the host name is known a task is on the reference's node.
    auto first = provider.record_task("change settings", { "elsewhere", GuestKind::vm, k_web }, 5, {});
    EXPECT_EQ(first, (TaskHandle { "elsewhere", "stallwick-1" }));
    // Tasks are found by id alone, whatever node is asked for. 5 is the start time handed in
    // above; the end time, 1700000000, is filled in by the provider.
    EXPECT_EQ(run(provider.task({ "any node", "stallwick-1" })),
        (TaskInfo {
            "stallwick-1", "elsewhere", "change settings", k_web, "root@kvm1 (SSH)", 5, 1700000000, TaskState::ok() }));

    run(provider.host_name());
    // finish_change records the outcome and hands the same result back, so a caller can return it
    // directly. The host name is known by now, and the task is on "lab".
    auto failed = provider.finish_change(
        "add disk", k_web_ref, 7, std::unexpected(ProviderError::not_found("storage pool not found: x")));
    EXPECT_EQ(failed, std::unexpected(ProviderError::not_found("storage pool not found: x")));
    const auto kept = run(provider.task({ "lab", "stallwick-2" }));
    EXPECT_EQ(kept.node, "lab");
    EXPECT_EQ(kept.state, TaskState::failed("not found: storage pool not found: x"));

    virsh.answer("start " + k_web, std::string("Domain 'web' started\n"));
    EXPECT_EQ(
        run(provider.change_as_task("start", k_web_ref, { "start", k_web })), (TaskHandle { "lab", "stallwick-3" }));
    // A change may take far longer than a query, so it gets 900 seconds instead of 40.
    EXPECT_EQ(virsh.limits().back(), std::chrono::seconds(900));
    virsh.answer("start " + k_web, std::unexpected(ProviderError::refused("already running")));
    // The caller gets the error, and the failed attempt is still recorded: it is stallwick-4, with
    // the kind of error spelled out before its text.
    EXPECT_EQ(failure(provider.change_as_task("start", k_web_ref, { "start", k_web })),
        ProviderError::refused("already running"));
    EXPECT_EQ(
        run(provider.task({ "lab", "stallwick-4" })).state, TaskState::failed("the server refused: already running"));

    // Four tasks exist already, so these are 5 to 201. That is one more than the 200 kept, and
    // stallwick-1 drops out.
    for (int i = 0; i < 197; ++i)
        (void)provider.record_task("change settings", k_web_ref, 9, {});
    EXPECT_EQ(run(provider.tasks(500)).size(), 200u);
    (void)provider.record_task("last", k_web_ref, 9, {});
    // The task just added is number 202 and pushed out number 2, which leaves 3 to 202, exactly
    // 200. Asking for 500 does not raise that limit.
    const auto all = run(provider.tasks(500));
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().id, "stallwick-202");
    EXPECT_EQ(all.front().kind, "last");
    EXPECT_EQ(all.back().id, "stallwick-3");
    EXPECT_EQ(run(provider.tasks(2)).size(), 2u);
    EXPECT_TRUE(run(provider.tasks(0)).empty());
    // A task that has dropped out gives the same answer as an id that was never given out, such as
    // the one in the next check.
    EXPECT_EQ(failure(provider.task({ "lab", "stallwick-2" })), ProviderError::not_found("task stallwick-2"));
    EXPECT_EQ(failure(provider.task({ "lab", "UPID:x" })), ProviderError::not_found("task UPID:x"));
}

// These texts reach the user from more than one operation, so a change of wording has to be made
// on purpose. absolute_path_only gives back a path that starts with a slash and turns anything
// else, an absent one included, into nothing.
TEST(LibvirtProviderHelpers, SharedErrorTextsAndPaths)
{
    EXPECT_EQ(not_a_disk_file("sda"), ProviderError::refused("sda is not a disk file; start the guest to resize it"));
    EXPECT_EQ(disk_not_found("vdz"), ProviderError::not_found("disk \"vdz\""));
    EXPECT_EQ(card_not_found("52:54:00:aa:bb:cc"), ProviderError::not_found("network card \"52:54:00:aa:bb:cc\""));
    EXPECT_EQ(absolute_path_only("/var/x.qcow2"), "/var/x.qcow2");
    EXPECT_EQ(absolute_path_only("pool/x.qcow2"), std::nullopt);
    EXPECT_EQ(absolute_path_only(std::nullopt), std::nullopt);
}

// Turning connection settings into a provider is pure setup: blanks are trimmed and defaults
// filled in, but nothing is run or written until the first operation.
TEST(LibvirtFromConnection, BuildsAProviderThatRunsNothingYet)
{
    stallwick::testing::ScopedEnvironment env;
    env.set("USER", "alice");
    stallwick::testing::ScratchFolder data;
    auto local = libvirt_from_connection({ " localhost ", "", 0, std::nullopt, std::nullopt, data.path() });
    ASSERT_TRUE(local) << local.error().text;
    // The pointer is only borrowed; the result still owns the provider. It is set again for each
    // of the three connections, whose results all live to the end of the test.
    auto* provider = dynamic_cast<LibvirtProvider*>(local->get());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->kind(), ProviderKind::libvirt);
    EXPECT_EQ(provider->host().uri, "qemu:///system");
    // An absent host is what makes this a local connection. The label is then the USER value set
    // above, as no login name was given.
    EXPECT_EQ(provider->host().host, std::nullopt);
    EXPECT_EQ(provider->user_label(), "alice");

    // A SHA-256 hash has 32 bytes, which is 43 characters of base64 without padding, so this text
    // has the shape of a real fingerprint.
    const std::string key = "SHA256:" + std::string(43, 'k');
    auto over_ssh = libvirt_from_connection({ "kvm1", " root ", 2222, "qemu:///session", key, data.path() });
    ASSERT_TRUE(over_ssh);
    provider = dynamic_cast<LibvirtProvider*>(over_ssh->get());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->host().host, "kvm1");
    EXPECT_EQ(provider->host().port, 2222);
    EXPECT_EQ(provider->host().user, "root");
    EXPECT_EQ(provider->host().fingerprint, key);
    EXPECT_EQ(provider->host().data_dir, data.path());
    EXPECT_EQ(provider->user_label(), "root@kvm1 (SSH)");
    // Even with a fingerprint to pin, nothing is in the data folder yet. The key is saved just
    // before the first run instead.
    EXPECT_TRUE(fs::is_empty(data.path()));

    auto no_user = libvirt_from_connection({ "LOCALHOST", "", 0, std::nullopt, std::nullopt, data.path() });
    ASSERT_TRUE(no_user);
    provider = dynamic_cast<LibvirtProvider*>(no_user->get());
    EXPECT_EQ(provider->host().host, "LOCALHOST"); // only the lower-case word is this computer
    EXPECT_EQ(provider->host().port, 22);
    // USER is still set, but it names the user of this computer and says nothing about the login
    // on another host, so there is no label.
    EXPECT_EQ(provider->user_label(), std::nullopt);
}

// A stand-in key scanner printing the given lines, for the pinning that comes before runs.
class ScriptedKeyscan {
public:
    // Writes a shell script that ignores its arguments and prints the output unchanged; with '%s'
    // a percent sign or backslash has no special meaning. The output stands in single quotes, so
    // it must not contain one. The stream is a temporary, closed at the end of its statement, so
    // the script is complete before it can be started.
    explicit ScriptedKeyscan(const std::string& output)
    {
        const auto program = m_folder.path() / "ssh-keyscan";
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' '" << output << "'\n";
        fs::permissions(program, fs::perms::owner_all);
        m_environment.set("STALLWICK_SSH_KEYSCAN", program.string());
    }

private:
    // Members are destroyed in reverse order, so the environment goes before the folder that holds
    // the program it points to.
    stallwick::testing::ScratchFolder m_folder;
    stallwick::testing::ScopedEnvironment m_environment;
};

// The three blocks share one known-hosts file and depend on their order: the first creates it, the
// second relies on it, and the third starts after it has been removed.
TEST(LibvirtProviderPinning, SavedKeyIsPinnedBeforeTheFirstRunOverSsh)
{
    const std::string line = "kvm1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBJq2JbCwMGNhO+QyMQUbeasmlz6sfFuFBMtXCIP4a5Q";
    const auto key = key_fingerprint(line);
    ASSERT_TRUE(key);
    stallwick::testing::ScratchFolder data;
    // The fingerprint is computed from the key line itself, so the two match by construction. The
    // data folder "own files" does not exist yet, so the provider has to create it, and the space
    // in its name must survive.
    const LibvirtHost remote { { .host = "kvm1",
                                   .port = 22,
                                   .user = "root",
                                   .fingerprint = key->fingerprint,
                                   .data_dir = data.path() / "own files" },
        "qemu:///system" };
    const auto pinned = *known_hosts_file(remote);
    {
        // The line with "#" stands for the banner ssh-keyscan prints. It must not reach the saved
        // file, which is compared below as a whole.
        ScriptedKeyscan keyscan("# kvm1:22 SSH-2.0-OpenSSH_9.2\n" + line + "\n");
        ScriptedVirsh virsh;
        LibvirtProvider provider(remote, "root@kvm1 (SSH)", virsh.tools());
        EXPECT_EQ(run(provider.host_name()), "lab");
        EXPECT_EQ(stallwick::testing::read_file(pinned), line + "\n");
    }
    {
        // Once the file is there, runs go straight to ssh, which then judges the key.
        ScriptedKeyscan keyscan("");
        ScriptedVirsh virsh;
        LibvirtProvider provider(remote, std::nullopt, virsh.tools());
        EXPECT_EQ(run(provider.host_name()), "lab");
        // server_info always looks again, and ends before "version" when the key is gone.
        EXPECT_EQ(failure(provider.server_info()),
            ProviderError::unreachable("kvm1 port 22 gave no SSH key (is SSH running there?)"));
        // Only the run for the host name is there; "version" was never started.
        EXPECT_EQ(virsh.runs(), (std::vector<std::string> { "hostname" }));
    }
    fs::remove(pinned);
    {
        const std::string other = "kvm1 ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDA";
        // The host now shows two keys and neither has the saved fingerprint. The error lists both,
        // in the order they were printed, so that the user can compare them.
        ScriptedKeyscan keyscan(
            other + "\n" + "kvm1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n");
        ScriptedVirsh virsh;
        LibvirtProvider provider(remote, std::nullopt, virsh.tools());
        const auto error = failure(provider.guests());
        EXPECT_EQ(error.kind, ProviderErrorKind::untrusted);
        EXPECT_TRUE(error.text.starts_with("the SSH key of kvm1 does not match the saved fingerprint (it now shows "
            + key_fingerprint(other)->fingerprint + ", SHA256:"))
            << error.text;
        // The mismatch must stop everything: no virsh run, not even for the host name, and no
        // file. A file left behind would make the next provider skip this check, as the second
        // block shows.
        EXPECT_TRUE(virsh.runs().empty());
        EXPECT_FALSE(fs::exists(pinned));
    }
}
