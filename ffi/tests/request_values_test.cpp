#include "ffi/request_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace stallwick;
using nlohmann::json;

// The reader's text for a JSON value, or "read" when it reads.
template <class T, class Read> std::string outcome(Read read, std::string_view text)
{
    T out {};
    auto done = read(json::parse(text), out);
    return done ? "read" : done.error().text;
}

struct Case {
    std::string_view text;
    std::string_view expected;
};

template <class T, class Read> void check(Read read, std::initializer_list<Case> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome<T>(read, c.text), c.expected);
    }
}

TEST(RequestValues, GuestReferences)
{
    check<provider::GuestRef>(ffi::read_guest_ref,
        {
            { R"({"node": "a", "kind": "vm", "id": 100})", "invalid type: integer `100`, expected a string" },
            { R"({"node": "a", "kind": "VM", "id": "1"})", "unknown variant `VM`, expected `vm` or `container`" },
            { R"({"node": "a", "id": "1"})", "missing field `kind`" },
            { R"({"kind": "vm"})", "missing field `node`" },
            { R"({"node": "a", "kind": "vm", "id": "1", "name": "x"})", "read" },
            { R"({"Node": "a", "kind": "vm", "id": "1"})", "missing field `node`" },
            { R"(["alpha", "vm", "100"])", "read" },
            { R"(["alpha", "vm"])", "invalid length 2, expected struct GuestRef with 3 elements" },
            { R"(["alpha", "vm", "1", "x"])", "invalid length 4, expected fewer elements in array" },
            { R"({"node": "a", "kind": {"vm": null}, "id": "1"})", "read" },
            { R"({"node": "a", "kind": {"vm": 1}, "id": "1"})", "invalid type: integer `1`, expected unit" },
            { R"({"node": "a", "kind": {}, "id": "1"})", "invalid value: map, expected map with a single key" },
            { R"({"node": "a", "kind": 0, "id": "1"})", "invalid type: integer `0`, expected string or map" },
            { "null", "invalid type: null, expected struct GuestRef" },
            // Of two bad members the one whose key sorts first is told.
            { R"({"node": 1, "id": 2, "kind": "vm"})", "invalid type: integer `2`, expected a string" },
            { R"({"node": "x", "kind": "vm", "id": "a\"b", "id2": 1})", "read" },
            { R"({"node": "x", "kind": "vm", "id": 1, "id": "b"})", "read" },
        });
    check<provider::BackupRef>(ffi::read_backup_ref,
        {
            { R"(["s", null, "b"])", "read" },
            { R"(["s", "n"])", "invalid length 2, expected struct BackupRef with 3 elements" },
            { R"({"store": "s", "id": "b"})", "read" },
        });
}

TEST(RequestValues, MetricTargetsAndRanges)
{
    check<provider::MetricTarget>(ffi::read_metric_target,
        {
            { R"({"what": "storage", "node": "alpha"})", "missing field `name`" },
            { R"({"node": "alpha"})", "missing field `what`" },
            { R"({"what": "host"})", "unknown variant `host`, expected one of `node`, `guest`, `storage`" },
            { R"({"what": 1, "node": "alpha"})", "invalid type: integer `1`, expected variant identifier" },
            { R"({"what": 5, "guest": 7})", "invalid type: integer `5`, expected variant identifier" },
            { R"("node")", R"(invalid type: string "node", expected internally tagged enum MetricTarget)" },
            { "null", "invalid type: null, expected internally tagged enum MetricTarget" },
            { R"(["storage", "alpha", "local"])", "read" },
            { R"(["node"])", "invalid length 0, expected struct variant MetricTarget::Node with 1 element" },
            { R"(["node", "alpha", "beta"])", "invalid length 2, expected 1 element in sequence" },
            { R"(["storage", "a", "b", "c"])", "invalid length 3, expected 2 elements in sequence" },
            { R"(["storage", "a"])",
                "invalid length 1, expected struct variant MetricTarget::Storage with 2 elements" },
            { "[]", "missing field `what`" },
            { R"({"what": "guest", "guest": ["a", "vm", "1", "x"]})",
                "invalid length 4, expected 3 elements in sequence" },
            { R"({"what": "guest", "guest": ["a", "vm", "1"]})", "read" },
        });
    check<provider::Range>(ffi::read_range,
        {
            { R"("hours")", "unknown variant `hours`, expected one of `hour`, `day`, `week`, `month`, `year`" },
            { R"("week")", "read" },
            { R"({"day": null})", "read" },
        });
}

TEST(RequestValues, ScalarTexts)
{
    check<core::ConnectionProfile>(ffi::read_profile,
        {
            { R"({"name": "a", "provider": "mock", "host": "h", "port": 70000, "user": ""})",
                "invalid value: integer `70000`, expected u16" },
            { R"({"name": "a", "provider": "mock", "host": "h", "port": 22.0, "user": ""})",
                "invalid type: floating point `22.0`, expected u16" },
            { R"({"name": "a", "provider": "mock", "host": "h", "port": -1, "user": ""})",
                "invalid value: integer `-1`, expected u16" },
            { R"({"name": "a", "provider": "pve", "host": "h", "port": 1, "user": ""})",
                "unknown variant `pve`, expected one of `proxmox`, `pbs`, `libvirt`, `hyperv`, `mock`" },
            { R"({"name": "a\"b", "provider": 1})", "invalid type: integer `1`, expected string or map" },
            { R"({"name": 5})", "invalid type: integer `5`, expected a string" },
        });
    check<provider::NewGuest>(ffi::read_new_guest,
        {
            { R"({"cpus": "2", "memory": -1})", R"(invalid type: string "2", expected u32)" },
            { R"({"kind": "vm", "cpus": "x"})", R"(invalid type: string "x", expected u32)" },
            { R"({"kind": "vm", "name": "w", "cpus": 1, "memory": 1, "disk_store": "s", "disk_size": 1})",
                "missing field `node`" },
            { R"({"node": "a", "kind": "vm", "name": "w", "cpus": 1, "disk_store": "s"})", "missing field `memory`" },
            { R"({"node": "a", "kind": "vm", "name": "w", "cpus": 1, "memory": 2147483648.0})",
                "invalid type: floating point `2147483648.0`, expected u64" },
            { R"({"name": null})", "invalid type: null, expected a string" },
            { R"(["pve", "vm"])", "invalid length 3, expected struct NewGuest with 20 elements" },
            { R"({"node": "a", "kind": "vm", "name": "w", "cpus": 1, "memory": 1, "disk_store": "s", "disk_size": 1,
                 "extra_disks": [["local", 1, 2]]})",
                "invalid length 3, expected fewer elements in array" },
            { R"({"node": "a", "kind": "vm", "name": "w", "cpus": 1, "memory": 1, "disk_store": "s", "disk_size": 1,
                 "os": "macos"})",
                "unknown variant `macos`, expected one of `linux`, `windows`, `other`" },
        });
    check<provider::ExtraDisk>(
        ffi::read_extra_disk, { { R"({"store": "local", "size": 10737418240, "note": [1, 2]})", "read" } });
    check<provider::GuestEdit>(ffi::read_guest_edit,
        {
            { "[]", "read" },
            { "[null, null, null, null, null, null, null, null]",
                "invalid length 8, expected fewer elements in array" },
        });
}

TEST(RequestValues, SettingsRecordsAndTheirDefaults)
{
    check<metrics::Level>(ffi::read_level,
        {
            { "[null, null, 5]", "read" },
            { "[90, 97]", "invalid length 2, expected struct Level with 3 elements" },
            { "[90]", "invalid length 1, expected struct Level with 3 elements" },
            { R"({"minutes": 5})", "read" },
            { R"({"warning": 9e1, "minutes": 5})", "read" },
        });
    check<metrics::Rules>(ffi::read_rules, { { R"({"host_cpu": {"warning": 95}})", "missing field `minutes`" } });
    check<core::Sending>(ffi::read_sending,
        {
            { R"({"email": null})", "invalid type: null, expected struct Email" },
            { R"({"quiet": {"lab": true}})", "invalid type: boolean `true`, expected i64" },
        });
    check<core::Webhook>(ffi::read_webhook, { { "[]", "read" } });
    check<std::vector<core::Timed>>(ffi::read_timed_list,
        {
            { "{}", "invalid type: map, expected a sequence" },
            { "[]", "read" },
            { R"([{"connection": "c", "kind": "all", "format": "csv", "folder": "/"}])", "missing field `hour`" },
        });

    metrics::Rules rules;
    ASSERT_TRUE(ffi::read_rules(json::parse("{}"), rules));
    EXPECT_EQ(rules, metrics::default_rules());
    core::Sending sending;
    ASSERT_TRUE(ffi::read_sending(json::parse("{}"), sending));
    EXPECT_EQ(sending, core::Sending {});
    core::ConnectionProfile profile;
    ASSERT_TRUE(
        ffi::read_profile(json::parse(R"({"name":"a","provider":"mock","host":"h","port":1,"user":""})"), profile));
    EXPECT_TRUE(profile.read_only);
    core::Timed timed;
    ASSERT_TRUE(
        ffi::read_timed(json::parse(R"({"connection":"c","kind":"all","format":"csv","hour":3,"folder":"/"})"), timed));
    EXPECT_EQ(timed.weekday, 0);
    provider::NewGuest guest;
    ASSERT_TRUE(ffi::read_new_guest(json::parse(R"({"node":"a","kind":"vm","id":null,"name":"w","cpus":1,"memory":1,
        "disk_store":"s","disk_size":1})"),
        guest));
    EXPECT_EQ(guest.os, provider::OsFamily::linux_);
    EXPECT_EQ(guest.firmware, provider::Firmware::bios);
    EXPECT_FALSE(guest.start);
    EXPECT_FALSE(guest.id);
}

TEST(RequestValues, PlainMembersAreLenient)
{
    const auto request = json::parse(
        R"({"flag1": true, "flag2": "true", "n1": 20, "n2": 20.0, "n3": -1, "n4": 18446744073709551615,
            "t1": "", "t2": "x", "big": 1e300, "neg": -1e300, "frac": -7.9})");
    EXPECT_TRUE(ffi::flag(request, "flag1"));
    EXPECT_FALSE(ffi::flag(request, "flag2"));
    EXPECT_EQ(ffi::unsigned_whole(request, "n1"), 20u);
    EXPECT_FALSE(ffi::unsigned_whole(request, "n2"));
    EXPECT_FALSE(ffi::unsigned_whole(request, "n3"));
    EXPECT_EQ(ffi::unsigned_whole(request, "n4"), 18446744073709551615ull);
    EXPECT_FALSE(ffi::signed_whole(request, "n4"));
    EXPECT_FALSE(ffi::optional_text(request, "t1"));
    EXPECT_EQ(ffi::any_text(request, "t1"), "");
    EXPECT_EQ(ffi::clamped_whole(request, "big"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ffi::clamped_whole(request, "neg"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ffi::clamped_whole(request, "frac"), -7);
    EXPECT_EQ(ffi::clamped_whole(request, "n4"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ffi::read_text_field(request, "t9").error().detail, "request: missing t9");
    EXPECT_EQ(ffi::read_text_field(json(3), "op").error().detail, "request: missing op");
}

} // namespace
