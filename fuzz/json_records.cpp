// Any JSON text read as each provider record and request: a reader gives the record or one
// of its own failure texts, and a record that was read is written and read back unchanged.

#include "fuzz/round_trip.hpp"
#include "fuzz/target.hpp"

#include <array>

namespace json_records_target {
namespace {

using namespace stallwick;
using namespace stallwick::provider;

bool is_reader_text(const std::string& text)
{
    constexpr std::array<std::string_view, 5> k_starts { "missing field `",
        "invalid type: ", "invalid value: ", "invalid length ", "unknown variant `" };
    for (std::string_view start : k_starts)
        if (text.starts_with(start))
            return true;
    return false;
}

template <class T> void read_as(const nlohmann::json& value)
{
    auto record = read_json<T>(value);
    if (!record) {
        FUZZ_CHECK(is_reader_text(record.error().text), record.error().text);
        return;
    }
    fuzz::check_round_trip(*record);
}

template <class... T> void read_as_each(const nlohmann::json& value)
{
    (read_as<T>(value), ...);
}

int json_records(const std::uint8_t* data, std::size_t size)
{
    const auto value = nlohmann::json::parse(fuzz::text_of(data, size), nullptr, false);
    if (value.is_discarded())
        return 0;
    read_as_each<ProviderKind, GuestKind, NodeStatus, MediaKind, Verified, HistorySource, Range, Capability,
        PowerAction, BackupMode, OsFamily, Firmware, PowerState, TaskState, Support, ServerInfo, Node, GuestRef, Guest,
        Storage, Network, Media, GuestDisk, GuestCard, GuestHardware, GuestConfig, Snapshot, TaskInfo, BackupRef,
        Backup, StoreProblem, BackupList, MetricPoint, MetricTarget, History, ExtraDisk, NewGuest, GuestEdit,
        CloneRequest, SnapshotRequest, BackupRequest, RestoreRequest, ProviderError>(value);
    return 0;
}

const fuzz::Registration k_registration({ .name = "json_records", .run = json_records });

} // namespace
} // namespace json_records_target
