// virsh with the test driver, run on this computer and over the loopback
// sshd, with its answers read by the readers and its failures sorted, one
// command a run and several in one.

#include "libvirt/libvirt_provider.hpp"
#include "libvirt/libvirt_xml.hpp"
#include "libvirt/tests/fixture.hpp"
#include "libvirt/virsh_errors.hpp"
#include "libvirt/virsh_runner.hpp"
#include "libvirt/virsh_shell.hpp"
#include "libvirt/virsh_text.hpp"
#include "platform/child_process.hpp"
#include "platform/text.hpp"
#include "remote/host_keys.hpp"
#include "remote/remote_host.hpp"
#include "remote/remote_run.hpp"
#include "remote/ssh_checks.hpp"
#include "remote/tests/login_sshd.hpp"
#include "remote/tests/session_cut.hpp"
#include "testing/files.hpp"
#include "testing/peer_process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using stallwick::libvirt::testing::fixture;
using stallwick::provider::ProviderErrorKind;
using stallwick::remote::testing::cut_session_above;
using stallwick::remote::testing::cut_session_command_line;
using stallwick::remote::testing::cut_session_find;
using stallwick::remote::testing::cut_session_parent;
using stallwick::remote::testing::LoginSshd;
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
        ASSERT_TRUE(is_hostless_uri(m_uri)) << m_uri;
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

    // Starts the loopback sshd (the test is skipped without one), with ssh signing in with its
    // key unless `with_key` is false; m_remote is `uri` on it, with its key pinned.
    void start_sshd(const std::string& uri, bool with_key = true)
    {
        if (auto why = LoginSshd::why_unavailable())
            GTEST_SKIP() << *why;
        auto started = LoginSshd::start();
        ASSERT_TRUE(started) << started.error();
        m_sshd = std::move(*started);
        auto fingerprint = m_sshd->host_key_fingerprint();
        ASSERT_TRUE(fingerprint);
        if (with_key)
            m_environment.set("STALLWICK_SSH", m_sshd->ssh_with_key().string());
        else
            m_environment.unset("STALLWICK_SSH");
        m_environment.unset("STALLWICK_SSH_KEYSCAN");
        m_remote = LibvirtHost { { .host = "127.0.0.1",
                                     .port = m_sshd->port(),
                                     .user = "root",
                                     .fingerprint = *fingerprint,
                                     .data_dir = m_folder.path() / "data" },
            uri };
        auto pinned = stallwick::testing::run(pin_host_key(m_remote));
        ASSERT_TRUE(pinned) << pinned.error().text;
    }

    stallwick::testing::ScratchFolder m_folder;
    std::string m_uri;
    stallwick::testing::ScopedEnvironment m_environment;
    std::unique_ptr<LoginSshd> m_sshd;
    LibvirtHost m_remote;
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
    auto error
        = classify_virsh_error(missing.exit_code, missing.error_output, std::nullopt, AccessAdvice::libvirt_group);
    EXPECT_EQ(error.kind, ProviderErrorKind::not_found);
    EXPECT_EQ(error.text, "failed to get domain 'no such; guest'");

    auto unsupported = run_local("test:///default", { "nodememstats" });
    error = classify_virsh_error(
        unsupported.exit_code, unsupported.error_output, std::nullopt, AccessAdvice::libvirt_group);
    EXPECT_EQ(error.kind, ProviderErrorKind::refused);
    EXPECT_EQ(error.text,
        "Unable to get number of memory stats; this function is not supported by the connection "
        "driver: virNodeGetMemoryStats");

    auto nowhere = run_local("test:///" + (m_folder.path() / "absent.xml").string().substr(1), { "list" });
    error = classify_virsh_error(nowhere.exit_code, nowhere.error_output, std::nullopt, AccessAdvice::libvirt_group);
    EXPECT_EQ(error.kind, ProviderErrorKind::unreachable) << nowhere.error_output;
    EXPECT_TRUE(error.text.starts_with("libvirt is not running there, or has no such address: ")) << error.text;
}

TEST_F(VirshTestDriver, OverSshNamesWithShellCharactersStayOneArgument)
{
    start_sshd(m_uri, false);
    if (IsSkipped() || HasFatalFailure())
        return;
    auto& sshd = *m_sshd;
    const LibvirtHost& remote = m_remote;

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
    auto error
        = classify_virsh_error(missing.exit_code, missing.error_output, remote.host, AccessAdvice::libvirt_group);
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
    m_environment.set("STALLWICK_SSH", wrapper.string());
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

// The sshd session that serves a running virsh goes away, as when the host's side of the
// connection is cut: the run is told as a lost connection, not as a refusal.
TEST_F(VirshTestDriver, OverSshACutSessionIsALostConnection)
{
    start_sshd(m_uri);
    if (IsSkipped() || HasFatalFailure())
        return;
    const LibvirtHost& remote = m_remote;

    std::optional<std::expected<std::string, stallwick::provider::ProviderError>> answer;
    // Joined however the search below ends.
    std::jthread waiting([&] {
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
    const auto sessions = remote_virsh ? cut_session_above(*remote_virsh) : std::vector<pid_t> {};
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

// virsh on the host ended by a signal (by hand, or by the system short of memory) while the
// connection stays: it is named so, as a run that may have done its work, not as a lost
// connection.
TEST_F(VirshTestDriver, OverSshAVirshASignalEndsOnTheHostIsNamed)
{
    start_sshd(m_uri);
    if (IsSkipped() || HasFatalFailure())
        return;
    const LibvirtHost& remote = m_remote;
    for (const int signal : { SIGTERM, SIGKILL }) {
        SCOPED_TRACE(signal);
        std::optional<std::expected<std::string, stallwick::provider::ProviderError>> answer;
        std::jthread waiting([&] {
            answer = stallwick::testing::run(
                run_virsh(remote, { "event", "--all", "--loop", "--timeout", "240" }, std::chrono::seconds(300)));
        });
        std::optional<pid_t> remote_virsh;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!(remote_virsh = cut_session_find("virsh -c " + m_uri + " event"))
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (remote_virsh)
            ::kill(*remote_virsh, signal);
        waiting.join();
        ASSERT_TRUE(remote_virsh) << "virsh never started on the host";

        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error(),
            stallwick::provider::ProviderError::unreachable(
                fmt::format("virsh on 127.0.0.1 was ended by signal {} (SIG{}) before it had finished", signal,
                    sigabbrev_np(signal)))
                .maybe_made());
        EXPECT_TRUE(answer->error().may_have_run());
    }
}

namespace {

using Answer = std::expected<std::string, stallwick::provider::ProviderError>;

const std::string k_odd_guest = "odd 'one'; \"two\" #3 \\ four & \xc3\xbc";
const std::string k_odd_pool = "odd pool 'x'; #y";
// Lines a guest's description might hold to pass for the markers and commands of a batch.
const std::string k_lookalike_description = "sw0123456789abcdef0123456789abcdef 1\n"
                                            "error: sw0123456789abcdef0123456789abcdef 1\n"
                                            "echo --err x ; nodeinfo";

// The lab with a guest and a pool whose names are hard to carry through a command line, and a
// description made of lookalike lines.
std::string odd_lab()
{
    std::string lab = fixture("lab-node.xml");
    lab.erase(lab.rfind("</node>"));
    return lab
        + "  <domain type=\"test\" xmlns:test=\"http://libvirt.org/schemas/domain/test/1.0\">\n"
          "    <name>odd 'one'; \"two\" #3 \\ four &amp; \xc3\xbc</name>"
          "<uuid>bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee</uuid>\n"
          "    <description>"
        + k_lookalike_description
        + "</description>\n"
          "    <memory>65536</memory><vcpu>1</vcpu><os><type arch=\"x86_64\">hvm</type></os>\n"
          "    <test:runstate>5</test:runstate>\n"
          "  </domain>\n"
          "  <pool type=\"dir\">\n"
          "    <name>odd pool 'x'; #y</name><uuid>cccccccc-2222-3333-4444-555555555555</uuid>\n"
          "    <capacity>10000000</capacity><allocation>0</allocation><available>10000000</available>\n"
          "    <target><path>/odd-pool</path></target>\n"
          "  </pool>\n"
          "</node>\n";
}

// Writes the odd lab into `folder`; its file, for a test:// URI.
fs::path write_odd_lab(const fs::path& folder)
{
    const auto lab = folder / "odd-lab.xml";
    std::ofstream(lab) << odd_lab();
    return lab;
}

std::string describe(const Answer& answer)
{
    return answer ? "output: " + *answer : "error: " + answer.error().display_text();
}

struct Batch {
    std::string what;
    std::vector<std::vector<std::string>> commands;
};

// Reads of the odd lab with failures among them; the last one failing; and a batch virsh
// refuses as a whole before it runs any of it.
const Batch k_batches[] = {
    { "reads with failures among them",
        {
            { "list", "--all", "--uuid", "--name" },
            { "domstate", "--reason", "--", k_odd_guest },
            { "dominfo", "no such; guest" },
            { "dumpxml", "--", k_odd_guest },
            { "nodememstats" },
            { "nodeinfo" },
            { "pool-list", "--all", "--name" },
            { "pool-dumpxml", "--", k_odd_pool },
            { "domstats", "--raw", "--state", "--", k_odd_guest },
            { "echo", "--", "it's", "a;b", "#c", "\\d", "" },
        } },
    { "the last one failing", { { "nodeinfo" }, { "pool-dumpxml", "--", "no such pool" } } },
    { "an option virsh does not know", { { "list", "--name" }, { "nodeinfo", "--bogus" }, { "hostname" } } },
    { "odd words in ASCII alone",
        {
            { "dumpxml", "bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee" },
            { "pool-dumpxml", "--", k_odd_pool },
            { "dominfo", "no such; guest" },
            { "domstate", "--reason", "bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee" },
            { "echo", "--", "it's", "a;b", "#c", "\\d", "", "sw0123456789abcdef0123456789abcdef done" },
            { "pool-info", "--", "no such pool" },
        } },
};

// Each command of each batch run alone, on this computer.
std::vector<std::vector<Answer>> answers_alone(const std::string& uri)
{
    std::vector<std::vector<Answer>> all;
    for (const auto& batch : k_batches) {
        auto& answers = all.emplace_back();
        for (const auto& command : batch.commands)
            answers.push_back(
                stallwick::testing::run(run_virsh(LibvirtHost { {}, uri }, command, std::chrono::seconds(40))));
    }
    return all;
}

void expect_answers_alone(
    const LibvirtHost& remote, const std::vector<std::vector<Answer>>& alone, VirshShells* shells = nullptr)
{
    for (std::size_t b = 0; b < std::size(k_batches); ++b) {
        SCOPED_TRACE(k_batches[b].what);
        const auto answers = stallwick::testing::run(
            run_virsh_commands(remote, k_batches[b].commands, std::chrono::seconds(40), VirshLocale::c, shells));
        ASSERT_EQ(answers.size(), alone[b].size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(k_batches[b].commands[i].front());
            EXPECT_EQ(answers[i], alone[b][i]) << describe(answers[i]) << "\nalone " << describe(alone[b][i]);
        }
    }
}

} // namespace

// One virsh runs all the commands of a batch; each answer is the one its command gives alone,
// failures and odd names included, and lines that look like markers stay in their output.
TEST_F(VirshTestDriver, ABatchAnswersEachCommandAsItWouldAlone)
{
    const auto lab = write_odd_lab(m_folder.path());
    const std::string uri = "test://" + lab.string();
    const auto alone = answers_alone(uri);
    // The lab is read as meant: the odd names and the lookalike lines are there to be carried.
    ASSERT_TRUE(alone[0][0]) << describe(alone[0][0]);
    EXPECT_NE(alone[0][0]->find(k_odd_guest), std::string::npos) << *alone[0][0];
    ASSERT_TRUE(alone[0][3]) << describe(alone[0][3]);
    EXPECT_NE(alone[0][3]->find("error: sw0123456789abcdef0123456789abcdef 1"), std::string::npos);
    ASSERT_TRUE(alone[0][7]) << describe(alone[0][7]);
    ASSERT_FALSE(alone[0][2]);
    EXPECT_EQ(alone[0][2].error().kind, ProviderErrorKind::not_found);
    ASSERT_FALSE(alone[0][4]);
    EXPECT_EQ(alone[0][4].error().kind, ProviderErrorKind::refused);
    ASSERT_FALSE(alone[2][1]);
    EXPECT_EQ(alone[2][1].error().text, "command 'nodeinfo' doesn't support option --bogus");

    expect_answers_alone(LibvirtHost { {}, uri }, alone);
}

// Over ssh a batch is one ssh run, whose one remote command carries every word through the
// host's shell and then virsh's own splitting.
TEST_F(VirshTestDriver, OverSshABatchIsOneRun)
{
    const auto lab = write_odd_lab(m_folder.path());
    start_sshd("test://" + lab.string());
    if (IsSkipped() || HasFatalFailure())
        return;
    auto& sshd = *m_sshd;
    const LibvirtHost& remote = m_remote;
    const auto alone = answers_alone(remote.uri);

    const int before = sshd.sign_ins();
    const auto touched = m_folder.path() / "touched";
    const auto answers = stallwick::testing::run(run_virsh_commands(remote,
        { { "nodeinfo" }, { "dominfo", "x'; touch " + touched.string() + "; echo '" },
            { "domstate", "--reason", "--", k_odd_guest } },
        std::chrono::seconds(40)));
    EXPECT_EQ(sshd.sign_ins() - before, 1);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], alone[0][5]) << describe(answers[0]);
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[1].error().kind, ProviderErrorKind::not_found);
    EXPECT_EQ(answers[1].error().text, "failed to get domain 'x'; touch " + touched.string() + "; echo ''");
    EXPECT_EQ(answers[2], alone[0][1]) << describe(answers[2]);
    EXPECT_FALSE(fs::exists(touched));

    expect_answers_alone(remote, alone);
}

// The session of a batch goes away while one of its commands runs: that command and the ones
// after it are told as a lost connection.
TEST_F(VirshTestDriver, OverSshABatchCutOffIsALostConnection)
{
    start_sshd(m_uri);
    if (IsSkipped() || HasFatalFailure())
        return;
    const LibvirtHost& remote = m_remote;
    const auto info_alone = stallwick::testing::run(
        run_virsh(LibvirtHost { {}, m_uri }, { "domstate", "db 2" }, std::chrono::seconds(40)));

    std::vector<Answer> answers;
    // Joined however the search below ends.
    std::jthread waiting([&] {
        answers = stallwick::testing::run(run_virsh_commands(remote,
            { { "domstate", "db 2" }, { "event", "--all", "--loop", "--timeout", "240" }, { "nodeinfo" } },
            std::chrono::seconds(300)));
    });
    std::optional<pid_t> remote_virsh;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(remote_virsh = cut_session_find("virsh -c " + m_uri + " echo sw"))
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto sessions = remote_virsh ? cut_session_above(*remote_virsh) : std::vector<pid_t> {};
    if (remote_virsh)
        ::kill(*remote_virsh, SIGKILL);
    waiting.join();
    ASSERT_TRUE(remote_virsh) << "virsh never started on the host";
    ASSERT_FALSE(sessions.empty()) << cut_session_command_line(cut_session_parent(*remote_virsh));

    ASSERT_EQ(answers.size(), 3u);
    // The first command ended before the cut; its output may still have been in virsh's buffer.
    if (answers[0]) {
        EXPECT_EQ(answers[0], info_alone);
    }
    for (const auto& answer : answers) {
        if (answer)
            continue;
        EXPECT_EQ(answer.error().kind, ProviderErrorKind::unreachable) << answer.error().text;
        EXPECT_TRUE(answer.error().text.starts_with("the connection to 127.0.0.1 was lost: ")) << answer.error().text;
    }
    EXPECT_FALSE(answers[1]);
    EXPECT_FALSE(answers[2]);
}

// The reads of an inventory each take one virsh run (storage two the first time: the listing,
// then every description), on the odd lab, with the test driver's missing memory figures
// among them.
TEST_F(VirshTestDriver, InventoryReadsTakeOneVirshRunEach)
{
    const auto lab = write_odd_lab(m_folder.path());
    const auto virsh = stallwick::platform::find_program("virsh");
    ASSERT_TRUE(virsh);
    const auto shims = m_folder.path() / "bin";
    const auto log = m_folder.path() / "virsh-runs";
    fs::create_directories(shims);
    ASSERT_TRUE(stallwick::testing::write_file(
        shims / "virsh", fmt::format("#!/bin/sh\necho run >>'{}'\nexec '{}' \"$@\"\n", log.string(), virsh->string())));
    fs::permissions(shims / "virsh", fs::perms::owner_all);
    stallwick::testing::ScopedEnvironment environment;
    environment.set("PATH", shims.string() + ":" + std::getenv("PATH"));
    const auto runs = [&] {
        std::ifstream in(log);
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    };
    // Each read a run of its own: the lab's file is changed below, and a kept virsh would
    // answer from the state it read at its start.
    LibvirtProvider provider { { {}, "test://" + lab.string() }, "alice", LibvirtTools { .keep_virsh = false } };
    ASSERT_TRUE(stallwick::testing::run(provider.host_name()));

    int before = runs();
    const auto nodes = stallwick::testing::run(provider.nodes());
    ASSERT_TRUE(nodes) << nodes.error().text;
    EXPECT_EQ(runs() - before, 1);
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(nodes->front().cpu_count, 4u);
    EXPECT_EQ(nodes->front().mem_total, 8388608ull * 1024);
    EXPECT_EQ(nodes->front().mem_used, std::nullopt); // the test driver has no memory figures

    before = runs();
    const auto guests = stallwick::testing::run(provider.guests());
    ASSERT_TRUE(guests) << guests.error().text;
    EXPECT_EQ(runs() - before, 1);
    std::vector<std::string> names;
    for (const auto& guest : *guests)
        names.push_back(guest.name.value_or(""));
    EXPECT_EQ(names, (std::vector<std::string> { "db 2", k_odd_guest, "web-1" }));

    // The pools of the last reading are described in the listing's run; a new one takes a
    // second run, and one that went is no longer asked for.
    const auto pool_names = [&] {
        const auto storages = stallwick::testing::run(provider.storages());
        std::vector<std::string> names;
        EXPECT_TRUE(storages) << storages.error().text;
        for (const auto& storage : storages.value_or(std::vector<stallwick::provider::Storage> {}))
            names.push_back(storage.name);
        return names;
    };
    before = runs();
    EXPECT_EQ(pool_names(), (std::vector<std::string> { "lab-pool", k_odd_pool }));
    EXPECT_EQ(runs() - before, 2);
    before = runs();
    EXPECT_EQ(pool_names(), (std::vector<std::string> { "lab-pool", k_odd_pool }));
    EXPECT_EQ(runs() - before, 1);
    std::string changed = odd_lab();
    changed.replace(changed.find("odd pool 'x'; #y"), 16, "new pool");
    std::ofstream(lab) << changed;
    before = runs();
    EXPECT_EQ(pool_names(), (std::vector<std::string> { "lab-pool", "new pool" }));
    EXPECT_EQ(runs() - before, 2);
    before = runs();
    EXPECT_EQ(pool_names(), (std::vector<std::string> { "lab-pool", "new pool" }));
    EXPECT_EQ(runs() - before, 1);
}

namespace {

// A virsh on PATH that notes each start in a log: "shell <pid>" for a virsh given no command
// (a kept one), "run" for one given a command. With `silent_shells`, a kept one reads and
// never answers.
struct NotedVirsh {
    NotedVirsh(const fs::path& folder, bool silent_shells = false)
        : log(folder / "virsh-starts")
    {
        const auto virsh = stallwick::platform::find_program("virsh");
        EXPECT_TRUE(virsh);
        const auto shims = folder / "noted-bin";
        fs::create_directories(shims);
        const std::string shell_line
            = silent_shells ? "exec sleep 600" : fmt::format("exec '{}' \"$@\"", virsh->string());
        EXPECT_TRUE(stallwick::testing::write_file(shims / "virsh",
            fmt::format("#!/bin/sh\n"
                        "if [ $# -le 2 ]; then echo \"shell $$\" >>'{0}'; {1}; fi\n"
                        "echo run >>'{0}'\n"
                        "exec '{2}' \"$@\"\n",
                log.string(), shell_line, virsh.value_or(fs::path()).string())));
        fs::permissions(shims / "virsh", fs::perms::owner_all);
        environment.set("PATH", shims.string() + ":" + std::getenv("PATH"));
    }

    std::vector<std::string> lines() const
    {
        std::ifstream in(log);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
    int shells() const
    {
        return static_cast<int>(
            std::ranges::count_if(lines(), [](const auto& line) { return line.starts_with("shell"); }));
    }
    int runs() const { return static_cast<int>(std::ranges::count(lines(), std::string("run"))); }
    std::vector<pid_t> shell_pids() const
    {
        std::vector<pid_t> pids;
        for (const auto& line : lines()) {
            if (line.starts_with("shell "))
                pids.push_back(std::stoi(line.substr(6)));
        }
        return pids;
    }

    fs::path log;
    stallwick::testing::ScopedEnvironment environment;
};

bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

// Batches sent to a kept virsh answer as each command alone, odd names, lookalike lines,
// failures and a line virsh refuses included; one virsh serves them all in turn, and the
// batches a kept virsh cannot take (bytes beyond ASCII) or refuses as a whole are runs of
// their own. The host's virsh history is left alone.
TEST_F(VirshTestDriver, AKeptVirshAnswersEachCommandAsItWouldAlone)
{
    const auto lab = write_odd_lab(m_folder.path());
    const std::string uri = "test://" + lab.string();
    const auto alone = answers_alone(uri);
    stallwick::testing::ScopedEnvironment home;
    home.set("HOME", (m_folder.path() / "home").string());
    home.unset("XDG_CACHE_HOME");
    NotedVirsh noted(m_folder.path());
    {
        VirshShells shells;
        expect_answers_alone(LibvirtHost { {}, uri }, alone, &shells);
        expect_answers_alone(LibvirtHost { {}, uri }, alone, &shells);
        EXPECT_EQ(shells.idle(), 1u);
    }
    EXPECT_EQ(noted.shells(), 1);
    // Each round: the batch beyond ASCII in one run, the refused one again a run a command.
    EXPECT_EQ(noted.runs(), 2 * (1 + 3));
    for (pid_t pid : noted.shell_pids())
        EXPECT_TRUE(process_gone(pid)) << pid;
    EXPECT_FALSE(fs::exists(m_folder.path() / "home" / ".cache" / "libvirt" / "virsh"));
}

// A kept virsh that cannot connect ends, and says why as a run of its own would; the next
// request starts another.
TEST_F(VirshTestDriver, AKeptVirshThatCannotConnectSaysWhyAsARunWould)
{
    const LibvirtHost remote { {}, "test://" + (m_folder.path() / "no-such-lab.xml").string() };
    const std::vector<std::vector<std::string>> commands = { { "nodeinfo" }, { "hostname" } };
    const auto alone = stallwick::testing::run(run_virsh_commands(remote, commands, std::chrono::seconds(30)));
    ASSERT_EQ(alone.size(), 2u);
    ASSERT_FALSE(alone[0]);
    EXPECT_EQ(alone[0].error().kind, ProviderErrorKind::unreachable) << alone[0].error().text;
    NotedVirsh noted(m_folder.path());
    VirshShells shells;
    for (int round = 0; round < 2; ++round) {
        const auto answers = stallwick::testing::run(
            run_virsh_commands(remote, commands, std::chrono::seconds(30), VirshLocale::c, &shells));
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0], alone[0]) << describe(answers[0]);
        EXPECT_EQ(answers[1], alone[1]) << describe(answers[1]);
    }
    EXPECT_EQ(noted.shells(), 2);
    EXPECT_EQ(shells.idle(), 0u);
}

// A kept virsh that died between requests is replaced, and the request answered.
TEST_F(VirshTestDriver, AKeptVirshThatDiedIsReplaced)
{
    NotedVirsh noted(m_folder.path());
    VirshShells shells;
    const LibvirtHost remote { {}, m_uri };
    const auto ask = [&] {
        return stallwick::testing::run(
            run_virsh_commands(remote, { { "domstate", "db 2" } }, std::chrono::seconds(30), VirshLocale::c, &shells));
    };
    const auto first = ask();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0]) << describe(first[0]);
    ASSERT_EQ(noted.shell_pids().size(), 1u);
    const pid_t kept = noted.shell_pids().front();
    ASSERT_EQ(::kill(kept, SIGKILL), 0);
    // Dead (a zombie until it is reaped) before the next request, which would otherwise be
    // written to it as it dies and get its end as the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stallwick::testing::has_ended(kept) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto second = ask();
    EXPECT_EQ(second, first) << describe(second[0]);
    EXPECT_EQ(noted.shells(), 2);
    EXPECT_EQ(noted.runs(), 0);
}

// A kept virsh that does not answer within the limit is killed; so is one whose caller gives
// up on it; neither keeps its place, so later requests still get a kept virsh.
TEST_F(VirshTestDriver, AKeptVirshThatHangsOrIsGivenUpIsEnded)
{
    NotedVirsh noted(m_folder.path(), true);
    VirshShells shells;
    const LibvirtHost remote { {}, m_uri };
    const auto answers = stallwick::testing::run(run_virsh_commands(
        remote, { { "nodeinfo" }, { "hostname" } }, std::chrono::seconds(1), VirshLocale::c, &shells));
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers)
        ASSERT_FALSE(answer);
    EXPECT_EQ(answers[0].error().kind, ProviderErrorKind::timeout);
    EXPECT_EQ(answers[0].error().text, "libvirt did not answer \"nodeinfo\" in 1 seconds");
    EXPECT_EQ(answers[1].error().text, "libvirt did not answer \"hostname\" in 1 seconds");

    for (int i = 0; i < static_cast<int>(VirshShells::k_most) + 1; ++i) {
        using namespace boost::asio::experimental::awaitable_operators;
        const auto given_up = [&]() -> boost::asio::awaitable<bool> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
            auto asking
                = run_virsh_commands(remote, { { "nodeinfo" } }, std::chrono::seconds(60), VirshLocale::c, &shells);
            auto waiting = timer.async_wait(boost::asio::use_awaitable);
            auto race = std::move(asking) || std::move(waiting);
            const auto outcome = co_await std::move(race);
            co_return outcome.index() == 1;
        };
        EXPECT_TRUE(stallwick::testing::run(given_up()));
    }
    EXPECT_EQ(noted.shells(), static_cast<int>(VirshShells::k_most) + 2);
    EXPECT_EQ(noted.runs(), 0);
    EXPECT_EQ(shells.idle(), 0u);
    for (pid_t pid : noted.shell_pids())
        EXPECT_TRUE(process_gone(pid)) << pid;
}

// Requests that come together each get a kept virsh, up to k_most; those past it are runs of
// their own (once the first kept virsh has answered: until then they wait for it). All
// answer as alone.
TEST_F(VirshTestDriver, RequestsPastTheKeptVirshAreRunsOfTheirOwn)
{
    NotedVirsh noted(m_folder.path());
    VirshShells shells;
    const LibvirtHost remote { {}, m_uri };
    const std::vector<std::vector<std::string>> commands = { { "domstate", "db 2" }, { "list", "--all", "--name" } };
    const auto alone = stallwick::testing::run(run_virsh_commands(remote, commands, std::chrono::seconds(30)));
    ASSERT_EQ(stallwick::testing::run(
                  run_virsh_commands(remote, commands, std::chrono::seconds(30), VirshLocale::c, &shells)),
        alone);
    const int before = noted.runs();
    constexpr int k_together = static_cast<int>(VirshShells::k_most) + 2;
    std::vector<std::vector<Answer>> answers(k_together);
    boost::asio::io_context context;
    for (auto& answer : answers) {
        boost::asio::co_spawn(context,
            run_virsh_commands(remote, commands, std::chrono::seconds(30), VirshLocale::c, &shells),
            [&answer](std::exception_ptr, std::vector<Answer> value) { answer = std::move(value); });
    }
    context.run();
    for (const auto& answer : answers)
        EXPECT_EQ(answer, alone);
    EXPECT_EQ(noted.shells(), static_cast<int>(VirshShells::k_most));
    EXPECT_EQ(noted.runs() - before, 2);
    EXPECT_EQ(shells.idle(), VirshShells::k_most);
}

// Over ssh a kept virsh is one remote command on the session's connection: the batches answer
// as alone, words still pass the host's shell as words, and it is one sign-in.
TEST_F(VirshTestDriver, OverSshAKeptVirshAnswersAsAlone)
{
    const auto lab = write_odd_lab(m_folder.path());
    start_sshd("test://" + lab.string());
    if (IsSkipped() || HasFatalFailure())
        return;
    auto& sshd = *m_sshd;
    const LibvirtHost& remote = m_remote;
    const auto alone = answers_alone(remote.uri);

    VirshShells shells;
    const int before = sshd.sign_ins();
    const auto touched = m_folder.path() / "touched";
    const auto answers = stallwick::testing::run(
        run_virsh_commands(remote, { { "nodeinfo" }, { "dominfo", "x'; touch " + touched.string() + "; echo '" } },
            std::chrono::seconds(40), VirshLocale::c, &shells));
    EXPECT_EQ(sshd.sign_ins() - before, 1);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], alone[0][5]) << describe(answers[0]);
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[1].error().text, "failed to get domain 'x'; touch " + touched.string() + "; echo ''");
    EXPECT_FALSE(fs::exists(touched));
    EXPECT_EQ(shells.idle(), 1u);
    // The same kept virsh, the same sign-in.
    expect_answers_alone(remote, alone, &shells);
    EXPECT_EQ(shells.idle(), 1u);
}
