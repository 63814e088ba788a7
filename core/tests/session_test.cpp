/*
 * Checks what a Session adds to its provider: a short-lived cache of guest details laid over the
 * guest list, lookup of a guest by id or name, and audit entries that carry the connection's name.
 * The cache tests change the demo server directly, without the session knowing, and move a fake
 * clock to see when the session stops showing what it read earlier.
 */
#include "core/session.hpp"

#include "fakes.hpp"
#include "mock/mock_provider.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::core::testing;
using stallwick::testing::run;

namespace {

const GuestRef k_session_web { "alpha", GuestKind::vm, "100" };
const GuestRef k_session_database { "alpha", GuestKind::vm, "101" };

// The clock and the sink are declared before the session because its initializer uses them. The
// cast in demo is valid because the session is built on mock_lab, and calls made through it bypass
// the session's cache.
struct DemoSession {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    Session session { "lab", Access::writable, mock::mock_lab(), sink, clock };
    mock::MockProvider& demo() { return static_cast<mock::MockProvider&>(session.provider()); }

    Guest listed(const GuestRef& ref)
    {
        auto list = run(session.guests());
        EXPECT_TRUE(list);
        for (const auto& g : *list) {
            if (g.guest == ref)
                return g;
        }
        ADD_FAILURE() << "not listed";
        return {};
    }
};

} // namespace

TEST(SessionReads, CachedDetailsAreLaidOverTheListForTwentySeconds)
{
    DemoSession s;
    // Reading one guest is what fills the cache; the details are those of a running guest.
    ASSERT_TRUE(run(s.session.guest(k_session_web)));
    // Changed behind the session's back: the list keeps showing what was read.
    ASSERT_TRUE(run(s.demo().power(k_session_web, PowerAction::stop)));
    EXPECT_EQ(s.listed(k_session_web).state, PowerState::running());
    EXPECT_EQ(s.listed(k_session_web).uptime, 86400u);
    s.clock->advance(std::chrono::milliseconds(19900));
    EXPECT_EQ(s.listed(k_session_web).state, PowerState::running());
    // 19900 + 100 = 20000 ms, so at exactly twenty seconds the details no longer count. Their age
    // runs from the guest read: the lists fetched in between did not renew it.
    s.clock->advance(std::chrono::milliseconds(100));
    auto now = s.listed(k_session_web);
    EXPECT_EQ(now.state, PowerState::stopped());
    EXPECT_FALSE(now.uptime.has_value());
}

// The overlay copies missing values as well. Otherwise the guest would be shown as stopped, from
// the cache, with the uptime and memory use of the running one, from the list.
TEST(SessionReads, AnAbsentCachedValueBlanksTheListedOne)
{
    DemoSession s;
    ASSERT_TRUE(run(s.session.guest(k_session_database))); // stopped: no uptime, no memory use
    ASSERT_TRUE(run(s.demo().power(k_session_database, PowerAction::start)));
    auto db = s.listed(k_session_database);
    EXPECT_EQ(db.state, PowerState::stopped());
    EXPECT_FALSE(db.uptime.has_value());
    EXPECT_FALSE(db.mem_used.has_value());
    EXPECT_EQ(db.mem_max, 8ull << 30); // not taken from the cache
}

TEST(SessionReads, ProviderErrorsPassThroughUnchanged)
{
    DemoSession s;
    s.demo().set_switched_off(true);
    auto list = run(s.session.guests());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, CoreErrorKind::provider);
    EXPECT_EQ(list.error().provider_error, ProviderError::unreachable("mock server is switched off"));
    EXPECT_EQ(list.error().display_text(), "cannot reach the server: mock server is switched off");
    // Capabilities can still be read while the server is switched off.
    EXPECT_EQ(run(s.session.capabilities()).size(), 12u);
}

// An id match comes first: web finds the guest with that id, not the one with that name. Names are
// tried after that and are case-sensitive. More than one match is an error, never a pick, so 101
// fails, while db2 finds one of the same two guests by its name.
TEST(SessionReads, FindGuestByIdThenName)
{
    auto scripted = std::make_unique<ScriptedProvider>();
    scripted->guest_list = { listed_guest("alpha", "101", "db"), listed_guest("beta", "101", "db2"),
        listed_guest("alpha", "web", "other"), listed_guest("alpha", "300", "web"),
        listed_guest("alpha", "301", "twin"), listed_guest("beta", "302", "twin") };
    Session session("lab", Access::writable, std::move(scripted), nullptr);
    struct Case {
        std::string text;
        std::string found_id; // "" = fails
        std::string failure;
    };
    const Case cases[] = {
        { "101", "", "2 guests have the id 101; name the node as well" },
        { "web", "web", "" },
        { "db2", "101", "" },
        { "twin", "", "2 guests are called twin; use the id of the one you mean" },
        { "Web", "", "not found: guest Web" },
        { "nothing", "", "not found: guest nothing" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = run(session.find_guest(c.text));
        if (c.found_id.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().display_text(), c.failure);
        } else {
            ASSERT_TRUE(found) << found.error().display_text();
            EXPECT_EQ(found->guest.id, c.found_id);
        }
    }
    auto missing = run(session.find_guest("nothing"));
    EXPECT_EQ(missing.error().kind_name(), "not_found");
}

TEST(SessionReads, KeepGuestsNamed)
{
    std::vector<Guest> guests
        = { listed_guest("a", "1", "x"), listed_guest("a", "2", "y"), listed_guest("b", "3", "x") };
    // A guest without a name matches no name and is dropped; the others keep their order.
    guests[1].name.reset();
    auto kept = keep_guests_named(guests, "x");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].guest.id, "3");
}

TEST(SessionAudit, EntriesNameTheConnection)
{
    DemoSession s;
    s.session.audit("alpha/vm/100", "console", "opened");
    auto entries = s.sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].connection, "lab");
    EXPECT_EQ(entries[0].outcome, "opened");
    // A lower bound only: 1700000000 is in November 2023, so a zero or a count from program start
    // would fail.
    EXPECT_GT(entries[0].time, 1700000000u);
    Session without("quiet", Access::read_only, mock::mock_lab(), nullptr);
    without.audit("t", "o", "x"); // nothing to record into, and no failure
    EXPECT_TRUE(without.is_read_only());
}
