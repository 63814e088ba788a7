// Checkpoints against the stand-in host: the scripts and arguments sent, the names refused
// before anything is sent, the description's clean-up and the host's failures as errors and tasks.

#include "hyperv/change_texts.hpp"
#include "hyperv/tests/change_fixture.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::hyperv::testing;
using namespace stallwick::provider;

// The expected results fix the order of the steps: bytes that are not UTF-8 are replaced, control
// characters dropped, the text cut to 4000 characters, and the ends trimmed after the cut.
TEST(CheckpointNotes, DropControlCharactersButLineFeedsAndKeep4000Characters)
{
    struct Case {
        std::optional<std::string> description;
        std::string sent;
    };
    const std::string long_text(5000, 'a');
    const std::string wide(4001, '\xC3'); // not UTF-8: each byte becomes U+FFFD
    // Tab and carriage return go while the line feed between two lines stays. The bytes C2 85 and
    // C2 9F are the control characters U+0085 and U+009F and are dropped, but C2 A0 is a no-break
    // space and is kept. In the row of 3999 letters the cut leaves a blank at the end, which the
    // trim takes away, so 3999 remain.
    const Case cases[] = {
        { std::nullopt, "" },
        { "", "" },
        { "  before the upgrade\n\tsecond line\r\n  ", "before the upgrade\nsecond line" },
        { "a\x7F"
          "b\xC2\x85"
          "c\xC2\x9F"
          "d\xC2\xA0"
          "e",
            "abcd\xC2\xA0"
            "e" },
        { long_text, std::string(4000, 'a') },
        // Control characters do not count towards the 4000.
        { std::string(10, '\x01') + long_text, std::string(4000, 'a') },
        // Cut after 4000 characters, not bytes; then trimmed.
        { std::string(3999, 'x') + " \xC3\xA9", std::string(3999, 'x') },
        { "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9" },
        { "bad \xFF byte", "bad \xEF\xBF\xBD byte" },
    };
    for (const auto& c : cases) {
        // Long descriptions are shortened to 40 bytes so that a failure stays readable.
        SCOPED_TRACE(c.description.value_or("(none)").substr(0, 40));
        EXPECT_EQ(checkpoint_notes(c.description), c.sent);
    }
    // The limit counts code points: the 4001 bad bytes become as many replacement characters of
    // three bytes each, and 4000 of them remain. Counting bytes would keep far fewer.
    EXPECT_EQ(text::code_point_count(checkpoint_notes(wide)), 4000u);
}

TEST_F(ChangeTest, CheckpointChangesSendTheirScriptsAndBecomeFinishedTasks)
{
    // Host and id are spelled differently from the host's own way, to show which spelling each
    // later step uses.
    const GuestRef upper { "hv01", GuestKind::vm, k_web_upper };
    const auto taken = ok(provider->snapshot_create(upper, { "Before", std::string("clean\x07 install\n"), true }));
    // The handle names the host as HV01 although the caller wrote hv01. The fixture is new for
    // each test, so the first task has number 1.
    EXPECT_EQ(taken, (TaskHandle { "HV01", "stallwick-1" }));
    const auto deleted = ok(provider->snapshot_delete(k_web_ref, "old-one"));
    const auto rolled = ok(provider->snapshot_rollback(k_web_ref, "Before"));
    // The probe goes out once, before the first change, and is not repeated for the next two. The
    // id is sent in lower case whatever the caller wrote, and the notes arrive without the bell
    // character and the last line feed. The arguments are compared as exact text, so the order of
    // their keys counts.
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { "probe {}",
            R"(checkpoint-take {"id":")" + k_web + R"(","memory":true,"name":"Before","notes":"clean install"})",
            R"(checkpoint-delete {"id":")" + k_web + R"(","name":"old-one"})",
            R"(checkpoint-rollback {"id":")" + k_web + R"(","name":"Before"})" }));
    // The newest task comes first, so the roll back made last is at index 0. Nothing waits here:
    // these changes have ended by the time their calls return.
    const auto tasks = ok(provider->tasks(10));
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].id, rolled.id);
    EXPECT_EQ(tasks[0].kind, "roll back");
    EXPECT_EQ(tasks[1].id, deleted.id);
    EXPECT_EQ(tasks[1].kind, "delete snapshot");
    EXPECT_EQ(tasks[2].kind, "snapshot");
    // The target is the id as the caller wrote it; the node is the host's own name.
    EXPECT_EQ(tasks[2].target, k_web_upper);
    EXPECT_EQ(tasks[2].node, "HV01");
    for (const auto& task : tasks)
        EXPECT_EQ(task.state, TaskState::ok());
    // Without the memory the flag goes as false, and no description as the empty text.
    ok(provider->snapshot_create(k_web_ref, { "b2", std::nullopt, false }));
    EXPECT_EQ(host->scripts_run().back(),
        R"(checkpoint-take {"id":")" + k_web + R"(","memory":false,"name":"b2","notes":""})");
}

TEST_F(ChangeTest, CheckpointNamesAreCheckedBeforeAnythingIsSent)
{
    // Creating a checkpoint tells the rule for a name, while deleting and rolling back only refuse
    // the name, so two errors are expected.
    const auto take_text
        = ProviderError::invalid("a checkpoint name is letters, digits, - and _, starting with a letter");
    const auto other_text = ProviderError::invalid("that is not a checkpoint name Stallwick will send");
    // Each name breaks the rule in its own way: 41 characters, a digit first, nothing at all, a
    // blank, and a semicolon.
    for (const std::string& name :
        { std::string(41, 'a'), std::string("1st"), std::string(""), std::string("a b"), std::string("a;rm") }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure(provider->snapshot_create(k_web_ref, { name, std::nullopt, false })), take_text);
        EXPECT_EQ(failure(provider->snapshot_delete(k_web_ref, name)), other_text);
        EXPECT_EQ(failure(provider->snapshot_rollback(k_web_ref, name)), other_text);
    }
    // Not even the probe may have been sent, so the name has to be checked before the host is
    // contacted.
    EXPECT_TRUE(host->log().empty());
    // A refused name leaves no task behind, unlike a failure reported by the host.
    EXPECT_TRUE(ok(provider->tasks(10)).empty());
    // 40 characters is still a name.
    ok(provider->snapshot_create(k_web_ref, { std::string(40, 'a'), std::nullopt, false }));
}

TEST_F(ChangeTest, CheckpointFailuresOfTheHostAreReturnedAndRecorded)
{
    struct Case {
        std::string script;
        std::string message;
        ProviderError error;
    };
    // The word in brackets picks the kind of error: invalid, refused or notfound. The marker is
    // then removed and the rest of the message is kept word for word.
    const Case cases[] = {
        { "checkpoint-take", "SW[invalid] web already has a checkpoint called before",
            ProviderError::invalid("web already has a checkpoint called before") },
        { "checkpoint-take",
            "SW[refused] The operation failed. A checkpoint without the running memory needs the guest's own backup "
            "service (Hyper-V integration services) running inside it; tick to include the memory instead, or shut "
            "the guest down first",
            ProviderError::refused("The operation failed. A checkpoint without the running memory needs the guest's "
                                   "own backup service (Hyper-V integration services) running inside it; tick to "
                                   "include the memory instead, or shut the guest down first") },
        { "checkpoint-delete", "SW[notfound] web has no checkpoint called Before",
            ProviderError::not_found("web has no checkpoint called Before") },
        { "checkpoint-rollback", "SW[invalid] web has 2 checkpoints called Before; rename one in Hyper-V Manager first",
            ProviderError::invalid("web has 2 checkpoints called Before; rename one in Hyper-V Manager first") },
        { "checkpoint-delete", "SW[notfound] there is no guest with id " + k_web + " on this host",
            ProviderError::not_found("there is no guest with id " + k_web + " on this host") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The message is pasted into JSON without escaping, so the texts in the table must not
        // contain double quotes or backslashes.
        host->answer(c.script, host_failure(c.message));
        ProviderError got;
        // The last branch stands for checkpoint-rollback, so a case with another script needs a
        // branch of its own.
        if (c.script == "checkpoint-take")
            got = failure(provider->snapshot_create(k_web_ref, { "Before", std::nullopt, false }));
        else if (c.script == "checkpoint-delete")
            got = failure(provider->snapshot_delete(k_web_ref, "Before"));
        else
            got = failure(provider->snapshot_rollback(k_web_ref, "Before"));
        EXPECT_EQ(got, c.error);
        // The failed change stays in the list with the error as it is shown.
        const auto tasks = ok(provider->tasks(1));
        // Only the newest task is asked for, as the failures of earlier rounds are still in the
        // list.
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0].state, TaskState::failed(c.error.display_text()));
    }
}
