/*
 * Checks the rules that requests must pass before they are sent on, and the texts made from them.
 * Single-value rules are tested at their limits first; the request tests then break one or two
 * fields of a valid request and compare the first failure reported, which fixes the order of the
 * checks as well as their wording. failure_of turns a check into a string, with "" for a pass. The
 * last tests cover the summary of an edit, the names of power actions and the printed form of a
 * new guest.
 */
#include "provider-api/requests.hpp"

#include <gtest/gtest.h>

using namespace stallwick::provider;

namespace {

constexpr Bytes MiB = 1ull << 20;
constexpr Bytes GiB = 1ull << 30;

// The starting point that cases alter. It must pass its check as it stands, or a row would report
// this request's fault instead of the one it brings in.
NewGuest valid_vm()
{
    NewGuest g;
    g.node = "alpha";
    g.name = "web";
    g.cpus = 2;
    g.memory = 2 * GiB;
    g.disk_store = "local";
    g.disk_size = 32 * GiB;
    return g;
}

// A container also needs a template and a root password, the two fields that the container rules
// below take away again.
NewGuest valid_container()
{
    NewGuest g = valid_vm();
    g.kind = GuestKind::container;
    g.media = "local:vztmpl/alpine-3.24.tar.xz";
    g.password = "secret";
    return g;
}

// The text of the first failed check, or "" when the request passes.
template <class Request> std::string failure_of(const Request& request)
{
    auto checked = request.check();
    if (checked)
        return "";
    EXPECT_EQ(checked.error().kind, ProviderErrorKind::invalid);
    return checked.error().text;
}

// The name rule is taken from the header and follows it; the texts below are spelled out here and
// must be changed by hand along with the code.
const std::string k_name_rule(k_guest_name_rule);
const std::string k_cpu_rule = "a guest has from 1 to 256 CPUs";
const std::string k_memory_range = "memory is from 16 MiB to 4096 GiB";
const std::string k_memory_whole = "memory is given in whole MiB";
const std::string k_disk_rule = "a disk is from 1 MiB to 65536 GiB, in whole MiB";
const std::string k_boot_rule = "what to start from: one or more of the guest's devices, each named once";

} // namespace

TEST(SingleValueRules, GuestNamesAndIds)
{
    struct Case {
        std::string text;
        bool name;
        bool id;
    };
    // A name has 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end. An id is
    // a number from 100 to 999999999 without a leading zero, so "099" is a name but no id. Two
    // literals are split in the middle because a hex escape takes in as many hex digits as follow,
    // and would swallow the "b" or the "0".
    const Case cases[] = {
        { "a", true, false }, { std::string(63, 'a'), true, false }, { std::string(64, 'a'), false, false },
        { "-web", false, false }, { "web-", false, false }, { "web_1", false, false },
        { "w\xc3\xa9"
          "b",
            false, false },
        { "web-2", true, false }, { "", false, false }, { "100", true, true }, { "999999999", true, true },
        { "099", true, false }, { "99", true, false }, { "1000000000", true, false },
        { "1\xd9\xa3"
          "0",
            false, false }, // an Arabic-Indic digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_guest_name(c.text), c.name);
        EXPECT_EQ(is_guest_id(c.text), c.id);
    }
}

TEST(SingleValueRules, SnapshotAndBootNames)
{
    EXPECT_TRUE(is_snapshot_name("before-upgrade_2"));
    EXPECT_TRUE(is_snapshot_name(std::string(40, 'a')));
    EXPECT_FALSE(is_snapshot_name(std::string(41, 'a')));
    EXPECT_FALSE(is_snapshot_name("1st"));
    EXPECT_FALSE(is_snapshot_name(""));
    EXPECT_FALSE(is_snapshot_name("a.b"));
    // An empty list passes here, since there is no bad name in it; it is the check of a whole
    // GuestEdit that refuses an empty boot order.
    EXPECT_TRUE(check_boot_names({}));
    EXPECT_TRUE(check_boot_names({ "scsi0", "ide2", "net0", "virtio.disk_1" }));
    EXPECT_FALSE(check_boot_names({ "scsi0", "" }));
    EXPECT_FALSE(check_boot_names({ "scsi 0" }));
    EXPECT_FALSE(check_boot_names({ std::string(41, 'a') }));
}

TEST(SingleValueRules, SizesAtAndPastTheirLimits)
{
    struct Case {
        Bytes bytes;
        std::string memory; // "" = passes
        std::string disk;
    };
    // For memory the range is judged before whole MiB: 16 MiB less one byte breaks both rules and
    // reports the range, while 16 MiB plus one byte reports the whole-MiB rule. Disks have one
    // text for both faults.
    const Case cases[] = {
        { 0, k_memory_range, k_disk_rule },
        { MiB, k_memory_range, "" },
        { MiB + 1, k_memory_range, k_disk_rule },
        { 16 * MiB, "", "" },
        { 16 * MiB + 1, k_memory_whole, k_disk_rule },
        { 16 * MiB - 1, k_memory_range, k_disk_rule },
        { 4096 * GiB, "", "" },
        { 4096 * GiB + MiB, k_memory_range, "" },
        { 65536 * GiB, k_memory_range, "" },
        { 65536 * GiB + MiB, k_memory_range, k_disk_rule },
        { MiB + MiB / 2, k_memory_range, k_disk_rule },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto memory = check_memory(c.bytes);
        EXPECT_EQ(memory ? "" : memory.error().text, c.memory);
        auto disk = check_disk_size(c.bytes);
        EXPECT_EQ(disk ? "" : disk.error().text, c.disk);
    }
}

TEST(SingleValueRules, Descriptions)
{
    struct Case {
        std::optional<std::string> text;
        std::string failure;
    };
    // 4001 bytes with a forbidden tab at the end: the length is reported, so it is checked before
    // the content.
    std::string long_with_tab = std::string(4000, 'x') + "\t";
    std::string wide;
    // 1400 signs of three bytes make 4200, over the limit of 4000, so the length is counted in
    // bytes.
    for (int i = 0; i < 1400; ++i)
        wide += "\xe2\x82\xac"; // the euro sign, three bytes
    const Case cases[] = {
        { std::nullopt, "" },
        { std::string(4000, 'x'), "" },
        { std::string(4001, 'x'), "a description is at most 4000 characters" },
        { long_with_tab, "a description is at most 4000 characters" },
        { wide, "a description is at most 4000 characters" },
        { "two\nlines", "" },
        { "tab\there", "a description holds text only" },
        { "carriage\rreturn", "a description holds text only" },
        { "delete\x7f", "a description holds text only" },
        { "c1 \xc2\x85 control", "a description holds text only" },
        { "caf\xc3\xa9", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)").substr(0, 20));
        auto checked = check_description(c.text);
        EXPECT_EQ(checked ? "" : checked.error().text, c.failure);
    }
}

TEST(NewGuestCheck, FirstBrokenRuleWins)
{
    struct Case {
        const char* what;
        void (*change)(NewGuest&);
        std::string failure;
    };
    // Rows with two faults fix the order: name before id, memory before disk. Nine valid extra
    // disks fail on their number alone, while eight with a zero size at index 5 show that the
    // extra disks are checked one by one. An empty password on a VM is still a password given,
    // because the field is an optional.
    const Case cases[] = {
        { "valid vm", [](NewGuest&) {}, "" },
        { "bad name before bad id",
            [](NewGuest& g) {
                g.name = "_";
                g.id = "1";
            },
            k_name_rule },
        { "bad id", [](NewGuest& g) { g.id = "099"; }, "a guest id is a number from 100 up" },
        { "0 cpus", [](NewGuest& g) { g.cpus = 0; }, k_cpu_rule },
        { "257 cpus", [](NewGuest& g) { g.cpus = 257; }, k_cpu_rule },
        { "1 cpu", [](NewGuest& g) { g.cpus = 1; }, "" },
        { "256 cpus", [](NewGuest& g) { g.cpus = 256; }, "" },
        { "memory before disk",
            [](NewGuest& g) {
                g.memory = 0;
                g.disk_size = 0;
            },
            k_memory_range },
        { "memory not whole", [](NewGuest& g) { g.memory = 16 * MiB + 1; }, k_memory_whole },
        { "disk", [](NewGuest& g) { g.disk_size = 0; }, k_disk_rule },
        { "9 extra disks, all valid",
            [](NewGuest& g) {
                g.extra_disks.assign(9, ExtraDisk { "local", GiB });
            },
            "at most 8 more disks and 8 more network cards" },
        { "9 extra networks", [](NewGuest& g) { g.extra_networks.assign(9, "vmbr0"); },
            "at most 8 more disks and 8 more network cards" },
        { "8 extra disks, one of size 0",
            [](NewGuest& g) {
                g.extra_disks.assign(8, ExtraDisk { "local", GiB });
                g.extra_disks[5].size = 0;
            },
            k_disk_rule },
        { "description", [](NewGuest& g) { g.description = "a\tb"; }, "a description holds text only" },
        { "vm with an empty password", [](NewGuest& g) { g.password = ""; }, "only a container is given a password" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh request for each row, so one row's change cannot leak into the next.
        NewGuest g = valid_vm();
        c.change(g);
        EXPECT_EQ(failure_of(g), c.failure);
    }
}

TEST(NewGuestCheck, ContainerRules)
{
    NewGuest g = valid_container();
    EXPECT_EQ(failure_of(g), "");
    // With both gone the missing template is reported, so it is checked before the password.
    g.media.reset();
    g.password.reset();
    EXPECT_EQ(failure_of(g), "a container is made from a template; choose one");
    g = valid_container();
    // Four characters, one too few; "abcde" below is the shortest that passes. A missing password
    // gets the same text as a short one.
    g.password = "abcd";
    EXPECT_EQ(failure_of(g), "a container needs a root password of at least 5 characters");
    g.password.reset();
    EXPECT_EQ(failure_of(g), "a container needs a root password of at least 5 characters");
    g.password = "abcde";
    EXPECT_EQ(failure_of(g), "");
}

TEST(GuestEditCheck, RulesInOrder)
{
    struct Case {
        const char* what;
        GuestEdit edit;
        std::string failure;
    };
    // Sixteen different names, d0 to d15, are the most a boot order may hold; one more differs in
    // nothing but the count.
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.push_back("d" + std::to_string(i));
    std::vector<std::string> seventeen = sixteen;
    seventeen.push_back("d16");
    // An edit changes just the fields that are set, so autostart = false is a change and not an
    // empty edit. In the last row description is written first because designated initialisers
    // must keep the order of declaration, yet the CPU type is the fault reported. Boot names
    // repeat only if they match exactly: "scsi0" and "SCSI0" are two devices.
    const Case cases[] = {
        { "empty", {}, "nothing to change" },
        { "autostart off only", { .autostart = false }, "" },
        { "bad name", { .name = "-x" }, k_name_rule },
        { "name before cpus", { .name = "-x", .cpus = 0u }, k_name_rule },
        { "cpus", { .cpus = 257u }, k_cpu_rule },
        { "memory range", { .memory = 4096 * GiB + MiB }, k_memory_range },
        { "memory whole", { .memory = 32 * MiB + 3 }, k_memory_whole },
        { "cpu type ok", { .cpu_type = "x86-64-v2-AES" }, "" },
        { "cpu type comma", { .cpu_type = "a,b" }, "that is not a kind of CPU" },
        { "cpu type blank", { .cpu_type = "a b" }, "that is not a kind of CPU" },
        { "boot empty", { .boot = std::vector<std::string> {} }, k_boot_rule },
        { "boot 16", { .boot = sixteen }, "" },
        { "boot 17", { .boot = seventeen }, k_boot_rule },
        { "boot twice", { .boot = std::vector<std::string> { "scsi0", "scsi0" } }, k_boot_rule },
        { "boot differs by case", { .boot = std::vector<std::string> { "scsi0", "SCSI0" } }, "" },
        { "boot bad name", { .boot = std::vector<std::string> { "scsi 0" } }, k_boot_rule },
        { "description last", { .description = std::string(4001, 'x') }, "a description is at most 4000 characters" },
        { "cpu type before description", { .description = "\t", .cpu_type = "a b" }, "that is not a kind of CPU" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure_of(c.edit), c.failure);
    }
}

TEST(CloneRequestCheck, NameThenId)
{
    EXPECT_EQ(failure_of(CloneRequest { "copy", std::nullopt }), "");
    EXPECT_EQ(failure_of(CloneRequest { "copy", "300" }), "");
    // Both the name and the id are bad here, and the name is the one reported.
    EXPECT_EQ(failure_of(CloneRequest { "bad_name", "1" }), k_name_rule);
    EXPECT_EQ(failure_of(CloneRequest { "copy", "030" }), "a guest id is a number from 100 up");
}

TEST(EditPhrases, InFieldOrder)
{
    GuestEdit edit { .name = "web2", .cpus = 4u, .memory = 2 * GiB, .autostart = true };
    EXPECT_EQ(edit_phrases(edit), "name web2, 4 cpus, memory 2.0 GiB, start with host on");
    GuestEdit rest { .description = "secret words",
        .autostart = false,
        .cpu_type = "host",
        .boot = std::vector<std::string> { "scsi0", "net0" } };
    // A description is mentioned but its text is not shown. The boot devices are joined with the
    // same comma and blank that part the phrases.
    EXPECT_EQ(edit_phrases(rest), "description, start with host off, cpu type host, start from scsi0, net0");
    EXPECT_EQ(edit_phrases(GuestEdit {}), "");
}

TEST(PowerActions, ExactNamesOnly)
{
    EXPECT_EQ(parse_power_action("start"), PowerAction::start);
    EXPECT_EQ(parse_power_action("resume"), PowerAction::resume);
    // Unlike provider kinds, action names must match in case too.
    EXPECT_EQ(parse_power_action("Start"), std::nullopt);
    EXPECT_EQ(parse_power_action(" stop"), std::nullopt);
    EXPECT_EQ(to_text(PowerAction::reboot), "reboot");
}

TEST(NewGuestPrinted, HidesThePassword)
{
    NewGuest g = valid_container();
    g.password = "hunter22";
    std::string printed = debug_text(g);
    EXPECT_EQ(
        printed, "NewGuest(web Container on alpha, 2 cpus, 2.0 GiB memory, 32.0 GiB disk on local, password: ***)");
    // Holds on its own if the wording above is ever changed: the password must not appear in the
    // printed form.
    EXPECT_EQ(printed.find("hunter22"), std::string::npos);
    // Without a password the form says "none" instead of the stars, so a reader can tell whether
    // one was set.
    EXPECT_EQ(debug_text(valid_vm()),
        "NewGuest(web Vm on alpha, 2 cpus, 2.0 GiB memory, 32.0 GiB disk on local, password: none)");
}
