// The frame of a run end to end: exit statuses, where the lines go, a closed standard
// output, the secret prompt on a terminal, the commands still to come, and copy-to.

#include "cli/tests/e2e_run.hpp"
#include "console/inflate_stream.hpp"

#include <gtest/gtest.h>

namespace stallwick::cli::testing {
namespace {

// Each test gets a home of its own, because gtest builds a new fixture object per test, and the
// demo connections are added before the test body starts. The bodies rely on two of them by name:
// "lab", which takes changes, and "ro", which refuses them.
class ProgramFrame : public ::testing::Test {
protected:
    void SetUp() override { home.add_demo_connections(); }
    CliHome home;
};

TEST_F(ProgramFrame, ParserAnswersBeforeAnythingRuns)
{
    // The version text is joined to the macro by literal concatenation, so the expected line
    // follows the version the test was built with.
    expect_run(home, { { "--version" }, 0, "stallwick-cli " STALLWICK_VERSION "\n", "" });
    const auto bare = home.run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Usage: stallwick-cli"), std::string::npos) << bare.err;

    const auto help = home.run({ "help", "connections", "add" });
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Save a connection"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    // The element type is spelled out because a range-for over a braced list needs one common type
    // to deduce, which nested braces alone do not give. The first case shows that --version counts
    // only on its own, not after a command.
    for (const auto& args : { std::vector<std::string> { "guests", "lab", "--version" },
             std::vector<std::string> { "-o", "yaml", "guests", "lab" },
             std::vector<std::string> { "tasks", "lab", "--limit", "-5" } }) {
        SCOPED_TRACE(joined(args));
        const auto refused = home.run(args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
    }
}

// FreeRDP comes with the RDP console module, which only an RDP console opens (the Hyper-V
// screenshot test sees it loaded); a VNC console does not. ISA-L's inflate is opened by the
// first VNC console, not at the start of every run.
TEST_F(ProgramFrame, RunsWithoutAnRdpConsoleLeaveTheRdpModuleUnloaded)
{
    const auto picture = (home.folder() / "web.png").string();
    // ISA-L may be missing on a machine, so the screenshot case expects libisal in its log only
    // where the engine can be used. The other two cases expect none anywhere.
    const bool have_isal = console::inflate_engine_available(console::InflateEngine::isal);
    struct Case {
        std::vector<std::string> args;
        bool opens_isal;
    };
    const Case cases[] = { { { "--version" }, false }, { { "guests", "lab" }, false },
        { { "screenshot", "lab", "web", picture }, have_isal } };
    // The index also names the log folder, loader-0 to loader-2, so that one run's log cannot
    // satisfy or spoil the checks of another.
    for (std::size_t at = 0; at < std::size(cases); ++at) {
        const auto& args = cases[at].args;
        SCOPED_TRACE(joined(args));
        const auto folder = home.folder() / ("loader-" + std::to_string(at));
        CliOptions options;
        loader_log_on(options, folder);
        const auto run = home.run(args, options);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto log = loader_log(folder);
        // The checks that follow look mostly for names that must be absent, and an empty log would
        // pass them. Finding libc first proves that the loader really wrote one.
        ASSERT_NE(log.find("file=libc.so.6"), std::string::npos) << "no loader log";
        EXPECT_EQ(log.find("stallwick-rdp"), std::string::npos) << log;
        EXPECT_EQ(log.find("libfreerdp"), std::string::npos) << log;
        EXPECT_EQ(log.find("libwinpr"), std::string::npos) << log;
        // Comparing two booleans checks both directions: libisal must appear where it is expected
        // and must be absent elsewhere.
        EXPECT_EQ(log.find("file=libisal") != std::string::npos, cases[at].opens_isal) << log;
    }
}

TEST_F(ProgramFrame, ClosedStandardOutputEndsWithStatus1)
{
    CliOptions closed;
    closed.output = StandardOutput::closed;
    for (const auto& args :
        { std::vector<std::string> { "guests", "lab" }, std::vector<std::string> { "-o", "json", "guests", "lab" },
            std::vector<std::string> { "power", "lab", "101", "start" } }) {
        SCOPED_TRACE(joined(args));
        const auto run = home.run(args, closed);
        // Writing to a pipe with no reader raises SIGPIPE, which by default kills the process.
        // Signal 0 shows that the program outlived it and reported the failed write itself.
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "stallwick-cli: the answer could not be written to standard output: Broken pipe\n");
    }
    // A command that writes nothing there keeps its own status.
    const auto refused = home.run({ "power", "lab", "100", "stop" }, closed);
    EXPECT_EQ(refused.status, 3);
}

TEST_F(ProgramFrame, SecretIsAskedOnTheTerminalWithoutEcho)
{
    CliOptions terminal;
    terminal.prompt = "Root password for the container: ";
    // The newline stands for the Enter key; a terminal in line mode hands nothing to the reader
    // before it.
    terminal.typed = "typed-on-tty\n";
    const auto run = home.run({ "create", "lab", "ct", "--name", "ct1", "--disk", "8G", "--store", "local", "--node",
                                  "alpha", "--template", "local:vztmpl/alpine-3.24.tar.xz" },
        terminal);
    EXPECT_EQ(run.status, 0) << run.err;
    // Processor count and memory are not among the arguments, so 1 and 1.0 GiB are the command's
    // defaults; --disk 8G comes back as 8.0 GiB.
    EXPECT_EQ(
        run.out, "create container (1 cpus, 1.0 GiB memory, 8.0 GiB disk on local) (new guest ct1 on alpha): done\n");
    EXPECT_EQ(run.err, "");
    // Finding the prompt proves that the terminal's output was captured, which gives the next
    // check its meaning: with echo on, the typed secret would stand in the same text.
    EXPECT_NE(run.terminal.find("Root password for the container: "), std::string::npos) << run.terminal;
    EXPECT_EQ(run.terminal.find("typed-on-tty"), std::string::npos) << run.terminal;
}

TEST_F(ProgramFrame, CopyToPrintsProgressOnStandardErrorAndTheAnswerAlone)
{
    const auto run = home.run({ "-o", "json", "copy-to", "lab", "database", "lab", "--name", "copied", "--store",
        "local", "--node", "beta", "--id", "444" });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Made guest 444 on lab. The original on lab is as it was.\n");
    ASSERT_FALSE(run.err.empty());
    std::size_t at = 0;
    // Takes the progress text line by line, moving past each newline until the end. The assertion
    // on the newline also keeps the loop finite: npos + 1 wraps to 0 and would start again from
    // the first line.
    while (at < run.err.size()) {
        const auto end = run.err.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const auto line = run.err.substr(at, end - at);
        EXPECT_TRUE(line.starts_with("Copying database: ")) << line;
        EXPECT_TRUE(line.ends_with("…")) << line;
        at = end + 1;
    }

    // Every refusal leaves standard output empty. The status is 1 except for the read-only target,
    // which gives 4. The last four cases use a stopped guest, so only the target's host or stores
    // can be at fault; in the one with --import-store, --store itself is valid, so both options
    // must be checked.
    const Expected cases[] = {
        { { "copy-to", "nope", "101", "lab", "--name", "c", "--store", "local" }, 1, "",
            "stallwick-cli: there is no connection called \"nope\"\n" },
        { { "copy-to", "lab", "101", "nope", "--name", "c", "--store", "local" }, 1, "",
            "stallwick-cli: there is no connection called \"nope\"\n" },
        { { "copy-to", "lab", "999", "lab", "--name", "c", "--store", "local" }, 1, "",
            "stallwick-cli: not found: guest 999\n" },
        { { "copy-to", "lab", "101", "lab", "--name", "c", "--store", "local" }, 1, "",
            "stallwick-cli: there is more than one host: say which with --node\n" },
        { { "copy-to", "lab", "web", "lab", "--name", "c", "--store", "local", "--node", "alpha" }, 1, "",
            "stallwick-cli: web is not stopped. Shut it down first: a disk is copied only while nothing is writing to "
            "it\n" },
        { { "copy-to", "lab", "101", "ro", "--name", "c", "--store", "local", "--node", "alpha" }, 4, "",
            "stallwick-cli: connection \"ro\" is read-only; nothing was changed\n" },
        // The target's host and stores are checked before any of the disk is read.
        { { "copy-to", "lab", "database", "lab", "--name", "db-copy", "--store", "local", "--node", "alpah" }, 1, "",
            "stallwick-cli: lab has no host called alpah; nothing was copied\n" },
        { { "copy-to", "lab", "database", "lab", "--name", "db-copy", "--store", "lokal", "--node", "alpha" }, 1, "",
            "stallwick-cli: alpha on lab has no storage called lokal; nothing was copied\n" },
        { { "copy-to", "lab", "database", "lab", "--name", "db-copy", "--store", "local", "--import-store", "nfs",
              "--node", "alpha" },
            1, "", "stallwick-cli: alpha on lab has no storage called nfs; nothing was copied\n" },
        { { "copy-to", "lab", "database", "lab", "--name", "db-copy", "--store", "vault", "--node", "alpha" }, 1, "",
            "stallwick-cli: storage vault on alpha holds no guests' disks; nothing was copied\n" },
    };
    for (const auto& c : cases)
        expect_run(home, c);
}

} // namespace
} // namespace stallwick::cli::testing
