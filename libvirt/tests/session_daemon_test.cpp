// Kept virsh of a qemu:///session connection, against the user's own libvirt daemon, on this
// computer and over the loopback sshd, with XDG_RUNTIME_DIR not set (as over ssh without
// PAM): a user other than root, whose first virsh starts the daemon as a plain virsh does.

#include "libvirt/tests/session_user.hpp"
#include "libvirt/virsh_runner.hpp"
#include "libvirt/virsh_shell.hpp"
#include "platform/child_process.hpp"
#include "remote/host_keys.hpp"
#include "remote/remote_host.hpp"
#include "remote/tests/login_sshd.hpp"
#include "testing/files.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using stallwick::libvirt::testing::SessionUser;
using stallwick::provider::ProviderError;
using stallwick::provider::ProviderErrorKind;
using stallwick::remote::testing::HomeKeys;
using stallwick::remote::testing::LoginSshd;
using stallwick::remote::testing::SftpService;
namespace fs = std::filesystem;

namespace {

using Answer = std::expected<std::string, ProviderError>;

std::string describe_answer(const Answer& answer)
{
    return answer ? "output: " + *answer : "error: " + answer.error().display_text();
}

// A process's environment, each variable on a line of its own.
std::string environment_of(pid_t pid)
{
    std::string text = stallwick::testing::read_file(fmt::format("/proc/{}/environ", pid));
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

const std::vector<std::vector<std::string>> k_commands
    = { { "uri" }, { "list", "--all", "--name" }, { "dominfo", "no-such-guest" } };

class SessionDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stallwick::testing::program_on_path("virsh"))
            GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
        if (::access("/usr/sbin/libvirtd", X_OK) != 0 || ::access("/usr/bin/qemu-system-x86_64", X_OK) != 0)
            GTEST_SKIP() << "libvirtd with QEMU is not installed (libvirt-daemon-driver-qemu, qemu-system-x86)";
        if (auto why = SessionUser::why_unavailable())
            GTEST_SKIP() << *why;
        auto user = SessionUser::take();
        ASSERT_TRUE(user) << user.error();
        m_user = std::move(*user);
        m_environment.unset("XDG_RUNTIME_DIR");
        m_environment.unset("XDG_CACHE_HOME");
    }

    std::vector<Answer> ask(const LibvirtHost& remote, VirshShells* shells)
    {
        return stallwick::testing::run(
            run_virsh_commands(remote, k_commands, std::chrono::seconds(60), VirshLocale::c, shells));
    }

    // Each command in a plain virsh run of its own.
    std::vector<Answer> alone(const LibvirtHost& remote)
    {
        std::vector<Answer> answers;
        for (const auto& command : k_commands)
            answers.push_back(stallwick::testing::run(run_virsh(remote, command, std::chrono::seconds(60))));
        return answers;
    }

    // The first kept virsh finds no daemon and leaves its request to a run of its own, which
    // starts one; the next one is kept and answers the requests after it, each as alone.
    void expect_kept_virsh_answers(const LibvirtHost& remote, VirshShells& shells)
    {
        const auto first = ask(remote, &shells);
        const auto expected = alone(remote);
        ASSERT_EQ(expected.size(), k_commands.size());
        ASSERT_TRUE(expected[0]) << describe_answer(expected[0]);
        EXPECT_EQ(*expected[0], "qemu:///session\n\n");
        ASSERT_FALSE(expected[2]);
        EXPECT_EQ(expected[2].error().kind, ProviderErrorKind::not_found) << expected[2].error().text;
        EXPECT_EQ(first, expected) << describe_answer(first[0]);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto answers = ask(remote, &shells);
            ASSERT_EQ(answers.size(), expected.size());
            for (std::size_t i = 0; i < answers.size(); ++i)
                EXPECT_EQ(answers[i], expected[i]) << describe_answer(answers[i]);
            EXPECT_EQ(shells.idle(), 1u);
        }
        // The daemon was started by a plain virsh, and keeps its folders where that one's are.
        const auto daemons = m_user->processes("libvirtd");
        EXPECT_EQ(daemons.size(), 1u);
        for (pid_t daemon : daemons)
            EXPECT_EQ(environment_of(daemon).find("XDG_CACHE_HOME="), std::string::npos) << daemon;
        EXPECT_TRUE(fs::is_directory(m_user->home() / ".cache" / "libvirt" / "qemu"));

        // The daemon goes away: the kept virsh cannot start it again, so the request is a run
        // of its own, which does; the requests after it have a kept virsh again.
        for (pid_t daemon : daemons)
            ::kill(daemon, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_user->processes("libvirtd").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(fmt::format("with the daemon started again, round {}", round));
            const auto answers = ask(remote, &shells);
            ASSERT_EQ(answers.size(), expected.size());
            for (std::size_t i = 0; i < answers.size(); ++i)
                EXPECT_EQ(answers[i], expected[i]) << describe_answer(answers[i]);
        }
        EXPECT_EQ(shells.idle(), 1u);
        EXPECT_EQ(m_user->processes("libvirtd").size(), 1u);
    }

    stallwick::testing::ScopedEnvironment m_environment;
    std::unique_ptr<SessionUser> m_user;
};

// A virsh on PATH that runs the real one as the session user, noting each start: "shell" for
// a virsh given no command (a kept one), "run" for one given a command.
struct VirshAsUser {
    VirshAsUser(const fs::path& folder, const SessionUser& user)
        : log(folder / "virsh-starts")
    {
        const auto virsh = stallwick::platform::find_program("virsh");
        EXPECT_TRUE(virsh);
        const auto bin = folder / "as-user-bin";
        fs::create_directories(bin);
        EXPECT_TRUE(stallwick::testing::write_file(bin / "virsh",
            fmt::format("#!/bin/sh\n"
                        "if [ $# -le 2 ]; then echo shell >>'{0}'; else echo run >>'{0}'; fi\n"
                        "exec {1} '{2}' \"$@\"\n",
                log.string(), user.setpriv_words(), virsh.value_or(fs::path()).string())));
        fs::permissions(bin / "virsh", fs::perms::owner_all);
        environment.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    }

    int count(const std::string& word) const
    {
        std::ifstream in(log);
        int found = 0;
        for (std::string line; std::getline(in, line);)
            found += line == word ? 1 : 0;
        return found;
    }

    fs::path log;
    stallwick::testing::ScopedEnvironment environment;
};

} // namespace

TEST_F(SessionDaemon, OnThisComputerAKeptVirshFindsTheDaemon)
{
    stallwick::testing::ScratchFolder folder;
    VirshAsUser virsh(folder.path(), *m_user);
    m_environment.set("HOME", m_user->home().string());
    // libvirt starts the daemon found there: the real one, after a note of the cache folder
    // it was given.
    const auto starts = m_user->home() / "daemon-starts";
    ASSERT_TRUE(m_user->make_folder("sbin"));
    ASSERT_TRUE(m_user->write_file("sbin/libvirtd",
        fmt::format("#!/bin/sh\necho \"started with ${{XDG_CACHE_HOME:-its own cache}}\" >>'{}'\n"
                    "exec /usr/sbin/libvirtd \"$@\"\n",
            starts.string()),
        0700));
    m_environment.set("LIBVIRTD_PATH", (m_user->home() / "sbin").string());
    const LibvirtHost remote { {}, "qemu:///session" };
    VirshShells shells;
    expect_kept_virsh_answers(remote, shells);
    // Kept virsh: the first, the one kept then, and the one after the daemon came back. Runs
    // of their own: the first request, each command alone, and the first request after the
    // daemon went, which started it again.
    EXPECT_EQ(virsh.count("shell"), 3);
    EXPECT_EQ(virsh.count("run"), 2 + static_cast<int>(k_commands.size()));
    EXPECT_EQ(stallwick::testing::read_file(starts), "started with its own cache\nstarted with its own cache\n");
}

// Over ssh the host's shell sets the runtime folder; a kept virsh that ends there, as it does
// when the connection is closed, keeps no history in the user's cache folder.
TEST_F(SessionDaemon, OverSshAKeptVirshFindsTheDaemon)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto started = LoginSshd::start(0, SftpService::off, HomeKeys::on);
    ASSERT_TRUE(started) << started.error();
    const auto& sshd = **started;
    ASSERT_TRUE(m_user->make_folder(".ssh"));
    ASSERT_TRUE(
        m_user->write_file(".ssh/authorized_keys", stallwick::testing::read_file(sshd.user_key().string() + ".pub")));
    m_environment.set("STALLWICK_SSH", sshd.ssh_with_key().string());
    m_environment.unset("STALLWICK_SSH_KEYSCAN");
    stallwick::testing::ScratchFolder data;
    auto fingerprint = sshd.host_key_fingerprint();
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    const LibvirtHost remote { { .host = "127.0.0.1",
                                   .port = sshd.port(),
                                   .user = SessionUser::name(),
                                   .fingerprint = *fingerprint,
                                   .data_dir = data.path() },
        "qemu:///session" };
    auto pinned = stallwick::testing::run(pin_host_key(remote));
    ASSERT_TRUE(pinned) << pinned.error().text;
    {
        VirshShells shells;
        expect_kept_virsh_answers(remote, shells);
        EXPECT_EQ(m_user->processes("virsh").size(), 1u);
    }
    // The kept virsh reads the end of its input and ends as virsh does at the end of a session.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!m_user->processes("virsh").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(m_user->processes("virsh").empty());
    EXPECT_TRUE(fs::is_directory(m_user->home() / ".cache" / "libvirt"));
    EXPECT_FALSE(fs::exists(m_user->home() / ".cache" / "libvirt" / "virsh"));
}
