#include "ffi/change_request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace stallwick;
using nlohmann::json;

// The kind's name when the request reads, else the error's text.
std::string change_outcome(std::string_view text)
{
    auto read = ffi::read_change_request(json::parse(text));
    if (!read)
        return read.error().kind == core::CoreErrorKind::config ? read.error().detail : "not config";
    return std::string(read->name());
}

} // namespace

TEST(ChangeRequest, EachKindReadsItsMembersAndNamesTheFirstThatIsWrong)
{
    constexpr std::string_view guest = R"("guest": {"node": "pve", "kind": "vm", "id": "100"})";
    struct Case {
        std::string text;
        std::string_view expected;
    };
    const Case cases[] = {
        { fmt::format(R"({{"change": "power", "action": "start", {}}})", guest), "power" },
        { fmt::format(R"({{"change": "power", "action": "fly", {}}})", guest), "request: unknown power action" },
        { R"({"change": "power", "action": "start"})", "request: guest: invalid type: null, expected struct GuestRef" },
        { fmt::format(R"({{"change": "disk_add", "store": "local", {}}})", guest), "request: missing size" },
        { fmt::format(R"({{"change": "disk_add", "store": "local", "size": -1, {}}})", guest),
            "request: missing size" },
        { fmt::format(R"({{"change": "disk_add", "store": "local", "size": 1073741824, {}}})", guest), "disk_add" },
        { fmt::format(R"({{"change": "guest_delete", {}}})", guest), "request: missing delete_disks" },
        { R"({"change": "media_add", "node": "pve", "store": "local", "file": "a.iso"})", "media_add" },
        { fmt::format(R"({{"change": "media_set", {}}})", guest), "media_set" },
        { R"({"change": "guest_create", "new": 5})",
            "request: new: invalid type: integer `5`, expected struct NewGuest" },
        { R"({"change": "teleport"})", "request: unknown change" },
        { R"({"change": 1})", "request: missing change" },
        { "[]", "request: missing change" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(change_outcome(c.text), c.expected);
    }
}

// A member read before a refused one is not left behind (a heap-sized text shows it to the
// leak checker).
TEST(ChangeRequest, AMemberReadBeforeARefusedOneIsNotLeaked)
{
    const std::string store(64, 'R');
    const auto guest = R"("guest": {"node": "pve", "kind": "vm", "id": "100"})";
    EXPECT_EQ(change_outcome(fmt::format(R"({{"change": "disk_add", "store": "{}", "size": -1, {}}})", store, guest)),
        "request: missing size");
    EXPECT_EQ(change_outcome(fmt::format(R"({{"change": "disk_grow", "slot": "{}", "size": "x", {}}})", store, guest)),
        "request: missing size");
}
