// The PowerShell session against the stand-in host over a real loopback sshd: framing,
// restarts, time limits, the error-output tail and the host-key check before each start.

#include "hyperv/embedded_scripts.hpp"
#include "hyperv/ps_session.hpp"
#include "hyperv/tests/loop.hpp"
#include "hyperv/tests/standin_fixture.hpp"
#include "testing/peer_process.hpp"
#include "testing/scoped_environment.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::provider;
using hyperv::testing::Loop;
using hyperv::testing::StandinHost;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const json k_none = json::object();

bool wait_until_ended(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stallwick::testing::has_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

long starts(const StandinHost& host)
{
    const auto log = host.log();
    return std::count(log.begin(), log.end(), "start");
}

class PsSessionTest : public hyperv::testing::StandinHostTest {
protected:
    void SetUp() override
    {
        StandinHostTest::SetUp();
        if (!is_ready())
            return;
        environment.set("STALLWICK_SSH", host->ssh_wrapper().string());
        environment.unset("STALLWICK_SSH_KEYSCAN");
        remote = host->remote(data.path(), fingerprint);
    }

    void TearDown() override
    {
        session.reset();
        host.reset();
    }

    Result<json> run(std::string_view script, const json& arguments = k_none,
        std::chrono::seconds limit = std::chrono::seconds(30), ScriptEffect effect = ScriptEffect::changes)
    {
        return loop.run(session->run(remote, script, arguments, limit, effect));
    }

    Result<json> read(std::string_view script, const json& arguments = k_none)
    {
        return run(script, arguments, std::chrono::seconds(30), ScriptEffect::reads);
    }

    Loop loop;
    stallwick::testing::ScratchFolder data;
    stallwick::testing::ScopedEnvironment environment;
    remote::RemoteHost remote;
    std::unique_ptr<PsSession> session = std::make_unique<PsSession>();
};

} // namespace

TEST_F(PsSessionTest, ScriptsRunOneAfterAnotherOnOneProcess)
{
    auto first = run(scripts::probe);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, json({ { "host", "HV01" } }));
    auto second = run(scripts::guests, json { { "id", "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c" } });
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ((*second)["guests"].size(), 1u);
    EXPECT_EQ(host->log(),
        (std::vector<std::string> { "start", "probe {}", R"(guests {"id":"6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c"})" }));
    // The key matching the saved fingerprint was pinned before the start.
    EXPECT_TRUE(fs::exists(data.path() / fmt::format("ssh-host-127.0.0.1-{}", host->port())));
}

TEST_F(PsSessionTest, TwoRunsAtOnceTakeTurnsInArrivalOrder)
{
    host->cue("probe", "late 1500");
    std::optional<Result<json>> first;
    std::optional<Result<json>> second;
    boost::asio::co_spawn(loop.context(),
        session->run(remote, scripts::probe, k_none, std::chrono::seconds(30), ScriptEffect::reads),
        [&](std::exception_ptr, Result<json> answer) { first = std::move(answer); });
    // The second's limit of 2 seconds starts only when its own line is written, after the
    // first's late answer.
    host->cue("host", "late 1000");
    boost::asio::co_spawn(loop.context(),
        session->run(remote, scripts::host, k_none, std::chrono::seconds(2), ScriptEffect::reads),
        [&](std::exception_ptr, Result<json> answer) { second = std::move(answer); });
    loop.context().restart();
    while (!first || !second)
        loop.context().run_one();
    ASSERT_TRUE(*first) << first->error().text;
    ASSERT_TRUE(*second) << second->error().text;
    EXPECT_EQ((*second)->at("name"), "HV01");
    EXPECT_EQ(host->log(), (std::vector<std::string> { "start", "probe {}", "host {}" }));
}

TEST_F(PsSessionTest, AnAnswerEndsAtItsOwnEndWhateverTheScriptWrote)
{
    // Byte order marks and blanks around the lines; a stray end line before the answer; what
    // an abandoned script left; a line cut short: each answer is read whole, and the next
    // script reads only its own.
    host->answer("probe", "\xEF\xBB\xBFWARNING: noise\n\xEF\xBB\xBFSWJSON:{\"host\":\"HV01\"}  \r\n");
    auto marked = run(scripts::probe);
    ASSERT_TRUE(marked) << marked.error().text;
    EXPECT_EQ(marked->at("host"), "HV01");

    host->cue("probe", "stray");
    auto stray = run(scripts::probe);
    ASSERT_TRUE(stray) << stray.error().text;
    EXPECT_EQ(stray->at("host"), "HV01");
    auto after_stray = run(scripts::host);
    ASSERT_TRUE(after_stray) << after_stray.error().text;
    EXPECT_EQ(after_stray->at("name"), "HV01");

    host->cue("probe", "ghost");
    auto ghost = run(scripts::probe);
    ASSERT_TRUE(ghost) << ghost.error().text;
    EXPECT_EQ(*ghost, nlohmann::json({ { "host", "HV01" } }));

    host->cue("host", "broken");
    auto broken = run(scripts::host);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ProviderErrorKind::bad_answer);
    EXPECT_TRUE(broken.error().text.starts_with("the host's answer is not JSON: ")) << broken.error().text;
    auto after_broken = run(scripts::probe);
    ASSERT_TRUE(after_broken) << after_broken.error().text;
    EXPECT_EQ(after_broken->at("host"), "HV01");
    EXPECT_EQ(starts(*host), 1);
}

TEST_F(PsSessionTest, AProcessThatDiedWhileIdleIsStartedAgainAndTheScriptSent)
{
    ASSERT_TRUE(run(scripts::probe));
    const auto ssh = session->process_id();
    ASSERT_TRUE(ssh);
    const auto standin = host->standin_pid();
    ASSERT_TRUE(standin);
    ASSERT_EQ(::kill(*standin, SIGKILL), 0);
    ASSERT_TRUE(wait_until_ended(*ssh));

    auto again = run(scripts::host);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->at("name"), "HV01");
    EXPECT_EQ(host->log(), (std::vector<std::string> { "start", "probe {}", "start", "host {}" }));
}

TEST_F(PsSessionTest, AProcessThatDiesInsideAScriptIsNotAskedTwice)
{
    ASSERT_TRUE(run(scripts::probe));
    // The line reached the host, so the change may have been made: it is not sent again.
    host->cue("power", "die");
    auto died = run(scripts::power, json { { "action", "start" }, { "id", "x" } });
    ASSERT_FALSE(died);
    EXPECT_EQ(host->scripts_run(), (std::vector<std::string> { "probe {}", R"(power {"action":"start","id":"x"})" }));
    EXPECT_FALSE(session->process_id());
    // The next script starts a new process.
    ASSERT_TRUE(run(scripts::probe));
    EXPECT_EQ(starts(*host), 2);
}

TEST_F(PsSessionTest, APowerShellThatEndsUnderTheNextScriptIsReplacedForAReadAndToldForAChange)
{
    // The process answered a script, then ended as the next line came: a read goes to a new
    // process (with its key check) and answers.
    ASSERT_TRUE(read(scripts::probe));
    host->cue("host", "die");
    auto replaced = read(scripts::host);
    ASSERT_TRUE(replaced) << replaced.error().text;
    EXPECT_EQ(replaced->at("name"), "HV01");
    EXPECT_EQ(host->log(), (std::vector<std::string> { "start", "probe {}", "host {}", "start", "host {}" }));

    // Ended after its answer, before the next script: the read answers all the same.
    host->cue("probe", "quit");
    ASSERT_TRUE(read(scripts::probe));
    auto after_quit = read(scripts::host);
    ASSERT_TRUE(after_quit) << after_quit.error().text;
    EXPECT_EQ(after_quit->at("name"), "HV01");
    EXPECT_EQ(starts(*host), 3);

    // A change that reached it is not sent again, and the error says what ended, not what
    // PowerShell left on its error output.
    host->cue("power", "die");
    auto changed = run(scripts::power, json { { "action", "start" }, { "id", "x" } });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(),
        ProviderError::unreachable("the Hyper-V host's PowerShell ended (exit code 3) before it answered")
            .maybe_made());
    EXPECT_EQ(starts(*host), 3);
    EXPECT_FALSE(session->process_id());
}

TEST_F(PsSessionTest, APowerShellThatEndsAfterAWholeAnswerHasAnswered)
{
    // It wrote the script's answer and the loop's end line, then (with a line of its own or
    // none) ended before the mark after them was read: that answer is the script's, on a
    // process from before or one of its own, for a change as for a read, and the script is
    // not sent again.
    const struct {
        const char* what;
        bool running_before;
        ScriptEffect effect;
    } cases[] = {
        { "a change on a process from before", true, ScriptEffect::changes },
        { "a read on a process from before", true, ScriptEffect::reads },
        { "a change on a process of its own", false, ScriptEffect::changes },
    };
    for (const auto& row : cases)
        for (const std::string cue : { "leave", "leave Logging off.", "leave PS C:\\Users\\admin>" }) {
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(cue);
            session = std::make_unique<PsSession>();
            if (row.running_before) {
                ASSERT_TRUE(read(scripts::probe));
            }
            const auto started = starts(*host);
            const auto powers = [&] {
                const auto lines = host->scripts_run();
                return std::count(lines.begin(), lines.end(), R"(power {"action":"start","id":"x"})");
            };
            const auto powered = powers();
            host->cue("power", cue);
            auto answered = run(
                scripts::power, json { { "action", "start" }, { "id", "x" } }, std::chrono::seconds(30), row.effect);
            ASSERT_TRUE(answered) << answered.error().text;
            EXPECT_EQ(*answered, json({ { "state", "Running" } }));
            EXPECT_EQ(powers(), powered + 1) << "not sent exactly once";
            EXPECT_EQ(starts(*host), started + (row.running_before ? 0 : 1));
            // The next script finds a process to run on.
            auto next = read(scripts::host);
            ASSERT_TRUE(next) << next.error().text;
            EXPECT_EQ(next->at("name"), "HV01");
        }
}

TEST_F(PsSessionTest, AChangeCutOffOnTheHostSaysItMayHaveBeenMade)
{
    // The change's line reached the host each time; then its PowerShell was killed, or its
    // connection cut, or PowerShell ended with its error records. The change is not sent
    // again, and the error says what is known.
    const std::string power = R"(power {"action":"start","id":"x"})";
    const std::string records = "Start-VM : 'web' failed to start.; Synthetic SCSI Controller (Instance ID "
                                "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C): Failed to Power on with Error 'General "
                                "access denied error'.";
    const struct {
        const char* cue;
        bool running_before;
        std::string start_cue; // PowerShell's progress record before, with no line end after it
        ProviderError error; // with no text: a lost connection in whatever words ssh had
        bool ssh_words; // ssh's own words, not its silent 255
    } cases[] = {
        { "killed", true, "",
            ProviderError::unreachable("the connection to 127.0.0.1 was lost: ssh ended with code 255").maybe_made(),
            false },
        { "killed", false, "",
            ProviderError::unreachable("the connection to 127.0.0.1 was lost: ssh ended with code 255").maybe_made(),
            false },
        // The progress record came long before the cut, so ssh's words follow it on its line.
        { "cut", true, "progress", ProviderError::unreachable(""), true },
        // Cut as it starts: ssh may have had no time for words.
        { "cut", false, "progress", ProviderError::unreachable(""), false },
        { "crash", true, "",
            ProviderError::unreachable(
                "the Hyper-V host's PowerShell ended (exit code 1) before it answered: " + records)
                .maybe_made(),
            false },
        // Its own process dead at once with those records: judged as any start that failed, and
        // given no advice of libvirt's.
        { "crash", false, "", ProviderError::forbidden(records), false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.cue);
        SCOPED_TRACE(row.running_before ? "on a process from before" : "on a process of its own");
        session = std::make_unique<PsSession>();
        if (!row.start_cue.empty())
            host->cue("start", row.start_cue);
        if (row.running_before) {
            ASSERT_TRUE(read(scripts::probe));
        }
        const auto lines = host->scripts_run();
        const auto sent = std::count(lines.begin(), lines.end(), power);
        host->cue("power", row.cue);
        auto cut = run(scripts::power, json { { "action", "start" }, { "id", "x" } });
        ASSERT_FALSE(cut);
        if (row.error.text.empty()) {
            EXPECT_EQ(cut.error().kind, ProviderErrorKind::unreachable);
            EXPECT_TRUE(cut.error().text.starts_with("the connection to 127.0.0.1 was lost: ")) << cut.error().text;
            EXPECT_TRUE(cut.error().may_have_run());
            EXPECT_TRUE(cut.error().change_text().ends_with("; the change may have been made"))
                << cut.error().change_text();
            if (row.ssh_words) {
                EXPECT_EQ(cut.error().text.find("code 255"), std::string::npos) << cut.error().text;
            }
        } else {
            EXPECT_EQ(cut.error(), row.error);
        }
        const auto after = host->scripts_run();
        EXPECT_EQ(std::count(after.begin(), after.end(), power), sent + 1) << "not sent exactly once";
        EXPECT_FALSE(session->process_id());
    }
}

TEST_F(PsSessionTest, ACharacterSplitBetweenTwoReadsOfTheErrorOutputReadsWhole)
{
    // PowerShell's records, written at once, reach the session in reads of 4096 bytes; the
    // 4096th falls inside a character of the message, at each place a character can be cut.
    const struct {
        std::string character;
        std::size_t into;
    } cases[] = { { "\xC3\xBC", 1 }, { "\xF0\x9F\x98\x80", 1 }, { "\xF0\x9F\x98\x80", 2 }, { "\xF0\x9F\x98\x80", 3 } };
    for (const auto& row : cases) {
        SCOPED_TRACE(::testing::Message() << row.into << " of " << row.character.size() << " bytes");
        session = std::make_unique<PsSession>();
        ASSERT_TRUE(read(scripts::probe));
        host->cue("power", fmt::format("crash-split {} {}", row.character, row.into));
        auto crashed = run(scripts::power, json { { "action", "start" }, { "id", "x" } });
        ASSERT_FALSE(crashed);
        EXPECT_EQ(crashed.error(),
            ProviderError::unreachable("the Hyper-V host's PowerShell ended (exit code 1) before it answered: "
                                       "Start-VM : Zugriff verweigert f\xC3\xBCr 'web\xF0\x9F\x98\x80'.")
                .maybe_made());
    }
}

TEST_F(PsSessionTest, AProcessThatCannotStartFailsAtOnceWithoutASecondTry)
{
    host->cue("start", "refuse");
    auto refused = run(scripts::probe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::unreachable("PowerShell could not be started on that host"));
    EXPECT_EQ(host->log(), std::vector<std::string> { "start" });

    // PowerShell's own error record, which it writes as CLIXML, in its words.
    host->cue("start", "broke");
    auto broke = run(scripts::probe);
    ASSERT_FALSE(broke);
    EXPECT_EQ(
        broke.error(), ProviderError::refused("Exception setting \"OutputEncoding\": \"The handle is invalid.\""));
    EXPECT_EQ(host->log(), (std::vector<std::string> { "start", "start" }));

    // ssh refusing the sign-in: ssh's own exit 255 and words.
    environment.set("STALLWICK_SSH", "/usr/bin/ssh");
    environment.set("HOME", data.path().string());
    auto unsigned_in = run(scripts::probe);
    ASSERT_FALSE(unsigned_in);
    EXPECT_EQ(unsigned_in.error().kind, ProviderErrorKind::auth) << unsigned_in.error().text;
    EXPECT_TRUE(unsigned_in.error().text.starts_with("SSH did not accept any of your keys ("))
        << unsigned_in.error().text;
    EXPECT_EQ(host->log(), (std::vector<std::string> { "start", "start" }));
}

TEST_F(PsSessionTest, AScriptThatDoesNotAnswerInTimeIsATimeoutAndTheProcessIsDropped)
{
    ASSERT_TRUE(run(scripts::probe));
    const auto ssh = session->process_id();
    host->cue("host", "hang");
    const auto before = std::chrono::steady_clock::now();
    auto late = run(scripts::host, k_none, std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    ASSERT_FALSE(late);
    // A change's line went with no answer: it may have been made.
    EXPECT_EQ(late.error(), ProviderError::timeout("the Hyper-V host did not answer in 1 seconds").maybe_made());
    EXPECT_FALSE(session->process_id());
    ASSERT_TRUE(ssh);
    EXPECT_TRUE(stallwick::testing::has_ended(*ssh));

    // An answer that comes late but inside the limit is fine; the next run started anew.
    host->cue("host", "late 200");
    auto in_time = run(scripts::host, k_none, std::chrono::seconds(20));
    ASSERT_TRUE(in_time) << in_time.error().text;
    EXPECT_EQ(starts(*host), 2);
}

TEST_F(PsSessionTest, AnAnswerPastItsBoundIsRefusedAndTheProcessDropped)
{
    ASSERT_TRUE(run(scripts::probe));
    const auto ssh = session->process_id();
    host->cue("host", "endless");
    auto endless = run(scripts::host, k_none, std::chrono::seconds(120));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), ProviderError::bad_answer("the Hyper-V host's answer is longer than 64 MiB"));
    EXPECT_FALSE(session->process_id());
    ASSERT_TRUE(ssh);
    EXPECT_TRUE(wait_until_ended(*ssh));

    auto next = run(scripts::probe);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(starts(*host), 2);
}

TEST_F(PsSessionTest, AFloodOfErrorOutputKeepsOnlyItsTail)
{
    // The flood comes before the answer, which must still be read; the tail is what a script
    // without an answer shows.
    host->cue("probe", "flood");
    auto flooded = run(scripts::probe);
    ASSERT_TRUE(flooded) << flooded.error().text;
    host->answer("host", "");
    auto silent = run(scripts::host);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, ProviderErrorKind::bad_answer);
    const std::string prefix = "the host gave no answer Stallwick understands: ";
    ASSERT_TRUE(silent.error().text.starts_with(prefix)) << silent.error().text;
    const auto shown = silent.error().text.substr(prefix.size());
    EXPECT_LE(shown.size(), k_error_tail_bound);
    EXPECT_GE(shown.size(), k_error_tail_bound - 1);
    EXPECT_TRUE(shown.starts_with("\xC3\xA9"));
}

TEST_F(PsSessionTest, TheHostKeyIsCheckedBeforeEveryStartNotEveryScript)
{
    // A scanner that notes each run, then scans for real.
    const auto scanner = data.path() / "keyscan";
    const auto scans = data.path() / "scans";
    std::ofstream(scanner) << "#!/bin/sh\necho scan >> '" << scans.string() << "'\nexec ssh-keyscan \"$@\"\n";
    fs::permissions(scanner, fs::perms::owner_all);
    environment.set("STALLWICK_SSH_KEYSCAN", scanner.string());
    auto scan_count = [&] {
        std::ifstream in(scans);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    ASSERT_TRUE(run(scripts::probe));
    ASSERT_TRUE(run(scripts::host));
    EXPECT_EQ(scan_count(), 1);
    host->cue("host", "die");
    ASSERT_FALSE(run(scripts::host));
    ASSERT_TRUE(run(scripts::probe));
    EXPECT_EQ(scan_count(), 2);

    // A connection without a saved fingerprint pins nothing and scans nothing.
    remote.fingerprint.reset();
    session = std::make_unique<PsSession>();
    environment.set("STALLWICK_SSH", host->ssh_wrapper().string() + "-nope");
    auto unstartable = run(scripts::probe);
    ASSERT_FALSE(unstartable);
    EXPECT_EQ(unstartable.error().kind, ProviderErrorKind::unreachable);
    EXPECT_TRUE(unstartable.error().text.starts_with("ssh could not be run on this computer: "))
        << unstartable.error().text;
    EXPECT_EQ(scan_count(), 2);
}
