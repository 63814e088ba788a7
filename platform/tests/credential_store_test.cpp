#include "platform/credential_store.hpp"
#include "testing/files.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/secret_service.hpp"
#include "testing/slow_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using stallwick::platform::credential_time_limit;
using stallwick::platform::CredentialErrorKind;
using stallwick::platform::read_credential;
using stallwick::platform::remove_credential;
using stallwick::platform::set_credential_time_limit;
using stallwick::platform::write_credential;
using stallwick::testing::ScopedEnvironment;
using stallwick::testing::ScratchFolder;
using stallwick::testing::SecretServicePeer;
using stallwick::testing::SlowBus;
using namespace std::chrono_literals;

class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto reason = SecretServicePeer::why_unavailable())
            GTEST_SKIP() << "no Secret Service to test against: " << *reason;
        auto peer = SecretServicePeer::start();
        ASSERT_TRUE(peer) << peer.error();
        m_peer = std::move(*peer);
    }

    // The items stored under `key`, as the keyring describes them.
    std::vector<SecretServicePeer::Item> items_of(const std::string& key) const
    {
        auto items = m_peer->items();
        EXPECT_TRUE(items) << items.error();
        std::vector<SecretServicePeer::Item> found;
        for (auto& item : items.value_or(std::vector<SecretServicePeer::Item>())) {
            if (item.attributes["key"] == key)
                found.push_back(std::move(item));
        }
        return found;
    }

    std::unique_ptr<SecretServicePeer> m_peer;
};

TEST_F(CredentialStore, WritesReadsReplacesAndRemoves)
{
    ASSERT_TRUE(write_credential("lab", "s3cret", "Stallwick: lab", std::stop_token {})) << "first write";
    auto read = read_credential("lab", std::stop_token {});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->value_or("(none)"), "s3cret");
    // The item is the keyring's own: one item under attribute key, with our label and schema.
    auto stored = items_of("lab");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].label, "Stallwick: lab");
    EXPECT_EQ(stored[0].attributes["xdg:schema"], "org.stallwick.Secret");
    EXPECT_EQ(stored[0].attributes.size(), 2u);

    auto replaced = write_credential("lab", "other", "Stallwick: lab", std::stop_token {});
    ASSERT_TRUE(replaced) << replaced.error().text;
    read = read_credential("lab", std::stop_token {});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->value_or("(none)"), "other");
    EXPECT_EQ(items_of("lab").size(), 1u);

    auto removed = remove_credential("lab", std::stop_token {});
    ASSERT_TRUE(removed) << removed.error().text;
    read = read_credential("lab", std::stop_token {});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(items_of("lab").empty());
}

TEST_F(CredentialStore, NothingStoredIsNoError)
{
    auto read = read_credential("never-stored", std::stop_token {});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_FALSE(read->has_value());
    auto removed = remove_credential("never-stored", std::stop_token {});
    EXPECT_TRUE(removed) << removed.error().text;
}

TEST_F(CredentialStore, KeysAreExactAndSecretsKeepTheirBytes)
{
    struct Case {
        std::string key;
        std::string secret;
    };
    const Case cases[] = {
        { "my-lab", "dash" },
        { "my_lab", "underscore" },
        { "lab", "plain" },
        { "lab#console", R"({"user":"admin","password":"p\"w"})" },
        { "Lab", "upper" },
        { "_gkyypi-ikla", "mail" },
        { "l\xC3\xA4"
          "b",
            "non-ASCII key" },
        { "bytes", std::string("a\0b\xFF\xFE", 5) },
        { "empty", "" },
        { "blanks", "  around  \n" },
    };
    for (const auto& c : cases) {
        auto written = write_credential(c.key, c.secret, "Stallwick: " + c.key, std::stop_token {});
        ASSERT_TRUE(written) << c.key << ": " << written.error().text;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto read = read_credential(c.key, std::stop_token {});
        ASSERT_TRUE(read) << read.error().text;
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, c.secret);
    }
    // Removing one key leaves its neighbours alone.
    ASSERT_TRUE(remove_credential("my-lab", std::stop_token {}));
    EXPECT_FALSE(read_credential("my-lab", std::stop_token {})->has_value());
    EXPECT_EQ(read_credential("my_lab", std::stop_token {})->value_or(""), "underscore");
    EXPECT_EQ(read_credential("lab", std::stop_token {})->value_or(""), "plain");
}

TEST_F(CredentialStore, RefusesKeysTheBusCannotCarry)
{
    struct Case {
        std::string key;
        std::string text;
    };
    const Case cases[] = {
        { std::string("lab\0other", 9), "a secret's key cannot hold a zero byte" },
        { "lab\xFF", "a secret's key must be UTF-8 text" },
        { "lab\xC3", "a secret's key must be UTF-8 text" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto written = write_credential(c.key, "x", "label", std::stop_token {});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, CredentialErrorKind::failed);
        EXPECT_EQ(written.error().text, c.text);
        auto read = read_credential(c.key, std::stop_token {});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, c.text);
        auto removed = remove_credential(c.key, std::stop_token {});
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().text, c.text);
    }
    // Nothing reached the key a zero byte would have cut the first one to.
    EXPECT_FALSE(read_credential("lab", std::stop_token {})->has_value());
}

TEST_F(CredentialStore, ALabelThatIsNotUtf8IsMadeShowable)
{
    auto written = write_credential("labelled", "s3cret", "Stallwick: lab\xFF", std::stop_token {});
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(read_credential("labelled", std::stop_token {})->value_or(""), "s3cret");
    auto stored = items_of("labelled");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].label, "Stallwick: lab\xEF\xBF\xBD");
}

// A locked keyring (one nobody is there to unlock) is told as locked, never as nothing stored,
// and a locked item is not counted as removed.
TEST_F(CredentialStore, ALockedKeyringIsToldAsLocked)
{
    ASSERT_TRUE(write_credential("lab", "s3cret", "Stallwick: lab", std::stop_token {}));
    auto locked = m_peer->lock();
    ASSERT_TRUE(locked) << locked.error();

    const auto expect_locked = [](const stallwick::platform::CredentialError& error, const std::string& what) {
        EXPECT_EQ(error.kind, CredentialErrorKind::locked) << error.text;
        const std::string head = "the Secret Service could not " + what + ": the keyring is locked. Unlock it";
        EXPECT_EQ(error.text.substr(0, head.size()), head) << error.text;
    };
    auto read = read_credential("lab", std::stop_token {});
    ASSERT_FALSE(read) << read->value_or("(none)");
    expect_locked(read.error(), "read the secret");
    auto written = write_credential("other", "s3cret", "Stallwick: other", std::stop_token {});
    ASSERT_FALSE(written);
    expect_locked(written.error(), "store the secret");
    auto removed = remove_credential("lab", std::stop_token {});
    ASSERT_FALSE(removed);
    expect_locked(removed.error(), "remove the secret");

    // The item is still there, and a key with no item is still nothing stored.
    read = read_credential("lab", std::stop_token {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialErrorKind::locked);
    auto never = read_credential("never-stored", std::stop_token {});
    ASSERT_TRUE(never) << never.error().text;
    EXPECT_FALSE(never->has_value());
    EXPECT_TRUE(remove_credential("never-stored", std::stop_token {}));
}

// Each call has its own bus connection: a bus that went away leaves nothing stale behind and
// does not end this program.
TEST_F(CredentialStore, FollowsTheBusItIsGiven)
{
    ASSERT_TRUE(write_credential("kept", "first keyring", "label", std::stop_token {}));
    m_peer.reset();
    auto gone = read_credential("kept", std::stop_token {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, CredentialErrorKind::unavailable);

    auto next = SecretServicePeer::start();
    ASSERT_TRUE(next) << next.error();
    m_peer = std::move(*next);
    auto read = read_credential("kept", std::stop_token {});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_FALSE(read->has_value());
}

void expect_unavailable_everywhere()
{
    const std::string prefix = "the Secret Service is not available: ";
    auto read = read_credential("lab", std::stop_token {});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialErrorKind::unavailable);
    EXPECT_EQ(read.error().text.substr(0, prefix.size()), prefix) << read.error().text;
    EXPECT_GT(read.error().text.size(), prefix.size());

    auto written = write_credential("lab", "s3cret", "label", std::stop_token {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CredentialErrorKind::unavailable);
    EXPECT_EQ(written.error().text.substr(0, prefix.size()), prefix) << written.error().text;

    auto removed = remove_credential("lab", std::stop_token {});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, CredentialErrorKind::unavailable);
    EXPECT_EQ(removed.error().text.substr(0, prefix.size()), prefix) << removed.error().text;
}

// GLib's D-Bus code would leave SIGPIPE ignored in the whole program.
TEST(CredentialStoreWithoutService, LeavesTheProgramsSignalDispositionAlone)
{
    struct sigaction before { };
    ::sigaction(SIGPIPE, nullptr, &before);
    ASSERT_EQ(before.sa_handler, SIG_DFL);
    [[maybe_unused]] auto read = read_credential("lab", std::stop_token {});
    struct sigaction after { };
    ::sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST(CredentialStoreWithoutService, NoSessionBusIsUnavailable)
{
    ScratchFolder runtime { "stallwick-no-bus" };
    ScopedEnvironment environment;
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    environment.unset("DISPLAY");
    environment.set("XDG_RUNTIME_DIR", runtime.path().string()); // holds no "bus" socket
    expect_unavailable_everywhere();
}

TEST(CredentialStoreWithoutService, BusWithoutKeyringIsUnavailable)
{
    if (auto reason = SecretServicePeer::why_unavailable())
        GTEST_SKIP() << "no session bus to test against: " << *reason;
    auto bus = SecretServicePeer::start(SecretServicePeer::Keyring::absent);
    ASSERT_TRUE(bus) << bus.error();
    expect_unavailable_everywhere();
}

// A keyring that answers after the limit: the real one behind a bus that holds back either
// each new connection or the calls of one method.
class LateCredentialStore : public CredentialStore {
protected:
    void SetUp() override
    {
        CredentialStore::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_slow = std::make_unique<SlowBus>(m_peer->bus_address());
        set_credential_time_limit(k_enough);
    }
    void TearDown() override
    {
        m_slow.reset();
        set_credential_time_limit(m_limit_before);
    }

    // Holds back what `held` names ("" for every new connection, else the calls of that method).
    void hold(const std::string& held, std::chrono::milliseconds how_long)
    {
        if (held.empty())
            m_slow->hold_new_connections(how_long);
        else
            m_slow->hold_calls_of(held, how_long);
    }

    // What the keyring holds under `key` once everything sent to it has arrived.
    std::optional<std::string> stored_after_the_hang(const std::string& key)
    {
        EXPECT_TRUE(m_slow->wait_until_quiet(60s)) << "a connection to the keyring stayed open";
        auto secret = m_peer->secret_of(key);
        EXPECT_TRUE(secret) << secret.error();
        return secret.value_or(std::nullopt);
    }

    // A limit that a keyring which answers meets on a crowded machine too.
    static constexpr auto k_enough = 30s;

    std::unique_ptr<SlowBus> m_slow;
    std::chrono::seconds m_limit_before = credential_time_limit();
};

std::string timed_out(std::chrono::seconds limit)
{
    return "the Secret Service is not available: the credential store did not answer within "
        + std::to_string(limit.count()) + " s";
}

// A store or a removal given up at the limit is cancelled, the keyring told only what had left
// the program by then; the next store of the key waits for the earlier call and is what stays.
TEST_F(LateCredentialStore, TheNextCallOnAKeyWinsOverOneGivenUp)
{
    // A held connection is held past the cut-off call's limit and the next call's: with calls
    // that share a connection, the next store would wait for the earlier one and fail too.
    struct Case {
        std::string name;
        std::string held; // "" holds each new connection
        bool removal; // else a store
        std::chrono::seconds limit; // of the call cut off, and held for longer
        std::chrono::milliseconds hold;
        std::string said; // after the limit's text
        std::chrono::seconds next_limit; // for the store that follows
    };
    const Case cases[] = {
        { "store, connection held", "", false, 3s, 7s, "", 3s },
        { "store, its call held", "CreateItem", false, 4s, 6s, "; the secret may have been stored", k_enough },
        { "removal, connection held", "", true, 3s, 7s, "", 3s },
        { "removal, its call held", "Delete", true, 4s, 6s, "; the secret may have been removed", k_enough },
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "px" + std::to_string(++round);
        if (c.removal) {
            set_credential_time_limit(k_enough);
            ASSERT_TRUE(write_credential(key, "FIRST", key, std::stop_token {}));
        }
        set_credential_time_limit(c.limit);
        hold(c.held, c.hold);
        auto cut_off = c.removal ? remove_credential(key, std::stop_token {})
                                 : write_credential(key, "OLD", key, std::stop_token {});
        ASSERT_FALSE(cut_off);
        EXPECT_EQ(cut_off.error().kind, CredentialErrorKind::unavailable);
        EXPECT_EQ(cut_off.error().text, timed_out(c.limit) + c.said);

        m_slow->stop_holding();
        set_credential_time_limit(c.next_limit);
        auto next = write_credential(key, "NEW", key, std::stop_token {});
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(stored_after_the_hang(key), std::optional<std::string>("NEW"));
        EXPECT_EQ(items_of(key).size(), 1u);
    }
}

// A store given up before its request left the program leaves nothing in the keyring; one whose
// request had left may still land, and its answer says so.
TEST_F(LateCredentialStore, AStoreGivenUpSaysWhetherItMayStillLand)
{
    struct Case {
        std::string held;
        std::string said;
        std::optional<std::string> stays;
    };
    const Case cases[] = {
        { "", "", std::nullopt },
        { "CreateItem", "; the secret may have been stored", "ONLY" },
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held.empty() ? "connection held" : c.held + " held");
        const std::string key = "px-orphan" + std::to_string(++round);
        set_credential_time_limit(4s);
        hold(c.held, 6s);
        auto written = write_credential(key, "ONLY", key, std::stop_token {});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text, timed_out(4s) + c.said);
        m_slow->stop_holding();
        EXPECT_EQ(stored_after_the_hang(key), c.stays);
    }
}

// The names of this process's threads, one a line, but for the slow bus's own.
std::string threads_of_this_process()
{
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        auto name = stallwick::testing::read_file(entry.path() / "comm");
        if (name != "slow-bus\n")
            names += name;
    }
    return names;
}

// A call given up at the limit lets its thread go at once, not when the keyring answers.
TEST_F(LateCredentialStore, CallsGivenUpLeaveNoThreadBehind)
{
    const auto calls = [](const std::string& names) {
        std::size_t count = 0;
        for (auto at = names.find("keyring-call\n"); at != std::string::npos; at = names.find("keyring-call\n", at + 1))
            ++count;
        return count;
    };
    const auto others = [&calls](const std::string& names) {
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), '\n')) - calls(names);
    };
    ASSERT_TRUE(read_credential("warm-up", std::stop_token {})); // GLib's own threads start once, with the first call
    const auto before = threads_of_this_process();
    set_credential_time_limit(2s);
    m_slow->hold_new_connections(120s);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([i] {
            const std::string key = "px-thread" + std::to_string(i % 2);
            const bool answered = i % 2 == 0 ? read_credential(key, std::stop_token {}).has_value()
                                             : write_credential(key, "s", key, std::stop_token {}).has_value();
            EXPECT_FALSE(answered);
        });
    }
    for (auto& caller : callers)
        caller.join();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    auto after = threads_of_this_process();
    while ((calls(after) > 0 || others(after) > others(before)) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        after = threads_of_this_process();
    }
    EXPECT_EQ(calls(after), 0u) << after;
    EXPECT_EQ(others(after), others(before)) << "before:\n" << before << "after:\n" << after;
}

} // namespace
