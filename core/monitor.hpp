#pragma once

// One monitoring pass over an open connection: read it, record and judge the
// readings, check overdue backups now and then, send the alerts on and write
// the due timed reports. The pass keeps nothing itself between passes.

#include "core/alert_messages.hpp"
#include "core/error.hpp"
#include "core/readings_store.hpp"
#include "provider-api/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace stallwick::core {

class SecretStore;
class Session;

struct MonitorReads {
    std::vector<provider::Node> hosts;
    std::vector<provider::Guest> guests;
    std::vector<provider::Storage> storages;
    bool operator==(const MonitorReads&) const = default;
};

struct MonitorOutcome {
    // The three lists as read, or the first failure (hosts, then guests, then storages).
    std::expected<MonitorReads, CoreError> reads;
    SendReport sent;
    // The pass's first write to the readings store that failed (its readings, its count of
    // failed reads, its alerts or its backup check), naming the store's file and the reason;
    // the pass goes on without it.
    std::optional<CoreError> not_written;
};

// Settings keys of the overdue-backup check of a connection.
std::string backups_checked_key(std::string_view connection);

// One pass at `now` over the session's connection. Never fails as a whole: a failed
// read is the outcome's reads, the first failed write to the store its not_written;
// sending and report failures are notes.
boost::asio::awaitable<MonitorOutcome> monitor_once_at(
    SecretStore& secrets, Session& session, SharedStore store, std::int64_t now);

// The same at the current time.
boost::asio::awaitable<MonitorOutcome> monitor_once(SecretStore& secrets, Session& session, SharedStore store);

} // namespace stallwick::core
