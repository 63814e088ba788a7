/*
 * Puts one provider connection behind calls that turn provider errors into core errors, keeps
 * recently read guests for a short time and writes audit entries. Most reads are a single awaited
 * provider call passed through lift. guest() stores what it read, guests() lays those details over
 * the provider's list, find_guest() searches the merged list, and refresh_guest() drops or
 * re-reads the entry of a changed guest. m_cache_lock is taken only after the provider has
 * answered, so no coroutine is suspended while holding it.
 */
#include "core/session.hpp"

#include "provider-api/try.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace stallwick::core {

using namespace provider;

namespace {

// A provider's answer as a core answer: its error becomes kind provider.
template <class T> CoreResult<T> lift(Result<T> answer)
{
    if (!answer)
        return std::unexpected(CoreError(std::move(answer).error()));
    // `*answer` is an lvalue, so without the move the value would be copied into the result.
    return std::move(*answer);
}

} // namespace

// Frees the target for the next change. A moved-from guard has a null session and frees nothing,
// so a target handed from guard to guard is erased once. The session is held by plain pointer and
// must outlive the guard.
BusyGuard::~BusyGuard()
{
    if (!m_session)
        return;
    std::lock_guard guard(m_session->m_busy_lock);
    m_session->m_busy.erase(m_target);
}

Session::Session(std::string name, Access access, std::unique_ptr<Provider> provider, std::shared_ptr<AuditSink> audit,
    std::shared_ptr<Clock> clock)
    : m_name(std::move(name))
    , m_access(access)
    , m_provider(std::move(provider))
    , m_audit(std::move(audit))
    , m_clock(std::move(clock))
{
}

void Session::audit(std::string target, std::string operation, std::string outcome) const
{
    if (!m_audit)
        return;
    // Entries carry wall-clock time; m_clock serves only to measure the age of cached guests.
    m_audit->record(AuditEntry { unix_seconds(std::chrono::system_clock::now()), m_name, std::move(target),
        std::move(operation), std::move(outcome) });
}

void Session::audit_change(const Change& change, std::string outcome) const
{
    audit(change.target(), change.operation(), std::move(outcome));
}

platform::OwedOutcome Session::owe_outcome(std::string target, std::string operation) const
{
    return platform::OwedOutcome(
        [sink = m_audit, entry = AuditEntry { 0, m_name, std::move(target), std::move(operation), "" }](
            const std::string& outcome) {
            if (!sink)
                return;
            // The lambda is not mutable, so its captured entry is const. Each call fills in the
            // time and outcome on a fresh copy.
            AuditEntry line = entry;
            line.time = unix_seconds(std::chrono::system_clock::now());
            line.outcome = outcome;
            sink->record(line);
        });
}

CoreAsync<ServerInfo> Session::info()
{
    co_return lift(co_await m_provider->server_info());
}

boost::asio::awaitable<CapabilityList> Session::capabilities()
{
    // The return type has no place for an error, so the list is passed on without lift.
    co_return co_await m_provider->capabilities();
}

CoreAsync<std::vector<Node>> Session::nodes()
{
    co_return lift(co_await m_provider->nodes());
}

CoreAsync<std::vector<Storage>> Session::storages()
{
    co_return lift(co_await m_provider->storages());
}

CoreAsync<GuestConfig> Session::guest_config(const GuestRef& ref)
{
    co_return lift(co_await m_provider->config(ref));
}

CoreAsync<std::vector<Snapshot>> Session::snapshots(const GuestRef& ref)
{
    co_return lift(co_await m_provider->snapshots(ref));
}

CoreAsync<std::vector<TaskInfo>> Session::tasks(std::size_t limit)
{
    co_return lift(co_await m_provider->tasks(limit));
}

CoreAsync<BackupList> Session::backups(const std::optional<std::string>& store)
{
    co_return lift(co_await m_provider->backups(store));
}

CoreAsync<std::string> Session::next_guest_id()
{
    co_return lift(co_await m_provider->next_guest_id());
}

CoreAsync<std::vector<Network>> Session::networks()
{
    co_return lift(co_await m_provider->networks());
}

CoreAsync<std::vector<Media>> Session::media()
{
    co_return lift(co_await m_provider->media());
}

CoreAsync<GuestHardware> Session::hardware(const GuestRef& ref)
{
    co_return lift(co_await m_provider->hardware(ref));
}

CoreAsync<Guest> Session::guest(const GuestRef& ref)
{
    auto answer = co_await m_provider->guest(ref);
    // A failed read leaves an older cached entry in place until it ages out.
    if (!answer)
        co_return std::unexpected(CoreError(std::move(answer).error()));
    {
        std::lock_guard guard(m_cache_lock);
        // Kept under the reference asked for, not the one in the answer.
        m_guest_cache.insert_or_assign(ref, CachedGuest { m_clock->now(), *answer });
    }
    co_return std::move(*answer);
}

// The caller must hold m_cache_lock. Ages are cut to whole seconds before the comparison: with a
// life of 20 s, an entry read 19.9 s ago counts as 19 and stays, one read 20 s ago goes.
void Session::purge_guest_cache()
{
    const auto now = m_clock->now();
    std::erase_if(m_guest_cache, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.read_at) >= k_cache_life;
    });
}

CoreAsync<std::vector<Guest>> Session::guests()
{
    auto answer = co_await m_provider->guests();
    if (!answer)
        co_return std::unexpected(CoreError(std::move(answer).error()));
    std::vector<Guest> list = std::move(*answer);
    // Held to the end of the function; there is no co_await after this point. Purging first means
    // that whatever the loop finds is still fresh.
    std::lock_guard guard(m_cache_lock);
    purge_guest_cache();
    if (m_guest_cache.empty())
        co_return list;
    for (auto& g : list) {
        auto found = m_guest_cache.find(g.guest);
        if (found == m_guest_cache.end())
            continue;
        const Guest& cached = found->second.guest;
        // Only these changing values come from the cache; the name and the rest stay as listed. A
        // cached guest that the list no longer has is not added back.
        g.state = cached.state;
        g.cpu_usage = cached.cpu_usage;
        g.mem_used = cached.mem_used;
        g.uptime = cached.uptime;
        g.lock = cached.lock;
    }
    co_return list;
}

std::vector<Guest> keep_guests_named(std::vector<Guest> guests, std::string_view name)
{
    std::erase_if(guests, [&](const Guest& g) { return g.name != name; });
    return guests;
}

// Ids win over names: if one guest has the id 100 and another is called "100", the text "100"
// gives the first.
CoreAsync<Guest> Session::find_guest(std::string text)
{
    auto listed = co_await guests();
    auto all = SW_CO_TRY(std::move(listed));
    std::vector<Guest> by_id;
    // Copied, not moved, because the name search below needs the whole list.
    std::ranges::copy_if(all, std::back_inserter(by_id), [&](const Guest& g) { return g.guest.id == text; });
    if (by_id.size() == 1)
        co_return std::move(by_id.front());
    if (by_id.size() > 1)
        co_return std::unexpected(
            CoreError::config(fmt::format("{} guests have the id {}; name the node as well", by_id.size(), text)));
    auto by_name = keep_guests_named(std::move(all), text);
    if (by_name.size() == 1)
        co_return std::move(by_name.front());
    // No match is a provider not_found error, while an ambiguous text is a config error.
    if (by_name.empty())
        co_return std::unexpected(CoreError(ProviderError::not_found("guest " + text)));
    co_return std::unexpected(CoreError::config(
        fmt::format("{} guests are called {}; use the id of the one you mean", by_name.size(), text)));
}

boost::asio::awaitable<void> Session::refresh_guest(const Change& change, ChangeOutcome outcome)
{
    // Backups, new guests and uploaded media leave every cached guest as it was.
    const bool touches_no_guest = std::holds_alternative<change::BackupDelete>(change.kind)
        || std::holds_alternative<change::BackupProtect>(change.kind)
        || std::holds_alternative<change::BackupVerify>(change.kind)
        || std::holds_alternative<change::BackupRestore>(change.kind)
        || std::holds_alternative<change::GuestCreate>(change.kind)
        || std::holds_alternative<change::MediaAdd>(change.kind);
    if (touches_no_guest)
        co_return;
    const GuestRef* ref = change.guest();
    if (!ref)
        co_return;
    // Only a deletion that succeeded drops the entry unread. After any other outcome the guest may
    // still exist, so it is read again below.
    if (std::holds_alternative<change::GuestDelete>(change.kind) && outcome == ChangeOutcome::succeeded) {
        std::lock_guard guard(m_cache_lock);
        m_guest_cache.erase(*ref);
        co_return;
    }
    // The copy lives in this coroutine's frame, so the reference passed to guest() stays valid
    // across the await.
    const GuestRef copy = *ref;
    (void)co_await guest(copy); // a failed re-read is dropped
}

// The flag picks the wording: when the step may have run, the text leaves out the claim that the
// guest has not been started and asks the reader to look first.
CoreError made_but_not_finished(
    std::string_view guest_name, std::string_view step, std::string_view reason, bool step_may_have_run)
{
    if (step_may_have_run)
        return CoreError::config(fmt::format(
            "{} was made, but {} may not have finished: {}. Look at it on its page: finish it there or delete it",
            guest_name, step, reason));
    return CoreError::config(fmt::format(
        "{} was made, but {} did not happen: {}. It has not been started; finish it on its page or delete it",
        guest_name, step, reason));
}

} // namespace stallwick::core
