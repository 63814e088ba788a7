// Kept virsh at their limits, with a stand-in on PATH in place of virsh: one that writes past
// the bound of an answer and then hangs, and one that ends as soon as a request comes. The
// request is then a run of its own, whose virsh is the real one or a stand-in as well.

#include "libvirt/tests/fixture.hpp"
#include "libvirt/virsh_errors.hpp"
#include "libvirt/virsh_runner.hpp"
#include "libvirt/virsh_shell.hpp"
#include "platform/child_process.hpp"
#include "remote/remote_host.hpp"
#include "testing/files.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using stallwick::libvirt::testing::fixture;
using stallwick::provider::ProviderError;
namespace fs = std::filesystem;

namespace {

using Answer = std::expected<std::string, ProviderError>;

std::string describe_kept(const Answer& answer)
{
    return answer ? "output: " + *answer : "error: " + answer.error().display_text();
}

// The real virsh's line in a stand-in.
std::string real_virsh_line()
{
    const auto virsh = stallwick::platform::find_program("virsh");
    return fmt::format("exec '{}' \"$@\"", virsh ? virsh->string() : std::string("virsh"));
}

// A virsh on PATH that notes each start ("shell <pid>" for a virsh given no command, a kept
// one, "run" for a run of its own) and then runs the shell commands given for each.
class StandInVirsh {
public:
    StandInVirsh(const fs::path& folder, const std::string& as_shell, const std::string& as_run)
        : m_log(folder / "virsh-starts")
    {
        const auto bin = folder / "stand-in-bin";
        fs::create_directories(bin);
        EXPECT_TRUE(stallwick::testing::write_file(bin / "virsh",
            fmt::format("#!/bin/sh\n"
                        "if [ $# -le 2 ]; then echo \"shell $$\" >>'{0}'; {1}\n exit; fi\n"
                        "echo run >>'{0}'\n"
                        "{2}\n",
                m_log.string(), as_shell, as_run)));
        fs::permissions(bin / "virsh", fs::perms::owner_all);
        m_environment.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    }

    int shells() const { return static_cast<int>(shell_pids().size()); }
    int runs() const
    {
        const auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), std::string("run")));
    }
    std::vector<pid_t> shell_pids() const
    {
        std::vector<pid_t> pids;
        for (const auto& line : lines()) {
            if (line.starts_with("shell "))
                pids.push_back(std::stoi(line.substr(6)));
        }
        return pids;
    }

private:
    std::vector<std::string> lines() const
    {
        std::ifstream in(m_log);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }

    fs::path m_log;
    stallwick::testing::ScopedEnvironment m_environment;
};

class KeptVirsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stallwick::testing::program_on_path("virsh"))
            GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
        const auto lab = m_folder.path() / "lab-node.xml";
        std::ofstream(lab) << fixture("lab-node.xml");
        m_remote = LibvirtHost { {}, "test://" + lab.string() };
    }

    std::vector<Answer> ask(VirshShells* shells)
    {
        return stallwick::testing::run(
            run_virsh_commands(m_remote, m_commands, std::chrono::seconds(40), VirshLocale::c, shells));
    }

    stallwick::testing::ScratchFolder m_folder;
    LibvirtHost m_remote;
    const std::vector<std::vector<std::string>> m_commands = { { "nodeinfo" }, { "domstate", "db 2" } };
};

} // namespace

// A kept virsh that writes past the bound on one stream and then holds both open is dropped
// as soon as that stream passes the bound, not when the limit has passed; the request is
// then a run of its own and answers as it would alone.
TEST_F(KeptVirsh, OnePastTheBoundOnEitherStreamIsDroppedAtOnce)
{
    const auto alone = ask(nullptr);
    ASSERT_EQ(alone.size(), 2u);
    ASSERT_TRUE(alone[0]) << describe_kept(alone[0]);
    const std::string past_the_bound = std::to_string(70 << 20);
    const struct {
        const char* what;
        std::string as_shell;
    } cases[] = {
        { "on the standard output", "head -c " + past_the_bound + " /dev/zero; exec sleep 600" },
        { "on the error output", "head -c " + past_the_bound + " /dev/zero >&2; exec sleep 600" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        stallwick::testing::ScratchFolder folder;
        StandInVirsh virsh(folder.path(), row.as_shell, real_virsh_line());
        VirshShells shells;
        const auto answers = ask(&shells);
        ASSERT_EQ(answers.size(), alone.size());
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i], alone[i]) << describe_kept(answers[i]);
        EXPECT_EQ(virsh.shells(), 1);
        EXPECT_EQ(virsh.runs(), 1);
        EXPECT_EQ(shells.idle(), 0u);
        for (pid_t pid : virsh.shell_pids())
            EXPECT_TRUE(stallwick::testing::has_ended(pid)) << pid;
    }
}

// A kept virsh that ends as soon as a request comes gives no answer: the request is a run of
// its own, which answers as alone; when that virsh too ends well without an answer, that is
// what each command is told.
TEST_F(KeptVirsh, OneThatEndsAtTheRequestLeavesItToARunOfItsOwn)
{
    const auto alone = ask(nullptr);
    ASSERT_EQ(alone.size(), 2u);
    const std::vector<Answer> unanswered(
        alone.size(), std::unexpected(ProviderError::bad_answer("virsh ended with code 0 before it had answered")));
    const struct {
        const char* what;
        std::string as_run;
        const std::vector<Answer>& answers;
    } cases[] = {
        { "a run of its own answers", real_virsh_line(), alone },
        { "a run of its own ends as well", "exit 0", unanswered },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        stallwick::testing::ScratchFolder folder;
        StandInVirsh virsh(folder.path(), "read line; exit 0", row.as_run);
        VirshShells shells;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            const auto answers = ask(&shells);
            ASSERT_EQ(answers.size(), row.answers.size());
            for (std::size_t i = 0; i < answers.size(); ++i)
                EXPECT_EQ(answers[i], row.answers[i]) << describe_kept(answers[i]);
            EXPECT_EQ(virsh.shells(), round);
            EXPECT_EQ(virsh.runs(), round);
            EXPECT_EQ(shells.idle(), 0u);
        }
    }
}

// A kept virsh that writes its "done" lines before the batch has run (here: before the
// batch's own output, in one write) has not answered the commands: they are each run on
// their own, and the answers are those of each alone, request after request.
TEST_F(KeptVirsh, OneWhoseDoneLinesComeFirstLeavesEachCommandToARunOfItsOwn)
{
    const auto alone = ask(nullptr);
    ASSERT_EQ(alone.size(), 2u);
    ASSERT_TRUE(alone[0]) << describe_kept(alone[0]);
    stallwick::testing::ScratchFolder folder;
    const auto real = stallwick::platform::find_program("virsh");
    ASSERT_TRUE(real);
    // Each request: the marker from its first line, the batch from its second; the batch run
    // by the real virsh, its output sent behind the done line.
    const std::string done_first
        = fmt::format("while read -r first; do read -r batch; read -r last; "
                      "m=${{first#echo --err }}; m=${{m% begin}}; "
                      "'{0}' \"$1\" \"$2\" \"$batch\" >'{1}/out' 2>'{1}/err'; "
                      "{{ echo \"error: $m done\"; cat '{1}/err'; }} >'{1}/err-all'; cat '{1}/err-all' >&2; "
                      "{{ echo \"$m done\"; cat '{1}/out'; }} >'{1}/out-all'; cat '{1}/out-all'; "
                      "done",
            real->string(), folder.path().string());
    StandInVirsh virsh(folder.path(), done_first, real_virsh_line());
    VirshShells shells;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto answers = ask(&shells);
        ASSERT_EQ(answers.size(), alone.size());
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i], alone[i]) << describe_kept(answers[i]);
        EXPECT_EQ(virsh.runs(), round * static_cast<int>(alone.size()));
    }
}

// A virsh that a signal ends part-way (killed by hand, or by the system short of memory) is
// named so, as one that may have done its work; alone, and in a batch on a kept one.
TEST_F(KeptVirsh, OneEndedByASignalIsNamedAsOneThatMayHaveRun)
{
    stallwick::testing::ScratchFolder folder;
    StandInVirsh virsh(folder.path(), "read line; kill -KILL $$", "kill -TERM $$");
    auto alone = stallwick::testing::run(run_virsh(m_remote, { "start", "web" }, std::chrono::seconds(40)));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(),
        ProviderError::unreachable("virsh was ended by signal 15 (SIGTERM) before it had finished").maybe_made());
    EXPECT_TRUE(alone.error().may_have_run());

    VirshShells shells;
    for (const auto& answer : ask(&shells)) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(),
            ProviderError::unreachable("virsh was ended by signal 15 (SIGTERM) before it had finished").maybe_made());
    }
}
