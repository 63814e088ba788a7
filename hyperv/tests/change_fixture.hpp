#pragma once

// The provider fixture with what the tests of the changes add: the guests of the recorded
// answers, the host's failure lines, and waiting for a job's task to end.

#include "hyperv/tests/provider_fixture.hpp"

#include <string>

namespace stallwick::hyperv::testing {

inline const std::string k_web = "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
inline const std::string k_web_upper = "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C";
inline const std::string k_db = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline const provider::GuestRef k_web_ref { "HV01", provider::GuestKind::vm, k_web };

// A failure line as the host writes it.
inline std::string host_failure(const std::string& message)
{
    return "SWERR:{\"message\":\"" + message + "\",\"category\":\"\",\"id\":\"\"}\n";
}

class ChangeTest : public ProviderFixture {
protected:
    // The task of a handle once it no longer runs.
    provider::TaskInfo ended(const provider::TaskHandle& handle)
    {
        for (;;) {
            auto info = loop.run(provider->task(handle));
            if (!info) {
                ADD_FAILURE() << info.error().text;
                return {};
            }
            if (info->state != provider::TaskState::running())
                return *info;
            loop.context().run_one();
        }
    }
};

} // namespace stallwick::hyperv::testing
