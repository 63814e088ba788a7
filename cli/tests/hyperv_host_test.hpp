#pragma once

// A saved, writable Hyper-V connection "hv" to the stand-in PowerShell host behind a
// loopback sshd, for command-line runs against it.

#include "cli/tests/e2e_run.hpp"
#include "hyperv/tests/standin_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace stallwick::cli::testing {

class HypervHostTest : public stallwick::hyperv::testing::StandinHostTest {
protected:
    void SetUp() override
    {
        StandinHostTest::SetUp();
        if (!is_ready())
            return;
        const auto saved = cli({ "connections", "add", "hv", "--provider", "hyperv", "--host", "127.0.0.1", "--port",
            std::to_string(host->port()), "--user", "root", "--fingerprint", fingerprint, "--writable" });
        ASSERT_EQ(saved.status, 0) << saved.err;
    }

    CliRun cli(std::vector<std::string> args) const
    {
        CliOptions options;
        options.environment.emplace("USER", "tester");
        options.environment.emplace("STALLWICK_SSH", host->ssh_wrapper().string());
        return home.run(args, options);
    }

    CliHome home;
};

} // namespace stallwick::cli::testing
