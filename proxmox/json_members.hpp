#pragma once

// Lenient member getters over Proxmox answers: the servers send numbers as
// JSON numbers or as decimal text, and names as text or numbers. Every answer
// reader goes through these, so one answer shape is judged one way.

#include "provider-api/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

// A text member unchanged; a number written out (integers as digits, floats as
// the JSON writer writes them, so 1.0 stays "1.0"); anything else nothing. A
// value that is not an object has no members.
std::optional<std::string> get_text(const nlohmann::json& value, std::string_view member);
// A non-negative integer; a float not below zero cut to its integer part and
// capped at 2^64-1; a text of digits with an optional leading '+'.
std::optional<std::uint64_t> get_u64(const nlohmann::json& value, std::string_view member);
// An integer that fits in 64 signed bits, or a text of digits with an optional
// sign. Floats give nothing.
std::optional<std::int64_t> get_i64(const nlohmann::json& value, std::string_view member);
// A JSON number, or a text that reads as a floating-point number.
std::optional<double> get_f64(const nlohmann::json& value, std::string_view member);

// The flag rule on a member: a boolean is itself; a number is false only as
// the integer 0; a text is true only as "1"; missing, null, arrays and objects
// give nothing (callers that want false use value_or).
std::optional<bool> get_flag(const nlohmann::json& value, std::string_view member);

// The member itself, or null when missing or the value is not an object.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view member);

// The elements of an array, or bad_answer "{what}: expected a list".
std::expected<std::vector<const nlohmann::json*>, provider::ProviderError> expect_list(
    const nlohmann::json& value, std::string_view what);

// Digits with an optional leading '+', as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_u64_text(std::string_view text);

} // namespace stallwick::proxmox
