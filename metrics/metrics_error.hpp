#pragma once

#include <string>
#include <utility>

namespace stallwick::metrics {

// The error of the readings store: a plain message, or a failure of the
// database shown with what the database said.
struct [[nodiscard]] MetricsError {
    enum class Kind : unsigned char { message, database };
    Kind kind = Kind::message;
    std::string text;

    static MetricsError message(std::string text) { return { Kind::message, std::move(text) }; }
    static MetricsError database(std::string text) { return { Kind::database, std::move(text) }; }

    // What people are shown.
    std::string display_text() const
    {
        if (kind == Kind::database)
            return "the record of readings could not be used: " + text;
        return text;
    }
    bool operator==(const MetricsError&) const = default;
};

} // namespace stallwick::metrics
