#pragma once

// What the end of a second stop has to say and do beyond killing the children
// (platform/child_registry.hpp): what a clean-up was about to remove when the stop came, to be
// named in one line; the work that has no outcome yet, to be told that it will have none; and
// the last calls of helpers that do not die with the children (an ssh connection master, which
// runs apart from them). Each is held by a small owner for as long as it applies. All of it may
// be used from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace stallwick::platform {

// While held: `what` would stay on `where` were the program killed now ("the volume x.qcow2
// on the pool p", "host h").
class LeftBehind {
public:
    LeftBehind(std::string what, std::string where);
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;
    ~LeftBehind();

private:
    std::uint64_t m_id;
};

// While held, tell_owed_outcomes calls `tell` with the outcome it gives the unfinished work.
class OwedOutcome {
public:
    explicit OwedOutcome(std::function<void(const std::string& outcome)> tell);
    OwedOutcome(const OwedOutcome&) = delete;
    OwedOutcome& operator=(const OwedOutcome&) = delete;
    ~OwedOutcome();

private:
    std::uint64_t m_id;
};

// While held, make_last_calls calls `call`.
class LastCall {
public:
    explicit LastCall(std::function<void()> call);
    LastCall(const LastCall&) = delete;
    LastCall& operator=(const LastCall&) = delete;
    ~LastCall();

private:
    std::uint64_t m_id;
};

// "<what> was left on <where>", joined by "; ", for the notes held now in the order they were
// made; none while none is held.
std::optional<std::string> left_behind_text();

// Calls every owed outcome's `tell` with `outcome`, and every last call, each in the order they
// were made. Each runs outside the lock, so that its owner may go meanwhile.
void tell_owed_outcomes(const std::string& outcome);
void make_last_calls();

} // namespace stallwick::platform
