/*
 * Runs virsh for one connection and keeps in memory what has to last between runs: the host's
 * name, counter samples and finished tasks. A run first passes pin_if_missing, and a host key
 * refused by the real runner goes through explain_untrusted before the caller sees the error.
 * Guest reads check the reference with guest_uuid, which needs host_name, and then ask through
 * virsh_read. A change runs through virsh, and finish_change records its outcome as a task. m_lock
 * guards the kept state and is let go before a coroutine waits. The free functions at the end
 * build error and cleanup texts.
 */
#include "libvirt/libvirt_provider.hpp"

#include "libvirt/provider_steps.hpp"
#include "libvirt/virsh_errors.hpp"
#include "libvirt/virsh_runner.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/host_keys.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace stallwick::libvirt {

using remote::check_host_key;
using remote::known_hosts_file;
using remote::pin_host_key;

using namespace provider;

namespace {

// A code point below U+0020, U+007F, or U+0080 to U+009F (in UTF-8: C2 80 to C2 9F).
bool has_control_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative and count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        // Bytes 0x80 to 0x9f are control characters only after C2. They also end ordinary letters,
        // so they are not refused alone: C2 85 is refused, while C3 80 (a capital A with grave)
        // and C2 A0 pass.
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

} // namespace

LibvirtProvider::LibvirtProvider(LibvirtHost host, std::optional<std::string> user_label, LibvirtTools tools)
    : m_host(std::move(host))
    , m_user_label(std::move(user_label))
    , m_tools(std::move(tools))
{
}

std::chrono::steady_clock::time_point LibvirtProvider::monotonic_now() const
{
    return m_tools.monotonic_now ? m_tools.monotonic_now() : std::chrono::steady_clock::now();
}

std::optional<UnixTime> LibvirtProvider::unix_now() const
{
    if (m_tools.unix_now)
        return m_tools.unix_now();
    const auto since
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 gives no time at all; the tasks recorded here then carry 0.
    if (since.count() < 0)
        return std::nullopt;
    return since.count();
}

// ssh with a saved fingerprint trusts nothing but the pinned file, so a connection whose file
// is not written yet would fail every run as "unknown key" although its key was saved.
Async<void> LibvirtProvider::pin_if_missing()
{
    const auto pinned = known_hosts_file(m_host);
    std::error_code ignored;
    // With an error code given, exists answers false instead of throwing when the file cannot be
    // looked at, so that case goes on to pinning too. No path means there is nothing to pin.
    if (!pinned || std::filesystem::exists(*pinned, ignored))
        co_return Result<void> {};
    auto pinning = pin_host_key(m_host);
    co_return co_await std::move(pinning);
}

Async<std::string> LibvirtProvider::virsh(std::vector<std::string> arguments, std::chrono::seconds limit,
    std::optional<std::string> input, VirshLocale locale)
{
    auto pinning = pin_if_missing();
    auto pinned = co_await std::move(pinning);
    SW_CO_TRY(std::move(pinned));
    // A runner from the tools is given no locale, and its answer goes back untouched: an untrusted
    // error from it does not reach explain_untrusted.
    if (m_tools.run_virsh) {
        auto run = m_tools.run_virsh(m_host, std::move(arguments), limit, std::move(input));
        co_return co_await std::move(run);
    }
    auto run = run_virsh(m_host, std::move(arguments), limit, std::move(input), locale);
    auto ran = co_await std::move(run);
    // A refused host key is looked into; any other error, a stopped run's among them, is
    // answered as it is, without another wait.
    if (!ran && ran.error().kind == ProviderErrorKind::untrusted) {
        auto explaining = explain_untrusted(std::move(ran).error());
        auto explained = co_await std::move(explaining);
        co_return std::unexpected(std::move(explained));
    }
    co_return ran;
}

// With the tools of a test, each command is its own run, as the tools know them.
boost::asio::awaitable<std::vector<Result<std::string>>> LibvirtProvider::virsh_commands(
    std::vector<std::vector<std::string>> commands, std::chrono::seconds limit, VirshLocale locale)
{
    auto pinning = pin_if_missing();
    auto pinned = co_await std::move(pinning);
    // The pinning error is repeated once per command, so callers can still match answers to
    // commands by position, and virsh_read finds its one answer.
    if (!pinned)
        co_return std::vector<Result<std::string>>(commands.size(), std::unexpected(pinned.error()));
    std::vector<Result<std::string>> answers;
    if (m_tools.run_virsh) {
        // The commands run one after another, which keeps the answers in the order of the
        // commands.
        for (auto& command : commands) {
            auto run = m_tools.run_virsh(m_host, std::move(command), limit, std::nullopt);
            answers.push_back(co_await std::move(run));
        }
        co_return answers;
    }
    auto run = run_virsh_commands(m_host, std::move(commands), limit, locale, m_tools.keep_virsh ? &m_shells : nullptr);
    answers = co_await std::move(run);
    // Every command refused for the host's key was refused for the same one.
    std::optional<ProviderError> explained;
    for (auto& answer : answers) {
        if (answer || answer.error().kind != ProviderErrorKind::untrusted)
            continue;
        if (!explained) {
            auto explaining = explain_untrusted(answer.error());
            explained = co_await std::move(explaining);
        }
        answer = std::unexpected(*explained);
    }
    co_return answers;
}

Async<std::string> LibvirtProvider::virsh_read(
    std::vector<std::string> arguments, std::chrono::seconds limit, VirshLocale locale)
{
    std::vector<std::vector<std::string>> commands;
    commands.push_back(std::move(arguments));
    auto asking = virsh_commands(std::move(commands), limit, locale);
    auto answers = co_await std::move(asking);
    // front() relies on virsh_commands giving one answer per command; exactly one command was
    // passed.
    co_return std::move(answers.front());
}

// ssh refusing a pinned host reads as "unknown key"; when the saved key is pinned already,
// the likelier truth is that the server now shows another key, and the user is told so with
// both fingerprints. The pinned file is left as it is.
boost::asio::awaitable<ProviderError> LibvirtProvider::explain_untrusted(ProviderError error)
{
    const auto pinned = known_hosts_file(m_host);
    std::error_code ignored;
    // Without a pinned file there is no saved key that the server could now differ from, so the
    // first error stands.
    if (error.kind != ProviderErrorKind::untrusted || !pinned || !std::filesystem::exists(*pinned, ignored))
        co_return error;
    auto checking = check_host_key(m_host);
    auto checked = co_await std::move(checking);
    // Only a second untrusted answer replaces the first error, as it is the one that describes the
    // keys. If the check succeeds, or fails for another reason such as a timeout, the caller still
    // gets what the run itself reported.
    if (!checked && checked.error().kind == ProviderErrorKind::untrusted)
        co_return std::move(checked).error();
    co_return error;
}

Async<std::string> LibvirtProvider::virsh_file(
    std::vector<std::string> arguments, const std::filesystem::path& file, std::chrono::seconds limit)
{
    auto pinning = pin_if_missing();
    auto pinned = co_await std::move(pinning);
    SW_CO_TRY(std::move(pinned));
    // This goes to run_virsh_file even when m_tools holds a runner, so such a runner does not see
    // the command.
    auto run = run_virsh_file(m_host, std::move(arguments), file, limit);
    auto ran = co_await std::move(run);
    if (!ran && ran.error().kind == ProviderErrorKind::untrusted) {
        auto explaining = explain_untrusted(std::move(ran).error());
        auto explained = co_await std::move(explaining);
        co_return std::unexpected(std::move(explained));
    }
    co_return ran;
}

Async<std::string> LibvirtProvider::host_name()
{
    {
        // The block ends the lock before the wait below: a coroutine may resume on another thread,
        // and a mutex must be unlocked by the thread that locked it. Two callers arriving before
        // the name is known may therefore both ask, and each stores its answer.
        std::lock_guard lock(m_lock);
        if (m_host_name)
            co_return *m_host_name;
    }
    auto asking = virsh_read({ "hostname" }, k_read_limit);
    auto answer = co_await std::move(asking);
    const auto output = SW_CO_TRY(std::move(answer));
    // virsh ends its output with a line break, which would otherwise count as a control character
    // and make every name a bad answer. A refused name is not kept, so the next call asks again.
    const std::string name(text::trim_ascii_space(output));
    if (name.empty() || has_control_character(name))
        co_return std::unexpected(ProviderError::bad_answer("libvirt gave no host name"));
    std::lock_guard lock(m_lock);
    m_host_name = name;
    co_return name;
}

// The kind and the id are checked before the host name is asked for, so a malformed id costs no
// run and is not passed on to virsh by the callers here. ref is held by reference across the wait,
// so the caller must keep it alive until the answer is there.
Async<std::string> LibvirtProvider::guest_uuid(const GuestRef& ref)
{
    if (ref.kind != GuestKind::vm || !is_uuid(ref.id))
        co_return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a libvirt guest id", ref.id)));
    auto asking = host_name();
    auto named = co_await std::move(asking);
    const auto name = SW_CO_TRY(std::move(named));
    if (ref.node != name)
        co_return std::unexpected(
            ProviderError::not_found(fmt::format("this connection has no host called {}", ref.node)));
    co_return ref.id;
}

Async<DomainStats> LibvirtProvider::guest_stats(const GuestRef& ref)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    const auto id = SW_CO_TRY(std::move(checked));
    // domstats is limited to the groups named here. Code that reads a field of another group needs
    // its flag added; console, for one, depends on --state.
    auto asking = virsh_read(
        { "domstats", "--raw", "--state", "--cpu-total", "--balloon", "--vcpu", "--interface", "--block", id },
        k_read_limit);
    auto answer = co_await std::move(asking);
    const auto stats = SW_CO_TRY(std::move(answer));
    auto records = parse_domstats(stats);
    if (records.empty())
        co_return std::unexpected(ProviderError::bad_answer("libvirt gave no statistics for the guest"));
    co_return std::move(records.front());
}

Guest LibvirtProvider::update_rates(Guest guest, const StatFields& fields)
{
    const auto now = monotonic_now();
    std::lock_guard lock(m_lock);
    return m_guest_rates.add_guest_rates(std::move(guest), fields, now);
}

void LibvirtProvider::forget_guest(const std::string& id)
{
    std::lock_guard lock(m_lock);
    m_guest_rates.forget(id);
}

// The first sample is only kept; a later one gives the use since the kept one, unless the
// counters went back (the host restarted), which keeps both the old sample and the old use.
std::optional<double> LibvirtProvider::host_cpu_usage(std::optional<HostCpuTimes> sample)
{
    std::lock_guard lock(m_lock);
    auto& kept = m_host_sample;
    // A missing sample clears the old sample and the old use, so the next sample counts as a first
    // one again.
    if (!sample) {
        kept = {};
        return std::nullopt;
    }
    if (!kept.times) {
        kept.times = sample;
        return kept.usage;
    }
    // The total must have grown, which rules out a division by zero when two samples are equal,
    // and busy must not have shrunk, so the use cannot be negative. Example: busy from 300 to 350
    // and total from 1000 to 1200 gives 50 / 200 = 0.25.
    if (sample->total > kept.times->total && sample->busy >= kept.times->busy) {
        const double usage = static_cast<double>(sample->busy - kept.times->busy)
            / static_cast<double>(sample->total - kept.times->total);
        // Busy time can have grown by more than the total between two samples; the use is held at
        // 1.0 then.
        kept.usage = std::min(usage, 1.0);
        kept.times = sample;
    }
    return kept.usage;
}

TaskHandle LibvirtProvider::record_task(
    const std::string& kind, const GuestRef& ref, UnixTime started, const std::expected<void, ProviderError>& outcome)
{
    const UnixTime ended = unix_now().value_or(0);
    std::lock_guard lock(m_lock);
    // The counter only goes up, and under the lock, so ids begin at "stallwick-1" and are not used
    // again within this provider, even after their task was dropped.
    ++m_task_counter;
    TaskInfo task;
    task.id = fmt::format("stallwick-{}", m_task_counter);
    // The asked host name is preferred; the reference's node stands in while the name is not known
    // yet.
    task.node = m_host_name.value_or(ref.node);
    task.kind = kind;
    task.target = ref.id;
    task.user = m_user_label;
    task.started = started;
    task.ended = ended;
    // An error after which the change may still have taken place is kept as unknown, not failed,
    // so the task list does not claim that nothing happened.
    if (outcome)
        task.state = TaskState::ok();
    else if (outcome.error().may_have_run())
        task.state = TaskState::unknown(outcome.error().display_text());
    else
        task.state = TaskState::failed(outcome.error().display_text());
    // Newest goes in front, which tasks relies on for its order. One task comes in per call, so
    // dropping one from the back is enough to hold the limit: the 201st pushes out the first.
    m_tasks.push_front(task);
    if (m_tasks.size() > k_max_local_tasks)
        m_tasks.pop_back();
    return TaskHandle { task.node, task.id };
}

Result<TaskHandle> LibvirtProvider::finish_change(
    const std::string& kind, const GuestRef& ref, UnixTime started, std::expected<void, ProviderError> outcome)
{
    // The task is recorded before the outcome is looked at. A failed change thus stays in the list
    // although its caller gets only the error and no handle.
    auto handle = record_task(kind, ref, started, outcome);
    SW_TRY(outcome);
    return handle;
}

// The kind is held by value: a coroutine outlives the temporaries its caller passes.
Async<TaskHandle> LibvirtProvider::change_as_task(
    std::string kind, const GuestRef& ref, std::vector<std::string> arguments)
{
    auto checking = guest_uuid(ref);
    auto checked = co_await std::move(checking);
    SW_CO_TRY(std::move(checked));
    // The start is taken after the reference check, so time spent asking for the host's name is
    // not counted as part of the change.
    const UnixTime started = unix_now().value_or(0);
    // This uses virsh and not virsh_read, since the kept virsh is for reads only.
    auto running = virsh(std::move(arguments), k_change_limit);
    auto ran = co_await std::move(running);
    // A default outcome means success; only an error is carried over, and what virsh printed is
    // dropped.
    std::expected<void, ProviderError> outcome;
    if (!ran)
        outcome = std::unexpected(std::move(ran).error());
    co_return finish_change(kind, ref, started, std::move(outcome));
}

Async<std::vector<TaskInfo>> LibvirtProvider::tasks(std::size_t limit)
{
    std::lock_guard lock(m_lock);
    // A limit above the number kept is cut down, so the end iterator stays inside the deque: limit
    // 50 with 3 tasks copies 3. The copy is made under the lock, and later changes do not touch
    // it.
    const auto count = std::min(limit, m_tasks.size());
    co_return std::vector<TaskInfo>(m_tasks.begin(), m_tasks.begin() + static_cast<std::ptrdiff_t>(count));
}

Async<TaskInfo> LibvirtProvider::task(const TaskHandle& handle)
{
    std::lock_guard lock(m_lock);
    for (const auto& kept : m_tasks) {
        if (kept.id == handle.id)
            co_return kept;
    }
    co_return std::unexpected(ProviderError::not_found(fmt::format("task {}", handle.id)));
}

ProviderError not_a_disk_file(const std::string& slot)
{
    return ProviderError::refused(fmt::format("{} is not a disk file; start the guest to resize it", slot));
}

ProviderError disk_not_found(const std::string& slot)
{
    return ProviderError::not_found(fmt::format("disk \"{}\"", slot));
}

ProviderError card_not_found(const std::string& slot)
{
    return ProviderError::not_found(fmt::format("network card \"{}\"", slot));
}

std::string unfinished_mark(const std::string& name)
{
    // "image.iso" becomes "image.iso.part", which no longer ends in .iso, so the mark itself does
    // not look like a CD image.
    return name + ".part";
}

std::string left_on_host(const std::vector<std::string>& what, const std::vector<std::string>& commands)
{
    // The text opens with a full stop and a space, to follow straight after an error text that has
    // none. The commands are put in as given, so any quoting is up to the caller; joined by "; "
    // they can be run as one shell line.
    return fmt::format(". Left on the host, as libvirt could not be asked to remove it: {}; remove it once libvirt "
                       "answers again, with: {}",
        fmt::join(what, ", "), fmt::join(commands, "; "));
}

std::string left_where(const LibvirtHost& remote)
{
    return remote.host ? fmt::format("host {}", *remote.host) : std::string("this computer");
}

std::string removed_from_host(const std::vector<std::string>& what)
{
    return fmt::format(". Removed from the host again: {}", fmt::join(what, ", "));
}

std::optional<std::string> absolute_path_only(const std::optional<std::string>& path)
{
    // No path, an empty one and a relative one such as "disk.img" all give none.
    if (path && path->starts_with('/'))
        return path;
    return std::nullopt;
}

} // namespace stallwick::libvirt
