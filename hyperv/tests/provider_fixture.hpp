#pragma once

// A Hyper-V provider signed in to a fresh stand-in host, one io_context for the whole test.

#include "hyperv/connection.hpp"
#include "hyperv/hyperv_provider.hpp"
#include "hyperv/tests/loop.hpp"
#include "hyperv/tests/standin_fixture.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace stallwick::provider {

// Errors printed as kind and text when a test fails.
inline void PrintTo(const ProviderError& error, std::ostream* out)
{
    *out << "kind " << static_cast<int>(error.kind) << ": " << error.text;
}

} // namespace stallwick::provider

namespace stallwick::hyperv::testing {

class ProviderFixture : public StandinHostTest {
protected:
    void SetUp() override
    {
        StandinHostTest::SetUp();
        if (!is_ready())
            return;
        environment.set("STALLWICK_SSH", host->ssh_wrapper().string());
        environment.unset("STALLWICK_SSH_KEYSCAN");
        environment.unset("STALLWICK_SFTP");
        auto built = hyperv_from_connection({ "127.0.0.1", "root", host->port(), fingerprint, data.path() });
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

    Loop loop;
    stallwick::testing::ScratchFolder data;
    stallwick::testing::ScopedEnvironment environment;
    std::unique_ptr<HyperVProvider> provider;
};

} // namespace stallwick::hyperv::testing
