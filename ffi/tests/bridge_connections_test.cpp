// The saved connections through the bridge when changes meet: two requests at once, two
// programs at once on one folder, and a file that is not a regular file in its place.

#include "core/connections.hpp"
#include "ffi/tests/bridge_client.hpp"
#include "testing/all_at_once.hpp"
#include "testing/files.hpp"
#include "testing/secret_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

using nlohmann::json;
using stallwick::ffi::testing::BridgeClient;
using stallwick::testing::count_true_at_once;
namespace fs = std::filesystem;

std::string add_request(const std::string& name)
{
    return fmt::format(
        R"({{"op":"connection_add","profile":{{"name":"{}","provider":"mock","host":"demo","port":0,"user":""}}}})",
        name);
}

json parsed(const std::optional<std::string>& answer)
{
    if (!answer)
        return json("no answer");
    return json::parse(*answer);
}

class BridgeConnections : public ::testing::Test {
protected:
    std::optional<stallwick::core::ConnectionProfile> saved(const std::string& name) const
    {
        auto found = stallwick::core::find_profile(m_folder.path() / "connections.toml", name);
        return found ? std::optional(*found) : std::nullopt;
    }

    // The two requests at once, each on the bridge given for it; both answers.
    static std::array<json, 2> at_once(
        const std::array<BridgeClient*, 2>& bridges, const std::array<std::string, 2>& requests)
    {
        std::array<json, 2> answers;
        count_true_at_once(2, [&](int i) {
            answers[i] = parsed(bridges[i]->ask(requests[i]));
            return true;
        });
        return answers;
    }

    stallwick::testing::ScratchFolder m_folder { "stallwick-bridge-connections" };
};

// Two requests of one bridge (two dialogs of the desktop) and two bridges on one folder (two
// programs): each add is answered as done and is in the file, 50 rounds each.
TEST_F(BridgeConnections, TwoAddsAtOnceBothLand)
{
    BridgeClient desktop(m_folder.path());
    BridgeClient other(m_folder.path());
    ASSERT_NE(desktop.handle(), nullptr);
    ASSERT_NE(other.handle(), nullptr);
    const std::array<std::array<BridgeClient*, 2>, 2> pairs = { { { &desktop, &desktop }, { &desktop, &other } } };
    for (int round = 0; round < 50; ++round) {
        for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
            SCOPED_TRACE(fmt::format("round {}, pair {}", round, pair));
            const std::array<std::string, 2> names
                = { fmt::format("a{}-{}", pair, round), fmt::format("b{}-{}", pair, round) };
            const auto answers = at_once(pairs[pair], { add_request(names[0]), add_request(names[1]) });
            for (int i = 0; i < 2; ++i) {
                EXPECT_TRUE(answers[i].contains("ok") && answers[i]["ok"].is_null()) << answers[i].dump();
                EXPECT_TRUE(saved(names[i])) << names[i] << " was answered as saved but is not in the file";
            }
        }
    }
    const json listed = parsed(other.ask(R"({"op":"connections"})"));
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"].size(), 2u * 2 * 50);
}

TEST_F(BridgeConnections, OneNameAddedTwiceAtOnceIsSavedOnceAndTheOtherIsTold)
{
    BridgeClient desktop(m_folder.path());
    BridgeClient other(m_folder.path());
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const std::string name = fmt::format("same{}", round);
        const auto answers = at_once({ &desktop, &other }, { add_request(name), add_request(name) });
        const int done = answers[0].contains("ok") + answers[1].contains("ok");
        ASSERT_EQ(done, 1) << answers[0].dump() << answers[1].dump();
        const auto& refused = answers[0].contains("ok") ? answers[1] : answers[0];
        EXPECT_EQ(refused["error"]["text"], fmt::format("a connection called \"{}\" already exists", name));
        EXPECT_TRUE(saved(name));
    }
}

// Two flags set at once, by two requests of one bridge: both land, and neither answer asks for
// a reconnection that nothing saved calls for.
TEST_F(BridgeConnections, TwoReadOnlyFlagsAtOnceBothLand)
{
    BridgeClient desktop(m_folder.path());
    for (const char* name : { "one", "two" })
        ASSERT_EQ(parsed(desktop.ask(add_request(name))).value("ok", json("missing")), json(nullptr));
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const bool on = round % 2 != 0;
        const auto answers = at_once({ &desktop, &desktop },
            { fmt::format(R"({{"op":"set_read_only","connection":"one","read_only":{}}})", on),
                fmt::format(R"({{"op":"set_read_only","connection":"two","read_only":{}}})", on) });
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(answers[i].value("ok", json()), json({ { "reconnect", false } })) << answers[i].dump();
            const auto profile = saved(i == 0 ? "one" : "two");
            ASSERT_TRUE(profile);
            EXPECT_EQ(profile->read_only, on);
        }
    }
}

// A FIFO in place of the connections file or the readings database: the bridge is made
// without waiting on either, and the connections are refused with the file's name.
TEST_F(BridgeConnections, AFifoInPlaceOfAFileItReadsIsRefusedAtOnce)
{
    const auto connections = m_folder.path() / "connections.toml";
    ASSERT_EQ(::mkfifo(connections.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((m_folder.path() / "metrics.db").c_str(), 0644), 0);
    BridgeClient bridge(m_folder.path());
    ASSERT_NE(bridge.handle(), nullptr);
    const std::string refused = connections.string() + " is not a regular file";
    for (const std::string& request : { std::string(R"({"op":"connections"})"), add_request("x"),
             std::string(R"({"op":"open","connection":"x"})") }) {
        SCOPED_TRACE(request);
        const json answer = parsed(bridge.ask(request, std::chrono::seconds(30)));
        EXPECT_EQ(answer["error"]["kind"], "config") << answer.dump();
        EXPECT_EQ(answer["error"]["text"], refused) << answer.dump();
    }
}

// The connection is saved before the keyring is asked, and the file's lock is not held over
// the call: another add meanwhile is answered at once, while the keyring still keeps the first.
TEST_F(BridgeConnections, AKeyringThatNeverAnswersLeavesNothingAddedAndHoldsUpNoOtherAdd)
{
    stallwick::testing::SilentBus bus(std::chrono::seconds(15));
    BridgeClient bridge(m_folder.path(), BridgeClient::Secrets::keyring);
    ASSERT_NE(bridge.handle(), nullptr);
    ASSERT_EQ(parsed(bridge.ask(add_request("lab")))["ok"], json(nullptr));
    const std::uint64_t adding = bridge.send(
        R"({"op":"connection_add","profile":{"name":"pve","provider":"proxmox","host":"127.0.0.1","port":8006,)"
        R"("user":"root@pam"},"secret":"s"})");
    const auto asked_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bus.taken() == 0 && std::chrono::steady_clock::now() < asked_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(bus.taken(), 1) << "the keyring was never asked";
    EXPECT_TRUE(saved("pve")) << "the connection is saved before its secret is stored";
    const auto listed = parsed(bridge.ask(R"({"op":"connections"})"));
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    BridgeClient other(m_folder.path());
    const auto more = parsed(other.ask(add_request("more")));
    EXPECT_EQ(more.value("ok", json("missing")), json(nullptr)) << more.dump();
    EXPECT_FALSE(bridge.wait(adding, std::chrono::seconds(0))) << "the other add was answered only after the keyring";
    const auto added = parsed(bridge.wait(adding));
    // The way out without a keyring is named.
    EXPECT_EQ(added["error"]["text"],
        "the Secret Service is not available: the credential store did not answer within 15 s; to give the secret "
        "without a keyring, set STALLWICK_SECRET_PVE before Stallwick starts")
        << added.dump();
    EXPECT_FALSE(saved("pve")) << "an error answer left the connection saved";
    EXPECT_TRUE(saved("lab"));
    EXPECT_TRUE(saved("more"));
}

} // namespace
