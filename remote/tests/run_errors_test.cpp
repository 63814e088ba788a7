/*
 * Checks how a failed run's exit code and error output become one message and a sorted error.
 * run_error_message cleans the text; classify_run_error picks the kind, puts in the caller's words
 * and says whether the command may have done its work.
 */
#include "remote/run_errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace stallwick::remote;

TEST(RunErrorMessage, TrimsDropsNotesAndJoins)
{
    EXPECT_EQ(run_error_message("error: a\nerror: b\n"), "a; b");
    // The prefix is removed as often as it repeats, and empty lines add no separator.
    EXPECT_EQ(run_error_message("  error: error: twice \r\n\n\n"), "twice");
    EXPECT_EQ(
        run_error_message("Warning: Permanently added 'h' (ED25519) to the list of known hosts.\r\nerror: x"), "x");
    // The note is matched by case: in lower case the line stays, and its "warning:" prefix with
    // it.
    EXPECT_EQ(run_error_message("warning: permanently added stays\n"), "warning: permanently added stays");
    EXPECT_EQ(run_error_message(""), "");
}

// The caller's words name the program, what it talks to and the advice; the phrases that
// sort a run stay the same whoever runs it.
TEST(ClassifyRunError, TellsTheCallersWords)
{
    using stallwick::provider::ProviderError;
    const RunWords words { .program = "Tool",
        .missing_here = "no tool here",
        .missing_there = "no tool there",
        .service = "the service",
        .access_advice = ". Ask for access" };
    const std::optional<std::string> ssh = "h";
    const std::optional<std::string> local;
    struct Case {
        std::optional<int> exit_code;
        std::string error_output;
        std::optional<std::string> over;
        ProviderError error;
        bool may_have_run = false; // a signal or a service gone mid-call: it may have done its work
    };
    // 137 is 128 + 9, a shell's way to report a child killed by signal 9. 127 means command not
    // found, and whether `over` names a host picks missing_there or missing_here. With code 1 the
    // output decides: a not-found line about tool counts as missing, while one about another
    // command is refused with its own text.
    const Case cases[] = {
        { 137, "", ssh, ProviderError::unreachable("Tool on h was ended by signal 9 (SIGKILL) before it had finished"),
            true },
        { 127, "", ssh, ProviderError::unreachable("no tool there") },
        { 127, "", local, ProviderError::unreachable("no tool here") },
        { 1, "sh: 1: tool: not found\n", ssh, ProviderError::unreachable("no tool there") },
        { 1, "bash: line 1: other: command not found\n", ssh,
            ProviderError::refused("bash: line 1: other: command not found") },
        { 1, "error: failed to connect socket\n", local,
            ProviderError::unreachable("the service is not running there, or has no such address: failed to "
                                       "connect socket") },
        { 1, "error: client socket is closed\n", ssh,
            ProviderError::unreachable("the service went away part-way: client socket is closed"), true },
        { 1, "Permission denied\n", local, ProviderError::forbidden("Permission denied. Ask for access") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_output);
        const auto error = classify_run_error(c.exit_code, c.error_output, c.over, words);
        EXPECT_EQ(error.kind, c.error.kind);
        EXPECT_EQ(error.text, c.error.text);
        EXPECT_EQ(error.may_have_run(), c.may_have_run);
        EXPECT_FALSE(error.was_stopped());
    }
}
