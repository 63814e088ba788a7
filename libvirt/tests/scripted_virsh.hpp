#pragma once

// A stand-in for virsh in the libvirt provider's tests: answers runs from a table and keeps
// what it was asked, with each run's limit and document.

#include "libvirt/libvirt_provider.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace stallwick::libvirt::testing {

using namespace stallwick::provider;
using Clock = std::chrono::steady_clock;

inline std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Answers virsh runs from a table keyed by the arguments joined with blanks, and keeps
// every run it was asked for. A run not in the table fails the test.
class ScriptedVirsh {
public:
    void answer(const std::string& arguments, Result<std::string> output)
    {
        m_answers.insert_or_assign(arguments, std::move(output));
    }
    // Answers that change: each run of `arguments` takes the next of `outputs`, and the last
    // one stays once the others are taken (the document before a change and after it).
    void answer_in_turn(const std::string& arguments, std::vector<Result<std::string>> outputs)
    {
        m_turns->insert_or_assign(arguments, std::deque<Result<std::string>>(outputs.begin(), outputs.end()));
    }
    const std::vector<std::string>& runs() const { return *m_runs; }
    bool ran(const std::string& arguments) const
    {
        return std::find(m_runs->begin(), m_runs->end(), arguments) != m_runs->end();
    }
    const std::vector<std::chrono::seconds>& limits() const { return *m_limits; }
    // The document given on standard input of each run that had one, keyed by its arguments.
    const std::map<std::string, std::string>& inputs() const { return *m_inputs; }
    void forget_runs()
    {
        m_runs->clear();
        m_limits->clear();
        m_inputs->clear();
    }

    LibvirtTools tools(std::shared_ptr<Clock::time_point> now = nullptr) const
    {
        LibvirtTools tools;
        tools.run_virsh = [answers = &m_answers, turns = m_turns, runs = m_runs, limits = m_limits, inputs = m_inputs](
                              const remote::RemoteHost&, std::vector<std::string> arguments, std::chrono::seconds limit,
                              std::optional<std::string> input) -> Async<std::string> {
            const auto key = joined(arguments);
            runs->push_back(key);
            if (input)
                inputs->insert_or_assign(key, *input);
            limits->push_back(limit);
            if (auto turn = turns->find(key); turn != turns->end() && !turn->second.empty()) {
                auto output = turn->second.front();
                if (turn->second.size() > 1)
                    turn->second.pop_front();
                co_return output;
            }
            auto found = answers->find(key);
            if (found == answers->end()) {
                ADD_FAILURE() << "unexpected virsh run: " << key;
                co_return std::unexpected(ProviderError::refused("not scripted"));
            }
            co_return found->second;
        };
        if (now)
            tools.monotonic_now = [now] { return *now; };
        tools.unix_now = [] { return std::optional<UnixTime>(1700000000); };
        return tools;
    }

private:
    std::map<std::string, Result<std::string>> m_answers { { "hostname", std::string("lab\n") } };
    std::shared_ptr<std::map<std::string, std::deque<Result<std::string>>>> m_turns
        = std::make_shared<std::map<std::string, std::deque<Result<std::string>>>>();
    std::shared_ptr<std::vector<std::string>> m_runs = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::chrono::seconds>> m_limits = std::make_shared<std::vector<std::chrono::seconds>>();
    std::shared_ptr<std::map<std::string, std::string>> m_inputs
        = std::make_shared<std::map<std::string, std::string>>();
};

template <class T> T run(stallwick::provider::Async<T> work)
{
    auto result = stallwick::testing::run(std::move(work));
    EXPECT_TRUE(result) << result.error().text;
    return result ? std::move(*result) : T {};
}

template <class T> ProviderError failure(stallwick::provider::Async<T> work)
{
    auto result = stallwick::testing::run(std::move(work));
    EXPECT_FALSE(result);
    return result ? ProviderError {} : std::move(result).error();
}

} // namespace stallwick::libvirt::testing
