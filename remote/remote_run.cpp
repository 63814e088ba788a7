/*
 * Runs one child and turns its result or error kind into one of four outcomes, so that callers
 * need not know the platform's error kinds.
 */
#include "remote/remote_run.hpp"

namespace stallwick::remote {

boost::asio::awaitable<RunOutcome> run_with_limit(
    platform::ChildRequest command, std::optional<std::string> input, platform::TimeLimit limit)
{
    // Input and limit are both overwritten, so values already set in the request have no effect.
    command.input = std::move(input);
    command.time_limit = limit;
    auto work = platform::run_child(std::move(command));
    auto result = co_await std::move(work);
    if (result)
        co_return RunFinished { result->exit_code, std::move(result->output), std::move(result->error_output),
            result->signal };
    if (result.error().kind == platform::ChildErrorKind::timed_out)
        co_return RunTooLate {};
    if (result.error().kind == platform::ChildErrorKind::cancelled)
        co_return RunStopped {};
    // Every remaining kind becomes RunNotStarted; the flags single out the two file failures.
    const bool input_unreadable = result.error().kind == platform::ChildErrorKind::input_unreadable;
    const bool output_unwritable = result.error().kind == platform::ChildErrorKind::output_unwritable;
    co_return RunNotStarted { std::move(result.error().text), input_unreadable, output_unwritable };
}

} // namespace stallwick::remote
