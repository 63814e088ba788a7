// The change runner: the checks before a change, the provider operation of
// its kind, following the server's task, the audit lines and the re-read.

#include "core/session.hpp"

#include "platform/stop.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace stallwick::core {

using namespace provider;
using namespace change;

namespace {

// Pauses between task readings double from the first to the longest: 250 ms, 500 ms, 1 s, then 2 s
// each time.
constexpr auto k_first_pause = std::chrono::milliseconds(250);
constexpr auto k_longest_pause = std::chrono::seconds(2);
constexpr auto k_find_pause = std::chrono::milliseconds(500);
// Ten retries of 500 ms give a new guest about 5 s to turn up, not counting the lookups
// themselves.
constexpr int k_find_retries = 10;

// Lets operations that answer with a plain task handle share one return type with those that may
// finish without a task. An error passes through unchanged.
Result<MaybeTask> as_maybe(Result<TaskHandle> answer)
{
    auto task = SW_TRY(std::move(answer));
    return MaybeTask { std::move(task) };
}

// Used only while asking about a task, where asking again changes nothing on the server. A stop is
// excluded whatever its kind, otherwise the loops would keep asking after the user wanted out.
bool is_retried(const ProviderError& error)
{
    return !error.was_stopped()
        && (error.kind == ProviderErrorKind::unreachable || error.kind == ProviderErrorKind::timeout);
}

bool is_stop(const boost::system::system_error& failure)
{
    return failure.code() == boost::asio::error::operation_aborted;
}

// True only for a create with extra disks or cards. A create that merely asks to be started goes
// to the provider whole.
bool is_in_steps(const Change& change)
{
    const auto* create = std::get_if<GuestCreate>(&change.kind);
    return create && (!create->guest.extra_disks.empty() || !create->guest.extra_networks.empty());
}

} // namespace

// The busy claim comes last, so a change refused for another reason never takes its target. The
// caller must keep the returned guard for as long as the change runs.
CoreResult<BusyGuard> Session::check_change(const Change& change, Confirmation confirmation)
{
    if (is_read_only())
        return std::unexpected(CoreError::read_only(m_name));
    if (auto valid = change.validate(); !valid)
        return std::unexpected(CoreError(std::move(valid).error()));
    // A confirmation given for a change that needs none is accepted.
    if (auto sentence = change.confirmation(); sentence && confirmation != Confirmation::given)
        return std::unexpected(CoreError::needs_confirmation(std::move(*sentence)));
    std::string target = change.target();
    std::lock_guard guard(m_busy_lock);
    // The insert tests and claims in one step under the lock, so two changes to one target cannot
    // both get through.
    if (!m_busy.insert(target).second)
        return std::unexpected(CoreError::busy(std::move(target)));
    return BusyGuard(*this, std::move(target));
}

CoreAsync<TaskInfo> Session::run_change(Change change, Confirmation confirmation, Clock::duration timeout)
{
    if (is_in_steps(change))
        co_return co_await run_in_steps(std::move(change), confirmation, timeout);
    co_return co_await run_one(std::move(change), confirmation, timeout);
}

// Picks the provider call by trying each kind in turn. An empty MaybeTask in the answer means the
// change is done and there is no task to follow. `change` is held by reference across the awaits,
// so the caller has to keep it alive; run_one does so in its own frame.
Async<MaybeTask> Session::start_operation(const Change& change)
{
    Provider& p = *m_provider;
    const ChangeKind& k = change.kind;
    if (const auto* c = std::get_if<Power>(&k))
        co_return as_maybe(co_await p.power(c->guest, c->action));
    if (const auto* c = std::get_if<SnapshotCreate>(&k))
        co_return as_maybe(co_await p.snapshot_create(c->guest, c->request));
    if (const auto* c = std::get_if<SnapshotDelete>(&k))
        co_return as_maybe(co_await p.snapshot_delete(c->guest, c->name));
    if (const auto* c = std::get_if<SnapshotRollback>(&k))
        co_return as_maybe(co_await p.snapshot_rollback(c->guest, c->name));
    if (const auto* c = std::get_if<BackupCreate>(&k))
        co_return as_maybe(co_await p.backup_create(c->guest, c->request));
    if (const auto* c = std::get_if<BackupDelete>(&k))
        co_return co_await p.backup_delete(c->backup);
    if (const auto* c = std::get_if<BackupProtect>(&k))
        co_return co_await p.backup_protect(c->backup, c->protection);
    if (const auto* c = std::get_if<BackupVerify>(&k))
        co_return as_maybe(co_await p.backup_verify(c->backup));
    if (const auto* c = std::get_if<BackupRestore>(&k))
        co_return as_maybe(co_await p.backup_restore(c->backup, c->request));
    if (const auto* c = std::get_if<GuestCreate>(&k))
        co_return co_await p.guest_create(c->guest);
    if (const auto* c = std::get_if<change::GuestEdit>(&k))
        co_return co_await p.guest_edit(c->guest, c->edit);
    if (const auto* c = std::get_if<GuestDelete>(&k)) {
        // Only a stopped guest is handed over for deleting.
        auto current = co_await p.guest(c->guest);
        // Read afresh just before deleting instead of relying on an earlier listing. Any state but
        // stopped is refused, and a failed read ends the change before the delete is sent.
        auto record = SW_CO_TRY(std::move(current));
        if (record.state.kind != PowerState::Kind::stopped)
            co_return std::unexpected(
                ProviderError::refused(fmt::format("{} is {}; a guest is only deleted when it is stopped",
                    record.name.value_or(record.guest.id), power_state_text(record.state))));
        co_return co_await p.guest_delete(c->guest, c->disks);
    }
    if (const auto* c = std::get_if<GuestClone>(&k))
        co_return co_await p.guest_clone(c->guest, c->request);
    if (const auto* c = std::get_if<GuestToTemplate>(&k))
        co_return co_await p.guest_to_template(c->guest);
    if (const auto* c = std::get_if<DiskAdd>(&k))
        co_return co_await p.disk_add(c->guest, c->store, c->size);
    if (const auto* c = std::get_if<DiskGrow>(&k))
        co_return co_await p.disk_grow(c->guest, c->slot, c->size);
    if (const auto* c = std::get_if<DiskRemove>(&k))
        co_return co_await p.disk_remove(c->guest, c->slot, c->volume);
    if (const auto* c = std::get_if<DiskMove>(&k))
        co_return co_await p.disk_move(c->guest, c->slot, c->store);
    if (const auto* c = std::get_if<CardAdd>(&k))
        co_return co_await p.card_add(c->guest, c->network);
    if (const auto* c = std::get_if<CardRemove>(&k))
        co_return co_await p.card_remove(c->guest, c->slot);
    if (const auto* c = std::get_if<MediaAdd>(&k)) {
        auto image = cd_image_or_error(cd_image_name(c->file));
        // A file name that gives no CD image name ends here, before anything is uploaded.
        auto name = SW_CO_TRY(std::move(image));
        co_return co_await p.media_add(c->node, c->store, c->file, name);
    }
    // Last kind left. std::get throws for any other, so a new kind needs its own branch above this
    // line.
    const auto& c = std::get<MediaSet>(k);
    co_return co_await p.media_set(c.guest, c.media);
}

// Runs one change from check to outcome. A refused change leaves one audit line; an accepted one
// leaves "asked" before anything is sent, and its outcome is recorded later here or in
// follow_task.
CoreAsync<TaskInfo> Session::run_one(Change change, Confirmation confirmation, Clock::duration timeout)
{
    auto checked = check_change(change, confirmation);
    if (!checked) {
        audit_change(change, "refused: " + checked.error().display_text());
        co_return std::unexpected(std::move(checked).error());
    }
    // Held until the result is given, also when the caller abandons the run.
    BusyGuard busy = std::move(*checked);
    audit_change(change, "asked");
    // Should a second stop end the program before the change has its outcome, its line says so.
    const auto owed = owe_outcome(change.target(), change.operation());
    // Three layers to keep apart: the outer optional is empty when a stop cut the call short, the
    // Result holds the provider's error, and the MaybeTask inside is empty when there is no task.
    std::optional<Result<MaybeTask>> started;
    try {
        auto starting = start_operation(change);
        started = co_await std::move(starting);
    } catch (const boost::system::system_error& failure) {
        // Only a stop is handled here; other system errors go on to the caller.
        if (!is_stop(failure))
            throw;
    }
    // A stop that came while something other than the provider's own run was awaited: what
    // was sent by then is not known.
    if (!started)
        started = std::unexpected(
            ProviderError::stopped(fmt::format("{} on {} was asked for", change.operation(), change.target()), true));
    if (!*started) {
        CoreError error = CoreError::change_failed(std::move(*started).error());
        // The caller is told how the change ended before a stop goes on.
        co_await platform::clear_stop();
        audit_change(change, failure_outcome(error));
        co_return std::unexpected(std::move(error));
    }
    // Nothing to wait for, so the guest is re-read at once and an ok result is made up from the
    // change's own operation and target.
    if (!**started) {
        co_await refresh_guest(change, ChangeOutcome::succeeded);
        audit_change(change, "ok");
        co_return TaskInfo { "", "", change.operation(), change.target(), std::nullopt, std::nullopt, std::nullopt,
            TaskState::ok() };
    }
    const TaskHandle handle = ***started;
    co_return co_await follow_task(change, handle, timeout);
}

// Asks for the task's state until it ends, time runs out or a stop comes. `change` and `handle`
// are references into run_one's frame, which waits for this call. A task that failed is returned
// as a TaskInfo, not as an error, so callers must look at its state.
CoreAsync<TaskInfo> Session::follow_task(const Change& change, const TaskHandle& handle, Clock::duration timeout)
{
    const auto deadline = deadline_after(m_clock->now(), timeout);
    Clock::duration pause = k_first_pause;
    // How the change ended once the server took it: an answer, or the error the caller is told.
    std::optional<Result<TaskInfo>> ended;
    try {
        while (!ended) {
            auto reading = m_provider->task(handle);
            auto answer = co_await std::move(reading);
            // The order of these cases matters. A finished task counts even when its answer comes
            // after the deadline, and at least one reading is made even with a timeout of zero.
            // Unreachable and timeout errors fall through to the deadline test and then the pause,
            // so a short network loss does not end the wait.
            if (answer && answer->state.kind != TaskState::Kind::running)
                ended = std::move(answer);
            else if (!answer && !is_retried(answer.error()))
                ended = std::unexpected(std::move(answer).error());
            else if (m_clock->now() >= deadline)
                ended = std::unexpected(ProviderError::timeout(
                    fmt::format("Stallwick stopped waiting for {} on {}", change.operation(), change.target())));
            else {
                auto pausing = m_clock->sleep(pause);
                co_await std::move(pausing);
                pause = std::min<Clock::duration>(pause * 2, k_longest_pause);
            }
        }
    } catch (const boost::system::system_error& failure) {
        if (!is_stop(failure))
            throw;
    }
    // A stop shows up in two ways: as an exception, which leaves `ended` empty, or as a stopped
    // error from the provider. Both become the same error.
    if (!ended || (!*ended && ended->error().was_stopped())) {
        // The server goes on with it: the caller is told so before the stop goes on.
        co_await platform::clear_stop();
        ended = std::unexpected(
            ProviderError::stopped(fmt::format("waiting for {} on {}", change.operation(), change.target()), true));
    }
    if (!*ended) {
        // The server had already accepted the change, so any error from here on is marked as maybe
        // made and carries the task's id. Without that a caller could take the change for one that
        // never happened.
        ProviderError sent = std::move(*ended).error().maybe_made();
        sent.task = handle.id;
        CoreError error = CoreError::change_failed(std::move(sent));
        audit_change(change, failure_outcome(error));
        co_return std::unexpected(std::move(error));
    }
    TaskInfo task = std::move(**ended);
    const auto outcome
        = task.state.kind == TaskState::Kind::ok ? ChangeOutcome::succeeded : ChangeOutcome::not_succeeded;
    // Done for a failed or unknown end too, since a task can alter the guest before it fails.
    co_await refresh_guest(change, outcome);
    switch (task.state.kind) {
    case TaskState::Kind::ok:
        audit_change(change, "ok");
        break;
    case TaskState::Kind::failed:
        audit_change(change, "failed: " + task.state.detail);
        break;
    default:
        // Told as the caller tells the change's end from the task's words.
        audit_change(change,
            task.state.detail.empty()
                ? "outcome unknown"
                : failure_outcome(CoreError::change_failed(ProviderError::invalid(task.state.detail).maybe_made())));
        break;
    }
    co_return task;
}

// Waits for a task without a Change at hand, so there is no audit line, busy target or re-read
// here. Unlike follow_task it turns a failed task into a refused error. A state that is neither
// running nor failed is returned as it is.
CoreAsync<TaskInfo> Session::wait_for_task(TaskHandle handle, Clock::duration timeout)
{
    const auto deadline = deadline_after(m_clock->now(), timeout);
    Clock::duration pause = k_first_pause;
    for (;;) {
        auto answer = co_await m_provider->task(handle);
        if (!answer && !is_retried(answer.error()))
            co_return std::unexpected(CoreError(std::move(answer).error()));
        if (answer && answer->state.kind == TaskState::Kind::failed)
            co_return std::unexpected(CoreError(ProviderError::refused(answer->state.detail)));
        if (answer && answer->state.kind != TaskState::Kind::running)
            co_return std::move(*answer);
        if (m_clock->now() >= deadline)
            co_return std::unexpected(
                CoreError(ProviderError::timeout(fmt::format("task {} is still running on the server", handle.id))));
        co_await m_clock->sleep(pause);
        pause = std::min<Clock::duration>(pause * 2, k_longest_pause);
    }
}

// Makes the guest in its plain form first, then adds the extras and starts it as separate changes.
// There is no undo: once the guest exists, a failing step leaves it in place and the error names
// the step.
CoreAsync<TaskInfo> Session::run_in_steps(Change change, Confirmation confirmation, Clock::duration timeout)
{
    NewGuest request = std::get<GuestCreate>(change.kind).guest;
    // Checked while still whole; the extras are taken out next, so the create's own validation
    // would not see them.
    if (auto valid = request.check(); !valid)
        co_return std::unexpected(CoreError(std::move(valid).error()));
    std::vector<ExtraDisk> extra_disks = std::exchange(request.extra_disks, {});
    std::vector<std::string> extra_networks = std::exchange(request.extra_networks, {});
    // Cleared so that the guest stays off until its disks and cards are in place; starting becomes
    // the last step.
    const bool start = std::exchange(request.start, false);
    // Fixing the id beforehand lets the new guest be looked up by it rather than by its name.
    if (!request.id) {
        auto next = co_await m_provider->next_guest_id();
        if (next)
            request.id = std::move(*next); // without one, the guest is looked up by name
    }
    // Both copies are needed because `request` is moved into the create below.
    const std::string key = request.id.value_or(request.name);
    const std::string guest_name = request.name;

    Change create { GuestCreate { std::move(request) } };
    auto created = co_await run_one(std::move(create), confirmation, timeout);
    auto record = SW_CO_TRY(std::move(created));
    // Without a clear ok the guest may not exist, so no step is tried and the record goes back as
    // it is.
    if (record.state.kind != TaskState::Kind::ok)
        co_return record;

    auto found = co_await find_guest(key);
    // A guest just made may not be found at once. Any lookup error is retried, and the last one is
    // returned when the retries run out.
    for (int retry = 0; !found && retry < k_find_retries; ++retry) {
        co_await m_clock->sleep(k_find_pause);
        found = co_await find_guest(key);
    }
    auto guest = SW_CO_TRY(std::move(found));
    const GuestRef ref = guest.guest;

    struct Step {
        std::string description;
        Change change;
    };
    std::vector<Step> steps;
    steps.reserve(extra_disks.size() + extra_networks.size() + 1);
    // Numbering starts at 2 because the create already covers the first disk: two extra disks are
    // reported as "adding disk 2" and "adding disk 3". Cards are counted the same way.
    for (std::size_t i = 0; i < extra_disks.size(); ++i)
        steps.push_back({ fmt::format("adding disk {}", i + 2),
            Change { DiskAdd { ref, extra_disks[i].store, extra_disks[i].size } } });
    for (std::size_t i = 0; i < extra_networks.size(); ++i)
        steps.push_back(
            { fmt::format("adding network card {}", i + 2), Change { CardAdd { ref, extra_networks[i] } } });
    if (start)
        steps.push_back({ "starting it", Change { Power { ref, PowerAction::start } } });

    TaskInfo last = std::move(record);
    for (auto& step : steps) {
        // Each step is checked, claimed and audited by itself and gets the full timeout anew: a
        // create with two disks, one card and a start may take five timeouts. A step that asks for
        // confirmation would be refused here.
        auto ran = co_await run_one(std::move(step.change), Confirmation::not_given, timeout);
        if (!ran)
            co_return std::unexpected(made_but_not_finished(
                guest_name, step.description, ran.error().display_text(), ran.error().may_have_run()));
        if (ran->state.kind == TaskState::Kind::failed)
            co_return std::unexpected(made_but_not_finished(guest_name, step.description, ran->state.detail, false));
        // Neither ok nor failed: the step may have taken effect, hence the true at the end, where
        // a plain failure passes false.
        if (ran->state.kind != TaskState::Kind::ok)
            co_return std::unexpected(made_but_not_finished(guest_name, step.description,
                ran->state.detail.empty() ? "the server gave no result" : ran->state.detail, true));
        // The caller gets the record of the last step, for instance the start, and not that of the
        // create.
        last = std::move(*ran);
    }
    co_return last;
}

} // namespace stallwick::core
