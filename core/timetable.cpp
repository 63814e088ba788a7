/*
 * Keeps the report timetable as one JSON text in the metrics store and works out, from local time,
 * when an entry is due and which file its report goes to. Saving checks the entries first, then
 * settles their `last` times inside the store's update and writes the whole list; loading parses
 * that text strictly and gives an empty list when it cannot. An entry is due when `last` is older
 * than the newest slot already passed, so several missed slots lead to one run. The functions hold
 * no state of their own: what lasts between calls is the stored setting.
 */
#include "core/timetable.hpp"

#include "core/json_string.hpp"
#include "metrics/metrics_store.hpp"
#include "metrics/time_text.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <set>

namespace stallwick::core {

namespace {

using nlohmann::json;

// Compared byte for byte by validate_timed, so "HTML" or "Backups" is refused. The refusal texts
// there spell these words out by hand and have to change along with the two lists.
constexpr std::array<std::string_view, 5> k_kinds = { "inventory", "backups", "snapshots", "alerts", "all" };
constexpr std::array<std::string_view, 3> k_formats = { "html", "csv", "json" };
// Today and the 7 days before it: a weekly entry's slot is always among them.
constexpr int k_days_looked_at = 8;

bool is_one_of(std::string_view word, std::span<const std::string_view> words)
{
    return std::ranges::find(words, word) != words.end();
}

bool is_blank(std::string_view text)
{
    return text::trim_ascii_space(text).empty();
}

using text::is_ascii_alnum;

// ---- the stored form -------------------------------------------------------

void append_text_field(std::string& out, std::string_view name, std::string_view value)
{
    // Writes only the pair; commas and braces around it are left to the caller.
    append_json_string(out, name);
    out.push_back(':');
    append_json_string(out, value);
}

// Reads one member, leaving `out` alone when the object does not have it.
// False for a value of the wrong type or out of range for `out`.
bool read_member(const json& object, std::string_view key, std::string& out)
{
    const auto found = object.find(key);
    if (found == object.end())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

bool read_member(const json& object, std::string_view key, bool& out)
{
    const auto found = object.find(key);
    if (found == object.end())
        return true;
    if (!found->is_boolean())
        return false;
    out = found->get<bool>();
    return true;
}

// Takes whole numbers only: 8.0 is a float to the parser and is refused. The bound is the type's,
// not the field's: hour 300 fails because it is above 255, while hour 24 is read here and left to
// validate_timed and latest_slot.
template <class Integer> bool read_member(const json& object, std::string_view key, Integer& out)
{
    const auto found = object.find(key);
    if (found == object.end())
        return true;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()))
            return false;
        out = static_cast<Integer>(value);
        return true;
    }
    // The parser gives numbers without a minus sign as unsigned, so this branch gets those written
    // with one: -1 is below 0 and refused for an hour, but read for `last`. That is why only the
    // lower bound is tested.
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value < static_cast<std::int64_t>(std::numeric_limits<Integer>::min()))
            return false;
        out = static_cast<Integer>(value);
        return true;
    }
    return false;
}

std::optional<Timed> read_entry(const json& object)
{
    if (!object.is_object())
        return std::nullopt;
    // read_member accepts an absent member, so the required ones are looked for first; without
    // this loop a missing hour would quietly become 0.
    for (std::string_view key : { "connection", "kind", "format", "hour", "folder" }) {
        if (!object.contains(key))
            return std::nullopt;
    }
    Timed entry;
    const bool read = read_member(object, "connection", entry.connection) && read_member(object, "kind", entry.kind)
        && read_member(object, "format", entry.format) && read_member(object, "weekly", entry.weekly)
        && read_member(object, "weekday", entry.weekday) && read_member(object, "hour", entry.hour)
        && read_member(object, "folder", entry.folder) && read_member(object, "email", entry.email)
        && read_member(object, "last", entry.last);
    if (!read)
        return std::nullopt;
    return entry;
}

// Parses strictly: a key twice in one object makes the text unreadable
// instead of letting the later value win.
std::optional<json> parse_without_repeated_keys(std::string_view text)
{
    // One set of seen keys per object still open, innermost last. The same key in two entries is
    // therefore no repeat: [{"hour":1},{"hour":2}] passes, {"hour":1,"hour":2} does not.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                repeated = true;
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        default:
            break;
        }
        // True keeps the value; a repeat is only noted in the flag, and the parse runs on.
        return true;
    };
    // The last argument turns exceptions off: bad syntax comes back as a discarded value.
    json value = json::parse(text.begin(), text.end(), check, false);
    if (value.is_discarded() || repeated)
        return std::nullopt;
    return value;
}

// ---- local time ------------------------------------------------------------

using Days = std::chrono::sys_days;

// Monday 0 to Sunday 6.
int weekday_from_monday(Days day)
{
    // The library counts Sunday as 0, so the days are shifted: Sunday gives (0 + 6) % 7 = 6,
    // Monday (1 + 6) % 7 = 0.
    return static_cast<int>((std::chrono::weekday(day).c_encoding() + 6) % 7);
}

// The local calendar date as a day count, so that days can be subtracted across month and year
// ends. It is not the instant of local midnight: latest_slot turns it back into clock fields
// before asking the platform for an instant.
std::optional<Days> local_date(std::int64_t now)
{
    const auto local = platform::local_time_of(now);
    if (!local)
        return std::nullopt;
    const auto& c = local->clock;
    return Days(std::chrono::year(c.year) / std::chrono::month(static_cast<unsigned>(c.month))
        / std::chrono::day(static_cast<unsigned>(c.day)));
}

std::string date_text(std::int64_t now)
{
    const auto day = local_date(now);
    // Without a local time the UTC date stands in, so a file name can still be built.
    if (!day) {
        const std::string utc = metrics::format_utc_minute(now);
        return utc.substr(0, utc.find(' '));
    }
    const std::chrono::year_month_day ymd(*day);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
        static_cast<unsigned>(ymd.day()));
}

// Folder, email and `last` do not count. save_timed carries `last` over by this test, so an entry
// given another folder keeps its last run, while a changed hour makes it a new entry.
bool is_same_slot(const Timed& a, const Timed& b)
{
    return a.connection == b.connection && a.kind == b.kind && a.format == b.format && a.weekly == b.weekly
        && a.weekday == b.weekday && a.hour == b.hour;
}

} // namespace

std::string timed_text(const std::vector<Timed>& entries)
{
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Timed& e = entries[i];
        if (i > 0)
            out.push_back(',');
        out.push_back('{');
        append_text_field(out, "connection", e.connection);
        out.push_back(',');
        append_text_field(out, "kind", e.kind);
        out.push_back(',');
        append_text_field(out, "format", e.format);
        // fmt writes a bool as true or false and an 8-bit unsigned value as a number, so both are
        // valid JSON without quotes.
        out += fmt::format(",\"weekly\":{},\"weekday\":{},\"hour\":{},", e.weekly, e.weekday, e.hour);
        append_text_field(out, "folder", e.folder);
        out += fmt::format(",\"email\":{},\"last\":{}}}", e.email, e.last);
    }
    out.push_back(']');
    return out;
}

std::optional<std::vector<Timed>> read_timed(std::string_view text)
{
    const auto value = parse_without_repeated_keys(text);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<Timed> entries;
    for (const auto& element : *value) {
        auto entry = read_entry(element);
        if (!entry)
            return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::vector<Timed> load_timed(metrics::MetricsStore& store)
{
    auto text = store.get_setting(k_timetable_key);
    if (!text || !*text)
        return {};
    return read_timed(**text).value_or(std::vector<Timed> {});
}

std::expected<void, CoreError> save_timed(metrics::MetricsStore& store, std::vector<Timed> entries, std::int64_t now)
{
    if (entries.size() > k_timetable_limit)
        return std::unexpected(CoreError::config("at most 50 reports on a timetable"));
    for (const auto& entry : entries)
        SW_TRY(validate_timed(entry));
    // The `last` times are taken from the list as it is inside the transaction,
    // not as the front end read it, so a run marked meanwhile is not undone.
    auto change = [&](const std::optional<std::string>& current) -> metrics::MetricsResult<std::optional<std::string>> {
        // A stored text that cannot be read counts as an empty list, and every entry then starts
        // from `now`.
        const std::vector<Timed> present
            = current ? read_timed(*current).value_or(std::vector<Timed> {}) : std::vector<Timed> {};
        std::vector<Timed> saved = entries;
        for (auto& entry : saved) {
            const auto same = std::ranges::find_if(present, [&](const Timed& p) { return is_same_slot(p, entry); });
            // Whatever `last` the caller passed is overwritten. A daily entry for 9:00 first saved
            // at 10:00 gets 10:00, which is later than today's slot, so its first run is tomorrow;
            // a 0 here would make it due at the next pass.
            entry.last = same != present.end() ? same->last : now;
        }
        return timed_text(saved);
    };
    auto written = store.update_setting(k_timetable_key, change);
    if (!written)
        return std::unexpected(CoreError(std::move(written).error()));
    return {};
}

std::expected<void, CoreError> validate_timed(const Timed& entry)
{
    if (is_blank(entry.connection))
        return std::unexpected(CoreError::config("a report on a timetable needs a connection"));
    if (!is_one_of(entry.kind, k_kinds))
        return std::unexpected(
            CoreError::config(fmt::format("\"{}\" is not inventory, backups, snapshots, alerts or all", entry.kind)));
    if (!is_one_of(entry.format, k_formats))
        return std::unexpected(CoreError::config(fmt::format("\"{}\" is not html, csv or json", entry.format)));
    if (entry.hour > 23 || entry.weekday > 6)
        return std::unexpected(CoreError::config("the hour is 0 to 23, the day 0 (Monday) to 6 (Sunday)"));
    // The platform's own rule: a drive and a root (or a share) on Windows, a leading "/" here.
    if (!std::filesystem::path(entry.folder).is_absolute())
        return std::unexpected(CoreError::config("the folder must be given in full, from the top"));
    return {};
}

std::optional<std::int64_t> latest_slot(const Timed& entry, std::int64_t now)
{
    // read_timed does not hold the hour to 23, so the test is repeated here. A weekly entry with a
    // weekday above 6 needs none: it matches no day and the loop ends without a slot.
    if (entry.hour > 23)
        return std::nullopt;
    const auto today = local_date(now);
    if (!today)
        return std::nullopt;
    // Walks back from today, so the first passed slot found is the latest. A weekly Wednesday
    // entry for 9:00, asked about on Wednesday at 8:00, finds today's slot still ahead and lands
    // on last Wednesday at back = 7; looking at seven days would miss it.
    for (int back = 0; back < k_days_looked_at; ++back) {
        const Days day = *today - std::chrono::days(back);
        if (entry.weekly && weekday_from_monday(day) != entry.weekday)
            continue;
        const std::chrono::year_month_day ymd(day);
        const platform::LocalDateTime clock { static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
            static_cast<int>(unsigned(ymd.day())), entry.hour, 0, 0 };
        // Earliest first: an hour that came twice counts from its first coming;
        // none when the clocks jumped over it, and that day has no slot.
        const auto instants = platform::unix_times_of_local(clock);
        if (!instants.empty() && instants.front() <= now)
            return instants.front();
    }
    return std::nullopt;
}

bool is_due(const Timed& entry, std::int64_t now)
{
    // The comparison is strict: a `last` equal to the slot counts as run. A daily 9:00 entry last
    // run on Monday at 9:00 is not due on Tuesday at 8:59, and is at 9:00.
    const auto slot = latest_slot(entry, now);
    return slot && entry.last < *slot;
}

std::filesystem::path report_file_path(const Timed& entry, std::int64_t now)
{
    // The date is that of `now`, not of the slot, so a run caught up after midnight bears the new
    // day. The hour is not in the name: entries differing only in it share one path on one date.
    const std::string name = fmt::format(
        "stallwick-{}-{}-{}.{}", safe_file_part(entry.connection), entry.kind, date_text(now), entry.format);
    return std::filesystem::path(entry.folder) / name;
}

std::string safe_file_part(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (is_ascii_alnum(c) || c == '-') {
            out.push_back(c);
            ++at;
            continue;
        }
        out.push_back('_');
        // At least one byte is stepped over, or a length of 0 would keep the loop here for good.
        // "pve 1.é" becomes "pve_1__"; different names can meet, as "a b" and "a.b" both give
        // "a_b".
        at += std::max<std::size_t>(text::utf8_sequence_length(text, at), 1);
    }
    return out;
}

} // namespace stallwick::core
