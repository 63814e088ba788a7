/*
 * Covers the alert rules as a value, as JSON text and as a stored setting. The plain tests call
 * default_rules, rules_document, read_rules_document and the two validate functions without a
 * store. The fixture tests go through load_rules, save_rules and update_rules, and plant or
 * inspect the raw text under the "rules" key, so that what is stored can be told from what loading
 * makes of it. Two rules run through them: unreadable text counts as the defaults and loading does
 * not rewrite it, and rules that break a limit are refused before anything is written.
 */
#include "metrics/alert_rules.hpp"
#include "metrics/metrics_store.hpp"

#include "testing/metrics_store_fixture.hpp"
#include "testing/processes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace stallwick::metrics {
namespace {

namespace fs = std::filesystem;

// Dropping the table under an open store is how these tests make reads and writes of settings fail
// inside SQLite.
class AlertRulesTest : public stallwick::testing::MetricsStoreFixture {
protected:
    void drop_settings_table() { execute("DROP TABLE settings"); }
};

// Compared character for character, so the key order, 90.0 rather than 90, and null for an absent
// value are all part of what is expected. It is also the first case of the reading table, which
// closes the round trip.
constexpr std::string_view k_default_document = R"({"host_down":true,"guest_stopped":true,"unreachable":true,)"
                                                R"("host_cpu":{"warning":90.0,"critical":null,"minutes":5},)"
                                                R"("host_memory":{"warning":90.0,"critical":97.0,"minutes":5},)"
                                                R"("storage":{"warning":80.0,"critical":90.0,"minutes":0},)"
                                                R"("guest_cpu":{"warning":null,"critical":null,"minutes":5},)"
                                                R"("guest_memory":{"warning":null,"critical":null,"minutes":5},)"
                                                R"("backup_overdue_days":null})";

TEST(AlertRules, DefaultsAreTheBuiltInRuleSet)
{
    const Rules rules = default_rules();
    EXPECT_TRUE(rules.host_down);
    EXPECT_TRUE(rules.guest_stopped);
    EXPECT_TRUE(rules.unreachable);
    // An absent level is nullopt, not zero: host CPU warns at 90 and has no critical level.
    EXPECT_EQ(rules.host_cpu, (Level { 90.0, std::nullopt, 5 }));
    EXPECT_EQ(rules.host_memory, (Level { 90.0, 97.0, 5 }));
    EXPECT_EQ(rules.storage, (Level { 80.0, 90.0, 0 }));
    EXPECT_EQ(rules.guest_cpu, (Level { std::nullopt, std::nullopt, 5 }));
    EXPECT_EQ(rules.guest_memory, (Level { std::nullopt, std::nullopt, 5 }));
    EXPECT_EQ(rules.backup_overdue_days, std::nullopt);
    // The defaults have to pass the validator, because update_rules edits them when the stored
    // text is unreadable and checks the result.
    EXPECT_TRUE(validate_rules(rules));
}

TEST(AlertRules, DocumentHasTheKeysInOrderAndLevelValuesWithADecimalPoint)
{
    EXPECT_EQ(rules_document(default_rules()), k_default_document);

    // A fresh Rules already holds the defaults, so the members not set here come out as in
    // k_default_document.
    Rules rules;
    rules.guest_stopped = false;
    // Critical is under warning here, which validate_rules would refuse. Writing the document does
    // no checking and puts down what it is given.
    rules.host_cpu = { 12.5, 0.1, 1440 };
    // JSON has no form for NaN or infinity, so both are written as null and look the same as an
    // absent level.
    rules.guest_memory = { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0 };
    rules.backup_overdue_days = 30;
    EXPECT_EQ(rules_document(rules),
        R"({"host_down":true,"guest_stopped":false,"unreachable":true,)"
        R"("host_cpu":{"warning":12.5,"critical":0.1,"minutes":1440},)"
        R"("host_memory":{"warning":90.0,"critical":97.0,"minutes":5},)"
        R"("storage":{"warning":80.0,"critical":90.0,"minutes":0},)"
        R"("guest_cpu":{"warning":null,"critical":null,"minutes":5},)"
        R"("guest_memory":{"warning":null,"critical":null,"minutes":0},)"
        R"("backup_overdue_days":30})");
}

TEST(AlertRules, ReadingIsLenientAtTheTopAndStrictInsideALevel)
{
    const Rules defaults = default_rules();
    Rules host_down_off = defaults;
    host_down_off.host_down = false;
    Rules cpu_changed = defaults;
    // A level that is present replaces the default level as a whole. With only critical 95 and
    // minutes 10 in the document, warning becomes absent and does not stay at the default 90.
    cpu_changed.host_cpu = { std::nullopt, 95.0, 10 };
    Rules cpu_off = defaults;
    // A null warning and a missing critical read alike: both are absent, and only the minutes are
    // kept.
    cpu_off.host_cpu = { std::nullopt, std::nullopt, 3 };
    Rules days_zero = defaults; // read unchecked: the limits are the saver's
    days_zero.backup_overdue_days = 0;
    Rules days_ten = defaults;
    days_ten.backup_overdue_days = 10;

    struct Case {
        std::string_view document;
        std::optional<Rules> rules; // none: unreadable
    };
    // Unknown keys are skipped, even when an object under one repeats its own keys, but a known
    // key given twice is refused although both values agree. 4294967296 is one more than 32
    // unsigned bits can hold, and must be refused rather than wrapped to 0. The empty string is
    // unreadable, while "{}" is a valid document that changes nothing.
    const Case cases[] = {
        { k_default_document, defaults },
        { "{}", defaults },
        { R"({"host_down":false})", host_down_off },
        { R"({"host_down":false,"colour":"blue","extra":{"a":1,"a":2}})", host_down_off },
        { R"({"host_cpu":{"critical":95,"minutes":10,"note":"x"}})", cpu_changed },
        { R"({"host_cpu":{"warning":null,"minutes":3}})", cpu_off },
        { R"({"backup_overdue_days":0})", days_zero },
        { R"({"backup_overdue_days":10})", days_ten },
        { R"({"backup_overdue_days":null})", defaults },
        // A level without minutes spoils the whole document, flags included.
        { R"({"host_down":false,"host_cpu":{"warning":50.0}})", std::nullopt },
        { R"({"host_cpu":{"warning":"90","minutes":5}})", std::nullopt },
        { R"({"host_cpu":{"warning":90,"minutes":-1}})", std::nullopt },
        { R"({"host_cpu":{"warning":90,"minutes":5.5}})", std::nullopt },
        { R"({"host_cpu":{"warning":90,"minutes":4294967296}})", std::nullopt },
        { R"({"host_cpu":{"warning":90,"minutes":5,"minutes":6}})", std::nullopt },
        { R"({"host_cpu":null})", std::nullopt },
        { R"({"host_cpu":[90,null,5]})", std::nullopt },
        { R"({"host_down":"no"})", std::nullopt },
        { R"({"host_down":false,"host_down":false})", std::nullopt },
        { R"({"backup_overdue_days":-3})", std::nullopt },
        { R"({"backup_overdue_days":"7"})", std::nullopt },
        { "[]", std::nullopt },
        { "null", std::nullopt },
        { "", std::nullopt },
        { "not json", std::nullopt },
        { R"({"host_down":false)", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // The reader reports unreadable text as nullopt and does not fall back by itself; turning
        // that into the defaults is left to load_rules.
        EXPECT_EQ(read_rules_document(c.document), c.rules);
    }
}

TEST_F(AlertRulesTest, LoadGivesTheDefaultsWhenNothingReadableIsStored)
{
    // No setting has been written yet, so this is the case of a missing key.
    EXPECT_EQ(load_rules(*store), default_rules());

    // put_setting goes round save_rules, which makes it possible to store text that saving would
    // not produce.
    ASSERT_TRUE(store->put_setting("rules", "not json"));
    EXPECT_EQ(load_rules(*store), default_rules());

    // This is valid JSON with a readable host_down, but the level lacks its minutes. The false
    // must not leak through: the result is the full defaults.
    ASSERT_TRUE(store->put_setting("rules", R"({"host_down":false,"host_cpu":{"warning":50.0}})"));
    EXPECT_EQ(load_rules(*store), default_rules());

    ASSERT_TRUE(store->put_setting("rules", R"({"host_down":false})"));
    EXPECT_FALSE(load_rules(*store).host_down);
    // The broken document is not replaced by reading it.
    ASSERT_TRUE(store->put_setting("rules", "{broken"));
    // The defaults come back, not the rules read a moment earlier, so no last good copy is used in
    // place of the broken text.
    EXPECT_EQ(load_rules(*store), default_rules());
    EXPECT_EQ(store->get_setting("rules").value(), std::optional<std::string>("{broken"));
}

TEST_F(AlertRulesTest, LoadGivesTheDefaultsWhenTheSettingsCannotBeRead)
{
    // The stored value differs from the default, so a load that still saw the old row would fail
    // the comparison.
    ASSERT_TRUE(store->put_setting("rules", R"({"host_down":false})"));
    drop_settings_table();
    EXPECT_EQ(load_rules(*store), default_rules());
}

TEST_F(AlertRulesTest, SavedRulesLoadBackAsTheyWere)
{
    Rules rules;
    rules.host_down = false;
    rules.unreachable = false;
    // Both fractions are exact in binary, so comparing the loaded doubles for equality is sound.
    rules.host_cpu = { 75.5, 88.25, 15 };
    // These are the highest values allowed: 100 percent for both levels, which may be equal, and
    // 1440 minutes.
    rules.guest_cpu = { 100.0, 100.0, 1440 };
    // Storage has levels by default, so switching both off shows that the nulls are written and
    // are not read back as 80 and 90.
    rules.storage = { std::nullopt, std::nullopt, 0 };
    rules.backup_overdue_days = 365;
    ASSERT_TRUE(save_rules(*store, rules));
    EXPECT_EQ(store->get_setting("rules").value(), std::optional<std::string>(rules_document(rules)));
    EXPECT_EQ(load_rules(*store), rules);
}

TEST_F(AlertRulesTest, SaveRefusesABrokenLimitAndKeepsWhatWasStored)
{
    // The kept rules differ from the defaults, so the last check can tell keeping the stored text
    // from falling back.
    Rules kept;
    kept.host_down = false;
    ASSERT_TRUE(save_rules(*store, kept));

    Rules broken;
    // Each level is within 1 to 100 on its own, so only the order of the two is broken.
    broken.storage = { 96.0, 95.0, 0 };
    const auto saved = save_rules(*store, broken);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), MetricsError::message("storage: critical cannot be under warning"));
    // A message error is displayed as its bare text, while a database error gets a leading phrase.
    EXPECT_EQ(saved.error().display_text(), "storage: critical cannot be under warning");
    EXPECT_EQ(load_rules(*store), kept);
}

TEST_F(AlertRulesTest, SaveReportsAFailedWriteAsTheDatabaseError)
{
    drop_settings_table();
    // The defaults pass the validation, so the failure can only come from the write.
    const auto saved = save_rules(*store, default_rules());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, MetricsError::Kind::database);
    EXPECT_EQ(saved.error().display_text(), "the record of readings could not be used: no such table: settings");
}

TEST_F(AlertRulesTest, UpdateChangesTheStoredRulesAsTheyAreNow)
{
    // What another program saved since this one last read.
    ASSERT_TRUE(store->put_setting("rules", R"({"host_down":false})"));
    // The callback changes in place the rules that were just read from the store.
    auto updated = update_rules(*store, [](Rules& rules) { rules.backup_overdue_days = 14; });
    ASSERT_TRUE(updated) << updated.error().display_text();
    // One change comes from the stored text and one from the callback. If the edit had started
    // from the defaults, host_down would be true.
    Rules expected;
    expected.host_down = false;
    expected.backup_overdue_days = 14;
    EXPECT_EQ(*updated, expected);
    EXPECT_EQ(load_rules(*store), expected);

    // An unreadable document is edited from the defaults.
    ASSERT_TRUE(store->put_setting("rules", "{broken"));
    updated = update_rules(*store, [](Rules& rules) { rules.unreachable = false; });
    ASSERT_TRUE(updated);
    // Nothing of the earlier changes is left: the broken text held no readable rules, so the only
    // difference from the defaults is the new edit.
    expected = default_rules();
    expected.unreachable = false;
    EXPECT_EQ(load_rules(*store), expected);
}

TEST_F(AlertRulesTest, UpdateRefusesABrokenLimitAndWritesNothing)
{
    ASSERT_TRUE(store->put_setting("rules", R"({"host_down":false})"));
    // 1441 is one minute over the limit, and the rules are checked after the callback has run.
    const auto updated = update_rules(*store, [](Rules& rules) { rules.guest_cpu.minutes = 1441; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), MetricsError::message("guest CPU: at most 1440 minutes"));
    // The raw text is compared because loading would hide a rewrite: the short document must not
    // even be expanded to its full form.
    EXPECT_EQ(store->get_setting("rules").value(), std::optional<std::string>(R"({"host_down":false})"));
}

using stallwick::testing::in_processes;

TEST_F(AlertRulesTest, EditsOfTwoProgramsAtOnceAreBothKept)
{
    constexpr std::uint32_t k_edits = 25;
    // An SQLite connection must not be carried across a fork, so the parent's is closed before the
    // processes start, and each of them opens its own.
    store.reset();
    ASSERT_TRUE(in_processes(2, [&](int which) {
        auto opened = MetricsStore::open(file);
        if (!opened)
            return false;
        for (std::uint32_t i = 0; i < k_edits; ++i) {
            auto updated = update_rules(**opened, [which](Rules& rules) {
                // The two processes edit different levels of the same document. Were the read and
                // the write not one step, each would write back an old copy of the other's minutes
                // and increments would be lost.
                Level& level = which == 0 ? rules.host_cpu : rules.guest_cpu;
                level.minutes += 1;
            });
            if (!updated)
                return false;
        }
        return true;
    }));
    auto opened = MetricsStore::open(file);
    ASSERT_TRUE(opened);
    const Rules rules = load_rules(**opened);
    // Nothing was stored beforehand, so both levels start at the default 5 minutes and end at 5 +
    // 25 = 30.
    EXPECT_EQ(rules.host_cpu.minutes, 5 + k_edits);
    EXPECT_EQ(rules.guest_cpu.minutes, 5 + k_edits);
}

TEST(AlertRules, EachLevelIsCheckedAtAndJustPastItsLimitsUnderItsLabel)
{
    // Each comparison with NaN is false, so a check written as "below 1 or above 100" would let it
    // pass.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Level level;
        std::optional<std::string_view> broken; // the text after "{label}: "
    };
    const Case cases[] = {
        { { 1.0, std::nullopt, 0 }, std::nullopt },
        { { 100.0, std::nullopt, 0 }, std::nullopt },
        { { 0.999, std::nullopt, 0 }, "a level is from 1 to 100 percent" },
        { { 0.5, std::nullopt, 0 }, "a level is from 1 to 100 percent" },
        { { 100.001, std::nullopt, 0 }, "a level is from 1 to 100 percent" },
        { { nan, std::nullopt, 0 }, "a level is from 1 to 100 percent" },
        { { std::nullopt, 1.0, 0 }, std::nullopt },
        { { std::nullopt, 100.0, 0 }, std::nullopt },
        { { std::nullopt, 0.999, 0 }, "a level is from 1 to 100 percent" },
        { { std::nullopt, 100.001, 0 }, "a level is from 1 to 100 percent" },
        { { std::nullopt, nan, 0 }, "a level is from 1 to 100 percent" },
        { { 100.0, 100.0, 0 }, std::nullopt },
        { { 95.0, 95.0001, 0 }, std::nullopt },
        { { 96.0, 95.0, 0 }, "critical cannot be under warning" },
        { { std::nullopt, std::nullopt, 1440 }, std::nullopt },
        { { std::nullopt, std::nullopt, 1441 }, "at most 1440 minutes" },
        { { 50.0, 60.0, 1441 }, "at most 1440 minutes" },
        // Within a level the range comes before the order and the minutes.
        { { 120.0, std::nullopt, 5000 }, "a level is from 1 to 100 percent" },
        { { 90.0, 101.0, 5000 }, "a level is from 1 to 100 percent" },
        { { 96.0, 95.0, 5000 }, "critical cannot be under warning" },
    };
    // Pointers to members run the same cases on each of the five levels, paired with the label its
    // messages begin with.
    const std::pair<Level Rules::*, std::string_view> labels[] = {
        { &Rules::host_cpu, "host CPU" },
        { &Rules::host_memory, "host memory" },
        { &Rules::storage, "storage" },
        { &Rules::guest_cpu, "guest CPU" },
        { &Rules::guest_memory, "guest memory" },
    };
    for (const auto& [member, label] : labels) {
        for (const auto& c : cases) {
            // In the trace, -1 stands for an absent level.
            SCOPED_TRACE(::testing::Message() << label << " " << c.level.warning.value_or(-1) << "/"
                                              << c.level.critical.value_or(-1) << "/" << c.level.minutes);
            Rules rules;
            // The other four levels keep their valid defaults, so an error can only come from this
            // one.
            rules.*member = c.level;
            const auto checked_rules = validate_rules(rules);
            // Checking the level alone and checking the whole rule set must give the same verdict
            // and the same error.
            const auto checked_level = validate_level(c.level, label);
            if (!c.broken) {
                EXPECT_TRUE(checked_rules) << checked_rules.error().text;
                EXPECT_TRUE(checked_level);
                // The valid cases leave here, because the code below dereferences c.broken, which
                // is empty for them.
                continue;
            }
            const auto expected = MetricsError::message(std::string(label) + ": " + std::string(*c.broken));
            ASSERT_FALSE(checked_rules);
            EXPECT_EQ(checked_rules.error(), expected);
            ASSERT_FALSE(checked_level);
            EXPECT_EQ(checked_level.error(), expected);
        }
    }
}

TEST(AlertRules, OverdueDaysAreFromOneTo365)
{
    struct Case {
        std::optional<std::uint32_t> days;
        bool valid;
    };
    // No value is valid and means no limit was set, while 0 is refused. 4294967295 is the largest
    // 32-bit unsigned value.
    const Case cases[] = {
        { std::nullopt, true },
        { 1, true },
        { 365, true },
        { 0, false },
        { 366, false },
        { 4294967295u, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days.value_or(9999));
        Rules rules;
        rules.backup_overdue_days = c.days;
        const auto checked = validate_rules(rules);
        if (c.valid) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), MetricsError::message("overdue backups: from 1 to 365 days"));
        }
    }
}

TEST(AlertRules, TheFirstBrokenRuleInItsOrderWins)
{
    // Four rules are broken at once and set in a different order from the one they are reported
    // in, so the order seen below is the validator's own: host memory, storage, guest memory,
    // overdue days.
    Rules rules;
    rules.guest_memory = { 0.5, std::nullopt, 0 };
    rules.backup_overdue_days = 0;
    rules.host_memory = { std::nullopt, std::nullopt, 2000 };
    // A warning of 0.0 is a present level that is out of range; it does not mean the same as an
    // absent one.
    rules.storage = { 0.0, std::nullopt, 0 };
    auto checked = validate_rules(rules);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "host memory: at most 1440 minutes");

    // An empty Level passes the checks, so each repair uncovers the next broken rule.
    rules.host_memory = {};
    checked = validate_rules(rules);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "storage: a level is from 1 to 100 percent");

    rules.storage = {};
    checked = validate_rules(rules);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "guest memory: a level is from 1 to 100 percent");

    rules.guest_memory = {};
    checked = validate_rules(rules);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "overdue backups: from 1 to 365 days");
}

} // namespace
} // namespace stallwick::metrics
