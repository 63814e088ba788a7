/*
 * Pins the exact text of JSON answers: values and core records, the latter turned into JSON by
 * json_of first, go through sorted_json_text and must match byte for byte.
 */
#include "ffi/answer_records.hpp"
#include "ffi/bridge_state.hpp"

#include <gtest/gtest.h>

namespace {

using namespace stallwick;
using Json = nlohmann::ordered_json;

TEST(AnswerText, KeysSortedAtEveryLevelAndTextsAsTheLibraryWritesThem)
{
    Json value = Json::object();
    // Members go in as id, b, a"q, Z, c and must come out in byte order, with the capital Z first.
    value["id"] = 18446744073709551615ull;
    value["b"] = Json { { "z", -9223372036854775807ll - 1 }, { "a", Json::array({ 1.5, 90.0, nullptr, true }) } };
    // The length of 8 keeps the zero byte and what follows it; without it the string would end at
    // "nul".
    value["a\"q"] = std::string("nul\0here", 8);
    // A lone 0xff is not UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
    value["Z"] = "\xff odd";
    value["c"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ffi::sorted_json_text(value),
        "{\"Z\":\"\xef\xbf\xbd odd\","
        R"("a\"q":"nul\u0000here","b":{"a":[1.5,90.0,null,true],"z":-9223372036854775808},)"
        R"("c":null,"id":18446744073709551615})");
}

TEST(AnswerText, RecordsOfTheCoreAndTheStore)
{
    core::ConnectionProfile profile { "lab", provider::ProviderKind::mock, "demo", 8006, "", std::nullopt, true,
        std::nullopt };
    EXPECT_EQ(ffi::sorted_json_text(ffi::json_of(profile)),
        R"({"host":"demo","name":"lab","port":8006,"provider":"mock","read_only":true,"user":""})");
    // An unset warning is written as null, while the profile's unset optionals are left out.
    EXPECT_EQ(ffi::sorted_json_text(ffi::json_of(metrics::Level { std::nullopt, 97.0, 5 })),
        R"({"critical":97.0,"minutes":5,"warning":null})");
    core::Sending sending;
    EXPECT_EQ(ffi::sorted_json_text(ffi::json_of(sending)),
        R"({"email":{"from":"","on":false,"port":587,"security":"starttls","server":"","to":"","user":""},)"
        R"("quiet":{},"webhook":{"on":false,"url":""}})");
    core::Report report { "Stallwick report: lab", "lab", 7, { { "Hosts", std::nullopt, { "Host" }, {} } } };
    EXPECT_EQ(ffi::sorted_json_text(ffi::json_of(report)),
        R"({"connection":"lab","generated":7,"sections":[{"columns":["Host"],"note":null,"rows":[],"title":"Hosts"}],)"
        R"("title":"Stallwick report: lab"})");
}

} // namespace
