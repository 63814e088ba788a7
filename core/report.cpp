/*
 * Gathers one connection's data through the session and turns it into the sections of a report.
 * The guest list is read first and shared by the parts that follow; includes decides which parts
 * run, and they add their sections in a fixed order. Reads are awaited one at a time. A read the
 * report cannot do without ends the build when it fails, while unsupported backups or a failed
 * snapshot read only change what a section shows.
 */
#include "core/report.hpp"

#include "core/blocking.hpp"
#include "core/report_rows.hpp"
#include "core/session.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <array>
#include <limits>

namespace stallwick::core {

namespace {

// The order must match ReportKind, because both functions below cast between index and enum value:
// index 2 is "snapshots" and ReportKind::snapshots.
constexpr std::array<std::string_view, 5> k_kind_words = { "inventory", "backups", "snapshots", "alerts", "all" };

// Only the 1000 newest alerts of all connections are looked at.
constexpr std::uint64_t k_alert_limit = 1000;

bool includes(ReportKind kind, ReportKind part)
{
    return kind == part || kind == ReportKind::all;
}

bool is_unsupported(const CoreError& error)
{
    return error.kind == CoreErrorKind::provider
        && error.provider_error.kind == provider::ProviderErrorKind::unsupported;
}

} // namespace

std::optional<ReportKind> parse_report_kind(std::string_view word)
{
    for (std::size_t i = 0; i < k_kind_words.size(); ++i) {
        if (k_kind_words[i] == word)
            return static_cast<ReportKind>(i);
    }
    return std::nullopt;
}

std::string_view report_kind_name(ReportKind kind)
{
    // The call to at throws std::out_of_range for a value outside the five kinds.
    return k_kind_words.at(static_cast<std::size_t>(kind));
}

boost::asio::awaitable<std::expected<Report, CoreError>> build_report(
    Session& session, const SharedStore& store, ReportKind kind)
{
    const auto now = metrics::now_unix();
    // A clock value above the signed range is held at its maximum; a plain cast would turn 2^63
    // into a negative time.
    const auto signed_now = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
        ? std::numeric_limits<std::int64_t>::max()
        : static_cast<std::int64_t>(now);
    auto report = co_await build_report_at(session, store, kind, signed_now);
    co_return report;
}

boost::asio::awaitable<std::expected<Report, CoreError>> build_report_at(
    Session& session, const SharedStore& store, ReportKind kind, std::int64_t now)
{
    Report report { "Stallwick report: " + session.name(), session.name(), now, {} };

    auto guests_read = co_await session.guests();
    const std::vector<provider::Guest> guests = SW_CO_TRY(std::move(guests_read));

    if (includes(kind, ReportKind::inventory)) {
        auto nodes_read = co_await session.nodes();
        const auto nodes = SW_CO_TRY(std::move(nodes_read));
        auto storages_read = co_await session.storages();
        const auto storages = SW_CO_TRY(std::move(storages_read));
        report.sections.push_back(hosts_section(nodes, guests));
        report.sections.push_back(guests_section(guests));
        report.sections.push_back(storage_section(storages));
    }

    if (includes(kind, ReportKind::backups)) {
        const std::optional<std::string> every_store;
        auto backups = co_await session.backups(every_store);
        if (backups)
            report.sections.push_back(backups_section(guests, *backups, now));
        else if (is_unsupported(backups.error()))
            report.sections.push_back(backups_unsupported_section());
        else
            co_return std::unexpected(std::move(backups).error());
    }

    if (includes(kind, ReportKind::snapshots)) {
        std::vector<GuestSnapshots> read;
        for (const auto& guest : guests) {
            if (guest.is_template)
                continue;
            auto snapshots = co_await session.snapshots(guest.guest);
            // Stays without snapshots when the read fails, which snapshots_section can tell from a
            // guest whose list is empty. Templates were skipped above and get no entry.
            GuestSnapshots entry { guest, std::nullopt };
            if (snapshots)
                entry.snapshots = std::move(*snapshots);
            read.push_back(std::move(entry));
        }
        report.sections.push_back(snapshots_section(read, now));
    }

    if (includes(kind, ReportKind::alerts)) {
        // Stays unset without a store, which differs from a store that holds no alerts.
        std::optional<std::vector<metrics::Alert>> alerts;
        if (store) {
            // The lambda refers to the caller's store, which is why that has to stay valid through
            // the wait.
            auto listed = co_await run_blocking(
                [&store] { return metrics::list_alerts(*store, metrics::AlertScope::all, k_alert_limit); });
            if (!listed)
                co_return std::unexpected(CoreError(std::move(listed).error()));
            alerts = std::move(*listed);
        }
        report.sections.push_back(alerts_section(alerts, session.name()));
    }

    co_return report;
}

} // namespace stallwick::core
