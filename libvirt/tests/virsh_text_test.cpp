/*
 * Checks the functions that turn virsh's printed text into values: lists, key and value lines,
 * statistics, host figures and names. Captured outputs come from fixture files, and hand-written
 * texts cover the odd lines around them. Statistics go through several steps: parse_domstats makes
 * records, guest_from_stats and read_guest_counters read their fields, and guests_from_stats joins
 * them to the listed guests. GuestRates keeps the previous sample of a guest, so in its tests the
 * order and the times of the calls decide the results.
 */
#include "libvirt/virsh_text.hpp"

#include "libvirt/libvirt_xml.hpp"
#include "libvirt/tests/fixture.hpp"

#include <gtest/gtest.h>

using namespace stallwick::libvirt;
using stallwick::libvirt::testing::fixture;
using stallwick::provider::Guest;
using stallwick::provider::PowerState;

TEST(Domstats, RecordsOfTheTestDriverAndOddLines)
{
    auto records = parse_domstats(fixture("lab-domstats.txt"));
    // As captured: virsh printed the stopped guest first.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (DomainStats { "db 2", { { "state.state", "5" }, { "state.reason", "0" } } }));
    EXPECT_EQ(records[1].name, "web-1");
    EXPECT_EQ(records[1].fields.at("state.state"), "1");

    // The line before the first "Domain:" belongs to no record and is dropped, as is the one
    // without an equals sign. The first equals sign splits, so k gets "v=w". Indentation, trailing
    // blanks and carriage returns go, but blanks beside the sign stay, which gives the key "k2 "
    // and the value " 3".
    auto odd = parse_domstats(
        "x=1\r\nDomain: 'a'\r\n  k=v=w\r\n  novalue\r\n  k2 = 3 \r\nDomain: 'open\nk=2\nk=3\nDomain: '");
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0], (DomainStats { "a", { { "k", "v=w" }, { "k2 ", " 3" } } }));
    // A name without its closing quote runs to the end of the line, and of two equal keys the
    // later value wins.
    EXPECT_EQ(odd[1], (DomainStats { "open", { { "k", "3" } } }));
    // A record cut off right after the opening quote is still a record, with an empty name and no
    // fields.
    EXPECT_EQ(odd[2], (DomainStats { "", {} }));
}

TEST(KeyValues, DominfoOfTheTestDriver)
{
    auto map = parse_key_values(fixture("test-dominfo.txt"));
    EXPECT_EQ(map.at("Name"), "test");
    EXPECT_EQ(map.at("UUID"), "6695eb01-f6a4-8304-79aa-97f2502e193f");
    EXPECT_EQ(map.at("Autostart"), "disable");
    // A key with nothing after its colon is present with an empty value, unlike a line without a
    // colon, which is left out.
    EXPECT_EQ(map.at("Security DOI"), "");
    // Only the first colon separates, so a time of day stays whole.
    EXPECT_EQ(parse_key_values("Time: 12:30:01\nno colon\n").at("Time"), "12:30:01");
}

TEST(ParseKib, NumberAndExactUnit)
{
    EXPECT_EQ(parse_kib("16307044 KiB"), 16307044ull * 1024);
    // Leading blanks and a missing blank before the unit are accepted: 5 * 1024 is 5120.
    EXPECT_EQ(parse_kib("  5KiB"), 5120u);
    // The unit must be KiB to the letter; a near miss gives nothing instead of a wrongly scaled
    // size.
    EXPECT_EQ(parse_kib("16307044 kB"), std::nullopt);
    EXPECT_EQ(parse_kib("KiB"), std::nullopt);
    EXPECT_EQ(parse_kib(""), std::nullopt);
    // This is 2^54, and times 1024 it is 2^64, one more than 64 bits hold. The result is empty and
    // not wrapped around to 0.
    EXPECT_EQ(parse_kib("18014398509481984 KiB"), std::nullopt);
}

TEST(GuestList, UuidSpaceNameLinesOnly)
{
    EXPECT_EQ(parse_guest_list(fixture("lab-list.txt")),
        (std::vector<ListedGuest> {
            { "11111111-2222-3333-4444-555555555555", "web-1" }, { "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "db 2" } }));
    // Three lines that must not pass for guests: the heading, a UUID without a name, and a UUID
    // whose last group is one digit short.
    EXPECT_TRUE(parse_guest_list(" Id   Name   State\n6695eb01-f6a4-8304-79aa-97f2502e193f\n"
                                 "6695eb01-f6a4-8304-79aa-97f2502e193 web\n")
                    .empty());
}

TEST(VolList, RowsAfterTheDashedLine)
{
    EXPECT_EQ(parse_vol_list(fixture("lab-vol-list.txt")),
        (std::vector<ListedVolume> {
            { "base.qcow2", "/lab-pool/base.qcow2" }, { "web disk.img", "/lab-pool/web disk.img" } }));
    // Names may hold runs of blanks, so a single blank cannot end one. The first row has three
    // blanks before its path and is split there, leaving "a  b" whole; the row with only two is
    // dropped.
    EXPECT_EQ(parse_vol_list(" Name  Path\n---\n a  b   /p/a  b\n tight  /p/tight\n"),
        (std::vector<ListedVolume> { { "a  b", "/p/a  b" } }));
    // A good row counts for nothing while no dashed line has come before it.
    EXPECT_TRUE(parse_vol_list(" base.qcow2     /lab-pool/base.qcow2\n").empty());
}

TEST(Networks, UsableNamesWithActiveFlag)
{
    // The padding virsh puts after names is cut off, and empty lines give no name.
    EXPECT_EQ(name_lines("default-pool        \n\n  other\n"), (std::vector<std::string> { "default-pool", "other" }));
    // Six names go in and two come out. Dropped are "user", the name with a leading dash, the one
    // of 101 characters and the one with a blank. The second list holds the active networks, so
    // "isolated" is kept but marked inactive.
    auto networks = list_networks(
        { "default", "isolated", "user", "-bad", std::string(101, 'n'), "a b" }, { "default" }, "host1");
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[0],
        (stallwick::provider::Network { .name = "default", .node = "host1", .kind = "network", .active = true }));
    EXPECT_EQ(networks[1].name, "isolated");
    EXPECT_EQ(networks[1].active, false);
}

TEST(IsUuid, DashedFormOnly)
{
    EXPECT_TRUE(is_uuid("6695eb01-f6a4-8304-79aa-97f2502e193f"));
    EXPECT_TRUE(is_uuid("6695EB01-F6A4-8304-79AA-97F2502E193F"));
    EXPECT_FALSE(is_uuid("6695eb01f6a4830479aa97f2502e193f"));
    EXPECT_FALSE(is_uuid("{6695eb01-f6a4-8304-79aa-97f2502e193f}"));
    // Not even a trailing blank is forgiven, so whoever reads a line must trim it first, as
    // first_uuid_line does.
    EXPECT_FALSE(is_uuid("6695eb01-f6a4-8304-79aa-97f2502e193f "));
}

TEST(PowerStateOfStats, EveryLibvirtState)
{
    struct Case {
        std::optional<std::string> value;
        PowerState state;
    };
    // A missing field is unknown, which differs from "0", where libvirt itself reports no state.
    // Both 1 and 2 count as running, and a number without a name of its own keeps that number in
    // the text.
    const Case cases[] = { { std::nullopt, PowerState::unknown() }, { "0", PowerState::other("no state") },
        { "1", PowerState::running() }, { "2", PowerState::running() }, { "3", PowerState::paused() },
        { "4", PowerState::other("shutting down") }, { "5", PowerState::stopped() },
        { "6", PowerState::other("crashed") }, { "7", PowerState::suspended() },
        { "9", PowerState::other("state 9") } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        StatFields fields;
        // For the first case the field is left out altogether instead of being set to an empty
        // text.
        if (c.value)
            fields["state.state"] = *c.value;
        EXPECT_EQ(read_power_state(fields), c.state);
    }
}

TEST(GuestFromStats, ProcessorsMemoryAndDiskSize)
{
    // The balloon figures are in KiB, so memory used is (4096 - 1024) * 1024 = 3145728 bytes. The
    // current processor count wins over the maximum. Block 1 repeats the name vda and is not added
    // again, while block 2 has no name and is: 10 + 5 = 15.
    StatFields fields { { "state.state", "1" }, { "vcpu.current", "2" }, { "vcpu.maximum", "4" },
        { "balloon.available", "4096" }, { "balloon.unused", "1024" }, { "balloon.maximum", "2097152" },
        { "block.count", "3" }, { "block.0.name", "vda" }, { "block.0.capacity", "10" }, { "block.1.name", "vda" },
        { "block.1.capacity", "20" }, { "block.2.capacity", "5" } };
    auto guest = guest_from_stats("host1", "uuid-1", "web", fields);
    EXPECT_EQ(guest.guest, (stallwick::provider::GuestRef { .node = "host1", .id = "uuid-1" }));
    EXPECT_EQ(guest.name, "web");
    EXPECT_EQ(guest.state, PowerState::running());
    EXPECT_EQ(guest.cpu_count, 2u);
    EXPECT_EQ(guest.mem_used, 3145728u);
    EXPECT_EQ(guest.mem_max, 2ull << 30);
    EXPECT_EQ(guest.disk_max, 15u);

    // With no current count the maximum is used. More memory unused than available gives no figure
    // instead of a huge wrapped one, and two disks without names are not taken for the same disk:
    // 10 + 20 = 30.
    StatFields other { { "vcpu.maximum", "4" }, { "balloon.available", "1" }, { "balloon.unused", "2" },
        { "block.count", "2" }, { "block.0.capacity", "10" }, { "block.1.capacity", "20" } };
    guest = guest_from_stats("h", "i", "n", other);
    EXPECT_EQ(guest.cpu_count, 4u);
    EXPECT_EQ(guest.mem_used, std::nullopt);
    EXPECT_EQ(guest.disk_max, 30u);
    // No disks means that the size is not known, which is kept apart from a size of 0.
    EXPECT_EQ(guest_from_stats("h", "i", "n", { { "block.count", "0" } }).disk_max, std::nullopt);
}

TEST(GuestCountersOfStats, SumsCardsAndDistinctDisks)
{
    // The second vda is skipped, so its 1000 bytes do not count. The third disk reports no
    // rd.bytes, and its 50 written bytes stay out of the sum too. The second card has no figures
    // and adds nothing, and the missing tx.bytes of the first counts as 0.
    auto counters = read_guest_counters({ { "net.count", "2" }, { "net.0.rx.bytes", "100" }, { "block.count", "3" },
        { "block.0.name", "vda" }, { "block.0.rd.bytes", "7" }, { "block.0.wr.bytes", "8" }, { "block.1.name", "vda" },
        { "block.1.rd.bytes", "1000" }, { "block.2.wr.bytes", "50" } });
    EXPECT_EQ(counters,
        (GuestCounters {
            .net_in = 100, .net_out = 0, .disk_read = 7, .disk_write = 8, .has_net = true, .has_disk = true }));
    // A count of 0 leaves has_net false, so "no card" can be told from a card without traffic.
    EXPECT_EQ(read_guest_counters({ { "net.count", "0" } }), GuestCounters {});
}

// A count is the host's word: only the numbers present below it are visited, so a broken or
// hostile host cannot make a reading loop for billions of numbers (or keep anything for them).
TEST(GuestCountersOfStats, HugeCountsVisitOnlyWhatIsThere)
{
    // An index must be a plain number below the count. Card 7 and disk 3999999999 qualify, while
    // disk 4000000000 equals its count and is out, as are "+1", "x" and the key that has no field
    // after its number. Received bytes are therefore 100 + 1 = 101.
    const StatFields hostile { { "state.state", "1" }, { "net.count", "18446744073709551615" },
        { "net.0.rx.bytes", "100" }, { "net.0.tx.bytes", "5" }, { "net.7.rx.bytes", "1" },
        { "block.count", "4000000000" }, { "block.0.name", "vda" }, { "block.0.capacity", "10" },
        { "block.0.rd.bytes", "7" }, { "block.3999999999.capacity", "20" }, { "block.3999999999.name", "vdb" },
        { "block.4000000000.capacity", "1000" }, { "block.+1.capacity", "1000" }, { "block.x.capacity", "1000" },
        { "block.1", "1000" } };
    EXPECT_EQ(read_guest_counters(hostile),
        (GuestCounters {
            .net_in = 101, .net_out = 5, .disk_read = 7, .disk_write = 0, .has_net = true, .has_disk = true }));
    // The disk size follows the same rule: 10 from disk 0 and 20 from disk 3999999999.
    EXPECT_EQ(guest_from_stats("h", "i", "n", hostile).disk_max, 30u);
}

TEST(GuestRatesAcrossSamples, ProcessorUseAndTraffic)
{
    GuestRates rates;
    // Times are passed in and not read from a clock, so the test never has to sleep and the rates
    // come out exact.
    const auto start = GuestRates::Clock::time_point {} + std::chrono::hours(1);
    // Processor time is in nanoseconds; the traffic figures are running totals in bytes. Values
    // not under test stay at 0.
    auto sample = [](std::string cpu, std::string rx, std::string rd) {
        return StatFields { { "state.state", "1" }, { "vcpu.current", "2" }, { "cpu.time", cpu }, { "net.count", "1" },
            { "net.0.rx.bytes", rx }, { "net.0.tx.bytes", "0" }, { "block.count", "1" }, { "block.0.rd.bytes", rd },
            { "block.0.wr.bytes", "0" } };
    };
    auto first_fields = sample("1000000000", "1000", "0");
    auto first = rates.add_guest_rates(guest_from_stats("h", "g1", "web", first_fields), first_fields, start);
    // A rate needs two samples, so the first reading has none, which is not the same as a rate of
    // 0.
    EXPECT_EQ(first.cpu_usage, std::nullopt);
    EXPECT_EQ(first.net_in, std::nullopt);

    // Half a second later is too soon: nothing, and the first sample stays the base.
    auto soon_fields = sample("1100000000", "1100", "0");
    auto soon = rates.add_guest_rates(
        guest_from_stats("h", "g1", "web", soon_fields), soon_fields, start + std::chrono::milliseconds(500));
    EXPECT_EQ(soon.cpu_usage, std::nullopt);

    // Two seconds after the first: 1 s of processor time over 2 s and 2 processors.
    auto second_fields = sample("2000000000", "5000", "4096");
    auto second = rates.add_guest_rates(
        guest_from_stats("h", "g1", "web", second_fields), second_fields, start + std::chrono::seconds(2));
    ASSERT_TRUE(second.cpu_usage);
    EXPECT_DOUBLE_EQ(*second.cpu_usage, 0.25);
    // (5000 - 1000) / 2 s = 2000. Had the early reading become the base, it would be 3900 / 1.5 s
    // = 2600.
    EXPECT_EQ(second.net_in, 2000.0);
    EXPECT_EQ(second.net_out, 0.0);
    EXPECT_EQ(second.disk_read, 2048.0);

    // A busy guest is capped at all of its processors.
    auto busy_fields = sample("12000000000", "5000", "4096");
    auto busy = rates.add_guest_rates(
        guest_from_stats("h", "g1", "web", busy_fields), busy_fields, start + std::chrono::seconds(4));
    // 10 s of processor time in 2 s on 2 processors would be 2.5, so the cap gives 1.0.
    EXPECT_EQ(busy.cpu_usage, 1.0);
}

TEST(GuestRatesAcrossSamples, StoppedGuestsRestartsAndUnknownProcessorCounts)
{
    GuestRates rates;
    const auto start = GuestRates::Clock::time_point {} + std::chrono::hours(1);
    // Every call reads the same guest, so each one is measured against the sample the calls before
    // it left behind. Moving or removing a line changes the results after it.
    auto read = [&](StatFields fields, std::chrono::seconds after) {
        return rates.add_guest_rates(guest_from_stats("h", "g1", "web", fields), fields, start + after);
    };
    const StatFields running { { "state.state", "1" }, { "cpu.time", "1000000000" } };
    EXPECT_EQ(read(running, std::chrono::seconds(0)).cpu_usage, std::nullopt);
    // No processor count: the time is shared by one, and capped.
    EXPECT_EQ(read({ { "state.state", "1" }, { "cpu.time", "3000000000" } }, std::chrono::seconds(1)).cpu_usage, 1.0);
    // A count of 0 counts as one processor too.
    EXPECT_EQ(
        read({ { "state.state", "1" }, { "vcpu.current", "0" }, { "cpu.time", "3500000000" } }, std::chrono::seconds(2))
            .cpu_usage,
        0.5);

    // The guest restarted: its time went back, so no use now; the new time is the base.
    EXPECT_EQ(
        read({ { "state.state", "1" }, { "cpu.time", "100000000" } }, std::chrono::seconds(4)).cpu_usage, std::nullopt);
    // (0.6 - 0.1) s of processor time in one second, counted from the reading after the restart.
    EXPECT_EQ(read({ { "state.state", "1" }, { "cpu.time", "600000000" } }, std::chrono::seconds(5)).cpu_usage, 0.5);

    // A paused guest, or one without a processor time, forgets its sample: the next reading
    // is a first one again.
    const StatFields paused { { "state.state", "3" }, { "cpu.time", "900000000" } };
    EXPECT_EQ(read(paused, std::chrono::seconds(7)).cpu_usage, std::nullopt);
    // Had the paused sample been kept, this would be 1 s of use in 2 s, or 0.5.
    EXPECT_EQ(read({ { "state.state", "1" }, { "cpu.time", "1900000000" } }, std::chrono::seconds(9)).cpu_usage,
        std::nullopt);
    EXPECT_EQ(read({ { "state.state", "1" } }, std::chrono::seconds(10)).cpu_usage, std::nullopt);
    // In the same way, the sample from second 9 would give 0.5 here if the reading without a
    // processor time had not cleared it.
    EXPECT_EQ(read({ { "state.state", "1" }, { "cpu.time", "2900000000" } }, std::chrono::seconds(11)).cpu_usage,
        std::nullopt);
}

TEST(GuestsFromStats, ListOrderAndMissingRecords)
{
    const auto listed = parse_guest_list(fixture("lab-list.txt"));
    auto stats = parse_domstats(fixture("lab-domstats.txt"));
    // Leaves web-1 listed but without statistics, as when a guest has no record in the answer.
    std::erase_if(stats, [](const DomainStats& record) { return record.name == "web-1"; });
    ASSERT_EQ(stats.size(), 1u);
    int calls = 0;
    // The callback is handed each guest and its fields and returns the guest to keep, a shape that
    // suits add_guest_rates. It is also called for the guest without a record.
    auto guests = guests_from_stats("host1", listed, stats, [&](Guest guest, const StatFields&) {
        ++calls;
        return guest;
    });
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(guests.size(), 2u);
    EXPECT_EQ(guests[0].name, "web-1");
    EXPECT_EQ(guests[0].state, PowerState::unknown());
    EXPECT_EQ(guests[1].name, "db 2");
    // Statistics carry only the name, so the id has to come from the list.
    EXPECT_EQ(guests[1].guest.id, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    EXPECT_EQ(guests[1].state, PowerState::stopped());
}

TEST(HostFigures, FromTheTestDriversOutputs)
{
    EXPECT_EQ(read_node_info(fixture("test-nodeinfo.txt")), (NodeInfo { 16, 3145728ull * 1024 }));
    // 4294967296 is 2^32 and does not fit the processor count, so that figure alone is left empty.
    // The memory is still read: 12 * 1024 = 12288.
    EXPECT_EQ(read_node_info("CPU(s): 4294967296\nMemory size: 12 KiB\n"), (NodeInfo { std::nullopt, 12288 }));
    EXPECT_EQ(read_host_cpu_times(fixture("test-nodecpustats.txt")),
        (HostCpuTimes {
            9797400000ull + 34678723400000ull, 9797400000ull + 34678723400000ull + 87264900000ull + 763600000ull }));
    // Busy time is user and system, 1 + 2 = 3, and the total adds idle, 6. iowait may be missing,
    // but without idle, as in the next check, there is no result.
    EXPECT_EQ(read_host_cpu_times("user: 1\nsystem: 2\nidle: 3\n"), (HostCpuTimes { 3, 6 }));
    EXPECT_EQ(read_host_cpu_times("user: 1\nsystem: 2\niowait: 3\n"), std::nullopt);
    EXPECT_EQ(read_libvirt_version(fixture("test-version.txt")), (LibvirtVersion { "9.0.0", "TEST 0.0.2" }));
    // The hypervisor's version is optional; the library's alone is enough for a result.
    EXPECT_EQ(read_libvirt_version("Using library: libvirt 10.0.0\n"), (LibvirtVersion { "10.0.0", std::nullopt }));
}

TEST(HostFigures, MemoryUsed)
{
    EXPECT_EQ(read_host_memory_used("total  :  16000000 KiB\nfree   :   8000000 KiB\n"), 8000000ull * 1024);
    // Buffers and cache count as free: 100 - 10 - 20 - 30 = 40 KiB.
    EXPECT_EQ(read_host_memory_used("total: 100 KiB\nfree: 10 KiB\nbuffers: 20 KiB\ncached: 30 KiB\n"), 40u * 1024);
    // Free and cached add up to 120 of 100 KiB. Such figures give no result instead of a
    // difference below zero.
    EXPECT_EQ(read_host_memory_used("total: 100 KiB\nfree: 90 KiB\ncached: 30 KiB\n"), std::nullopt);
    EXPECT_EQ(read_host_memory_used("total: 16000000 KiB\n"), std::nullopt);
}

TEST(CapturedXml, TheLabGuestAndVolume)
{
    auto console = read_console_address(fixture("web-1-domain.xml"));
    ASSERT_TRUE(console) << console.error().text;
    EXPECT_EQ(*console, (VncAddress { "127.0.0.1", 5901, "s3cret", std::nullopt }));
    auto volume = read_volume(fixture("base-volume.xml"));
    ASSERT_TRUE(volume) << volume.error().text;
    EXPECT_EQ(*volume, (VolumeInfo { 2000000, "qcow2" }));
    auto files = own_disk_files(fixture("web-1-domain.xml"));
    ASSERT_TRUE(files);
    // The blank in the path comes through unchanged, next to the name the guest knows the disk by.
    EXPECT_EQ(*files, (std::vector<DiskFile> { { "vda", "/lab-pool/web disk.img" } }));
}

TEST(AnswerLines, FirstUuidLine)
{
    struct Case {
        std::string text;
        std::optional<std::string> found;
    };
    // A line is trimmed of blanks and the carriage return and then has to be a UUID as a whole.
    // The fourth text has the right length of 36 but its dashes in the wrong places, and the fifth
    // ends in g, which is no hexadecimal digit. Capitals are returned as written.
    const Case cases[] = {
        { "Domain 'x' defined\n\n  6695eb01-f6a4-8304-79aa-97f2502e193f  \r\n",
            "6695eb01-f6a4-8304-79aa-97f2502e193f" },
        { "6695EB01-F6A4-8304-79AA-97F2502E193F", "6695EB01-F6A4-8304-79AA-97F2502E193F" },
        { "{6695eb01-f6a4-8304-79aa-97f2502e193f}\n", std::nullopt },
        { "6695eb01f6a4-8304-79aa-97f2502e193f-\n", std::nullopt },
        { "6695eb01-f6a4-8304-79aa-97f2502e193g\n", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_uuid_line(c.text), c.found);
    }
}

TEST(AnswerLines, FirstNameLine)
{
    struct Case {
        std::string text;
        std::optional<std::string> found;
    };
    // Lines that cannot be names are passed over until one fits. The limit is 100 characters: 101
    // are skipped, exactly 100 are taken. Blanks around a name are trimmed, but one inside rules
    // the line out, as do a leading dash and letters beyond ASCII.
    const Case cases[] = {
        { "-flag\nweb-2\n", "web-2" },
        { std::string(101, 'a') + "\nshort\n", "short" },
        { std::string(100, 'a'), std::string(100, 'a') },
        { "has space\n\n  ok_1.x \r\n", "ok_1.x" },
        { "caf\xc3\xa9\n", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_name_line(c.text), c.found);
    }
}
