// The sending settings through the bridge: a web address with a user and password before its
// host is refused when it is given, so it is neither kept nor shown.

#include "ffi/tests/bridge_client.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;
using stallwick::ffi::testing::BridgeClient;

json sending_answer(const std::optional<std::string>& answer)
{
    return answer ? json::parse(*answer, nullptr, false) : json("no answer");
}

std::string sending_set(bool on, const std::string& url)
{
    const json request
        = { { "op", "alert_sending_set" }, { "sending", { { "webhook", { { "on", on }, { "url", url } } } } } };
    return request.dump();
}

TEST(BridgeSending, AWebAddressWithUserInformationIsRefusedAndNotKept)
{
    stallwick::testing::ScratchFolder folder("stallwick-bridge-sending");
    BridgeClient bridge(folder.path());
    ASSERT_NE(bridge.handle(), nullptr);
    const json saved = sending_answer(bridge.ask(sending_set(true, "https://127.0.0.1:9/alerts")));
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();

    for (const bool on : { true, false }) {
        SCOPED_TRACE(on);
        const std::optional<std::string> answer = bridge.ask(sending_set(on, "http://user:pw@127.0.0.1:9/"));
        json refused = sending_answer(answer);
        ASSERT_TRUE(refused.contains("error")) << refused.dump();
        EXPECT_EQ(refused["error"]["kind"], "config");
        EXPECT_EQ(refused["error"]["text"], "web address: it carries user information");
        EXPECT_EQ(answer.value_or("").find("pw@"), std::string::npos);
    }
    json sending = sending_answer(bridge.ask(R"({"op":"alert_sending"})"));
    ASSERT_TRUE(sending.contains("ok")) << sending.dump();
    EXPECT_EQ(sending["ok"]["sending"]["webhook"], json::parse(R"({"on":true,"url":"https://127.0.0.1:9/alerts"})"))
        << sending.dump();
}

} // namespace
