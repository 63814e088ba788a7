#pragma once

// The JSON forms of the core's and the readings store's records in answers.
// The provider records use provider-api's json_of; everything leaves the
// bridge with its keys sorted (CallbackSink::emit), whatever order they are
// written in here.

#include "core/alert_sending.hpp"
#include "core/connections.hpp"
#include "core/report.hpp"
#include "core/timetable.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/alert_rules.hpp"

#include <nlohmann/json.hpp>

namespace stallwick::ffi {

// "fingerprint" and "uri" are left out when absent.
nlohmann::ordered_json json_of(const core::ConnectionProfile& profile);
nlohmann::ordered_json json_of(const metrics::Level& level);
nlohmann::ordered_json json_of(const metrics::Rules& rules);
nlohmann::ordered_json json_of(const core::Email& email);
nlohmann::ordered_json json_of(const core::Webhook& webhook);
nlohmann::ordered_json json_of(const core::Sending& sending);
nlohmann::ordered_json json_of(const core::Timed& entry);
nlohmann::ordered_json json_of(const core::Report& report);

// Any record with a provider-api or metrics writer.
template <class T> nlohmann::ordered_json json_value(const T& record);

// A list of records, each by its writer.
template <class T> nlohmann::ordered_json json_list(const std::vector<T>& records)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& record : records)
        list.push_back(json_value(record));
    return list;
}

} // namespace stallwick::ffi

#include "provider-api/json_forms.hpp"

namespace stallwick::ffi {

template <class T> nlohmann::ordered_json json_value(const T& record)
{
    if constexpr (requires { ffi::json_of(record); })
        return ffi::json_of(record);
    else if constexpr (requires { metrics::json_of(record); })
        return metrics::json_of(record);
    else
        return provider::json_of(record);
}

} // namespace stallwick::ffi
