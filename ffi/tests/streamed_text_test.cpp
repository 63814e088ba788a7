// The answers written straight to text must read byte for byte as the same
// records built as JSON trees and written sorted (the way every answer was
// written before): the same key order, numbers, escapes and U+FFFD.

#include "ffi/answer_records.hpp"
#include "ffi/answer_text.hpp"
#include "ffi/bridge_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace stallwick;
using Json = nlohmann::ordered_json;

// Texts, numbers and absent values drawn from the cases that differ in
// writing: escapes, every UTF-8 length, broken UTF-8, extreme numbers.
class Varied {
public:
    // Every draw comes from this one seeded generator, so a failing case comes up again when the
    // test is run again with the same seed.
    explicit Varied(std::uint64_t seed)
        : m_random(seed)
    {
    }

    // Joins one to three pieces with nothing between them, so a sequence broken in one piece can
    // be completed by the next: "cut \xe2\x82" followed by "\x80 continuation" holds the valid
    // character E2 82 80.
    std::string text()
    {
        // The piece with a NUL needs its length, 3 + 1 + 4 = 8, because a view made from a plain
        // literal would end at the NUL. The space after an escape such as \x80 matters too: a hex
        // escape takes in every hex digit that follows, so "\x80c" would be one escape.
        static const std::string_view pieces[] = {
            "plain",
            "",
            "quote \" and \\ backslash",
            "tab\tnew\nline\rfeed\fback\b",
            std::string_view("nul\0byte", 8),
            "\x01\x1f\x7f",
            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa5",
            "\xff lone",
            "cut \xe2\x82",
            "\xc0\x80 overlong",
            "\xed\xa0\x80 surrogate",
            "\xf4\x90\x80\x80 beyond",
            "\x80 continuation",
            "\xe2\x28\xa1 bad middle",
            "end \xf0\x9f\x96",
            "/slash and <tag>",
        };
        std::string out;
        const int count = pick(3) + 1;
        for (int i = 0; i < count; ++i)
            out += pieces[pick(std::size(pieces))];
        return out;
    }

    // Half the draws are edge values and half are any 64 bits. The largest case does not fit a
    // signed 64-bit number, so a writer that went through one would show up here.
    std::uint64_t whole()
    {
        static const std::uint64_t cases[] = { 0, 1, 9, 10, 255, 65535, 4294967295ull, 18446744073709551615ull };
        return pick(2) == 0 ? cases[pick(std::size(cases))] : m_random();
    }

    std::int64_t signed_whole()
    {
        // The smallest value has no positive counterpart in 64 bits, so a writer that negates
        // first and then prints digits would overflow on it.
        static const std::int64_t cases[] = { 0, -1, 1, std::numeric_limits<std::int64_t>::min(),
            std::numeric_limits<std::int64_t>::max(), 1700000000 };
        return pick(2) == 0 ? cases[pick(std::size(cases))] : static_cast<std::int64_t>(m_random());
    }

    double reading()
    {
        // NaN and the infinities have no JSON number, and the library writes them as null; -0.0
        // keeps its sign. The rest stretch the choice of digits and exponent.
        static const double cases[] = { 0.0, -0.0, 1.0, 90.0, 0.1, 1e-7, 1e21, 1e15, 123456789012345678.0,
            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::min(),
            std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0 };
        if (pick(2) == 0)
            return cases[pick(std::size(cases))];
        // Ordinary readings stay within a million either way; the extreme sizes come only from the
        // cases above.
        std::uniform_real_distribution<double> any(-1e6, 1e6);
        return any(m_random);
    }

    bool truth() { return pick(2) == 1; }
    // Absent one time in four. The caller has already drawn the value by then, so the sequence
    // moves on by the same amount whether the value is kept or dropped. Wrapping it in
    // std::optional gives both branches one type.
    template <class T> std::optional<T> maybe(T value) { return pick(4) == 0 ? std::nullopt : std::optional(value); }
    // Gives 0 to count - 1; the count must not be zero, as it is the divisor.
    std::size_t pick(std::size_t count) { return static_cast<std::size_t>(m_random() % count); }

    std::vector<std::string> texts()
    {
        // Zero to three texts, so the empty list is among the cases.
        std::vector<std::string> out(pick(4));
        // The loop variable hides the method of the same name, hence this->.
        for (auto& text : out)
            text = this->text();
        return out;
    }

    provider::GuestRef guest_ref()
    {
        // Values in braces are drawn from left to right, which keeps the sequence of draws fixed;
        // the arguments of an ordinary call would have no such order.
        return { text(), pick(2) ? provider::GuestKind::vm : provider::GuestKind::container, text() };
    }

    provider::PowerState power()
    {
        // The number is cast to the kind unchecked, so the count here has to be kept in step with
        // the enumerators by hand.
        const auto kind = static_cast<provider::PowerState::Kind>(pick(6));
        return { kind, kind == provider::PowerState::Kind::other ? text() : std::string() };
    }

private:
    // Shared by all the methods: a draw added or moved in a test changes every value drawn after
    // it.
    std::mt19937_64 m_random;
};

provider::Node node_of(Varied& v)
{
    // Members are filled by position, and neighbours of the same type can be swapped without a
    // compile error, so keep to the order of the struct. The cast keeps the low 32 bits:
    // 18446744073709551615 becomes 4294967295.
    return { v.text(), static_cast<provider::NodeStatus>(v.pick(3)), v.maybe(static_cast<std::uint32_t>(v.whole())),
        v.maybe(v.reading()), v.maybe(v.whole()), v.maybe(v.whole()), v.maybe(v.whole()) };
}

// Each field is drawn on its own, so the mixture need not make sense as a real guest; only the
// writing is under test.
provider::Guest guest_of(Varied& v)
{
    provider::Guest guest;
    guest.guest = v.guest_ref();
    guest.name = v.maybe(v.text());
    guest.state = v.power();
    guest.is_template = v.truth();
    guest.cpu_count = v.maybe(static_cast<std::uint32_t>(v.whole()));
    guest.cpu_usage = v.maybe(v.reading());
    guest.mem_used = v.maybe(v.whole());
    guest.mem_max = v.maybe(v.whole());
    guest.disk_max = v.maybe(v.whole());
    guest.net_in = v.maybe(v.reading());
    guest.net_out = v.maybe(v.reading());
    guest.disk_read = v.maybe(v.reading());
    guest.disk_write = v.maybe(v.reading());
    guest.uptime = v.maybe(v.whole());
    guest.tags = v.texts();
    guest.lock = v.maybe(v.text());
    return guest;
}

provider::Storage storage_of(Varied& v)
{
    // An optional flag has three outcomes to write: absent one time in four, otherwise true or
    // false equally often.
    return { v.text(), v.text(), v.maybe(v.text()), v.texts(), v.maybe(v.truth()), v.maybe(v.truth()),
        v.maybe(v.whole()), v.maybe(v.whole()) };
}

// The expected side of the comparisons: the record becomes a JSON tree first, and the tree is then
// written with sorted keys.
template <class T> std::string tree_text(const T& record)
{
    return ffi::sorted_json_text(ffi::json_value(record));
}

template <class T> std::string tree_list_text(const std::vector<T>& records)
{
    return ffi::sorted_json_text(ffi::json_list(records));
}

TEST(StreamedText, InventoryOfALargeVariedLabReadsAsItsTree)
{
    Varied v(20261216);
    std::vector<provider::Node> nodes;
    std::vector<provider::Guest> guests;
    std::vector<provider::Storage> storages;
    for (int i = 0; i < 40; ++i)
        nodes.push_back(node_of(v));
    for (int i = 0; i < 3000; ++i)
        guests.push_back(guest_of(v));
    for (int i = 0; i < 200; ++i)
        storages.push_back(storage_of(v));
    guests.push_back(provider::Guest {}); // every optional value absent, no tags

    // This tree keeps the order its keys were put in, nodes before guests, so the match also
    // depends on the sorting: the text must give guests, nodes, storages.
    const Json tree = {
        { "nodes", ffi::json_list(nodes) },
        { "guests", ffi::json_list(guests) },
        { "storages", ffi::json_list(storages) },
    };
    const std::string streamed = ffi::inventory_text(nodes, guests, storages);
    const std::string expected = ffi::sorted_json_text(tree);
    // Sizes come first, and the texts are compared as a plain truth value, so a mismatch does not
    // print two whole inventories.
    ASSERT_EQ(streamed.size(), expected.size());
    EXPECT_TRUE(streamed == expected);
    // The cases meant to be there are there.
    EXPECT_NE(streamed.find("\xef\xbf\xbd"), std::string::npos);
    // Looks for the six characters of the escape, not for a NUL byte.
    EXPECT_NE(streamed.find("\\u0000"), std::string::npos);
    EXPECT_NE(streamed.find("18446744073709551615"), std::string::npos);
    // Either an absent usage or one that is not a finite number gives this null.
    EXPECT_NE(streamed.find("\"cpu_usage\":null"), std::string::npos);
    EXPECT_NE(streamed.find("\"detail\":"), std::string::npos);
}

TEST(StreamedText, EveryOtherStreamedRecordReadsAsItsTree)
{
    Varied v(7);
    for (int round = 0; round < 60; ++round) {
        // The checks below let the test go on after a failure, so the round is added to each
        // message.
        SCOPED_TRACE(round);
        std::vector<provider::Network> networks;
        std::vector<provider::Media> media;
        std::vector<provider::Snapshot> snapshots;
        std::vector<provider::TaskInfo> tasks;
        provider::BackupList backups;
        std::vector<metrics::Alert> alerts;
        for (int i = 0; i < 5; ++i) {
            networks.push_back({ v.text(), v.text(), v.maybe(v.text()), v.maybe(v.truth()), v.maybe(v.text()) });
            media.push_back({ v.pick(2) ? provider::MediaKind::iso : provider::MediaKind::template_, v.text(), v.text(),
                v.text(), v.text(), v.maybe(v.whole()) });
            snapshots.push_back(
                { v.text(), v.maybe(v.text()), v.maybe(v.signed_whole()), v.maybe(v.text()), v.maybe(v.truth()) });
            // Only a failed task is given a text of its own; the other kinds carry an empty one.
            const auto task_kind = static_cast<provider::TaskState::Kind>(v.pick(4));
            tasks.push_back({ v.text(), v.text(), v.text(), v.maybe(v.text()), v.maybe(v.text()),
                v.maybe(v.signed_whole()), v.maybe(v.signed_whole()),
                { task_kind, task_kind == provider::TaskState::Kind::failed ? v.text() : std::string() } });
            provider::Backup backup;
            backup.backup = { v.text(), v.maybe(v.text()), v.text() };
            backup.guest_kind = v.maybe(provider::GuestKind::container);
            backup.guest_id = v.maybe(v.text());
            backup.guest_name = v.maybe(v.text());
            backup.time = v.maybe(v.signed_whole());
            backup.size = v.maybe(v.whole());
            backup.format = v.maybe(v.text());
            backup.notes = v.maybe(v.text());
            backup.protected_ = v.maybe(v.truth());
            backup.verified = v.maybe(v.pick(2) ? provider::Verified::ok : provider::Verified::failed);
            backup.encrypted = v.maybe(v.truth());
            backup.owner = v.maybe(v.text());
            backups.backups.push_back(backup);
            backups.unread.push_back({ v.text(), v.maybe(v.text()), v.text() });
            alerts.push_back({ v.signed_whole(), v.text(), v.text(), v.text(), v.text(),
                v.pick(2) ? metrics::Severity::warning : metrics::Severity::critical, v.text(), v.signed_whole(),
                v.maybe(v.signed_whole()), v.maybe(v.signed_whole()) });
        }
        EXPECT_EQ(ffi::answer_text(networks), tree_list_text(networks));
        EXPECT_EQ(ffi::answer_text(media), tree_list_text(media));
        EXPECT_EQ(ffi::answer_text(snapshots), tree_list_text(snapshots));
        EXPECT_EQ(ffi::answer_text(tasks), tree_list_text(tasks));
        // Backups are one object holding two lists, the read and the unread, so they are compared
        // as a record and not as a list.
        EXPECT_EQ(ffi::answer_text(backups), tree_text(backups));
        EXPECT_EQ(ffi::answer_text(alerts), tree_list_text(alerts));

        provider::GuestHardware hardware;
        hardware.guest = v.guest_ref();
        hardware.name = v.maybe(v.text());
        hardware.description = v.maybe(v.text());
        hardware.cpus = v.maybe(static_cast<std::uint32_t>(v.whole()));
        hardware.memory = v.maybe(v.whole());
        hardware.autostart = v.maybe(v.truth());
        hardware.disks = { { v.text(), v.truth(), v.maybe(v.text()), v.maybe(v.text()), v.maybe(v.whole()) } };
        hardware.cards = { { v.text(), v.maybe(v.text()), v.maybe(v.text()), v.maybe(v.text()) } };
        hardware.cpu_type = v.maybe(v.text());
        hardware.cpu_types = v.texts();
        hardware.boot = v.texts();
        hardware.boot_choices = v.texts();
        EXPECT_EQ(ffi::answer_text(hardware), tree_text(hardware));
        const provider::GuestConfig config { v.guest_ref(), { { v.text(), v.text() } }, { { v.text(), v.text() } } };
        EXPECT_EQ(ffi::answer_text(config), tree_text(config));
        const provider::Guest guest = guest_of(v);
        EXPECT_EQ(ffi::answer_text(guest), tree_text(guest));
    }
}

TEST(StreamedText, HistoryAndReportAnswersReadAsTheirTrees)
{
    Varied v(99);
    const provider::MetricTarget targets[] = {
        provider::NodeTarget { v.text() },
        provider::GuestTarget { v.guest_ref() },
        provider::StorageTarget { v.text(), v.text() },
    };
    for (const auto& target : targets) {
        provider::History history { target, static_cast<provider::Range>(v.pick(5)),
            v.pick(2) ? provider::HistorySource::server : provider::HistorySource::local, {} };
        for (int i = 0; i < 50; ++i) {
            history.points.push_back({ v.signed_whole(), v.maybe(v.reading()), v.maybe(v.whole()), v.maybe(v.whole()),
                v.maybe(v.whole()), v.maybe(v.whole()), v.maybe(v.reading()), v.maybe(v.reading()),
                v.maybe(v.reading()), v.maybe(v.reading()) });
        }
        // Every history is written twice, once without a starting time and once with one.
        for (const std::optional<std::int64_t> since :
            { std::optional<std::int64_t>(), std::optional(v.signed_whole()) }) {
            const std::string csv = v.text();
            // The two extra members go into the history's own object, so the sorting has to place
            // them among its members and not after them.
            Json tree = ffi::json_value(history);
            // Tests whether a time is present, not its value: a time of 0 is written as 0, and
            // only an absent one as null.
            tree["since"] = since ? Json(*since) : Json(nullptr);
            tree["csv"] = csv;
            EXPECT_EQ(ffi::history_text(history, since, csv), ffi::sorted_json_text(tree));
        }
    }

    core::Report report { v.text(), v.text(), v.signed_whole(), {} };
    for (int i = 0; i < 4; ++i)
        report.sections.push_back({ v.text(), v.maybe(v.text()), v.texts(), { v.texts(), v.texts() } });
    const std::string html = v.text();
    const std::string csv = v.text();
    const std::string json = v.text();
    // The report's JSON form goes in as a string, so its quotes and backslashes are escaped once
    // more and it does not become part of the tree.
    const Json tree = { { "report", ffi::json_of(report) }, { "html", html }, { "csv", csv }, { "json", json } };
    EXPECT_EQ(ffi::report_text(report, html, csv, json), ffi::sorted_json_text(tree));
}

// Texts of random bytes, weighted towards the ones that need care, against
// the library's own writer with its U+FFFD replacement.
TEST(StreamedText, TextsOfRandomBytesAreWrittenAsTheLibraryWritesThem)
{
    std::mt19937_64 random(5);
    // Unsigned, because values from 0x80 up would not fit a signed char in a braced list.
    static const unsigned char edges[] = { 0x00, 0x1f, 0x20, '"', '\\', 0x7f, 0x80, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
        0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f, 0x90, 0x8f, 'a' };
    // Lengths run from 0 to 11, so empty texts and sequences cut off at the end come up often.
    // About a third of the bytes are drawn from all 256 values, the others from the list above.
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 12, '\0');
        for (auto& c : text)
            c = static_cast<char>(random() % 3 == 0 ? random() % 256 : edges[random() % std::size(edges)]);
        // A new writer for each round, so that its output holds this text alone.
        ffi::JsonText out;
        out.text(text);
        const std::string expected = ffi::sorted_json_text(Json(text));
        // Stops at the first mismatch, since one fault in the writer could otherwise report
        // thousands of rounds.
        ASSERT_EQ(out.written(), expected) << "round " << round;
    }
}

} // namespace
