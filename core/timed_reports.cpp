#include "core/timed_reports.hpp"

#include "core/alert_sending.hpp"
#include "core/blocking.hpp"
#include "core/mail_text.hpp"
#include "core/report.hpp"
#include "core/report_render.hpp"
#include "core/session.hpp"
#include "core/smtp_send.hpp"
#include "core/timetable.hpp"
#include "metrics/metrics_store.hpp"
#include "platform/replace_file.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace stallwick::core {

namespace {

namespace fs = std::filesystem;

std::string render(const Report& report, std::string_view format)
{
    if (format == "html")
        return render_html(report);
    if (format == "json")
        return render_json(report);
    return render_csv(report);
}

// The folder with its missing parents, then the file; the failure (kind
// config) is the note's reason.
std::expected<void, CoreError> write_report_file(const Timed& entry, const fs::path& path, std::string_view text)
{
    std::error_code made;
    fs::create_directories(fs::path(entry.folder), made);
    if (made)
        return std::unexpected(CoreError::config(fmt::format("{}: {}", entry.folder, made.message())));
    // A temporary file of its own, renamed over the report: a reader never sees half a
    // report, and two passes writing one report at once both land whole.
    auto written = platform::replace_file(path, text);
    if (!written)
        return std::unexpected(CoreError::config(fmt::format("{}: {}", path.string(), written.error().message())));
    return {};
}

// The suffix of a written report's note that tells whether it was mailed.
boost::asio::awaitable<std::string> mail_report(
    SecretStore& secrets, metrics::MetricsStore& store, const Timed& entry, const Report& report, const fs::path& path)
{
    // Timed reports go by the alert mail settings whether or not alert e-mail is on.
    const Sending sending = co_await run_blocking([&store] { return load_sending(store); });
    const Email& email = sending.email;
    if (text::trim_unicode_space(email.server).empty() || text::trim_unicode_space(email.to).empty())
        co_return " (not sent: set up email under Alerts, Sending first)";
    auto reading
        = run_blocking([&email, &secrets](const std::stop_token& stop) { return mail_password(email, secrets, stop); });
    auto read = co_await std::move(reading);
    if (!read)
        co_return fmt::format(" (not sent by email: {})", read.error().display_text());
    auto password = std::move(*read);
    std::string subject = fmt::format("Stallwick report: {} {}", entry.connection, entry.kind);
    std::string body
        = fmt::format("The {} report of {}, also kept as {}.\r\n\r\n", entry.kind, entry.connection, path.string())
        + render_csv(report);
    auto sent = co_await send_alert_email(std::move(password), email, std::move(subject), std::move(body));
    if (!sent)
        co_return fmt::format(" (not sent by email: {})", sent.error().display_text());
    co_return ", and sent by email";
}

// One entry: its note, "Report written: ..." or "The ... was not written: ...".
boost::asio::awaitable<std::string> run_entry(
    SecretStore& secrets, Session& session, const SharedStore& store, const Timed& entry, std::int64_t now)
{
    auto not_written = [&entry](std::string_view why) {
        return fmt::format("The {} report of {} was not written: {}", entry.kind, entry.connection, why);
    };
    if (auto valid = validate_timed(entry); !valid)
        co_return not_written(valid.error().display_text());
    const auto kind = parse_report_kind(entry.kind);
    if (!kind)
        co_return not_written("not a kind of report");
    auto built = co_await build_report(session, store, *kind);
    if (!built)
        co_return not_written(built.error().display_text());
    const std::string text = render(*built, entry.format);
    const fs::path path = report_file_path(entry, now);
    auto written = co_await run_blocking([&entry, &path, &text] { return write_report_file(entry, path, text); });
    if (!written)
        co_return not_written(written.error().display_text());
    std::string note = "Report written: " + path.string();
    if (entry.email) {
        auto mailed = co_await mail_report(secrets, *store, entry, *built, path);
        note += mailed;
    }
    co_return note;
}

} // namespace

std::vector<Timed> claim_due_reports(metrics::MetricsStore& store, const std::string& connection, std::int64_t now)
{
    // A second pass over the connection finds the claimed entries not due; an
    // edit saved in between is written back as it was saved.
    std::vector<Timed> claimed;
    auto change = [&](const std::optional<std::string>& current) -> metrics::MetricsResult<std::optional<std::string>> {
        claimed.clear();
        auto entries = current ? read_timed(*current) : std::nullopt;
        if (!entries)
            return std::nullopt;
        for (auto& entry : *entries) {
            if (entry.connection != connection || !is_due(entry, now))
                continue;
            entry.last = now;
            claimed.push_back(entry);
        }
        if (claimed.empty())
            return std::nullopt;
        return timed_text(*entries);
    };
    if (store.update_setting(k_timetable_key, change))
        return claimed;
    claimed.clear();
    for (auto& entry : load_timed(store)) {
        if (entry.connection == connection && is_due(entry, now))
            claimed.push_back(std::move(entry));
    }
    return claimed;
}

boost::asio::awaitable<std::vector<std::string>> run_due_reports(
    SecretStore& secrets, Session& session, const SharedStore& store, const std::string& connection, std::int64_t now)
{
    std::vector<std::string> notes;
    if (!store)
        co_return notes;
    const std::vector<Timed> due
        = co_await run_blocking([&store, &connection, now] { return claim_due_reports(*store, connection, now); });
    for (const auto& entry : due) {
        auto note = co_await run_entry(secrets, session, store, entry, now);
        notes.push_back(std::move(note));
    }
    co_return notes;
}

} // namespace stallwick::core
