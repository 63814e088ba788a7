#pragma once

// Scripted virsh answers for provider tests: a table keyed by the arguments
// joined with blanks, and the record of every run asked for. A run missing
// from the table fails the test.

#include "libvirt/libvirt_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace stallwick::libvirt::testing {

inline std::string joined_words(const std::vector<std::string>& words)
{
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

class ScriptedRuns {
public:
    void answer(const std::string& arguments, provider::Result<std::string> output)
    {
        m_answers->insert_or_assign(arguments, std::move(output));
    }
    const std::vector<std::string>& runs() const { return *m_runs; }
    bool ran(const std::string& arguments) const
    {
        return std::find(m_runs->begin(), m_runs->end(), arguments) != m_runs->end();
    }

    LibvirtTools tools() const
    {
        LibvirtTools tools;
        tools.run_virsh = [answers = m_answers, runs = m_runs](const RemoteHost&, std::vector<std::string> arguments,
                              std::chrono::seconds, std::optional<std::string>) -> provider::Async<std::string> {
            const auto key = joined_words(arguments);
            runs->push_back(key);
            auto found = answers->find(key);
            if (found == answers->end()) {
                ADD_FAILURE() << "unexpected virsh run: " << key;
                co_return std::unexpected(provider::ProviderError::refused("not scripted"));
            }
            co_return found->second;
        };
        tools.unix_now = [] { return std::optional<provider::UnixTime>(1700000000); };
        return tools;
    }

private:
    using Answers = std::map<std::string, provider::Result<std::string>>;
    std::shared_ptr<Answers> m_answers = std::make_shared<Answers>(Answers { { "hostname", std::string("lab\n") } });
    std::shared_ptr<std::vector<std::string>> m_runs = std::make_shared<std::vector<std::string>>();
};

} // namespace stallwick::libvirt::testing
