#pragma once

// A Hyper-V provider against the stand-in host, for the tests of the changes: the fixture
// starts the host, builds the provider with the host's pinned key and runs its operations.

#include "hyperv/connection.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/tests/loop.hpp"
#include "hyperv/tests/standin_host.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <memory>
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

class ChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = StandinHost::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = StandinHost::start();
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        environment.set("STALLWICK_SSH", host->ssh_wrapper().string());
        environment.unset("STALLWICK_SSH_KEYSCAN");
        environment.unset("STALLWICK_SFTP");
        auto key = host->host_key_fingerprint();
        ASSERT_TRUE(key) << key.error();
        auto built = hyperv_from_connection({ "127.0.0.1", "root", host->port(), *key, data.path() });
        ASSERT_TRUE(built) << built.error().text;
        provider.reset(dynamic_cast<HyperVProvider*>(built->release()));
    }

    void TearDown() override
    {
        provider.reset();
        host.reset();
    }

    template <class T> T ok(provider::Async<T> work)
    {
        auto result = loop.run(std::move(work));
        EXPECT_TRUE(result) << result.error().text;
        return result ? std::move(*result) : T {};
    }

    template <class T> provider::ProviderError failure(provider::Async<T> work)
    {
        auto result = loop.run(std::move(work));
        EXPECT_FALSE(result);
        return result ? provider::ProviderError {} : std::move(result).error();
    }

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

    Loop loop;
    stallwick::testing::ScratchFolder data;
    stallwick::testing::ScopedEnvironment environment;
    std::unique_ptr<StandinHost> host;
    std::unique_ptr<HyperVProvider> provider;
};

} // namespace stallwick::hyperv::testing
