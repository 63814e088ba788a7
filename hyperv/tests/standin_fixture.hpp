#pragma once

// A test with a fresh stand-in Hyper-V host and its host key's fingerprint, skipped where the
// host cannot run. A fixture that adds to the set-up calls StandinHostTest::SetUp() first and
// stops when it skipped or failed (`is_ready()`).

#include "hyperv/tests/standin_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace stallwick::hyperv::testing {

class StandinHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = StandinHost::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = StandinHost::start();
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        auto key = host->host_key_fingerprint();
        ASSERT_TRUE(key) << key.error();
        fingerprint = *key;
    }

    bool is_ready() const { return !IsSkipped() && !HasFatalFailure(); }

    std::unique_ptr<StandinHost> host;
    std::string fingerprint;
};

} // namespace stallwick::hyperv::testing
