#pragma once

// A record written in its JSON form and read back must be the same record.

#include "fuzz/check.hpp"
#include "provider-api/json_forms.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace stallwick::fuzz {

template <class T> void check_round_trip(const T& record)
{
    // Bytes that are no UTF-8 are written as U+FFFD, so such a record does not come back.
    const std::string written
        = provider::json_of(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto parsed = nlohmann::json::parse(written, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded(), written);
    auto back = provider::read_json<T>(parsed);
    FUZZ_CHECK(back.has_value(), written + "\n  " + (back ? std::string() : back.error().text));
    FUZZ_CHECK(*back == record, written);
}

template <class T> void check_round_trips(const std::vector<T>& records)
{
    for (const T& record : records)
        check_round_trip(record);
}

} // namespace stallwick::fuzz
