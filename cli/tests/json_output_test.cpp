/*
 * Pins the exact text that the command line writes for JSON output. Two helpers capture what
 * print_json and print_json_value send to a stream, final newline included, while pretty_json and
 * compact_json hand back their text without one. The tests start with single numbers and strings,
 * go on to layout and key order, and end with whole provider records, connection profiles and
 * free-form answers. KeyOrder::as_built keeps the order in which an ordered_json was filled, and
 * KeyOrder::ascending sorts the keys of nested objects too. Expected texts are literal, so a
 * renamed, added or moved field shows up here as a failure.
 */
#include "cli/json_output.hpp"

#include "provider-api/json_forms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using stallwick::cli::KeyOrder;
namespace provider = stallwick::provider;

// The result keeps the newline that print_json puts at the end, which is why expected texts used
// with it finish with a line break.
template <class Document> std::string printed_json(const Document& document)
{
    std::ostringstream out;
    stallwick::cli::print_json(out, document);
    return out.str();
}

// Takes a document that is already built, where printed_json takes records. Its callers expect
// ascending keys, whatever order the ordered_json was filled in.
std::string printed_value(const ordered_json& document)
{
    std::ostringstream out;
    stallwick::cli::print_json_value(out, document);
    return out.str();
}

// Sets only the identity and the power state. Everything else stays at its default, which the
// tests expect to see as null, false or an empty list; a test that needs readings changes its own
// copy.
provider::Guest bare_guest()
{
    provider::Guest guest;
    guest.guest = { "alpha", provider::GuestKind::vm, "100" };
    guest.state = provider::PowerState::stopped();
    return guest;
}

// The digits are the fewest that read back as the same double. Plain decimals are used from 1e-5
// up to, but not including, 1e16, and an exponent outside that range.
TEST(JsonFloat, ShortestFormWithDecimalsOrExponent)
{
    struct Case {
        double value;
        std::string text;
    };
    // The rows sit on both sides of each limit: 1e15 gives 1000000000000000.0 but 1e16 gives 1e16,
    // and 1e-5 gives 0.00001 but 1e-6 stays 1e-6. A whole number in plain form keeps ".0", so that
    // it still reads as a float, and negative zero keeps its sign. JSON has no NaN or infinity, so
    // those become null.
    const Case cases[] = {
        { 0.5, "0.5" },
        { 3.0, "3.0" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { -2.25, "-2.25" },
        { 0.1, "0.1" },
        { 1.0 / 3.0, "0.3333333333333333" },
        { 1536.7, "1536.7" },
        { 123456.789, "123456.789" },
        { 1e15, "1000000000000000.0" },
        { 1234567890123456.0, "1234567890123456.0" },
        { 1e16, "1e16" },
        { 1.5e16, "1.5e16" },
        { 12345678901234567890.0, "1.2345678901234567e19" },
        { 1e-5, "0.00001" },
        { 1.25e-5, "0.0000125" },
        { 1e-6, "1e-6" },
        { 1.5e-7, "1.5e-7" },
        { -1.5e-7, "-1.5e-7" },
        { std::numeric_limits<double>::max(), "1.7976931348623157e308" },
        { std::numeric_limits<double>::denorm_min(), "5e-324" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stallwick::cli::json_float_text(c.value), c.text);
    }
}

// Quotes and backslashes are escaped as JSON demands, and so is each code below 0x20, with the
// short form where one exists. The slash, 0x7f and valid UTF-8 go out unchanged.
TEST(JsonWriter, EscapesControlCharactersOnly)
{
    struct Case {
        std::string text;
        std::string written;
    };
    // The control character row gives its length, 4, because the text starts with a NUL that would
    // otherwise end it at once. In the last row '\xff' stands apart since "\xffb" would be read as
    // one longer hex escape; that byte is not valid UTF-8 and comes out as U+FFFD instead of
    // raising an error.
    const Case cases[] = {
        { "plain", R"("plain")" },
        { "say \"hi\"", R"("say \"hi\"")" },
        { "C:\\vm", R"("C:\\vm")" },
        { "a/b", R"("a/b")" },
        { "one\ntwo", R"("one\ntwo")" },
        { "\b\f\r\t", R"("\b\f\r\t")" },
        { std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")" },
        { "\x7f", "\"\x7f\"" },
        { "é 漢 😀", "\"é 漢 😀\"" },
        { std::string("a") + '\xff' + "b", "\"a\uFFFDb\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // A lone string has no layout, so the pretty and the compact form must agree.
        EXPECT_EQ(stallwick::cli::pretty_json(ordered_json(c.text), KeyOrder::as_built), c.written);
        EXPECT_EQ(stallwick::cli::compact_json(ordered_json(c.text), KeyOrder::as_built), c.written);
    }
}

// The C++ type passed to push_back decides which kind of number the document holds, and the writer
// has to respect it: 97.0 keeps its ".0" while an integer 0 gets none.
TEST(JsonWriter, WritesNumbersAsTheirKind)
{
    auto numbers = ordered_json::array();
    numbers.push_back(std::int64_t { -5 });
    // The two 64-bit extremes show that integers are not routed through a double, which would
    // round 18446744073709551615 up to 18446744073709551616.
    numbers.push_back(std::numeric_limits<std::int64_t>::min());
    numbers.push_back(std::numeric_limits<std::uint64_t>::max());
    numbers.push_back(std::uint32_t { 0 });
    numbers.push_back(97.0);
    numbers.push_back(std::nan(""));
    numbers.push_back(true);
    numbers.push_back(nullptr);
    EXPECT_EQ(stallwick::cli::compact_json(numbers, KeyOrder::as_built),
        "[-5,-9223372036854775808,18446744073709551615,0,97.0,null,true,null]");
}

// Each level is indented by two spaces and each element has its own line, but an empty list or
// object stays closed on the line of its key. No newline follows the last brace.
TEST(JsonWriter, PrettyLayout)
{
    // An ordered_json remembers insertion order, so the order of these assignments is also the
    // order expected below.
    ordered_json document = ordered_json::object();
    document["name"] = "web";
    document["tags"] = ordered_json::array({ "a", "b" });
    document["empty_list"] = ordered_json::array();
    document["empty_object"] = ordered_json::object();
    document["nested"] = ordered_json::object();
    document["nested"]["list"] = ordered_json::array({ ordered_json::object({ { "x", 1 } }) });
    EXPECT_EQ(stallwick::cli::pretty_json(document, KeyOrder::as_built),
        "{\n"
        "  \"name\": \"web\",\n"
        "  \"tags\": [\n"
        "    \"a\",\n"
        "    \"b\"\n"
        "  ],\n"
        "  \"empty_list\": [],\n"
        "  \"empty_object\": {},\n"
        "  \"nested\": {\n"
        "    \"list\": [\n"
        "      {\n"
        "        \"x\": 1\n"
        "      }\n"
        "    ]\n"
        "  }\n"
        "}");
    EXPECT_EQ(stallwick::cli::compact_json(document, KeyOrder::as_built),
        R"({"name":"web","tags":["a","b"],"empty_list":[],"empty_object":{},"nested":{"list":[{"x":1}]}})");
}

// Keys are compared byte by byte, which gives B (0x42), _ (0x5f), a (0x61), b (0x62) and then é.
// Objects inside a list are sorted as well, yet the list [3,1,2] itself stays as it is.
TEST(JsonWriter, FreeFormKeysAscendAtEveryLevelAndArraysKeepTheirOrder)
{
    ordered_json document = ordered_json::object();
    document["b"] = 1;
    document["é"] = 2; // 0xc3 sorts after every ASCII key
    document["a"] = ordered_json::array({ 3, 1, 2 });
    document["_"] = ordered_json::object({ { "z", 1 }, { "A", 2 } });
    document["B"] = ordered_json::array({ ordered_json::object({ { "y", 1 }, { "x", 2 } }) });
    const std::string expected = R"({"B":[{"x":2,"y":1}],"_":{"A":2,"z":1},"a":[3,1,2],"b":1,"é":2})";
    EXPECT_EQ(stallwick::cli::compact_json(document, KeyOrder::ascending), expected);
    // A plain json value is written in the same order.
    EXPECT_EQ(printed_value(document), stallwick::cli::pretty_json(json(document)) + "\n");
    // A plain json has already sorted its keys. Printing it directly must give the same bytes as
    // printing the ordered document it was made from.
    std::ostringstream out;
    stallwick::cli::print_json_value(out, json(document));
    EXPECT_EQ(out.str(), printed_value(document));
}

// An empty list must still be a valid document, not null or empty output, whatever record type it
// would have held.
TEST(PrintJson, EmptyListIsAnEmptyArray)
{
    EXPECT_EQ(printed_json(std::vector<provider::Guest> {}), "[]\n");
    EXPECT_EQ(printed_json(std::vector<provider::Node> {}), "[]\n");
    EXPECT_EQ(printed_json(std::vector<stallwick::core::ConnectionProfile> {}), "[]\n");
}

// Readings that are not set are written as null and not left out, so each guest has the same keys.
// The stopped state has no "detail" key at all.
TEST(PrintJson, GuestWithoutReadingsInDeclaredOrder)
{
    EXPECT_EQ(printed_json(std::vector { bare_guest() }),
        R"([
  {
    "guest": {
      "node": "alpha",
      "kind": "vm",
      "id": "100"
    },
    "name": null,
    "state": {
      "state": "stopped"
    },
    "is_template": false,
    "cpu_count": null,
    "cpu_usage": null,
    "mem_used": null,
    "mem_max": null,
    "disk_max": null,
    "net_in": null,
    "net_out": null,
    "disk_read": null,
    "disk_write": null,
    "uptime": null,
    "tags": [],
    "lock": null
  }
]
)");
}

// One guest goes through both routes. The typed printer puts "state" before "detail", and the
// ascending form turns them round.
TEST(PrintJson, OtherStateInTypedAndFreeFormDocuments)
{
    auto guest = bare_guest();
    guest.state = provider::PowerState::other("migrating");
    guest.cpu_usage = 0.5;
    // This is 2 to the power of 32, one more than a 32-bit field can hold.
    guest.mem_max = 4294967296;
    guest.tags = { "web", "prod" };
    const std::string typed = printed_json(std::vector { guest });
    // The line breaks and indentation belong to the searched text, so this also pins how deep the
    // state object lies within the list.
    EXPECT_NE(typed.find("\"state\": {\n      \"state\": \"other\",\n      \"detail\": \"migrating\"\n    }"),
        std::string::npos)
        << typed;
    EXPECT_NE(typed.find("\"cpu_usage\": 0.5,"), std::string::npos) << typed;
    EXPECT_NE(typed.find("\"mem_max\": 4294967296,"), std::string::npos) << typed;

    const std::string free_form = stallwick::cli::compact_json(provider::json_of(guest), KeyOrder::ascending);
    EXPECT_EQ(free_form,
        R"({"cpu_count":null,"cpu_usage":0.5,"disk_max":null,"disk_read":null,"disk_write":null,)"
        R"("guest":{"id":"100","kind":"vm","node":"alpha"},"is_template":false,"lock":null,"mem_max":4294967296,)"
        R"("mem_used":null,"name":null,"net_in":null,"net_out":null,"state":{"detail":"migrating","state":"other"},)"
        R"("tags":["web","prod"],"uptime":null})");
}

// Settings are name and value pairs, written as two-element lists and not as object keys, which
// keeps their order. A line break inside a value appears as the two characters \n.
TEST(PrintJson, GuestConfigWithoutPendingSettings)
{
    provider::GuestConfig config;
    config.guest = { "alpha", provider::GuestKind::container, "101" };
    config.settings = { { "cores", "2" }, { "description", "line one\nline two" } };
    EXPECT_EQ(printed_json(config),
        R"({
  "guest": {
    "node": "alpha",
    "kind": "container",
    "id": "101"
  },
  "settings": [
    [
      "cores",
      "2"
    ],
    [
      "description",
      "line one\nline two"
    ]
  ],
  "pending": []
}
)");
}

TEST(PrintJson, BackupListAndHistory)
{
    provider::BackupList list;
    provider::Backup backup;
    backup.backup = { "vault", std::nullopt, "vm/100/2024-05-01T10:00:00Z" };
    backup.guest_kind = provider::GuestKind::vm;
    // A negative time must come out as a signed number.
    backup.time = -30;
    backup.verified = provider::Verified::failed;
    list.backups.push_back(backup);
    list.unread.push_back({ "offsite", "beta", "cannot reach it" });
    // Parsing and writing again removes the layout and leaves the key order to compare. That needs
    // ordered_json, since plain json would sort the keys and hide a wrong order.
    EXPECT_EQ(stallwick::cli::compact_json(ordered_json::parse(printed_json(list)), KeyOrder::as_built),
        R"({"backups":[{"backup":{"store":"vault","node":null,"id":"vm/100/2024-05-01T10:00:00Z"},)"
        R"("guest_kind":"vm","guest_id":null,"guest_name":null,"time":-30,"size":null,"format":null,)"
        R"("notes":null,"protected":null,"verified":"failed","encrypted":null,"owner":null}],)"
        R"("unread":[{"store":"offsite","node":"beta","problem":"cannot reach it"}]})");

    provider::History history;
    // The target can be of more than one kind, so its object begins with "what", here "storage",
    // before the fields of that kind.
    history.target = provider::StorageTarget { "alpha", "local" };
    history.range = provider::Range::day;
    history.source = provider::HistorySource::local;
    provider::MetricPoint point;
    point.time = 1700000000;
    // A full load of 1.0 must remain a float, printed as 1.0 and not 1, even after the round trip
    // through the parser.
    point.cpu = 1.0;
    point.net_in = 1536.7;
    history.points.push_back(point);
    EXPECT_EQ(stallwick::cli::compact_json(ordered_json::parse(printed_json(history)), KeyOrder::as_built),
        R"({"target":{"what":"storage","node":"alpha","name":"local"},"range":"day","source":"local",)"
        R"("points":[{"time":1700000000,"cpu":1.0,"mem_used":null,"mem_total":null,"used":null,)"
        R"("total":null,"net_in":1536.7,"net_out":null,"disk_read":null,"disk_write":null}]})");
}

// The list is written record by record; its bytes are those of the whole document's text.
TEST(PrintJson, BackupListIsTheWholeDocumentsText)
{
    provider::Backup bare;
    bare.backup = { "main", std::nullopt, "vm/100/1700000000" };
    // Starts as a copy of the bare backup and fills in nearly all the optional fields; guest_name
    // stays null. With the largest 64-bit size and notes that need escaping, it reaches the value
    // forms where two ways of writing could differ.
    provider::Backup full = bare;
    full.backup = { "main", "pve1", "ct/200/1700000001" };
    full.guest_kind = provider::GuestKind::container;
    full.guest_id = "200";
    full.time = 1700000001;
    full.size = 18446744073709551615ull;
    full.format = "pbs-ct";
    full.notes = "tab\there \"quoted\" \xC3\xA9 \x01";
    full.protected_ = true;
    full.verified = provider::Verified::ok;
    full.encrypted = false;
    full.owner = "root@pam";
    const provider::StoreProblem problem { "offsite", std::nullopt, "cannot reach it" };
    // None, one and several entries in either list cover the places where separators and empty
    // brackets come out differently when records are written one at a time.
    const provider::BackupList lists[] = {
        {},
        { { bare }, {} },
        { { full, bare, full }, {} },
        { {}, { problem } },
        { { bare, full }, { problem, problem } },
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.backups.size());
        EXPECT_EQ(printed_json(list), stallwick::cli::pretty_json(provider::json_of(list), KeyOrder::as_built) + "\n");
    }
    // The comparison in the loop would still hold if both ways of writing changed together, so the
    // empty list is also checked against fixed text.
    EXPECT_EQ(printed_json(lists[0]), "{\n  \"backups\": [],\n  \"unread\": []\n}\n");
}

// Only the fingerprint and the URI disappear when unset; host, port and user are printed even as
// "" and 0. The second profile never sets read_only and prints true, so a profile is read-only
// unless told otherwise.
TEST(PrintJson, ConnectionProfilesLeaveOutWhatTheyLack)
{
    stallwick::core::ConnectionProfile bare;
    bare.name = "lab";
    bare.provider = provider::ProviderKind::mock;
    bare.read_only = false;
    stallwick::core::ConnectionProfile full;
    full.name = "kvm";
    full.provider = provider::ProviderKind::libvirt;
    full.host = "kvm1";
    full.port = 22;
    full.user = "root";
    full.fingerprint = "SHA256:abc";
    full.uri = "qemu:///system";
    EXPECT_EQ(printed_json(std::vector { bare, full }),
        R"([
  {
    "name": "lab",
    "provider": "mock",
    "host": "",
    "port": 0,
    "user": "",
    "read_only": false
  },
  {
    "name": "kvm",
    "provider": "libvirt",
    "host": "kvm1",
    "port": 22,
    "user": "root",
    "fingerprint": "SHA256:abc",
    "read_only": true,
    "uri": "qemu:///system"
  }
]
)");
}

// Each capability is a pair and becomes a two-element list, and the order of that list is kept.
// Only object keys are sorted, so "reason" comes before "support".
TEST(FreeFormAnswers, InfoPrintsItsMembersInAscendingOrder)
{
    provider::ServerInfo server { provider::ProviderKind::mock, "Stallwick demo lab", "1.0", std::nullopt };
    provider::CapabilityList capabilities = {
        { provider::Capability::inventory, provider::Support::supported() },
        { provider::Capability::migration, provider::Support::restricted("needs a cluster") },
    };
    EXPECT_EQ(printed_value(stallwick::cli::info_answer_json(server, true, capabilities)),
        R"({
  "capabilities": [
    [
      "inventory",
      {
        "support": "supported"
      }
    ],
    [
      "migration",
      {
        "reason": "needs a cluster",
        "support": "restricted"
      }
    ]
  ],
  "read_only": true,
  "server": {
    "identity": null,
    "product": "Stallwick demo lab",
    "provider": "mock",
    "version": "1.0"
  }
}
)");
}

// A change without a guest still has the "guest" key, as null, so readers find the same two
// members in both cases.
TEST(FreeFormAnswers, ChangePrintsGuestBeforeTask)
{
    provider::TaskInfo task;
    task.id = "UPID:alpha:1";
    task.node = "alpha";
    task.kind = "qmstart";
    task.started = 1700000000;
    task.state = provider::TaskState::failed("no space left");
    const std::string without_guest
        = stallwick::cli::compact_json(stallwick::cli::change_answer_json(task, std::nullopt), KeyOrder::ascending);
    EXPECT_EQ(without_guest,
        R"({"guest":null,"task":{"ended":null,"id":"UPID:alpha:1","kind":"qmstart","node":"alpha",)"
        R"("started":1700000000,"state":{"detail":"no space left","state":"failed"},"target":null,"user":null}})");

    const std::string with_guest = printed_value(stallwick::cli::change_answer_json(task, bare_guest()));
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(with_guest.rfind("{\n  \"guest\": {\n    \"cpu_count\": null,", 0), 0u) << with_guest;
    // The newline and exactly two spaces restrict the match to top-level keys, because nested keys
    // are indented further.
    EXPECT_LT(with_guest.find("\n  \"guest\""), with_guest.find("\n  \"task\"")) << with_guest;
    EXPECT_EQ(with_guest.back(), '\n');
}

} // namespace
