#include "platform/keyring_call.hpp"

#include "platform/keyring_key_turns.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace stallwick::platform::keyring {

namespace {

using Clock = std::chrono::steady_clock;

// How long a call given up at its limit may take to say how it ended.
constexpr auto k_end_grace = std::chrono::seconds(1);

CredentialError timed_out(std::optional<std::chrono::seconds> limit, Request request, bool request_sent)
{
    // No limit: the caller was stopped first.
    auto text = limit
        ? fmt::format(
            "the Secret Service is not available: the credential store did not answer within {} s", limit->count())
        : std::string("the call to the credential store was stopped");
    if (request_sent && request == Request::store)
        text += "; the secret may have been stored";
    if (request_sent && request == Request::removal)
        text += "; the secret may have been removed";
    return { CredentialErrorKind::unavailable, std::move(text) };
}

// One call, shared by the caller that waits for it and the thread that makes it.
template <class Result> struct Call {
    CallCancel cancel;
    std::mutex lock;
    std::condition_variable_any done;
    std::optional<std::expected<Result, CredentialError>> answer;
};

// On the call's own thread: waits for the key's turn, works, and ends the turn only once
// everything it opened is let go.
template <class Result>
void make_call(Call<Result>& call, const std::string& key, std::uint64_t ticket, CallWork<Result>& work)
{
    std::expected<Result, CredentialError> answer = std::unexpected(cancelled());
    std::optional<BusName> sender;
    if (key_turns().wait(key, ticket, call.cancel))
        answer = work(call.cancel, sender);
    work = nullptr;
    call.cancel.end_socket();
    const bool may_land = !answer && call.cancel.is_cancelled() && call.cancel.was_sent();
    key_turns().end(key, ticket, may_land ? std::move(sender) : std::nullopt);
    const std::lock_guard lock(call.lock);
    call.answer.emplace(std::move(answer));
    call.done.notify_all();
}

} // namespace

template <class Result>
std::expected<Result, CredentialError> within_limit(
    const std::string& key, Request request, CallWork<Result> work, const std::stop_token& stop)
{
    const auto limit = credential_time_limit();
    const auto deadline = Clock::now() + limit;
    auto call = std::make_shared<Call<Result>>();
    const auto ticket = key_turns().take(key);
    try {
        std::thread([call, key, ticket, work = std::move(work)]() mutable {
            ::pthread_setname_np(::pthread_self(), "keyring-call");
            make_call(*call, key, ticket, work);
        }).detach();
    } catch (const std::system_error& e) {
        key_turns().end(key, ticket, std::nullopt);
        return std::unexpected(CredentialError { CredentialErrorKind::unavailable,
            fmt::format("the credential store could not be asked: {}", e.code().message()) });
    }
    std::unique_lock lock(call->lock);
    const auto answered = [&call] { return call->answer.has_value(); };
    if (call->done.wait_until(lock, stop, deadline, answered))
        return std::move(*call->answer);
    const bool stopped = stop.stop_requested() && Clock::now() < deadline;
    lock.unlock();
    const bool sent = call->cancel.cancel();
    key_turns().wake();
    lock.lock();
    // A call that finished as it was cancelled is done; any other end of it is the limit's.
    if (call->done.wait_for(lock, k_end_grace, answered) && *call->answer)
        return std::move(*call->answer);
    return std::unexpected(timed_out(stopped ? std::nullopt : std::optional(limit), request, sent));
}

template std::expected<std::optional<std::string>, CredentialError> within_limit(
    const std::string& key, Request request, CallWork<std::optional<std::string>> work, const std::stop_token& stop);
template std::expected<void, CredentialError> within_limit(
    const std::string& key, Request request, CallWork<void> work, const std::stop_token& stop);

} // namespace stallwick::platform::keyring
