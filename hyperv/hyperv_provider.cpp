/*
 * Runs PowerShell scripts on one Hyper-V host and turns their JSON answers into the provider's
 * types. Queries go through read_script on the provider's session; calls about a guest first pass
 * check_guest_ref, which gives back the id to send. run_change waits for its script and then
 * records a task, while start_job records the task first and leaves the work to a session of its
 * own. The host's name, the task counter and the task list sit in a shared block under one mutex,
 * which a job keeps alive to write its end. The user's name has a separate mutex, and server_info
 * refreshes it together with the host's name.
 */
#include "hyperv/hyperv_provider.hpp"

#include "hyperv/answer_readers.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/console_tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace stallwick::hyperv {

namespace asio = boost::asio;
using namespace provider;
using nlohmann::json;

namespace {

// The port is the same for each guest; console() tells guests apart by the id it puts in the
// RdpTarget.
constexpr std::uint16_t k_console_port = 2179;

// The braces fill TaskInfo by position, so this order must follow the order in which TaskInfo
// takes its values.
TaskInfo task_info(const HyperVTask& task)
{
    return { task.id, task.node, task.kind, task.target, task.user, task.started, task.ended, task.outcome };
}

// New tasks are pushed to the front, so the one at the back was added first and goes first. The
// caller must hold the shared mutex. A task still running can be dropped as well; its job then
// finds no entry to finish.
void keep_newest(std::deque<HyperVTask>& tasks)
{
    while (tasks.size() > k_task_list_size)
        tasks.pop_back();
}

// The word is used twice by power(): as the script's "action" and as the kind shown in the task
// list.
std::string_view power_word(PowerAction action)
{
    switch (action) {
    case PowerAction::start:
        return "start";
    case PowerAction::shutdown:
        return "shutdown";
    case PowerAction::stop:
        return "stop";
    case PowerAction::reboot:
        return "reboot";
    case PowerAction::reset:
        return "reset";
    case PowerAction::suspend:
        return "suspend";
    case PowerAction::resume:
        return "resume";
    }
    return "start";
}

// The job task: its own session, its own process, its end written into the list. The process
// answers a read first, so that once the job's line has gone, its PowerShell ending is told as
// one after which the change may have been made, as on the connection's own session, not as a
// start that failed.
asio::awaitable<void> run_ps_session_task(
    remote::RemoteHost remote, std::shared_ptr<HyperVShared> shared, std::string id, std::string script, json arguments)
{
    PsSession session;
    const json no_arguments = json::object(); // held by reference until the run ends
    auto starting = session.run(remote, scripts::probe, no_arguments, k_read_limit, ScriptEffect::reads);
    auto outcome = co_await std::move(starting);
    // If the probe fails, the job's script is never sent and the probe's error becomes the outcome
    // of the task.
    if (outcome) {
        auto running = session.run(remote, script, arguments, k_job_limit, ScriptEffect::changes);
        outcome = co_await std::move(running);
    }
    // The lock is taken after the last co_await. Held across a suspension, it could block other
    // users of the list for the whole job and be released on a different thread.
    std::lock_guard guard(shared->mutex);
    // The entry is looked up by id because the list may have shifted, or dropped the task, while
    // the job ran. If it is gone, nothing is written.
    for (auto& task : shared->tasks) {
        if (task.id != id)
            continue;
        task.ended = unix_now();
        // The order of these tests matters: an error after which the script may have run gives
        // "unknown" before its kind is looked at, so a change that may have happened is not told
        // as failed. A refusal shows its bare text, other failures their display text.
        if (outcome)
            task.outcome = TaskState::ok();
        else if (outcome.error().may_have_run())
            task.outcome = TaskState::unknown(outcome.error().display_text());
        else if (outcome.error().kind == ProviderErrorKind::refused)
            task.outcome = TaskState::failed(outcome.error().text);
        else
            task.outcome = TaskState::failed(outcome.error().display_text());
        break;
    }
}

} // namespace

// Whole seconds, with the fraction cut off: 1.9 seconds after the epoch gives 1. A clock set five
// seconds before the epoch gives -5 and so no time at all, which is why task times are optional.
std::optional<UnixTime> unix_now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0)
        return std::nullopt;
    return static_cast<UnixTime>(seconds);
}

// The user given here is shown on tasks until server_info gets a name from the host and replaces
// it.
HyperVProvider::HyperVProvider(remote::RemoteHost remote, std::optional<std::string> task_user)
    : m_remote(std::move(remote))
    , m_task_user(std::move(task_user))
{
}

// Returns a copy made under the lock, since server_info may write the name at the same time.
std::optional<std::string> HyperVProvider::task_user()
{
    std::lock_guard guard(m_user_mutex);
    return m_task_user;
}

// The arguments are taken by value so that they live in this frame until the run ends, as the
// session holds them by reference. The script is only a view, so its text must be kept alive by
// the caller for as long.
Async<json> HyperVProvider::run_script(std::string_view script, json arguments, std::chrono::seconds limit)
{
    auto running = m_session.run(m_remote, script, arguments, limit, ScriptEffect::changes);
    co_return co_await std::move(running);
}

// Differs from run_script in marking the script as a read, so a script that changes anything on
// the host must not be sent through here.
Async<json> HyperVProvider::read_script(std::string_view script, json arguments, std::chrono::seconds limit)
{
    auto running = m_session.run(m_remote, script, arguments, limit, ScriptEffect::reads);
    co_return co_await std::move(running);
}

// Asks the host once and then answers from the shared block. A failed probe stores nothing, so the
// next call asks again. Two early callers may both probe; each then stores the name it got.
Async<std::string> HyperVProvider::host_name()
{
    {
        // The inner block gives up the lock before the probe is awaited.
        std::lock_guard guard(m_shared->mutex);
        if (m_shared->host_name)
            co_return *m_shared->host_name;
    }
    auto running = read_script(scripts::probe, json::object());
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    auto name = SW_CO_TRY(read_host_name(value));
    std::lock_guard guard(m_shared->mutex);
    m_shared->host_name = name;
    co_return name;
}

// Checks a guest reference and gives back the id in lower case, the form the scripts are sent.
// Kind and id are tested before the host's name is needed, so a malformed reference fails without
// a round trip.
Async<std::string> HyperVProvider::check_guest_ref(const GuestRef& ref)
{
    if (ref.kind != GuestKind::vm || !is_hyperv_guest_id(ref.id))
        co_return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a Hyper-V guest id", ref.id)));
    auto asking = host_name();
    auto host = co_await std::move(asking);
    const auto name = SW_CO_TRY(std::move(host));
    // Names are compared without regard to ASCII case, so "HV01" and "hv01" are the same host.
    if (text::ascii_lower(ref.node) != text::ascii_lower(name))
        co_return std::unexpected(
            ProviderError::not_found(fmt::format("this connection has no host called {}", ref.node)));
    co_return text::ascii_lower(ref.id);
}

// Records a change that has already ended, well or badly, and returns its handle. The outcome is
// only read, so callers can still move the error out of it afterwards.
TaskHandle HyperVProvider::new_task_record(
    const std::string& kind, const GuestRef& ref, std::optional<UnixTime> started, const Result<json>& outcome)
{
    // Read before the shared lock is taken, so the user mutex and the shared mutex are not held
    // together. start_job does the same.
    const auto user = task_user();
    std::lock_guard guard(m_shared->mutex);
    ++m_shared->counter;
    HyperVTask task;
    // With the counter at 7 before the call, the id is "stallwick-8". The counter only goes up, so
    // dropping old tasks does not free their ids.
    task.id = fmt::format("stallwick-{}", m_shared->counter);
    // The host's own spelling of its name is preferred; the caller's stands in only while none is
    // stored.
    task.node = m_shared->host_name.value_or(ref.node);
    task.kind = kind;
    task.target = ref.id;
    task.user = user;
    task.started = started;
    task.ended = unix_now();
    task.outcome = outcome ? TaskState::ok() : TaskState::failed(outcome.error().display_text());
    // Made before the task is moved into the list, because the move may leave its strings empty.
    TaskHandle handle { task.node, task.id };
    m_shared->tasks.push_front(std::move(task));
    keep_newest(m_shared->tasks);
    return handle;
}

// Runs a change on one guest and waits for it. A reference that fails its check leaves no record;
// a script that fails is recorded and its error returned, so the caller gets no handle but the
// list shows the attempt.
Async<TaskHandle> HyperVProvider::run_change(
    const GuestRef& ref, std::string_view script, json arguments, std::string kind, std::chrono::seconds limit)
{
    auto checking = check_guest_ref(ref);
    auto checked = co_await std::move(checking);
    auto id = SW_CO_TRY(std::move(checked));
    // Sets or replaces "id", so the arguments must be a JSON object and callers need not give the
    // id themselves.
    arguments["id"] = std::move(id);
    const auto started = unix_now();
    auto running = run_script(script, std::move(arguments), limit);
    auto outcome = co_await std::move(running);
    auto handle = new_task_record(kind, ref, started, outcome);
    if (!outcome)
        co_return std::unexpected(std::move(outcome).error());
    co_return handle;
}

// Must be given values that are already checked, as it only records the task and spawns the job.
// The record has no end time until the job writes one.
TaskHandle HyperVProvider::start_job(const asio::any_io_executor& executor, std::string kind, std::string target,
    std::string node, std::string_view script, json arguments)
{
    const auto user = task_user();
    HyperVTask task;
    {
        // The task is listed before the job is spawned, so even a job that ends at once finds its
        // entry. The block ends first because the job needs the same mutex.
        std::lock_guard guard(m_shared->mutex);
        ++m_shared->counter;
        task.id = fmt::format("stallwick-{}", m_shared->counter);
        task.node = std::move(node);
        task.kind = std::move(kind);
        task.target = std::move(target);
        task.user = user;
        task.started = unix_now();
        // Copied, not moved, since the id and node are still needed for the job and the handle.
        m_shared->tasks.push_front(task);
        keep_newest(m_shared->tasks);
    }
    // The job owns copies of all it needs, so it may outlive this provider.
    // Owned by the run time, which cancels it and waits for it when it ends.
    platform::spawn_owned(
        executor, run_ps_session_task(m_remote, m_shared, task.id, std::string(script), std::move(arguments)));
    return { task.node, task.id };
}

// Tests the host step by step, from the PowerShell module to the service to the guest list, and
// returns the first failure. The user and host name are stored only when all of these have passed.
Async<ServerInfo> HyperVProvider::server_info()
{
    auto checking = read_script(scripts::host_check, json::object());
    auto checked = co_await std::move(checking);
    const auto answer = SW_CO_TRY(std::move(checked));
    const auto host = SW_CO_TRY(read_host_name(answer));
    const auto module = answer.find("module");
    // A missing key and anything other than the JSON boolean true are treated alike, so the text
    // "true" would not do.
    if (module == answer.end() || *module != true)
        co_return std::unexpected(ProviderError::unreachable(fmt::format(
            "{} has no Hyper-V PowerShell module: Hyper-V or its management tools are not installed there", host)));
    const auto vmms = answer.find("vmms");
    // A status that is missing or not text becomes empty, which fails the test below and leaves
    // the brackets out of the message; "Stopped" would be shown as "(Stopped)".
    const std::string status = vmms != answer.end() && vmms->is_string() ? vmms->get<std::string>() : std::string();
    if (status != "Running")
        co_return std::unexpected(
            ProviderError::unreachable(fmt::format("Hyper-V's management service (vmms) is not running on {}{}", host,
                status.empty() ? std::string() : fmt::format(" ({})", status))));

    // The guests are read only to find out whether they can be; the list itself is dropped.
    auto listing = read_script(scripts::guests, json::object());
    auto listed = co_await std::move(listing);
    SW_CO_TRY(std::move(listed));

    std::optional<std::string> identity;
    {
        std::lock_guard guard(m_user_mutex);
        // A user "ops" becomes "ops (SSH)". If the answer has no user, the earlier name stays and
        // is reported as the identity.
        if (const auto user = answer.find("user"); user != answer.end() && user->is_string() && !user->empty())
            m_task_user = fmt::format("{} (SSH)", user->get<std::string>());
        identity = m_task_user;
    }
    {
        std::lock_guard guard(m_shared->mutex);
        m_shared->host_name = host;
    }
    ServerInfo info;
    info.provider = ProviderKind::hyperv;
    const auto os = answer.find("os");
    const bool has_os = os != answer.end() && os->is_string() && !os->empty();
    info.product = has_os ? fmt::format("Hyper-V ({})", os->get<std::string>()) : std::string("Hyper-V");
    const auto build = answer.find("build");
    info.version = build != answer.end() && build->is_string() ? build->get<std::string>() : std::string();
    info.identity = std::move(identity);
    co_return info;
}

// A fixed table that does not ask the host, so it can be answered without a working connection.
asio::awaitable<CapabilityList> HyperVProvider::capabilities()
{
    co_return CapabilityList {
        { Capability::inventory, Support::supported() },
        { Capability::containers, Support::unsupported() },
        { Capability::power, Support::supported() },
        { Capability::snapshots, Support::supported() },
        { Capability::storage, Support::supported() },
        { Capability::tasks, Support::supported() },
        { Capability::console, Support::supported() },
        { Capability::backup, Support::supported() },
        { Capability::migration, Support::notbuilt() },
        { Capability::metrics, Support::unsupported() },
        { Capability::create, Support::supported() },
        { Capability::hardware, Support::supported() },
    };
}

// A connection stands for a single host, so the list holds exactly one node when the call
// succeeds.
Async<std::vector<Node>> HyperVProvider::nodes()
{
    auto running = read_script(scripts::host, json::object());
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    auto node = SW_CO_TRY(read_host(value));
    co_return std::vector<Node> { std::move(node) };
}

Async<std::vector<Guest>> HyperVProvider::guests()
{
    auto running = read_script(scripts::guests, json::object());
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    co_return read_guests(value);
}

// Uses the same script as guests(), narrowed by the id. An empty list means that the host has no
// such guest, and front() may be called only after that test.
Async<Guest> HyperVProvider::guest(const GuestRef& ref)
{
    auto checking = check_guest_ref(ref);
    auto checked = co_await std::move(checking);
    auto id = SW_CO_TRY(std::move(checked));
    auto running = read_script(scripts::guests, json { { "id", std::move(id) } });
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    auto guests = SW_CO_TRY(read_guests(value));
    if (guests.empty())
        co_return std::unexpected(ProviderError::not_found(fmt::format("guest {}", ref.id)));
    co_return std::move(guests.front());
}

Async<std::vector<Storage>> HyperVProvider::storages()
{
    auto running = read_script(scripts::storages, json::object());
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    co_return read_storages(value);
}

Async<std::vector<Network>> HyperVProvider::networks()
{
    auto running = read_script(scripts::switches, json::object());
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    co_return read_switches(value);
}

Async<std::vector<Media>> HyperVProvider::media()
{
    auto running = read_script(scripts::media, json::object());
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    co_return read_media(value);
}

Async<std::vector<Snapshot>> HyperVProvider::snapshots(const GuestRef& ref)
{
    auto checking = check_guest_ref(ref);
    auto checked = co_await std::move(checking);
    auto id = SW_CO_TRY(std::move(checked));
    auto running = read_script(scripts::checkpoints, json { { "id", std::move(id) } });
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    co_return read_checkpoints(value);
}

Async<GuestConfig> HyperVProvider::config(const GuestRef& ref)
{
    auto checking = check_guest_ref(ref);
    auto checked = co_await std::move(checking);
    auto id = SW_CO_TRY(std::move(checked));
    auto running = read_script(scripts::settings, json { { "id", std::move(id) } });
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    co_return read_settings(ref, value);
}

Async<GuestHardware> HyperVProvider::hardware(const GuestRef& ref)
{
    auto checking = check_guest_ref(ref);
    auto checked = co_await std::move(checking);
    auto id = SW_CO_TRY(std::move(checked));
    // Both pieces are sent as one script with boot_table in front. The string stays in this frame
    // because read_script holds only a view of it.
    const std::string script = std::string(scripts::boot_table) + std::string(scripts::hardware);
    auto running = read_script(script, json { { "id", std::move(id) } });
    auto answer = co_await std::move(running);
    const auto value = SW_CO_TRY(std::move(answer));
    co_return read_hardware(ref, value);
}

// The newest come first, as records are pushed to the front: with five tasks and a limit of 3, the
// three added last are returned. A limit of 0 gives an empty list.
Async<std::vector<TaskInfo>> HyperVProvider::tasks(std::size_t limit)
{
    std::vector<TaskInfo> infos;
    std::lock_guard guard(m_shared->mutex);
    for (const auto& task : m_shared->tasks) {
        if (infos.size() >= limit)
            break;
        infos.push_back(task_info(task));
    }
    co_return infos;
}

// Matches on the id alone and does not compare the handle's node. A task that has dropped off the
// end of the list is reported as not found, even if it once ran.
Async<TaskInfo> HyperVProvider::task(const TaskHandle& handle)
{
    {
        std::lock_guard guard(m_shared->mutex);
        for (const auto& task : m_shared->tasks) {
            if (task.id == handle.id)
                co_return task_info(task);
        }
    }
    co_return std::unexpected(ProviderError::not_found(fmt::format("task {}", handle.id)));
}

Async<TaskHandle> HyperVProvider::power(const GuestRef& ref, PowerAction action)
{
    const std::string word(power_word(action));
    auto changing = run_change(ref, scripts::power, json { { "action", word } }, word, k_change_limit);
    co_return co_await std::move(changing);
}

// Opens a tunnel to the guest's screen. Reading the guest first also checks the reference, and its
// state is tested before a tunnel is started.
Async<ConsoleLink> HyperVProvider::console(const GuestRef& ref)
{
    auto reading = guest(ref);
    auto read = co_await std::move(reading);
    const auto found = SW_CO_TRY(std::move(read));
    // A paused guest is let through as well as a running one; any other state is refused.
    if (found.state.kind != PowerState::Kind::running && found.state.kind != PowerState::Kind::paused)
        co_return std::unexpected(ProviderError::refused(
            fmt::format("{} is not running, so it has no screen to show", found.name.value_or("the guest"))));
    auto asking = host_name();
    auto asked = co_await std::move(asking);
    auto host = SW_CO_TRY(std::move(asked));
    // The remote's details are checked before a command is built from them.
    SW_CO_TRY(remote::check_remote(m_remote));
    auto command = SW_CO_TRY(remote::tunnel_command(m_remote, "127.0.0.1", k_console_port));
    auto opening = remote::open_console_tunnel(std::move(command), m_remote.sharing);
    auto opened = co_await std::move(opening);
    auto stream = SW_CO_TRY(std::move(opened));
    co_return ConsoleLink { std::move(stream), std::nullopt, RdpTarget { found.guest.id, std::move(host) } };
}

} // namespace stallwick::hyperv
