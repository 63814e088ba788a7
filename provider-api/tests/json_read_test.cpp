/*
 * Pins down how JSON text becomes typed values, and the exact wording when it does not. Tables of
 * cases pair a JSON text with outcome<T>, which parses it, reads it as a T and folds success and
 * failure into one string; check_shapes then compares that string with the expected one. Sample
 * and its read_value overload exercise ObjectReader apart from the provider's own records, which
 * have their own table at the end. Texts are compared in full, so a change of wording, or a
 * variant added to a list quoted here, needs the same change in these tables.
 */
#include "provider-api/json_forms.hpp"
#include "provider-api/json_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace stallwick::provider;

namespace {

// "read" when the text reads as a T, otherwise the failure text.
template <class T> std::string outcome(std::string_view text)
{
    // The text must be well-formed JSON: parse throws on a syntax error, so a slip in a case ends
    // the test with an exception instead of giving a failure text to compare.
    auto read = read_json<T>(nlohmann::json::parse(text));
    return read ? "read" : read.error().text;
}

// One row of a table. Since read is a plain function pointer with the same signature for each
// outcome<T>, rows for different types can stand in one array. The field what labels the row in a
// failure message and plays no part in the check.
struct ShapeCase {
    const char* what;
    std::string (*read)(std::string_view);
    const char* json;
    const char* expected;
};

void check_shapes(std::span<const ShapeCase> cases)
{
    for (const auto& c : cases) {
        // The comparison below is one source line shared by several tests and many rows, so the
        // label and the JSON are what tell a reader which row failed.
        SCOPED_TRACE(std::string(c.what) + ": " + c.json);
        // outcome returns a std::string, so this compares characters and not pointers. EXPECT,
        // unlike ASSERT, lets the loop go on to the later rows after a mismatch.
        EXPECT_EQ(c.read(c.json), c.expected);
    }
}

// A record of this test alone, to see the object reader's rules on their own.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    // The initial value matters: a Sample read from an object without this key ends up true,
    // because defaulted leaves a missing field as it finds it.
    bool flag = true;
    bool operator==(const Sample&) const = default;
};

// read_json<Sample> comes through here, found by argument-dependent lookup in Sample's namespace,
// which is why outcome<Sample> reports "struct Sample". It fills a record the caller already has
// instead of returning a new one, so what out held before the call can show through.
JsonResult<void> read_value(const nlohmann::json& value, Sample& out)
{
    // The order of these calls is the declared order that failures follow, whatever the order of
    // keys in the JSON. finish comes last and gives the verdict: the first present field that did
    // not read or, if there is none, the first required field that is absent. For {"count": "x"}
    // that is the bad count, although name is missing and stands before it.
    return ObjectReader(value, "struct Sample")
        .required("name", out.name)
        .required("count", out.count)
        .optional("note", out.note)
        .defaulted("flag", out.flag)
        .finish();
}

} // namespace

TEST(JsonRead, DescribesUnexpectedValues)
{
    struct Case {
        const char* json;
        const char* text;
    };
    // Rows sit on either side of a change of form. 18446744073709551615 is the largest unsigned
    // 64-bit integer; one more no longer fits, so the parser makes it a double and it is told as
    // floating point. Doubles are written out in full up to 1e15 and down to 0.00001, and with an
    // exponent at 1e16 and 1e-6; a whole one keeps its ".0". Both columns use raw strings, so a
    // backslash on the left is a JSON escape and one on the right is a character of the message.
    const Case cases[] = {
        { "null", "null" },
        { "true", "boolean `true`" },
        { "false", "boolean `false`" },
        { "5", "integer `5`" },
        { "-5", "integer `-5`" },
        { "18446744073709551615", "integer `18446744073709551615`" },
        { "1.5", "floating point `1.5`" },
        { "2.0", "floating point `2.0`" },
        { "-0.5", "floating point `-0.5`" },
        { "0.0", "floating point `0.0`" },
        { "1e15", "floating point `1000000000000000.0`" },
        { "1e16", "floating point `1e16`" },
        { "1.25e17", "floating point `1.25e17`" },
        { "123456.789", "floating point `123456.789`" },
        { "0.0001", "floating point `0.0001`" },
        { "0.00001", "floating point `0.00001`" },
        { "0.000001", "floating point `1e-6`" },
        { "-1.5e-7", "floating point `-1.5e-7`" },
        { "18446744073709551616", "floating point `1.8446744073709552e19`" },
        { R"("abc")", R"(string "abc")" },
        { R"("")", R"(string "")" },
        { R"("say \"hi\"\\ now")", R"(string "say \"hi\"\\ now")" },
        { R"("a\nb\tc\r\u0000\u001b\u007f")", R"(string "a\nb\tc\r\0\u{1b}\u{7f}")" },
        { R"("Grüße")", R"(string "Grüße")" },
        { "[1, 2]", "sequence" },
        { "[]", "sequence" },
        { R"({"a": 1})", "map" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Strings are quoted with their control characters escaped, so a message stays on one
        // line, while letters outside ASCII pass unchanged. Sequences and maps are named without
        // their contents.
        EXPECT_EQ(unexpected_text(nlohmann::json::parse(c.json)), c.text);
    }
}

TEST(JsonRead, UnknownVariantListsTheChoices)
{
    constexpr std::string_view one[] = { "a" };
    constexpr std::string_view two[] = { "a", "b" };
    constexpr std::string_view three[] = { "a", "b", "c" };
    // The wording turns on the number of choices: with none there is a separate ending, two are
    // joined by "or", and three start with "one of" and are parted by commas alone. The enum
    // failures further down show the same forms, such as the two guest kinds joined by "or" and
    // the five ranges in a list.
    EXPECT_EQ(unknown_variant("x", {}).text, "unknown variant `x`, there are no variants");
    EXPECT_EQ(unknown_variant("x", one).text, "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("x", two).text, "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", three).text, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonRead, PrimitivesRefuseOtherShapes)
{
    using Pair = std::pair<std::string, std::string>;
    // "Invalid value" is for an integer outside the range of the target, such as 4294967296 for
    // u32, one past its maximum. "Invalid type" is for another kind of JSON value, and a floating
    // point number counts as one even when it is whole, so 2.0 is no u32; the other way round, a
    // double takes the integer 5. A pair reads its elements before it complains of its length: [1]
    // fails on the integer, though the second element is missing too, while ["a"] gets past the
    // first and reports length 1.
    const ShapeCase cases[] = {
        { "u32", outcome<std::uint32_t>, "4294967295", "read" },
        { "u32", outcome<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32" },
        { "u32", outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32" },
        { "u32", outcome<std::uint32_t>, "1.5", "invalid type: floating point `1.5`, expected u32" },
        { "u32", outcome<std::uint32_t>, "2.0", "invalid type: floating point `2.0`, expected u32" },
        { "u32", outcome<std::uint32_t>, R"("5")", R"(invalid type: string "5", expected u32)" },
        { "u32", outcome<std::uint32_t>, "null", "invalid type: null, expected u32" },
        { "u16", outcome<std::uint16_t>, "65535", "read" },
        { "u16", outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16" },
        { "u64", outcome<std::uint64_t>, "18446744073709551615", "read" },
        { "u64", outcome<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64" },
        { "u64", outcome<std::uint64_t>, "true", "invalid type: boolean `true`, expected u64" },
        { "i64", outcome<std::int64_t>, "-9223372036854775808", "read" },
        { "i64", outcome<std::int64_t>, "9223372036854775808",
            "invalid value: integer `9223372036854775808`, expected i64" },
        { "f64", outcome<double>, "5", "read" },
        { "f64", outcome<double>, "-5", "read" },
        { "f64", outcome<double>, "1e300", "read" },
        { "f64", outcome<double>, R"("1.5")", R"(invalid type: string "1.5", expected f64)" },
        { "string", outcome<std::string>, "5", "invalid type: integer `5`, expected a string" },
        { "string", outcome<std::string>, "null", "invalid type: null, expected a string" },
        { "bool", outcome<bool>, R"("true")", R"(invalid type: string "true", expected a boolean)" },
        { "bool", outcome<bool>, "0", "invalid type: integer `0`, expected a boolean" },
        { "list", outcome<std::vector<std::string>>, "[]", "read" },
        { "list", outcome<std::vector<std::string>>, R"({"a": "b"})", "invalid type: map, expected a sequence" },
        { "list", outcome<std::vector<std::string>>, R"(["a", 1])", "invalid type: integer `1`, expected a string" },
        { "optional", outcome<std::optional<std::uint32_t>>, "null", "read" },
        { "optional", outcome<std::optional<std::uint32_t>>, "-2", "invalid value: integer `-2`, expected u32" },
        { "pair", outcome<Pair>, R"(["a", "b"])", "read" },
        { "pair", outcome<Pair>, "[]", "invalid length 0, expected a tuple of size 2" },
        { "pair", outcome<Pair>, R"(["a"])", "invalid length 1, expected a tuple of size 2" },
        { "pair", outcome<Pair>, "[1]", "invalid type: integer `1`, expected a string" },
        { "pair", outcome<Pair>, R"(["a", false])", "invalid type: boolean `false`, expected a string" },
        { "pair", outcome<Pair>, R"(["a", "b", "c"])", "invalid length 3, expected fewer elements in array" },
        { "pair", outcome<Pair>, R"({"a": "b"})", "invalid type: map, expected a tuple of size 2" },
    };
    check_shapes(cases);
}

TEST(JsonRead, PrimitivesKeepTheValue)
{
    // The result is compared straight with a plain value, which can be equal only when the read
    // succeeded, so no separate check for success is needed. The integers are the limits of their
    // types, where a detour through a double would lose digits.
    EXPECT_EQ(read_json<std::uint32_t>(nlohmann::json::parse("4294967295")), 4294967295u);
    EXPECT_EQ(read_json<std::uint64_t>(nlohmann::json::parse("18446744073709551615")), 18446744073709551615ull);
    // C++ has no negative literals: the minus is applied to 9223372036854775808, which does not
    // fit a signed 64-bit integer, hence the named constant.
    EXPECT_EQ(read_json<std::int64_t>(nlohmann::json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(read_json<double>(nlohmann::json::parse("-5")), -5.0);
    EXPECT_EQ(read_json<double>(nlohmann::json::parse("0.25")), 0.25);
    EXPECT_EQ(read_json<std::string>(nlohmann::json::parse(R"("a\"b")")), "a\"b");
    EXPECT_EQ(read_json<bool>(nlohmann::json::parse("true")), true);
    // There are two layers here, the result of the read and the optional inside it. value() takes
    // off the outer one, so the comparison with nullopt is about a null that was read and not
    // about a read that failed.
    EXPECT_EQ(read_json<std::optional<std::string>>(nlohmann::json::parse("null")).value(), std::nullopt);
    EXPECT_EQ(read_json<std::optional<std::string>>(nlohmann::json::parse(R"("x")")).value(), "x");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The alias Pairs and the parentheses around the expected list keep commas away from the
    // preprocessor, which would otherwise split them into further arguments of EXPECT_EQ.
    EXPECT_EQ(
        read_json<Pairs>(nlohmann::json::parse(R"([["a", "1"], ["b", "2"]])")), (Pairs { { "a", "1" }, { "b", "2" } }));
}

TEST(JsonRead, EnumsAndTagsNameTheirShape)
{
    // The position in this array is the result: "day" gives 1. Names match exactly, so "Day" is an
    // unknown variant, and a value that is not a string is refused with the shape name passed as
    // the second argument.
    constexpr std::string_view variants[] = { "hour", "day" };
    auto read = [&](std::string_view text) {
        auto index = read_variant_index(nlohmann::json::parse(text), "enum Span", variants);
        return index ? std::to_string(*index) : index.error().text;
    };
    EXPECT_EQ(read(R"("day")"), "1");
    EXPECT_EQ(read(R"("Day")"), "unknown variant `Day`, expected `hour` or `day`");
    EXPECT_EQ(read("1"), "invalid type: integer `1`, expected enum Span");

    // 99 is no valid position among the two variants, so finding it unchanged at the end proves
    // that a failed tag writes nothing.
    std::size_t index = 99;
    const auto tagged = nlohmann::json::parse(R"({"what": 1})");
    // A tag of the wrong type is told as "variant identifier". The shape name given to the reader
    // is for a value that is not an object at all, as the MetricTarget row for a bare "node" shows
    // further down.
    EXPECT_EQ(ObjectReader(tagged, "internally tagged enum Span").tag("what", variants, index).finish(),
        std::unexpected(JsonError { "invalid type: integer `1`, expected variant identifier" }));
    EXPECT_EQ(index, 99u);
}

TEST(JsonRead, ObjectReaderReportsPresentFieldsBeforeMissingOnes)
{
    // These rows separate three rules. Something that is not an object is refused before its
    // fields are looked at. A present field of the wrong type beats a missing one. Within each
    // group the declared order decides: in {"count": "x", "name": 5} both are wrong and name is
    // reported. A null is fine for an optional field but not for a defaulted one, which may be
    // left out yet must be a boolean when given. Unknown keys are passed over whatever they hold.
    const ShapeCase cases[] = {
        { "not an object", outcome<Sample>, R"("x")", R"(invalid type: string "x", expected struct Sample)" },
        { "not an object", outcome<Sample>, "[]", "invalid type: sequence, expected struct Sample" },
        { "not an object", outcome<Sample>, "null", "invalid type: null, expected struct Sample" },
        { "all missing", outcome<Sample>, "{}", "missing field `name`" },
        { "first missing in declared order", outcome<Sample>, R"({"note": "n"})", "missing field `name`" },
        { "second missing", outcome<Sample>, R"({"name": "a"})", "missing field `count`" },
        { "present but wrong wins", outcome<Sample>, R"({"count": "x"})", R"(invalid type: string "x", expected u32)" },
        { "first wrong in declared order", outcome<Sample>, R"({"count": "x", "name": 5})",
            "invalid type: integer `5`, expected a string" },
        { "optional of the wrong type", outcome<Sample>, R"({"name": "a", "count": 1, "note": 2})",
            "invalid type: integer `2`, expected a string" },
        { "defaulted given null", outcome<Sample>, R"({"name": "a", "count": 1, "flag": null})",
            "invalid type: null, expected a boolean" },
        { "unknown keys", outcome<Sample>, R"({"name": "a", "count": 1, "colour": [1, {}]})", "read" },
    };
    check_shapes(cases);
}

TEST(JsonRead, ObjectReaderFillsOptionalAndDefaultedFields)
{
    // Without its key, note becomes nullopt and flag keeps the true that Sample starts with. The
    // next check shows that a null note ends the same way as a missing one.
    EXPECT_EQ(read_json<Sample>(nlohmann::json::parse(R"({"name": "a", "count": 3})")),
        (Sample { "a", 3, std::nullopt, true }));
    EXPECT_EQ(read_json<Sample>(nlohmann::json::parse(R"({"name": "a", "count": 3, "note": null})")),
        (Sample { "a", 3, std::nullopt, true }));
    EXPECT_EQ(read_json<Sample>(nlohmann::json::parse(R"({"name": "a", "count": 3, "note": "n", "flag": false})")),
        (Sample { "a", 3, "n", false }));

    // A missing optional field clears what the record held before.
    Sample held { "old", 1, "kept?", false };
    ASSERT_TRUE(read_value(nlohmann::json::parse(R"({"name": "b", "count": 2})"), held));
    // The object has no flag, and the record keeps the false it held instead of going back to
    // true. So a missing defaulted field is left alone while a missing optional one is cleared; to
    // get the declared defaults, read into a fresh record.
    EXPECT_EQ(held, (Sample { "b", 2, std::nullopt, false }));
}

TEST(JsonRead, RecordsRefuseWrongShapes)
{
    // Many rows give just the one bad field, because present fields are judged before missing
    // ones: {"cpu_count": -1} lacks guest and still reports the integer. A nested failure comes
    // out in its own words with no path, so a guest reference without kind reads "missing field
    // kind". PowerState, TaskState and Support keep a tag beside a separate content field, which
    // is needed only by some variants: "running" reads alone, "other" needs detail. MetricTarget
    // has its tag among the variant's own fields, so the value of what decides whether node, guest
    // or name is asked for.
    const ShapeCase cases[] = {
        { "Guest", outcome<Guest>, R"("x")", R"(invalid type: string "x", expected struct Guest)" },
        { "Guest", outcome<Guest>,
            R"({"name": "web", "state": {"state": "running"}, "is_template": false, "tags": []})",
            "missing field `guest`" },
        { "Guest", outcome<Guest>,
            R"({"guest": {"node": "a", "kind": "vm", "id": "100"}, "state": {"state": "running"}, "is_template": false, "tags": []})",
            "read" },
        { "Guest", outcome<Guest>, R"({"guest": {"node": "a", "kind": "vm", "id": "100"}, "is_template": false})",
            "missing field `state`" },
        { "Guest", outcome<Guest>, R"({"guest": {"node": "a", "id": "100"}, "state": {"state": "running"}})",
            "missing field `kind`" },
        { "Guest", outcome<Guest>, R"({"cpu_count": -1})", "invalid value: integer `-1`, expected u32" },
        { "Guest", outcome<Guest>, R"({"cpu_count": 1.5})", "invalid type: floating point `1.5`, expected u32" },
        { "Guest", outcome<Guest>, R"({"cpu_usage": "high"})", R"(invalid type: string "high", expected f64)" },
        { "Guest", outcome<Guest>, R"({"tags": "web"})", R"(invalid type: string "web", expected a sequence)" },
        { "Guest", outcome<Guest>, R"({"state": "running"})",
            R"(invalid type: string "running", expected adjacently tagged enum PowerState)" },
        { "PowerState", outcome<PowerState>, "{}", "missing field `state`" },
        { "PowerState", outcome<PowerState>, R"({"detail": "x"})", "missing field `state`" },
        { "PowerState", outcome<PowerState>, R"({"state": "other"})", "missing field `detail`" },
        { "PowerState", outcome<PowerState>, R"({"state": "other", "detail": null})",
            "invalid type: null, expected a string" },
        { "PowerState", outcome<PowerState>, R"({"state": "asleep"})",
            "unknown variant `asleep`, expected one of `running`, `stopped`, `paused`, `suspended`, `other`, "
            "`unknown`" },
        { "PowerState", outcome<PowerState>, R"({"state": 1})",
            "invalid type: integer `1`, expected variant identifier" },
        { "TaskState", outcome<TaskState>, R"({"state": "failed"})", "missing field `detail`" },
        { "TaskState", outcome<TaskState>, "[]", "invalid type: sequence, expected adjacently tagged enum TaskState" },
        { "TaskState", outcome<TaskState>, R"({"state": "done"})",
            "unknown variant `done`, expected one of `running`, `ok`, `failed`, `unknown`" },
        { "Support", outcome<Support>, R"("supported")",
            R"(invalid type: string "supported", expected adjacently tagged enum Support)" },
        { "Support", outcome<Support>, R"({"state": "supported"})", "missing field `support`" },
        { "Support", outcome<Support>, R"({"support": "restricted"})", "missing field `reason`" },
        { "Range", outcome<Range>, R"("decade")",
            "unknown variant `decade`, expected one of `hour`, `day`, `week`, `month`, `year`" },
        { "Range", outcome<Range>, "3", "invalid type: integer `3`, expected enum Range" },
        { "GuestKind", outcome<GuestKind>, R"("VM")", "unknown variant `VM`, expected `vm` or `container`" },
        { "MediaKind", outcome<MediaKind>, R"("template_")",
            "unknown variant `template_`, expected `iso` or `template`" },
        { "Node", outcome<Node>, R"({"name": "a", "status": "ONLINE"})",
            "unknown variant `ONLINE`, expected one of `online`, `offline`, `unknown`" },
        { "GuestConfig", outcome<GuestConfig>,
            R"({"guest": {"node": "a", "kind": "vm", "id": "100"}, "settings": [["cores"]], "pending": []})",
            "invalid length 1, expected a tuple of size 2" },
        { "GuestConfig", outcome<GuestConfig>,
            R"({"guest": {"node": "a", "kind": "vm", "id": "100"}, "settings": [["cores", 2]], "pending": []})",
            "invalid type: integer `2`, expected a string" },
        { "MetricTarget", outcome<MetricTarget>, R"({"what": "cluster"})",
            "unknown variant `cluster`, expected one of `node`, `guest`, `storage`" },
        { "MetricTarget", outcome<MetricTarget>, R"("node")",
            R"(invalid type: string "node", expected internally tagged enum MetricTarget)" },
        { "MetricTarget", outcome<MetricTarget>, R"({"node": "a"})", "missing field `what`" },
        { "MetricTarget", outcome<MetricTarget>, R"({"what": "node"})", "missing field `node`" },
        { "MetricTarget", outcome<MetricTarget>, R"({"what": "storage", "node": "a"})", "missing field `name`" },
        { "MetricTarget", outcome<MetricTarget>, R"({"what": "guest", "guest": "alpha/vm/100"})",
            R"(invalid type: string "alpha/vm/100", expected struct GuestRef)" },
        { "History", outcome<History>, R"({"target": ["node", "a"], "range": "day"})",
            "invalid type: sequence, expected internally tagged enum MetricTarget" },
        { "History", outcome<History>,
            R"({"target": {"what": "node", "node": "a"}, "range": "day", "source": "server"})",
            "missing field `points`" },
        { "MetricPoint", outcome<MetricPoint>, R"({"time": 1.0})", "invalid type: floating point `1.0`, expected i64" },
        { "Backup", outcome<Backup>, R"({"backup": {"store": "s", "id": "b"}, "protected": "yes"})",
            R"(invalid type: string "yes", expected a boolean)" },
        { "Backup", outcome<Backup>, R"({"backup": {"store": "s", "id": "b"}, "verified": "maybe"})",
            "unknown variant `maybe`, expected `ok` or `failed`" },
        { "Backup", outcome<Backup>, R"({"backup": {"store": "s"}})", "missing field `id`" },
        { "CapabilityList", outcome<CapabilityList>, R"([["power"]])", "invalid length 1, expected a tuple of size 2" },
        { "CapabilityList", outcome<CapabilityList>, R"([["teleport", {"support": "supported"}]])",
            "unknown variant `teleport`, expected one of `inventory`, `containers`, `power`, `snapshots`, `storage`, "
            "`tasks`, `console`, `backup`, `migration`, `metrics`, `create`, `hardware`" },
        { "NewGuest", outcome<NewGuest>,
            R"({"node": "a", "kind": "vm", "name": "web", "cpus": 2, "memory": 1024, "disk_store": "local"})",
            "missing field `disk_size`" },
        { "NewGuest", outcome<NewGuest>, R"({"node": "a", "os": "macos"})",
            "unknown variant `macos`, expected one of `linux`, `windows`, `other`" },
        { "NewGuest", outcome<NewGuest>, R"({"start": null})", "invalid type: null, expected a boolean" },
        { "NewGuest", outcome<NewGuest>, R"({"extra_disks": [{"store": "local"}]})", "missing field `size`" },
        { "NewGuest", outcome<NewGuest>, R"({"firmware": "efi"})", "unknown variant `efi`, expected `bios` or `uefi`" },
        { "GuestEdit", outcome<GuestEdit>, R"({"boot": "scsi0"})",
            R"(invalid type: string "scsi0", expected a sequence)" },
        { "GuestEdit", outcome<GuestEdit>, R"({"memory": -1})", "invalid value: integer `-1`, expected u64" },
        { "GuestEdit", outcome<GuestEdit>, "[]", "invalid type: sequence, expected struct GuestEdit" },
        { "BackupRequest", outcome<BackupRequest>, R"({"store": "s", "mode": "full"})",
            "unknown variant `full`, expected one of `snapshot`, `suspend`, `stop`" },
        { "SnapshotRequest", outcome<SnapshotRequest>, R"({"name": "s"})", "missing field `include_memory`" },
        { "RestoreRequest", outcome<RestoreRequest>, R"({"node": "a"})", "missing field `id`" },
        { "CloneRequest", outcome<CloneRequest>, R"({"id": 100})", "invalid type: integer `100`, expected a string" },
        { "ProviderError", outcome<ProviderError>, R"({"kind": "nope", "text": "x"})",
            "unknown variant `nope`, expected one of `unreachable`, `untrusted`, `auth`, `forbidden`, `not_found`, "
            "`unsupported`, `refused`, `invalid`, `bad_answer`, `timeout`" },
        { "ProviderError", outcome<ProviderError>, R"({"kind": 4, "text": "x"})",
            "invalid type: integer `4`, expected enum ProviderErrorKind" },
        { "ProviderError", outcome<ProviderError>, R"({"kind": "auth"})", "missing field `text`" },
    };
    // The last rows hold the full list of error kinds, so a new kind must be added to that text as
    // well.
    check_shapes(cases);
}
