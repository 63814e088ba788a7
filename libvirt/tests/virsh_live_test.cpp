// virsh with the test driver, run on this computer and over the loopback
// sshd, with its answers read by the readers and its failures sorted.

#include "libvirt/host_keys.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "libvirt/remote_host.hpp"
#include "libvirt/remote_run.hpp"
#include "libvirt/run_errors.hpp"
#include "libvirt/ssh_checks.hpp"
#include "libvirt/tests/fixture.hpp"
#include "libvirt/tests/login_sshd.hpp"
#include "libvirt/virsh_runner.hpp"
#include "libvirt/virsh_text.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace stallwick::libvirt;
using stallwick::libvirt::testing::fixture;
using stallwick::libvirt::testing::LoginSshd;
using stallwick::provider::ProviderErrorKind;
namespace fs = std::filesystem;

namespace {

class VirshTestDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stallwick::testing::program_on_path("virsh"))
            GTEST_SKIP() << "virsh is not installed (package libvirt-clients)";
        const auto lab = m_folder.path() / "lab-node.xml";
        std::ofstream(lab) << fixture("lab-node.xml");
        m_uri = "test://" + lab.string();
        ASSERT_TRUE(is_libvirt_uri(m_uri)) << m_uri;
    }

    RunFinished run_local(const std::string& uri, std::vector<std::string> arguments)
    {
        stallwick::platform::ChildRequest command { .program = "virsh", .arguments = { "-c", uri } };
        command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
        auto outcome
            = stallwick::testing::run(run_with_limit(std::move(command), std::nullopt, std::chrono::seconds(30)));
        EXPECT_TRUE(std::holds_alternative<RunFinished>(outcome));
        return std::holds_alternative<RunFinished>(outcome) ? std::get<RunFinished>(outcome) : RunFinished {};
    }

    stallwick::testing::ScratchFolder m_folder;
    std::string m_uri;
};

} // namespace

TEST_F(VirshTestDriver, LocalAnswersReadIntoRecords)
{
    auto list = run_local(m_uri, { "list", "--all", "--uuid", "--name" });
    ASSERT_EQ(list.exit_code, 0) << list.error_output;
    EXPECT_EQ(parse_guest_list(list.output),
        (std::vector<ListedGuest> {
            { "11111111-2222-3333-4444-555555555555", "web-1" }, { "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "db 2" } }));

    auto info = run_local(m_uri, { "dominfo", "db 2" });
    ASSERT_EQ(info.exit_code, 0) << info.error_output;
    EXPECT_EQ(parse_key_values(info.output).at("State"), "shut off");

    auto xml = run_local(m_uri, { "dumpxml", "web-1" });
    ASSERT_EQ(xml.exit_code, 0) << xml.error_output;
    auto hardware = read_guest_hardware(xml.output, { .node = "lab", .id = "web-1" });
    ASSERT_TRUE(hardware) << hardware.error().text;
    EXPECT_EQ(hardware->cpus, 1u);
    EXPECT_EQ(hardware->memory, 1048576ull * 1024);

    auto stats = run_local(m_uri, { "domstats", "--raw", "--state" });
    ASSERT_EQ(stats.exit_code, 0);
    auto guests = guests_from_stats("lab", parse_guest_list(list.output), parse_domstats(stats.output),
        [](stallwick::provider::Guest guest, const StatFields&) { return guest; });
    ASSERT_EQ(guests.size(), 2u);
    EXPECT_EQ(guests[0].state, stallwick::provider::PowerState::running());
    EXPECT_EQ(guests[1].state, stallwick::provider::PowerState::stopped());
}

TEST_F(VirshTestDriver, LocalFailuresAreSorted)
{
    auto missing = run_local(m_uri, { "dominfo", "no such; guest" });
    EXPECT_EQ(missing.exit_code, 1);
    auto error = classify_virsh_error(missing.exit_code, missing.error_output, std::nullopt);
    EXPECT_EQ(error.kind, ProviderErrorKind::not_found);
    EXPECT_EQ(error.text, "failed to get domain 'no such; guest'");

    auto unsupported = run_local("test:///default", { "nodememstats" });
    error = classify_virsh_error(unsupported.exit_code, unsupported.error_output, std::nullopt);
    EXPECT_EQ(error.kind, ProviderErrorKind::refused);
    EXPECT_EQ(error.text,
        "Unable to get number of memory stats; this function is not supported by the connection "
        "driver: virNodeGetMemoryStats");

    auto nowhere = run_local("test:///" + (m_folder.path() / "absent.xml").string().substr(1), { "list" });
    error = classify_virsh_error(nowhere.exit_code, nowhere.error_output, std::nullopt);
    EXPECT_EQ(error.kind, ProviderErrorKind::unreachable) << nowhere.error_output;
    EXPECT_TRUE(error.text.starts_with("libvirt is not running there, or has no such address: ")) << error.text;
}

TEST_F(VirshTestDriver, OverSshNamesWithShellCharactersStayOneArgument)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto started = LoginSshd::start();
    ASSERT_TRUE(started) << started.error();
    auto& sshd = **started;
    auto fingerprint = sshd.host_key_fingerprint();
    ASSERT_TRUE(fingerprint);
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("STALLWICK_SSH");
    environment.unset("STALLWICK_SSH_KEYSCAN");
    RemoteHost remote { .uri = m_uri,
        .host = "127.0.0.1",
        .port = sshd.port(),
        .user = "root",
        .fingerprint = *fingerprint,
        .data_dir = m_folder.path() / "data" };
    auto pinned = stallwick::testing::run(pin_host_key(remote));
    ASSERT_TRUE(pinned) << pinned.error().text;

    auto virsh = [&](const std::vector<std::string>& arguments) {
        auto command = remote_command(remote);
        EXPECT_TRUE(command);
        auto options = sshd.sign_in_options();
        command->arguments.insert(command->arguments.begin() + 1, options.begin(), options.end());
        command->arguments.push_back(remote_virsh_text(remote.uri, arguments));
        auto outcome
            = stallwick::testing::run(run_with_limit(std::move(*command), std::nullopt, std::chrono::seconds(30)));
        EXPECT_TRUE(std::holds_alternative<RunFinished>(outcome));
        return std::get<RunFinished>(outcome);
    };

    auto info = virsh({ "dominfo", "db 2" });
    ASSERT_EQ(info.exit_code, 0) << info.error_output;
    EXPECT_EQ(parse_key_values(info.output).at("Name"), "db 2");

    const auto marker = m_folder.path() / "touched";
    const std::string hostile = "x'; touch " + marker.string() + "; echo '";
    auto missing = virsh({ "dominfo", hostile });
    EXPECT_EQ(missing.exit_code, 1);
    auto error = classify_virsh_error(missing.exit_code, missing.error_output, remote.host);
    EXPECT_EQ(error.kind, ProviderErrorKind::not_found);
    EXPECT_EQ(error.text, "failed to get domain '" + hostile + "'");
    EXPECT_FALSE(fs::exists(marker));

    // A document on standard input reaches virsh on the host as /dev/stdin, through the runner.
    // The sign-in options come from the user's ssh configuration here, so the runner's own
    // line is used with a wrapper that adds the test key.
    const auto wrapper = m_folder.path() / "ssh-with-key";
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nexec ssh -F /dev/null -o IdentitiesOnly=yes -i '" << sshd.user_key().string()
            << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    environment.set("STALLWICK_SSH", wrapper.string());
    auto defined = stallwick::testing::run(run_virsh(remote, { "define", "/dev/stdin" }, std::chrono::seconds(40),
        std::string(
            "<domain type='test'><name>new one</name><memory>65536</memory><os><type>hvm</type></os></domain>")));
    ASSERT_TRUE(defined) << defined.error().text;
    EXPECT_NE(defined->find("Domain 'new one' defined"), std::string::npos) << *defined;

    // A file of this computer reaches virsh on the host through ssh's standard input.
    const auto file = m_folder.path() / "a guest.xml";
    std::ofstream(file) << "<domain type='test'><name>from file</name><memory>65536</memory>"
                           "<os><type>hvm</type></os></domain>";
    auto from_file = stallwick::testing::run(run_virsh_file(remote, { "define" }, file, std::chrono::seconds(40)));
    ASSERT_TRUE(from_file) << from_file.error().text;
    EXPECT_EQ(*from_file, "Domain 'from file' defined from /dev/stdin\n\n");
}

namespace {

// The command line of a process, its words joined by blanks; empty when it is gone.
std::string cut_session_command_line(pid_t pid)
{
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}

pid_t cut_session_parent(pid_t pid)
{
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The process whose command line begins with `start`, or none yet.
std::optional<pid_t> cut_session_find(const std::string& start)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (cut_session_command_line(std::stoi(name)).starts_with(start))
            return std::stoi(name);
    }
    return std::nullopt;
}

} // namespace

// The sshd session that serves a running virsh goes away, as when the host's side of the
// connection is cut: the run is told as a lost connection, not as a refusal.
TEST_F(VirshTestDriver, OverSshACutSessionIsALostConnection)
{
    if (auto why = LoginSshd::why_unavailable())
        GTEST_SKIP() << *why;
    auto started = LoginSshd::start();
    ASSERT_TRUE(started) << started.error();
    auto& sshd = **started;
    auto fingerprint = sshd.host_key_fingerprint();
    ASSERT_TRUE(fingerprint);
    stallwick::testing::ScopedEnvironment environment;
    environment.set("STALLWICK_SSH", sshd.ssh_with_key().string());
    environment.unset("STALLWICK_SSH_KEYSCAN");
    RemoteHost remote { .uri = m_uri,
        .host = "127.0.0.1",
        .port = sshd.port(),
        .user = "root",
        .fingerprint = *fingerprint,
        .data_dir = m_folder.path() / "data" };
    ASSERT_TRUE(stallwick::testing::run(pin_host_key(remote)));

    std::optional<std::expected<std::string, stallwick::provider::ProviderError>> answer;
    std::thread waiting([&] {
        answer = stallwick::testing::run(
            run_virsh(remote, { "event", "--all", "--loop", "--timeout", "240" }, std::chrono::seconds(300)));
    });
    // virsh on the host waits for events; its sshd session is what goes. (The local ssh names
    // the same words in its remote command, so the host's virsh is the one they begin with.)
    std::optional<pid_t> remote_virsh;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(remote_virsh = cut_session_find("virsh -c " + m_uri + " event"))
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<pid_t> sessions;
    for (pid_t p = remote_virsh ? cut_session_parent(*remote_virsh) : 0;
         p > 1 && cut_session_command_line(p).starts_with("sshd: "); p = cut_session_parent(p))
        sessions.push_back(p);
    for (pid_t p : sessions)
        ::kill(p, SIGKILL);
    if (remote_virsh)
        ::kill(*remote_virsh, SIGKILL);
    waiting.join();
    ASSERT_TRUE(remote_virsh) << "virsh never started on the host";
    ASSERT_FALSE(sessions.empty()) << cut_session_command_line(cut_session_parent(*remote_virsh));

    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ProviderErrorKind::unreachable) << answer->error().text;
    EXPECT_TRUE(answer->error().text.starts_with("the connection to 127.0.0.1 was lost: ")) << answer->error().text;
}
