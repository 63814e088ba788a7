/*
 * Drives changes through a session and checks three things together: the result that comes back,
 * the lines written to the audit sink, and how often the provider was asked. A change passes
 * through the request check, access, confirmation and the one-change-per-target rule, then goes to
 * the provider, and any task it starts is read until it ends or the wait is given up. Tests on the
 * mock lab cover behaviour with real guest state, while tests on the scripted provider fix each
 * answer in advance. Pauses go through a shared fake clock, so long waits can be checked by their
 * recorded lengths. The message in an error and the words in the audit are expected to agree.
 */
#include "core/session.hpp"

#include "fakes.hpp"
#include "mock/mock_provider.hpp"
#include "testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::core;
using namespace stallwick::core::testing;
using stallwick::testing::run;
namespace asio = boost::asio;

namespace {

// In the mock lab this guest is running and k_database is stopped. The delete test needs one of
// each.
const GuestRef k_web { "alpha", GuestKind::vm, "100" };
const GuestRef k_database { "alpha", GuestKind::vm, "101" };
constexpr auto k_minute = std::chrono::minutes(1);

Change power(GuestRef ref, PowerAction action)
{
    return Change { change::Power { std::move(ref), action } };
}

// One extra disk, one extra card and the start flag turn this single request into four audited
// steps: create, add disk, add card, start. Tests that count steps or lines depend on exactly
// these extras.
NewGuest new_guest_with_extras()
{
    NewGuest g;
    g.node = "alpha";
    g.name = "fresh";
    g.cpus = 2;
    // Sizes are in bytes: 1ull << 30 is 1 GiB. The ull suffix matters for the 8 GiB disk below,
    // since 8 << 30 does not fit a 32-bit int.
    g.memory = 1ull << 30;
    g.disk_store = "local";
    g.disk_size = 8ull << 30;
    g.extra_disks = { { "local", 2ull << 30 } };
    g.extra_networks = { "vmbr1" };
    g.start = true;
    return g;
}

// A session on the mock lab. Clock and sink are declared before the session because members are
// initialised in that order and the constructor hands both to it.
struct Demo {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Session> session;
    explicit Demo(Access access = Access::writable)
        : session(std::make_unique<Session>("lab", access, mock::mock_lab(), sink, clock))
    {
    }
    // The cast is not checked at run time. It holds only as long as the constructor builds the
    // session from mock_lab().
    mock::MockProvider& demo() { return static_cast<mock::MockProvider&>(session->provider()); }
    // Runs the change to its end before returning. Confirmation is left out by default, so a test
    // of a change that needs it has to pass Confirmation::given or expect a refusal.
    CoreResult<TaskInfo> change(Change c, Confirmation confirmation = Confirmation::not_given)
    {
        return run(session->run_change(std::move(c), confirmation, k_minute));
    }
};

// A session whose provider answers from lists set by the test. Reads of a task take the next entry
// of task_script, and the last entry goes on being given, so a single running entry stands for a
// task that does not end.
struct Scripted {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // Borrowed: the session owns the provider, so this pointer is good only while the session
    // lives.
    ScriptedProvider* provider;
    std::unique_ptr<Session> session;
    Scripted()
    {
        auto p = std::make_unique<ScriptedProvider>();
        // Taken before the move below, which leaves p null. The provider object itself stays where
        // it is, so the pointer remains right afterwards.
        provider = p.get();
        p->guest_list = { listed_guest("alpha", "100", "web") };
        session = std::make_unique<Session>("lab", Access::writable, std::move(p), sink, clock);
    }
};

} // namespace

TEST(ChangeRunner, ReadOnlyIsRefusedBeforeAnythingIsAsked)
{
    Demo d(Access::read_only);
    // Confirmation is given here so that read-only access is the one reason left to refuse a stop.
    auto ran = d.change(power(k_web, PowerAction::stop), Confirmation::given);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, CoreErrorKind::read_only);
    EXPECT_EQ(d.sink->lines(),
        std::vector<std::string> {
            "alpha/vm/100 | stop | refused: connection \"lab\" is read-only; nothing was changed" });
    // The mock has no task on record, which shows that the refusal came before the provider was
    // given the change.
    EXPECT_TRUE(run(d.demo().tasks(10))->empty());
}

TEST(ChangeRunner, ChecksComeInOrder)
{
    Demo d;
    // The check comes before the confirmation.
    auto invalid = d.change(Change { change::GuestEdit { {}, k_web } });
    EXPECT_EQ(invalid.error().display_text(), "nothing to change");
    // The same stop is sent twice, first without and then with confirmation, so the confirmation
    // alone makes the difference.
    auto unconfirmed = d.change(power(k_web, PowerAction::stop));
    EXPECT_EQ(unconfirmed.error().kind, CoreErrorKind::needs_confirmation);
    auto confirmed = d.change(power(k_web, PowerAction::stop), Confirmation::given);
    ASSERT_TRUE(confirmed) << confirmed.error().display_text();
    EXPECT_EQ(confirmed->id, "mock-task-1");
    EXPECT_EQ(confirmed->state, TaskState::ok());
    // A refused change leaves one line, while an accepted one leaves an asked line and then its
    // outcome. The first line has two spaces before the bar because an edit with no settings has
    // nothing after its colon.
    EXPECT_EQ(d.sink->lines(),
        (std::vector<std::string> {
            "alpha/vm/100 | change settings:  | refused: nothing to change",
            "alpha/vm/100 | stop | refused: this needs to be confirmed first: stop alpha/vm/100 without asking "
            "the guest to shut down; unsaved work in it is lost",
            "alpha/vm/100 | stop | asked",
            "alpha/vm/100 | stop | ok",
        }));
}

TEST(ChangeRunner, ChangeWithoutATaskIsDoneAtOnce)
{
    Demo d;
    auto ran = d.change(Change { change::GuestEdit { { .cpus = 4u }, k_web } });
    ASSERT_TRUE(ran);
    // The provider gives no task for this edit, so the runner makes up a finished record: empty
    // id, the operation text as its kind, the target, no times, and state ok. Callers can then
    // treat both sorts of change alike.
    EXPECT_EQ(*ran,
        (TaskInfo { "", "", "change settings: 4 cpus", "alpha/vm/100", std::nullopt, std::nullopt, std::nullopt,
            TaskState::ok() }));
    EXPECT_EQ(d.sink->lines().back(), "alpha/vm/100 | change settings: 4 cpus | ok");
}

TEST(ChangeRunner, DeletingARunningGuestNeverReachesTheServer)
{
    Demo d;
    auto ran = d.change(Change { change::GuestDelete { k_web, provider::DeleteDisks::remove } }, Confirmation::given);
    ASSERT_FALSE(ran);
    // The refusal arrives after the asked line was written, so the audit says failed. The word
    // refused at the start of an outcome is kept for changes turned down before that line.
    EXPECT_EQ(
        ran.error().display_text(), "the server refused: web is running; a guest is only deleted when it is stopped");
    EXPECT_EQ(d.sink->lines(),
        (std::vector<std::string> { "alpha/vm/100 | delete guest and its disks | asked",
            "alpha/vm/100 | delete guest and its disks | failed: the server refused: web is running; a guest "
            "is only deleted when it is stopped" }));
    // The guest can still be looked up, so the failed delete took nothing away.
    EXPECT_TRUE(run(d.session->guest(k_web)));

    auto stopped
        = d.change(Change { change::GuestDelete { k_database, provider::DeleteDisks::remove } }, Confirmation::given);
    ASSERT_TRUE(stopped) << stopped.error().display_text();
    EXPECT_EQ(stopped->kind, "delete");
    // Only the stopped guest is gone: the lab begins with five guests and four are left.
    EXPECT_EQ(run(d.session->guests())->size(), 4u);
}

TEST(ChangeRunner, MediaAddOfAFileThatIsNoImageIsAuditedWithAnEmptyName)
{
    Demo d;
    auto ran = d.change(Change { change::MediaAdd { "alpha", "local", "/tmp/readme.txt" } });
    ASSERT_FALSE(ran);
    // One line means the change was turned down before it was asked. The path need not exist,
    // because the name is judged before the file is looked at.
    EXPECT_EQ(d.sink->lines().size(), 1u);
    EXPECT_TRUE(d.sink->lines()[0].starts_with("storage local on alpha | add CD image  | refused: a CD image is"));
}

TEST(ChangeRunner, FollowsTheTaskWithGrowingPauses)
{
    Scripted s;
    // Six running answers and then ok make seven reads with six pauses between them.
    for (int i = 0; i < 6; ++i)
        s.provider->task_script.push_back(task_in(TaskState::running()));
    s.provider->task_script.push_back(task_in(TaskState::ok()));
    auto ran = run(s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, k_minute));
    ASSERT_TRUE(ran) << ran.error().display_text();
    EXPECT_EQ(ran->state, TaskState::ok());
    EXPECT_EQ(s.provider->count("task"), 7);
    using ms = std::chrono::milliseconds;
    // The pause doubles from 250 ms and stays at 2000 ms once it gets there. Together these come
    // to 7.75 s, well inside the minute allowed.
    EXPECT_EQ(s.clock->sleeps(), (std::vector<ms> { ms(250), ms(500), ms(1000), ms(2000), ms(2000), ms(2000) }));
    EXPECT_EQ(s.sink->lines().back(), "alpha/vm/100 | start | ok");
}

TEST(ChangeRunner, ATimeOutOfZeroAsksOnce)
{
    Scripted s;
    s.provider->task_script.push_back(task_in(TaskState::running()));
    // The first read is made before the deadline is looked at, so even a wait of zero learns the
    // state of a task that ended at once.
    auto ran = run(
        s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, std::chrono::seconds(0)));
    ASSERT_FALSE(ran);
    EXPECT_EQ(s.provider->count("task"), 1);
    // The same words must appear in the error and after "outcome unknown: " in the audit. The task
    // id is included so that the task can be found later.
    const std::string told = "timed out: Stallwick stopped waiting for start on alpha/vm/100; the change was sent and "
                             "may still be running (task T1)";
    EXPECT_EQ(ran.error().display_text(), told);
    EXPECT_EQ(ran.error().provider_error.kind, ProviderErrorKind::timeout);
    EXPECT_EQ(s.sink->lines().back(), "alpha/vm/100 | start | outcome unknown: " + told);
}

TEST(ChangeRunner, TheDeadlineEndsAWaitAfterTheLastAsk)
{
    Scripted s;
    s.provider->task_script.push_back(task_in(TaskState::running()));
    auto ran = run(
        s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, std::chrono::seconds(5)));
    ASSERT_FALSE(ran);
    // Asked at 0, 0.25, 0.75, 1.75, 3.75 and 5.75 s: the last ask after the deadline passed.
    EXPECT_EQ(s.provider->count("task"), 6);
}

TEST(ChangeRunner, UnreachableIsTriedAgainOtherErrorsEndTheWait)
{
    Scripted s;
    // Unreachable and timeout say nothing about the task itself, so both are passed over and the
    // third read decides the result.
    s.provider->task_script = { std::unexpected(ProviderError::unreachable("gone")),
        std::unexpected(ProviderError::timeout("slow")), task_in(TaskState::failed("disk full")) };
    auto failed = run(s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, k_minute));
    ASSERT_TRUE(failed); // a failed task is a record, not an error
    EXPECT_EQ(failed->state, TaskState::failed("disk full"));
    EXPECT_EQ(s.sink->lines().back(), "alpha/vm/100 | start | failed: disk full");

    Scripted t;
    // An auth error is not tried again. The wait ends with that error, and since the change had
    // already been sent, the audit says its outcome is unknown.
    t.provider->task_script = { std::unexpected(ProviderError::auth("ticket expired")) };
    auto unknown = run(t.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, k_minute));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().provider_error.kind, ProviderErrorKind::auth);
    EXPECT_EQ(t.sink->lines().back(),
        "alpha/vm/100 | start | outcome unknown: sign-in was refused: ticket expired; the change was sent and may "
        "still be running (task T1)");

    Scripted u;
    // A task that ended in an unknown state still gives a record and not an error. The audit line
    // then has no reason after "outcome unknown".
    u.provider->task_script = { task_in(TaskState::unknown()) };
    auto odd = run(u.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, k_minute));
    ASSERT_TRUE(odd);
    EXPECT_EQ(u.sink->lines().back(), "alpha/vm/100 | start | outcome unknown");
}

TEST(ChangeRunner, OneTargetAtATime)
{
    Scripted s;
    // Both changes that get through read from this one script, so its final ok has to serve the
    // two of them.
    s.provider->task_script
        = { task_in(TaskState::running()), task_in(TaskState::running()), task_in(TaskState::ok()) };
    asio::io_context context;
    // An empty optional means the change has not ended, which is different from one that ended
    // with an error. The check after context.run() relies on that.
    std::optional<CoreResult<TaskInfo>> first, second, other;
    // Only queues the change: nothing runs until context.run(), so the three overlap. The result
    // is written through a reference, so the optionals must outlive that call.
    auto spawn = [&](Change c, std::optional<CoreResult<TaskInfo>>& into) {
        asio::co_spawn(context, s.session->run_change(std::move(c), Confirmation::not_given, k_minute),
            [&into](std::exception_ptr, CoreResult<TaskInfo> r) { into = std::move(r); });
    };
    spawn(power(k_web, PowerAction::start), first);
    // Shutdown needs no confirmation, so the only thing that can stop it here is the start still
    // being followed on the same guest.
    spawn(power(k_web, PowerAction::shutdown), second);
    spawn(Change { change::SnapshotCreate { { "alpha", GuestKind::vm, "555" }, { "s" } } }, other);
    context.run();
    ASSERT_TRUE(first && second && other);
    EXPECT_TRUE(*first);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().display_text(), "alpha/vm/100 is busy with another change");
    EXPECT_TRUE(*other); // another target runs beside it
    // The target is free again once the first change ended.
    s.provider->task_script = { task_in(TaskState::ok()) };
    EXPECT_TRUE(run(s.session->run_change(power(k_web, PowerAction::shutdown), Confirmation::not_given, k_minute)));
}

TEST(ChangeRunner, ANewGuestWithExtrasIsMadeInSteps)
{
    Demo d;
    auto ran = d.change(Change { change::GuestCreate { new_guest_with_extras() } });
    ASSERT_TRUE(ran) << ran.error().display_text();
    // The record returned is that of the last step, here the start, and not that of the create.
    EXPECT_EQ(ran->kind, "start");
    // Each step is audited as a change of its own. The create is told without its extras, and from
    // the second step on the target is the made guest, 201, in place of its planned name.
    EXPECT_EQ(d.sink->lines(),
        (std::vector<std::string> {
            "new guest fresh on alpha | create vm (2 cpus, 1.0 GiB memory, 8.0 GiB disk on local) | asked",
            "new guest fresh on alpha | create vm (2 cpus, 1.0 GiB memory, 8.0 GiB disk on local) | ok",
            "alpha/vm/201 | add a 2.0 GiB disk on local | asked",
            "alpha/vm/201 | add a 2.0 GiB disk on local | ok",
            "alpha/vm/201 | add a network card on vmbr1 | asked",
            "alpha/vm/201 | add a network card on vmbr1 | ok",
            "alpha/vm/201 | start | asked",
            "alpha/vm/201 | start | ok",
        }));
    auto hw = run(d.session->hardware({ "alpha", GuestKind::vm, "201" }));
    ASSERT_TRUE(hw);
    EXPECT_EQ(hw->disks.size(), 3u);
    // The create brings one card of its own, and the step for vmbr1 adds the second.
    EXPECT_EQ(hw->cards.size(), 2u);
    EXPECT_EQ(run(d.session->guest({ "alpha", GuestKind::vm, "201" }))->state, PowerState::running());
}

TEST(ChangeRunner, AFailedStepLeavesTheGuestMadeButNotFinished)
{
    Demo d;
    NewGuest g = new_guest_with_extras();
    // This is disk 3 in the message: the main disk counts as 1 and the 2.0 GiB one on local as 2.
    // The lab has no storage of this name, so the step fails after disk 2 was added.
    g.extra_disks.push_back({ "vault", 1ull << 30 });
    auto ran = d.change(Change { change::GuestCreate { g } });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, CoreErrorKind::config);
    EXPECT_EQ(ran.error().display_text(),
        "fresh was made, but adding disk 3 did not happen: not found: storage \"vault\". "
        "It has not been started; finish it on its page or delete it");
    auto lines = d.sink->lines();
    EXPECT_EQ(lines.size(), 6u); // created, disk 2, disk 3 failed; no card, no start
    EXPECT_EQ(run(d.session->guest({ "alpha", GuestKind::vm, "201" }))->state, PowerState::stopped());
}

TEST(ChangeRunner, ANewGuestThatCannotBeFoundIsLookedForElevenTimes)
{
    Scripted s;
    // The create succeeds, but the new guest does not turn up in the guest list, so the later
    // steps have no guest to work on.
    s.provider->create_lists_guest = false;
    NewGuest g = new_guest_with_extras();
    auto ran = run(s.session->run_change(Change { change::GuestCreate { g } }, Confirmation::not_given, k_minute));
    ASSERT_FALSE(ran);
    // No next free id here, so it is looked up by name.
    EXPECT_EQ(ran.error().display_text(), "not found: guest fresh");
    EXPECT_EQ(s.provider->count("guests"), 11);
    // Eleven looks have ten pauses between them, 5 s in all. The pause stays at 500 ms, unlike the
    // growing one used for tasks.
    EXPECT_EQ(s.clock->sleeps(), std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
}

TEST(ChangeRunner, ANewGuestIsCheckedBeforeAnything)
{
    Demo d(Access::read_only);
    NewGuest g = new_guest_with_extras();
    g.cpus = 0;
    auto bad = d.change(Change { change::GuestCreate { g } });
    EXPECT_EQ(bad.error().display_text(), "a guest has from 1 to 256 CPUs");
    // A new guest that fails its check leaves no audit line, whereas an invalid edit of an
    // existing guest is audited as refused. The check also comes before access, as this session is
    // read-only.
    EXPECT_TRUE(d.sink->lines().empty());
    auto read_only = d.change(Change { change::GuestCreate { new_guest_with_extras() } });
    EXPECT_EQ(read_only.error().kind, CoreErrorKind::read_only);
    EXPECT_EQ(d.sink->lines().size(), 1u);
}

TEST(WaitForTask, EndsLikeTheRunnerButWithoutAudit)
{
    Scripted s;
    s.provider->task_script = { task_in(TaskState::running()), task_in(TaskState::failed("bad image")) };
    // Here a failed task is an error carrying the task's own reason, where run_change gives the
    // same task back as a record.
    auto failed = run(s.session->wait_for_task({ "alpha", "T1" }, k_minute));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().provider_error, ProviderError::refused("bad image"));
    s.provider->task_script = { task_in(TaskState::running()) };
    auto late = run(s.session->wait_for_task({ "alpha", "T9" }, std::chrono::seconds(1)));
    EXPECT_EQ(late.error().provider_error, ProviderError::timeout("task T9 is still running on the server"));
    s.provider->task_script = { task_in(TaskState::unknown()) };
    // An unknown end state counts as ended, so it is not an error, just as in run_change.
    EXPECT_TRUE(run(s.session->wait_for_task({ "alpha", "T1" }, k_minute)));
    EXPECT_TRUE(s.sink->lines().empty());
}

TEST(ChangeRunner, HugeTimeOutsDoNotOverflow)
{
    Scripted s;
    s.provider->task_script = { task_in(TaskState::running()), task_in(TaskState::ok()) };
    auto ran
        = run(s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, Clock::duration::max()));
    EXPECT_TRUE(ran);
}

// Once the server took the change, a task that cannot be read says that the change was sent
// and may still be running, with its task, in the message and the audit alike.
TEST(ChangeRunner, ATaskThatCannotBeReadAfterTheChangeWasSentMayStillBeRunning)
{
    Scripted s;
    s.provider->task_script = { task_in(TaskState::running()), std::unexpected(ProviderError::refused("HTTP 500")) };
    auto ran = run(s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, k_minute));
    ASSERT_FALSE(ran);
    // The same kind of error given when the change is first sent counts as a plain failure. Here
    // it comes from reading the task afterwards, so the change itself may have gone through.
    EXPECT_TRUE(ran.error().may_have_run());
    EXPECT_FALSE(ran.error().was_stopped());
    const std::string told = "the server refused: HTTP 500; the change was sent and may still be running (task T1)";
    EXPECT_EQ(ran.error().display_text(), told);
    EXPECT_EQ(s.sink->lines().back(), "alpha/vm/100 | start | outcome unknown: " + told);
}

// A stop while the change's task is followed, told by the provider's read or by the pause
// between reads, ends the wait at once: the change was sent and may still be made.
TEST(ChangeRunner, AStopWhileTheTaskIsFollowedSaysTheChangeMayStillBeMade)
{
    const std::string told = "stopped while waiting for start on alpha/vm/100; the change was sent and may still be "
                             "made on the host (task T1)";
    {
        Scripted s;
        // The false says that the stopped read changed nothing. The runner must not pass that on
        // for the whole change, which was sent before the read, so it puts its own words in place
        // of the provider's.
        s.provider->task_script
            = { task_in(TaskState::running()), std::unexpected(ProviderError::stopped("reading the task", false)) };
        auto ran = run(s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, k_minute));
        ASSERT_FALSE(ran);
        EXPECT_TRUE(ran.error().was_stopped());
        EXPECT_TRUE(ran.error().may_have_run());
        EXPECT_EQ(ran.error().display_text(), told);
        EXPECT_EQ(s.sink->lines().back(), "alpha/vm/100 | start | outcome unknown: " + told);
        EXPECT_EQ(s.provider->count("task"), 2);
    }
    {
        Scripted s;
        s.provider->task_script = { task_in(TaskState::running()) };
        asio::io_context context;
        // A signal is needed to stop the change midway, so this part spawns it on its own context
        // and does not use the run helper.
        asio::cancellation_signal stop;
        std::optional<CoreResult<TaskInfo>> ended;
        asio::co_spawn(context,
            s.session->run_change(power(k_web, PowerAction::start), Confirmation::not_given, k_minute),
            asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr& failure, CoreResult<TaskInfo> r) {
                // A failed assertion only leaves this lambda. The result then stays empty, and the
                // check on ended after context.run() fails the test.
                ASSERT_FALSE(failure) << "the stop was not answered as the change's end";
                ended = std::move(r);
            }));
        // The stop comes while the runner pauses between two reads of a running task.
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                // Gives the runner turns by posting to the same context until the third read has
                // been made. Since the count is still 3 at the end, no read follows the stop.
                while (s.provider->count("task") < 3) {
                    auto turning = asio::post(context, asio::use_awaitable);
                    co_await std::move(turning);
                }
                // Terminal is the kind of cancellation that a spawned Asio coroutine lets through
                // by default.
                stop.emit(asio::cancellation_type::terminal);
            },
            asio::detached);
        context.run();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().display_text(), told);
        EXPECT_EQ(s.sink->lines().back(), "alpha/vm/100 | start | outcome unknown: " + told);
        EXPECT_EQ(s.provider->count("task"), 3);
    }
}

// A provider's run stopped after its change went out is told and audited as one that may still
// be made; one stopped before, or undone on its failure path, as one that was not made.
TEST(ChangeRunner, AStoppedChangeIsToldAndAuditedByWhetherItWasSent)
{
    // The flag given to stopped() says whether the change had gone out: true leads to outcome
    // unknown, false to failed. undone() turns the first into the second, and maybe_made() makes
    // an unreachable error uncertain as well.
    const struct {
        ProviderError error;
        std::string outcome;
    } cases[] = {
        { ProviderError::stopped("libvirt ran \"define\"", true),
            "outcome unknown: stopped while libvirt ran \"define\"; the change was sent and may still be made on the "
            "host" },
        { ProviderError::stopped("libvirt ran \"define\"", false), "failed: stopped while libvirt ran \"define\"" },
        { ProviderError::stopped("libvirt ran \"vol-upload\"", true).undone(),
            "failed: stopped while libvirt ran \"vol-upload\"" },
        { ProviderError::unreachable("the connection to h was lost").maybe_made(),
            "outcome unknown: cannot reach the server: the connection to h was lost; the change may have been made" },
        { ProviderError::refused("no room"), "failed: the server refused: no room" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        Scripted s;
        s.provider->change_answer = c.error;
        auto ran = run(s.session->run_change(
            Change { change::GuestEdit { { .cpus = 4u }, k_web } }, Confirmation::not_given, k_minute));
        ASSERT_FALSE(ran);
        EXPECT_EQ(s.sink->lines().back(), "alpha/vm/100 | change settings: 4 cpus | " + c.outcome);
        // The message is the audit's words after its first.
        EXPECT_EQ(ran.error().display_text(), c.outcome.substr(c.outcome.find(": ") + 2));
    }
}

// A step of a new guest that may have been made is not told as one that did not happen.
TEST(ChangeRunner, AStepThatMayHaveBeenMadeIsNotToldAsOneThatDidNotHappen)
{
    Scripted s;
    // This answer does not touch the create, which still succeeds as guest 777. It meets the step
    // that follows, adding the disk.
    s.provider->change_answer = ProviderError::unreachable("the connection to h was lost").maybe_made();
    NewGuest g = new_guest_with_extras();
    // Without the card and the start, the extra disk is the only step after the create.
    g.extra_networks.clear();
    g.start = false;
    auto ran = run(s.session->run_change(Change { change::GuestCreate { g } }, Confirmation::not_given, k_minute));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().display_text(),
        "fresh was made, but adding disk 2 may not have finished: cannot reach the server: the connection to h was "
        "lost; the change may have been made. Look at it on its page: finish it there or delete it");
    EXPECT_EQ(s.sink->lines().back(),
        "alpha/vm/777 | add a 2.0 GiB disk on local | outcome unknown: cannot reach the server: the connection to h "
        "was lost; the change may have been made");
}
