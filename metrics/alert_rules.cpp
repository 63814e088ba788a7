/*
 * Turns the alert rules into JSON text kept under one settings key and back, and checks their
 * ranges. Saving validates a whole rule set and replaces the stored text; updating reads the
 * stored text, lets the caller change the rules and validates the result before handing it over
 * for writing. Reading parses with a RepeatedKeyWatch looking on, then fills a default rule set
 * from the parsed value. Text that cannot be read as rules counts as the default set for loading
 * and updating, while a value out of range stops a save or an update with an error.
 */
#include "metrics/alert_rules.hpp"

#include "metrics/metrics_store.hpp"
#include "provider-api/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <span>
#include <vector>

namespace stallwick::metrics {

namespace {

// These lists must name the same keys as the two read_value functions and rules_document; a key
// left out here is still read, but its repetition goes unnoticed.
constexpr std::string_view k_level_keys[] = { "host_cpu", "host_memory", "storage", "guest_cpu", "guest_memory" };
constexpr std::string_view k_rules_keys[] = { "host_down", "guest_stopped", "unreachable", "host_cpu", "host_memory",
    "storage", "guest_cpu", "guest_memory", "backup_overdue_days" };
constexpr std::string_view k_level_fields[] = { "warning", "critical", "minutes" };

bool is_one_of(std::string_view key, std::span<const std::string_view> keys)
{
    for (const auto known : keys) {
        if (known == key)
            return true;
    }
    return false;
}

nlohmann::ordered_json percent_json(const std::optional<double>& value)
{
    // JSON has no NaN or infinity, so such a value is written as null, the same as a percentage
    // that is not set.
    if (!value || !std::isfinite(*value))
        return nullptr;
    return *value; // a float: nlohmann writes 90.0, never 90
}

nlohmann::ordered_json level_json(const Level& level)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["warning"] = percent_json(level.warning);
    out["critical"] = percent_json(level.critical);
    out["minutes"] = level.minutes;
    return out;
}

// Finds a key written twice in the rule set's object or in one of its levels.
// nlohmann keeps the last of repeated keys silently, so they are caught while
// parsing. Keys the rule set does not know are skipped, repeated or not.
class RepeatedKeyWatch {
public:
    bool on_event(int /*depth*/, nlohmann::json::parse_event_t event, const nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
            // The kind depends on the key just read and on the frames around the new object, so it
            // is worked out before the push and before the key is cleared. For {"host_cpu":
            // {"warning": 80}} the outer object is `rules` and the inner one, opened after
            // "host_cpu", is `level`.
            m_frames.push_back(Frame { kind_of_new_object(), {} });
            m_last_key.clear();
            break;
        case Event::array_start:
            // Arrays get a frame too, or an object inside one could be taken for the rule set
            // itself or for a level.
            m_frames.push_back(Frame { Frame::Kind::other, {} });
            m_last_key.clear();
            break;
        case Event::object_end:
        case Event::array_end:
            if (!m_frames.empty())
                m_frames.pop_back();
            break;
        case Event::key:
            note_key(parsed.get<std::string>());
            break;
        case Event::value:
            break;
        }
        // Returning false would make the parser drop the value; the watch only looks.
        return true;
    }

    bool found() const { return m_found; }

private:
    // One open object or array, with the watched keys seen in it so far. Each has its own set, so
    // "warning" under both "host_cpu" and "storage" is no repetition.
    struct Frame {
        enum class Kind : unsigned char { rules, level, other };
        Kind kind;
        std::set<std::string, std::less<>> keys;
    };

    Frame::Kind kind_of_new_object() const
    {
        if (m_frames.empty())
            return Frame::Kind::rules;
        if (m_frames.size() == 1 && m_frames.back().kind == Frame::Kind::rules && is_one_of(m_last_key, k_level_keys))
            return Frame::Kind::level;
        return Frame::Kind::other;
    }

    void note_key(std::string key)
    {
        // Copied first, as the key may be moved into the set below while kind_of_new_object still
        // needs the name.
        m_last_key = key;
        if (m_frames.empty())
            return;
        Frame& frame = m_frames.back();
        const bool watched = (frame.kind == Frame::Kind::rules && is_one_of(key, k_rules_keys))
            || (frame.kind == Frame::Kind::level && is_one_of(key, k_level_fields));
        if (watched && !frame.keys.insert(std::move(key)).second)
            m_found = true;
    }

    std::vector<Frame> m_frames;
    std::string m_last_key;
    bool m_found = false;
};

MetricsResult<> percent_in_range(const std::optional<double>& value, std::string_view label)
{
    // Written so that NaN fails too.
    if (value && !(*value >= 1.0 && *value <= 100.0))
        return std::unexpected(MetricsError::message(std::string(label) + ": a level is from 1 to 100 percent"));
    return {};
}

} // namespace

// Found by the reading layer's templates through argument-dependent lookup.
provider::JsonResult<void> read_value(const nlohmann::json& value, Level& out)
{
    return provider::ObjectReader(value, "struct Level")
        .optional("warning", out.warning)
        .optional("critical", out.critical)
        .required("minutes", out.minutes)
        .finish();
}

provider::JsonResult<void> read_value(const nlohmann::json& value, Rules& out)
{
    return provider::ObjectReader(value, "struct Rules")
        .defaulted("host_down", out.host_down)
        .defaulted("guest_stopped", out.guest_stopped)
        .defaulted("unreachable", out.unreachable)
        .defaulted("host_cpu", out.host_cpu)
        .defaulted("host_memory", out.host_memory)
        .defaulted("storage", out.storage)
        .defaulted("guest_cpu", out.guest_cpu)
        .defaulted("guest_memory", out.guest_memory)
        .defaulted("backup_overdue_days", out.backup_overdue_days)
        .finish();
}

Rules default_rules()
{
    return Rules {};
}

std::string rules_document(const Rules& rules)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["host_down"] = rules.host_down;
    out["guest_stopped"] = rules.guest_stopped;
    out["unreachable"] = rules.unreachable;
    out["host_cpu"] = level_json(rules.host_cpu);
    out["host_memory"] = level_json(rules.host_memory);
    out["storage"] = level_json(rules.storage);
    out["guest_cpu"] = level_json(rules.guest_cpu);
    out["guest_memory"] = level_json(rules.guest_memory);
    out["backup_overdue_days"]
        = rules.backup_overdue_days ? nlohmann::ordered_json(*rules.backup_overdue_days) : nlohmann::ordered_json();
    return out.dump();
}

// Rejects broken JSON, a repeated known key and a value that read_value refuses. Ranges are not
// looked at here; save_rules and update_rules check them before writing.
std::optional<Rules> read_rules_document(std::string_view text)
{
    RepeatedKeyWatch watch;
    const auto parsed = nlohmann::json::parse(
        text,
        [&watch](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
            return watch.on_event(depth, event, value);
        },
        /*allow_exceptions=*/false);
    if (parsed.is_discarded() || watch.found())
        return std::nullopt;
    // Because this starts from the defaults, a member that read_value does not touch keeps its
    // default value.
    Rules rules = default_rules();
    if (!read_value(parsed, rules))
        return std::nullopt;
    return rules;
}

Rules load_rules(MetricsStore& store)
{
    // A read error, a missing setting and an unreadable text all give the defaults, and the caller
    // cannot tell them apart.
    auto stored = store.get_setting(k_rules_key);
    if (!stored || !*stored)
        return default_rules();
    return read_rules_document(**stored).value_or(default_rules());
}

// Replaces the whole stored set, so a change to a part of it belongs in update_rules, which starts
// from what is stored.
MetricsResult<> save_rules(MetricsStore& store, const Rules& rules)
{
    if (auto checked = validate_rules(rules); !checked)
        return checked;
    return store.put_setting(k_rules_key, rules_document(rules));
}

MetricsResult<Rules> update_rules(MetricsStore& store, const std::function<void(Rules&)>& change)
{
    Rules rules;
    auto written = store.update_setting(
        k_rules_key, [&](const std::optional<std::string>& current) -> MetricsResult<std::optional<std::string>> {
            // An unreadable stored text does not stop the update: the change is applied to the
            // defaults, and the result takes its place.
            rules = current ? read_rules_document(*current).value_or(default_rules()) : default_rules();
            change(rules);
            if (auto checked = validate_rules(rules); !checked)
                return std::unexpected(std::move(checked.error()));
            return std::optional<std::string>(rules_document(rules));
        });
    if (!written)
        return std::unexpected(std::move(written.error()));
    return rules;
}

MetricsResult<> validate_level(const Level& level, std::string_view label)
{
    if (auto checked = percent_in_range(level.warning, label); !checked)
        return checked;
    if (auto checked = percent_in_range(level.critical, label); !checked)
        return checked;
    // Checked only with both set, after the range checks have ruled out NaN. Equal values pass: 90
    // and 90 is accepted, warning 90 with critical 80 is not.
    if (level.warning && level.critical && *level.critical < *level.warning)
        return std::unexpected(MetricsError::message(std::string(label) + ": critical cannot be under warning"));
    // 1440 minutes are one day; that value itself and zero both pass.
    if (level.minutes > 1440)
        return std::unexpected(MetricsError::message(std::string(label) + ": at most 1440 minutes"));
    return {};
}

MetricsResult<> validate_rules(const Rules& rules)
{
    // The words lead the error message, and the first level that fails, in this order, is the one
    // reported.
    const std::pair<const Level*, std::string_view> levels[] = {
        { &rules.host_cpu, "host CPU" },
        { &rules.host_memory, "host memory" },
        { &rules.storage, "storage" },
        { &rules.guest_cpu, "guest CPU" },
        { &rules.guest_memory, "guest memory" },
    };
    for (const auto& [level, label] : levels) {
        if (auto checked = validate_level(*level, label); !checked)
            return checked;
    }
    // An unset day count passes, as do 1 and 365 themselves.
    if (rules.backup_overdue_days && (*rules.backup_overdue_days < 1 || *rules.backup_overdue_days > 365))
        return std::unexpected(MetricsError::message("overdue backups: from 1 to 365 days"));
    return {};
}

} // namespace stallwick::metrics
