#pragma once

// One open connection: its provider, the busy set of change targets, the
// short-lived guest-details cache and the shared audit sink. Used by several
// tasks at once; its two locks are each held for one lookup or update only,
// never while a server is being waited on, and never both at once.

#include "console/console_clients.hpp"
#include "core/audit_log.hpp"
#include "core/changes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/secrets.hpp"
#include "platform/stop_notes.hpp"
#include "provider-api/provider.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace stallwick::core {

template <class T> using CoreResult = std::expected<T, CoreError>;
template <class T> using CoreAsync = boost::asio::awaitable<CoreResult<T>>;

class Session;

// Whether a session may change anything on its server.
enum class Access : std::uint8_t { read_only, writable };

// Whether a change's task ended well; a failed one and one whose end is not
// known both count as not succeeded.
enum class ChangeOutcome : std::uint8_t { succeeded, not_succeeded };

// The waits of a console opening (see Session::open_console).
struct ConsoleTimes {
    std::chrono::milliseconds vnc_first_event { 6000 };
    std::chrono::milliseconds rdp_first_event { 24000 };
    std::chrono::milliseconds retry_pause { 500 }; // after a console that closed at once
};

// Holds a change's target in its session's busy set for as long as it lives.
class BusyGuard {
public:
    BusyGuard(BusyGuard&& other) noexcept
        : m_session(other.m_session)
        , m_target(std::move(other.m_target))
    {
        other.m_session = nullptr;
    }
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard();

    const std::string& target() const { return m_target; }

private:
    friend class Session;
    BusyGuard(Session& session, std::string target)
        : m_session(&session)
        , m_target(std::move(target))
    {
    }
    Session* m_session;
    std::string m_target;
};

class Session {
public:
    Session(std::string name, Access access, std::unique_ptr<provider::Provider> provider,
        std::shared_ptr<AuditSink> audit, std::shared_ptr<Clock> clock = steady_clock());
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& name() const { return m_name; }
    bool is_read_only() const { return m_access == Access::read_only; }
    // For the operations the session does not wrap (history, disk copies).
    provider::Provider& provider() const { return *m_provider; }

    // Records one audit entry when the session has a sink.
    void audit(std::string target, std::string operation, std::string outcome) const;
    void audit_change(const Change& change, std::string outcome) const;
    // Until it goes, a second stop that ends the program gives the change its audit line
    // (platform/stop_notes.hpp); it holds what it needs of the session.
    platform::OwedOutcome owe_outcome(std::string target, std::string operation) const;

    // Reads: the provider's answer, or its error as kind provider.
    CoreAsync<provider::ServerInfo> info();
    boost::asio::awaitable<provider::CapabilityList> capabilities();
    CoreAsync<std::vector<provider::Node>> nodes();
    // The provider's list with fresh cached details laid over it.
    CoreAsync<std::vector<provider::Guest>> guests();
    // One guest, also kept in the cache.
    CoreAsync<provider::Guest> guest(const provider::GuestRef& ref);
    CoreAsync<std::vector<provider::Storage>> storages();
    CoreAsync<provider::GuestConfig> guest_config(const provider::GuestRef& ref);
    CoreAsync<std::vector<provider::Snapshot>> snapshots(const provider::GuestRef& ref);
    CoreAsync<std::vector<provider::TaskInfo>> tasks(std::size_t limit);
    CoreAsync<provider::BackupList> backups(const std::optional<std::string>& store);
    CoreAsync<std::string> next_guest_id();
    CoreAsync<std::vector<provider::Network>> networks();
    CoreAsync<std::vector<provider::Media>> media();
    CoreAsync<provider::GuestHardware> hardware(const provider::GuestRef& ref);

    // One guest by id, else by name; config errors when the choice is ambiguous.
    CoreAsync<provider::Guest> find_guest(std::string text);
    // Brings the cache up to date after a change; never fails.
    boost::asio::awaitable<void> refresh_guest(const Change& change, ChangeOutcome outcome);

    // The checks before a change: read-only, the change's own check,
    // confirmation, and the busy target, which the guard then holds.
    CoreResult<BusyGuard> check_change(const Change& change, Confirmation confirmation);
    // Runs one change (a new guest with extras in steps) and follows its task.
    CoreAsync<provider::TaskInfo> run_change(Change change, Confirmation confirmation, Clock::duration timeout);
    // Follows a task started outside a change, without audit lines.
    CoreAsync<provider::TaskInfo> wait_for_task(provider::TaskHandle handle, Clock::duration timeout);

    // Opens the guest's console (VNC, or RDP for a link with an RDP target,
    // signing in with `login`), view-only on a read-only session. Tries up to
    // three provider links, each until its console's first event, and audits
    // only the outcome: "opened" or "failed: ...". Gives the running console's
    // handle, which then belongs to the caller; `events` gets every event of
    // that console (from its thread), and nothing of attempts given up. Fails
    // with the provider's error (kind provider; timeout "the console did not
    // answer", refused "the console closed: ..."), or needs_login when an RDP
    // console has no login or the host refused it.
    CoreAsync<console::ConsoleHandle> open_console(std::shared_ptr<console::EventSink> events, provider::GuestRef guest,
        std::optional<ConsoleLogin> login, const console::ConsoleClients& clients = console::library_clients());
    // Audits a failed console opening ("failed: " and the error's text) and
    // gives the error as kind provider.
    CoreError console_failed(
        const provider::GuestRef& guest, std::string_view operation, provider::ProviderError error) const;
    // Set before consoles are opened.
    void set_console_times(ConsoleTimes times);

    // How long a read guest's details are laid over the guest list.
    static constexpr std::chrono::seconds k_cache_life { 20 };

private:
    friend class BusyGuard;
    struct CachedGuest {
        Clock::time_point read_at;
        provider::Guest guest;
    };
    struct RefHash {
        std::size_t operator()(const provider::GuestRef& ref) const
        {
            std::size_t h = std::hash<std::string> {}(ref.node);
            h = h * 31 + static_cast<std::size_t>(ref.kind);
            return h * 31 + std::hash<std::string> {}(ref.id);
        }
    };

    void purge_guest_cache();
    CoreAsync<provider::TaskInfo> run_one(Change change, Confirmation confirmation, Clock::duration timeout);
    CoreAsync<provider::TaskInfo> run_in_steps(Change change, Confirmation confirmation, Clock::duration timeout);
    CoreAsync<provider::TaskInfo> follow_task(
        const Change& change, const provider::TaskHandle& handle, Clock::duration timeout);
    provider::Async<provider::MaybeTask> start_operation(const Change& change);

    std::string m_name;
    Access m_access;
    std::unique_ptr<provider::Provider> m_provider;
    std::shared_ptr<AuditSink> m_audit;
    std::shared_ptr<Clock> m_clock;

    std::mutex m_busy_lock;
    std::set<std::string> m_busy;
    std::mutex m_cache_lock;
    std::unordered_map<provider::GuestRef, CachedGuest, RefHash> m_guest_cache;
    ConsoleTimes m_console_times;
};

// The guests whose name is exactly `name`, in their order.
std::vector<provider::Guest> keep_guests_named(std::vector<provider::Guest> guests, std::string_view name);

// "{} was made, but {} did not happen: {}. It has not been started; ...", or, when the step
// may have been made all the same, "... may not have finished: ...".
CoreError made_but_not_finished(
    std::string_view guest_name, std::string_view step, std::string_view reason, bool step_may_have_run);

} // namespace stallwick::core
