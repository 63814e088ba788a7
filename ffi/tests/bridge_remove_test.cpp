// "connection_remove" through a bridge that keeps its secrets in the desktop's keyring: with no
// Secret Service at all the connection still goes, its readings and alerts with it, and what
// stayed in the keyring is said apart; with a real keyring the secrets go too.

#include "core/connections.hpp"
#include "core/secrets.hpp"
#include "ffi/tests/bridge_client.hpp"
#include "platform/file_lock.hpp"
#include "testing/connection_readings.hpp"
#include "testing/files.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/secret_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using stallwick::ffi::testing::BridgeClient;
using stallwick::testing::k_forgotten_readings;
using stallwick::testing::k_recorded_readings;
using stallwick::testing::SecretServicePeer;
using Kind = stallwick::provider::ProviderKind;

class BridgeRemove : public ::testing::Test {
protected:
    // Runs before a test starts its bridge. The first three connections cover the cases of a
    // removal: a stored secret, a console account, and nothing in the keyring. "keep" is the
    // control that no test removes. The order matters too, as the last test compares the saved
    // names in it.
    void SetUp() override
    {
        save("pve1", Kind::proxmox);
        save("hv", Kind::hyperv);
        save("lab", Kind::mock);
        save("keep", Kind::mock);
        for (const char* name : { "pve1", "hv", "lab", "keep" })
            record(name);
    }

    // Returns void because ASSERT_TRUE needs that; a failed save leaves only this helper.
    void save(const std::string& name, Kind kind) const
    {
        stallwick::core::ConnectionProfile profile;
        profile.name = name;
        profile.provider = kind;
        profile.host = kind == Kind::mock ? "demo" : "127.0.0.1";
        profile.port = kind == Kind::hyperv ? 22 : 8006;
        profile.user = kind == Kind::proxmox ? "root@pam" : "";
        auto saved = stallwick::core::add_profile(folder.path() / "connections.toml", profile, std::stop_token {});
        ASSERT_TRUE(saved) << saved.error().display_text();
    }

    void record(const std::string& name) const
    {
        stallwick::testing::record_connection_readings(folder.path() / "metrics.db", name);
    }

    stallwick::testing::ConnectionReadings kept(const std::string& name) const
    {
        return stallwick::testing::connection_readings(folder.path() / "metrics.db", name);
    }

    std::vector<std::string> saved_names() const
    {
        std::vector<std::string> names;
        auto profiles = stallwick::core::list_profiles(folder.path() / "connections.toml");
        // EXPECT rather than ASSERT, since this function returns a value. After a failure the loop
        // below runs over an empty list.
        EXPECT_TRUE(profiles) << profiles.error().display_text();
        for (const auto& profile : profiles.value_or(std::vector<stallwick::core::ConnectionProfile> {}))
            names.push_back(profile.name);
        return names;
    }

    // Unwraps a success to the value of "ok". An error comes back as the whole answer, so that
    // callers can look for "error" and compare its text and id, and a missing answer becomes a
    // JSON string.
    static nlohmann::json ok_of(const std::optional<std::string>& answer)
    {
        if (!answer)
            return "no answer";
        const auto parsed = nlohmann::json::parse(*answer);
        if (!parsed.contains("ok"))
            return parsed;
        return parsed["ok"];
    }

    // The answer's note; the empty text when it has none.
    static std::string note_of(const nlohmann::json& ok)
    {
        if (!ok.is_object() || !ok.contains("note") || !ok["note"].is_string())
            return "";
        return ok["note"];
    }

    static std::string remove(const std::string& name)
    {
        return fmt::format(R"({{"op":"connection_remove","connection":"{}"}})", name);
    }

    // `why` is how the note says the keyring failed.
    void expect_removal_without_keyring(const std::string& why = "the Secret Service is not available: ");

    // As a fixture member it outlives the bridges, which are locals of the test bodies and of the
    // helper below.
    stallwick::testing::ScratchFolder folder { "stallwick-bridge-remove" };
};

// Removes pve1, hv and lab where the keyring cannot be reached and checks what stays.
void BridgeRemove::expect_removal_without_keyring(const std::string& why)
{
    // The bridge starts only here, after the caller has arranged the environment or bus that it is
    // to find.
    BridgeClient bridge(folder.path(), BridgeClient::Secrets::keyring);
    ASSERT_NE(bridge.handle(), nullptr);

    const auto pve = ok_of(bridge.ask(remove("pve1")));
    // The note comes under "ok", so the removal itself counts as done. Only the start is compared,
    // because the text after `why` depends on how the bus failed.
    EXPECT_TRUE(note_of(pve).starts_with("the secret stored for \"pve1\" could not be removed: " + why)) << pve.dump();
    EXPECT_EQ(kept("pve1"), k_forgotten_readings);

    // Only a Hyper-V connection keeps a console account.
    const auto hv = ok_of(bridge.ask(remove("hv")));
    EXPECT_TRUE(note_of(hv).starts_with("the console account kept for \"hv\" could not be removed: " + why))
        << hv.dump();
    EXPECT_EQ(kept("hv"), k_forgotten_readings);

    // The demo lab keeps nothing in the keyring: nothing to say.
    EXPECT_EQ(ok_of(bridge.ask(remove("lab"))), nlohmann::json::parse(R"({"note":null})"));
    EXPECT_EQ(kept("lab"), k_forgotten_readings);

    EXPECT_EQ(saved_names(), std::vector<std::string> { "keep" });
    EXPECT_EQ(kept("keep"), k_recorded_readings);
    // Removing it twice is an error. The id is 4 because pve1, hv and lab took 1 to 3, and the
    // checks in between read the files without asking the bridge.
    EXPECT_EQ(ok_of(bridge.ask(remove("pve1"))),
        nlohmann::json::parse(R"({"error":{"kind":"config","text":"there is no connection called \"pve1\""},"id":4})"));
}

TEST_F(BridgeRemove, WithNoSessionBusTheConnectionGoesAndTheKeptSecretIsNoted)
{
    stallwick::testing::ScratchFolder runtime { "stallwick-no-bus" };
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("DBUS_SESSION_BUS_ADDRESS");
    // Without a display, D-Bus cannot find or launch a session bus through X11 either.
    environment.unset("DISPLAY");
    environment.set("XDG_RUNTIME_DIR", runtime.path().string()); // holds no "bus" socket
    expect_removal_without_keyring();
}

TEST_F(BridgeRemove, WithABusAddressToNowhereTheConnectionGoesAndTheKeptSecretIsNoted)
{
    stallwick::testing::ScratchFolder runtime { "stallwick-no-bus" };
    stallwick::testing::ScopedEnvironment environment;
    // Here an address is given, but its socket is never made in the fresh folder, so it is
    // connecting that fails, not finding an address.
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "no-bus").string());
    expect_removal_without_keyring();
}

TEST_F(BridgeRemove, WithABusButNoKeyringTheConnectionGoesAndTheKeptSecretIsNoted)
{
    if (auto why = SecretServicePeer::why_unavailable())
        GTEST_SKIP() << *why;
    auto bus = SecretServicePeer::start(SecretServicePeer::Keyring::absent);
    ASSERT_TRUE(bus) << bus.error();
    expect_removal_without_keyring();
}

TEST_F(BridgeRemove, WithABusThatNeverAnswersTheConnectionGoesWithItsReadingsAndTheKeptSecretIsNoted)
{
    // Each keyring call gives up after its limit; the readings are forgotten all the same.
    stallwick::testing::SilentBus bus(std::chrono::seconds(1));
    // The 1 s in this text is the limit given to the bus above; the two have to change together.
    expect_removal_without_keyring(
        "the Secret Service is not available: the credential store did not answer within 1 s");
    // Shows that the bridge did reach the silent bus, and did not fail earlier for another reason.
    EXPECT_GE(bus.taken(), 1);
}

TEST_F(BridgeRemove, WithAKeyringTheSecretsGoToo)
{
    if (auto why = SecretServicePeer::why_unavailable())
        GTEST_SKIP() << *why;
    auto peer = SecretServicePeer::start();
    ASSERT_TRUE(peer) << peer.error();
    stallwick::core::CredentialStore secrets; // this process now names the peer's bus
    ASSERT_TRUE(secrets.store_secret("pve1", "pw", std::stop_token {}));
    ASSERT_TRUE(secrets.store_secret("keep", "other", std::stop_token {}));
    // The console account is stored under a key derived from the connection's name, so the check
    // below must ask for it by that same key.
    ASSERT_TRUE(secrets.store_secret(stallwick::core::console_login_key("hv"),
        stallwick::core::console_login_text({ "admin", "w" }), std::stop_token {}));
    BridgeClient bridge(folder.path(), BridgeClient::Secrets::keyring);

    for (const char* name : { "pve1", "hv", "lab" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ok_of(bridge.ask(remove(name))), nlohmann::json::parse(R"({"note":null})"));
        EXPECT_EQ(kept(name), k_forgotten_readings);
    }
    // Tells "nothing stored" from "could not read": an empty optional means the read worked and
    // found no secret, while a failed read yields "(not read)", which matches none of the expected
    // values.
    auto read = [&](const std::string& key) {
        auto secret = secrets.read_secret(key, std::stop_token {});
        EXPECT_TRUE(secret) << secret.error().display_text();
        return secret.value_or("(not read)");
    };
    EXPECT_EQ(read("pve1"), std::nullopt);
    EXPECT_EQ(read(stallwick::core::console_login_key("hv")), std::nullopt);
    // The control: other secrets are untouched, and reading still works, so the empty results
    // above mean something.
    EXPECT_EQ(read("keep"), "other");
    EXPECT_EQ(saved_names(), std::vector<std::string> { "keep" });
    EXPECT_EQ(kept("keep"), k_recorded_readings);
}

} // namespace

// A removal that another program's hold on the file refuses leaves the connection as it was:
// still saved and still signed in.
TEST_F(BridgeRemove, ARefusedRemovalLeavesTheConnectionSignedIn)
{
    BridgeClient bridge(folder.path(), BridgeClient::Secrets::keyring);
    ASSERT_NE(bridge.handle(), nullptr);
    const auto opened = ok_of(bridge.ask(R"({"op":"open","connection":"lab"})"));
    ASSERT_FALSE(opened.contains("error")) << opened.dump();
    {
        // Holding the lock file from the test plays the other program. The block ends the hold
        // before the checks that follow.
        auto held = stallwick::platform::FileLock::acquire(
            folder.path() / "connections.toml.lock", stallwick::platform::k_lock_patience, std::stop_token {});
        ASSERT_TRUE(held) << held.error().message();
        const auto refused = ok_of(bridge.ask(remove("lab")));
        ASSERT_TRUE(refused.contains("error")) << refused.dump();
        EXPECT_NE(
            refused["error"]["text"].get<std::string>().find("another program is changing the file"), std::string::npos)
            << refused.dump();
    }
    const auto listed = ok_of(bridge.ask(R"({"op":"connections"})"));
    bool connected = false;
    // Both conditions must hold for the same entry; another connection being connected does not
    // count.
    for (const auto& entry : listed)
        connected = connected || (entry.value("name", "") == "lab" && entry.value("connected", false));
    EXPECT_TRUE(connected) << listed.dump();
    // An inventory needs the session itself, so this goes further than the "connected" flag.
    const auto inventory = ok_of(bridge.ask(R"({"op":"inventory","connection":"lab"})"));
    EXPECT_FALSE(inventory.contains("error")) << inventory.dump();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(saved_names(), (std::vector<std::string> { "pve1", "hv", "lab", "keep" }));
}
