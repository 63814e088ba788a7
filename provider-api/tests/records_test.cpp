/*
 * Checks the small text helpers around the provider records: sizes for people, names of provider
 * kinds, and the texts and keys made from references and metric targets. The cases sit where a
 * form changes or an input is just refused.
 */
#include "provider-api/records.hpp"

#include <gtest/gtest.h>

using namespace stallwick::provider;

TEST(FormatSize, PicksTheUnitBeforeRounding)
{
    struct Case {
        Bytes bytes;
        const char* text;
    };
    // 1048575 is one byte short of a MiB, so KiB is chosen first and 1023.999 then rounds to
    // "1024.0 KiB", not "1.0 MiB". PiB is the largest unit, so the highest 64-bit value shows as
    // 16384.0 PiB.
    const Case cases[] = {
        { 0, "0 B" },
        { 1023, "1023 B" },
        { 1024, "1.0 KiB" },
        { 1536, "1.5 KiB" },
        { 1048575, "1024.0 KiB" },
        { 1048576, "1.0 MiB" },
        { 5ull << 30, "5.0 GiB" },
        { 1ull << 50, "1.0 PiB" },
        { 1ull << 60, "1024.0 PiB" },
        { ~0ull, "16384.0 PiB" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_size(c.bytes), c.text);
    }
}

TEST(ParseProviderKind, LenientAboutCaseOnly)
{
    struct Case {
        const char* text;
        std::optional<ProviderKind> kind;
    };
    // Upper and lower case are alike, but a leading blank is not trimmed and an underscore does
    // not stand for the hyphen.
    const Case cases[] = {
        { "proxmox", ProviderKind::proxmox },
        { "PVE", ProviderKind::proxmox },
        { "pbs", ProviderKind::pbs },
        { "KVM", ProviderKind::libvirt },
        { "libvirt", ProviderKind::libvirt },
        { "Hyper-V", ProviderKind::hyperv },
        { "hYPERv", ProviderKind::hyperv },
        { "mock", ProviderKind::mock },
        { " pve", std::nullopt },
        { "hyper_v", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_provider_kind(c.text), c.kind);
    }
}

TEST(TextForms, ReferencesStatesAndKeys)
{
    GuestRef beta_ct { "beta", GuestKind::container, "200" };
    EXPECT_EQ(guest_ref_text(beta_ct), "beta/container/200");
    EXPECT_EQ(metric_target_key(GuestTarget { beta_ct }), "guest/container/200");
    // The node is left out of a guest's key, so the same guest on alpha and on beta shares one
    // key; a storage key keeps its node.
    EXPECT_EQ(metric_target_key(GuestTarget { { "alpha", GuestKind::container, "200" } }), "guest/container/200");
    EXPECT_EQ(metric_target_key(NodeTarget { "alpha" }), "node/alpha");
    EXPECT_EQ(metric_target_key(StorageTarget { "alpha", "local" }), "storage/alpha/local");
    EXPECT_EQ(backup_ref_text({ "vault", "alpha", "vault:backup/vm/100/1" }), "vault:backup/vm/100/1 in vault");
    EXPECT_EQ(power_state_text(PowerState::other("migrating")), "migrating");
    EXPECT_EQ(power_state_text(PowerState::suspended()), "suspended");
    EXPECT_EQ(debug_text(GuestKind::vm), "Vm");
    EXPECT_EQ(debug_text(GuestKind::container), "Container");
    EXPECT_EQ(to_text(MediaKind::template_), "template");
}

TEST(TextForms, EmptyReadingIgnoresTheTime)
{
    MetricPoint point { .time = 1234 };
    EXPECT_TRUE(is_empty_reading(point));
    // A measured zero is a reading; only absent values count as empty.
    point.disk_write = 0.0;
    EXPECT_FALSE(is_empty_reading(point));
}
