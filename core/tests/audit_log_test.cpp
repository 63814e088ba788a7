/*
 * Checks the audit log from a single line up to many writers at once. The AuditLine and AuditTime
 * tests fix the bytes of one JSON line and the conversion to whole seconds without touching a
 * file. The AuditLogFiles tests record entries in a scratch folder and read the file back: what
 * gets created and when, what is said on standard error when an entry is lost, who owns the files
 * root makes, and whether lines stay whole under threads. Parts of the ownership and permission
 * checks run only as root, because they switch to another user.
 */
#include "core/audit_log.hpp"

#include "testing/files.hpp"
#include "testing/other_user.hpp"
#include "testing/scoped_environment.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace stallwick;
using core::AuditEntry;
using core::AuditLog;
using stallwick::testing::read_file;
namespace fs = std::filesystem;

namespace {

class AuditLogFiles : public ::testing::Test {
protected:
    // Splits at line feeds. A closing line feed adds no empty line, so "a\nb\n" gives two lines,
    // and an unfinished last line is still returned, so a cut-off write shows up in the count.
    static std::vector<std::string> lines_of(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            if (end == std::string::npos) {
                lines.push_back(text.substr(at)); // a last line without its line feed
                break;
            }
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    // Must stay above m_folder, which is initialised from it. Members are set up in the order they
    // are declared.
    stallwick::testing::ScratchFolder m_scratch { "stallwick-audit" };
    const fs::path m_folder = m_scratch.path();
};

// Time, connection and operation are fixed so that the expected lines in the file tests differ
// only in target and outcome.
AuditEntry entry(std::string target, std::string outcome)
{
    return AuditEntry { 1700000000, "lab", std::move(target), "start", std::move(outcome) };
}

} // namespace

TEST(AuditLine, ExactBytes)
{
    struct Case {
        AuditEntry entry;
        std::string line;
    };
    // The largest time, 18446744073709551615, must not pass through a signed or floating-point
    // number on its way. The text with a NUL is built with its length, 6, because the literal
    // alone would end at the NUL. Bad bytes are replaced one by one: the cut-off pair e6 97 gives
    // two U+FFFD, and the three bytes of an encoded surrogate give three.
    const Case cases[] = {
        { { 1700000000, "lab", "alpha/vm/100", "start", "asked" },
            R"({"time":1700000000,"connection":"lab","target":"alpha/vm/100","operation":"start","outcome":"asked"})" },
        { { 0, "", "", "", "" }, R"({"time":0,"connection":"","target":"","operation":"","outcome":""})" },
        { { 18446744073709551615ull, "c", "t", "o", "ok" },
            R"({"time":18446744073709551615,"connection":"c","target":"t","operation":"o","outcome":"ok"})" },
        // quote, backslash, line break and tab as their two-character escapes, still one line
        { { 5, "lab", "t", "o", "failed: say \"no\"\\ then\nstop\there" },
            R"({"time":5,"connection":"lab","target":"t","operation":"o","outcome":"failed: say \"no\"\\ then\nstop\there"})" },
        { { 5, "c", "\b\f\r", "\x01\x1b\x1f", std::string("nul:\0.", 6) },
            R"({"time":5,"connection":"c","target":"\b\f\r","operation":"\u0001\u001b\u001f","outcome":"nul:\u0000."})" },
        // '/', DEL and everything outside ASCII stay as they are
        { { 5, "labor\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac/vm", "a/b\x7f", "\xf0\x9f\x98\x80 \xc2\x85" },
            "{\"time\":5,\"connection\":\"labor\xc3\xa9\",\"target\":\"\xe6\x97\xa5\xe6\x9c\xac/vm\",\"operation\":"
            "\"a/b\x7f\",\"outcome\":\"\xf0\x9f\x98\x80 \xc2\x85\"}" },
        // bytes that are not UTF-8 would make the line unreadable; each becomes U+FFFD
        { { 5, "c\xff", "t\xe6\x97", "\xed\xa0\x80", "\xc0\xaf" },
            "{\"time\":5,\"connection\":\"c\xef\xbf\xbd\",\"target\":\"t\xef\xbf\xbd\xef\xbf\xbd\",\"operation\":"
            "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"outcome\":\"\xef\xbf\xbd\xef\xbf\xbd\"}" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto line = core::audit_line(c.entry);
        // The expected texts have no line feed at the end: audit_line gives the bare object, and
        // the line feed shows up only in what record writes to the file.
        EXPECT_EQ(line, c.line);
        auto parsed = nlohmann::json::parse(line); // throws, failing the test, if the line is not JSON
        EXPECT_EQ(parsed["time"].get<std::uint64_t>(), c.entry.time);
    }
}

// Leaves the escaping to an independent JSON parser: whichever escape form is chosen, it must
// decode to the original text.
TEST(AuditLine, ParsesBackToTheSameTexts)
{
    // Holds all 32 control characters, 0 to 31, with the NUL first. It is filled by push_back
    // because a C string would end at once.
    std::string every_control;
    for (int c = 0; c < 0x20; ++c)
        every_control.push_back(static_cast<char>(c));
    AuditEntry original { 42, every_control, "\"\\/\x7f", "\xe2\x82\xac", "x" };
    auto parsed = nlohmann::json::parse(core::audit_line(original));
    EXPECT_EQ(parsed["connection"], original.connection);
    EXPECT_EQ(parsed["target"], original.target);
    EXPECT_EQ(parsed["operation"], original.operation);
    EXPECT_EQ(parsed["outcome"], original.outcome);
}

TEST(AuditTime, WholeSecondsAndZeroBefore1970)
{
    using std::chrono::system_clock;
    using namespace std::chrono_literals;
    const system_clock::time_point epoch {};
    // Fractions are dropped, not rounded: 1999 ms give 1.
    EXPECT_EQ(core::unix_seconds(epoch), 0u);
    EXPECT_EQ(core::unix_seconds(epoch + 1999ms), 1u);
    EXPECT_EQ(core::unix_seconds(epoch + 1700000000s + 999ms), 1700000000u);
    EXPECT_EQ(core::unix_seconds(epoch - 1ms), 0u);
    // One year before the epoch is -31536000 seconds, which would become a huge number if it were
    // simply turned into an unsigned one. The case of -1 ms cannot show this, since cutting off
    // the fraction already gives 0.
    EXPECT_EQ(core::unix_seconds(epoch - 86400s * 365), 0u);
}

TEST_F(AuditLogFiles, FirstEntryCreatesTheFoldersAndLinesAreAppended)
{
    // Neither a nor b exists yet, so the first record has to make more than one level of folders.
    auto folder = m_folder / "a" / "b";
    AuditLog log(folder);
    EXPECT_EQ(log.path(), folder / "audit.log");
    EXPECT_FALSE(fs::exists(m_folder / "a")); // making the log touches nothing

    log.record(entry("alpha/vm/100", "asked"));
    EXPECT_EQ(read_file(log.path()),
        R"({"time":1700000000,"connection":"lab","target":"alpha/vm/100","operation":"start","outcome":"asked"})"
        "\n");
    log.record(entry("alpha/vm/100", "ok"));
    AuditLog(folder).record(entry("beta", "opened")); // a second log value appends to the same file
    EXPECT_EQ(read_file(log.path()),
        R"({"time":1700000000,"connection":"lab","target":"alpha/vm/100","operation":"start","outcome":"asked"})"
        "\n"
        R"({"time":1700000000,"connection":"lab","target":"alpha/vm/100","operation":"start","outcome":"ok"})"
        "\n"
        R"({"time":1700000000,"connection":"lab","target":"beta","operation":"start","outcome":"opened"})"
        "\n");
}

// A line that cannot be written loses that entry only, never silently: one line on standard
// error names the file and the system's reason. A FIFO in the log's place is not waited on.
TEST_F(AuditLogFiles, AFileThatCannotBeWrittenLosesTheEntryAndSaysSo)
{
    fs::create_directories(m_folder / "folder" / "audit.log"); // the file's path names a folder
    // A plain file where a folder is needed: nothing can be created below it, so the failure comes
    // before the log file itself is reached.
    std::ofstream(m_folder / "file") << "x";
    fs::create_directories(m_folder / "fifo");
    // Opening a FIFO for writing normally waits for a reader. There is none here, so a log that
    // just opened its path would hang the test.
    ASSERT_EQ(::mkfifo((m_folder / "fifo" / "audit.log").c_str(), 0644), 0);
    const struct {
        fs::path folder;
        std::string reason;
    } cases[] = {
        { m_folder / "folder", "Is a directory" },
        { m_folder / "file" / "sub", "Not a directory" }, // its folder cannot be made
        { m_folder / "fifo", "not a regular file" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.folder);
        AuditLog log(row.folder);
        ::testing::internal::CaptureStderr();
        log.record(entry("t", "asked"));
        // Compares everything that was captured, so a second message or a missing line feed fails
        // as well. The record call itself reports nothing to its caller.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "stallwick: the audit log " + log.path().string() + " could not be written (" + row.reason
                + "); this entry is lost\n");
    }
    // The obstacles are left as they were: nothing was put into the folder in the log's place, and
    // the plain file keeps its content.
    EXPECT_TRUE(fs::is_empty(m_folder / "folder" / "audit.log"));
    EXPECT_EQ(read_file(m_folder / "file"), "x");

    // Run as another user, a log it may not write to (root's, 0644).
    if (::geteuid() != 0)
        return;
    // Made by root in a folder of its own, so the other user meets a log that exists but that it
    // may not write to.
    AuditLog roots(m_folder / "roots");
    roots.record(entry("t", "asked"));
    // Opens the scratch folder for passing through. Otherwise the other user would be stopped
    // there, and the test would not get as far as the log's own permissions.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    const auto said = m_folder / "said";
    std::ofstream(said) << "";
    // The other user has to open this file for writing, so it is given to that user beforehand.
    ASSERT_EQ(::chown(said.c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    const auto ended = stallwick::testing::run_as_user(
        stallwick::testing::k_nobody,
        [&] {
            const int out = ::open(said.c_str(), O_WRONLY | O_TRUNC);
            // Puts the file in place of standard error, descriptor 2, so that the message can be
            // read afterwards. The result 2 tells a failed preparation apart from a run in which
            // the log did its part.
            if (out < 0 || ::dup2(out, 2) < 0)
                return 2;
            AuditLog(m_folder / "roots").record(entry("t", "ok"));
            return 0;
        },
        std::chrono::seconds(60));
    // Losing an entry does not end the process: record returns and the function gets to its 0.
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(read_file(said),
        "stallwick: the audit log " + roots.path().string()
            + " could not be written (Permission denied); this entry is lost\n");
    // Root's line is still there alone, so the refused write neither added to the log nor emptied
    // it.
    EXPECT_EQ(read_file(roots.path()),
        R"({"time":1700000000,"connection":"lab","target":"t","operation":"start","outcome":"asked"})"
        "\n");
}

// A first run as root (sudo) in a fresh data folder of a user's leaves the log and the folders
// it made to the user, so the user's own later lines land; a log root had made before stays
// root's.
TEST_F(AuditLogFiles, TheLogAndFoldersRootMakesInAUsersFolderAreTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    const auto home = m_folder / "home";
    fs::create_directories(home);
    // The owner of this existing folder decides who gets what is made below it. The folders data
    // and stallwick are left out on purpose, so that record has to create them.
    ASSERT_EQ(::chown(home.c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    AuditLog log(home / "data" / "stallwick");
    log.record(entry("t", "asked"));
    // Checks each level, because a folder in between that stayed root's could keep the user from
    // managing the data even if the log itself were right.
    for (const auto& made : { home / "data", home / "data" / "stallwick", log.path() }) {
        struct stat found { };
        // Uses lstat so that the entry itself is examined, not something a link might point to.
        ASSERT_EQ(::lstat(made.c_str(), &found), 0) << made;
        EXPECT_EQ(found.st_uid, stallwick::testing::k_nobody) << made;
        EXPECT_EQ(found.st_gid, stallwick::testing::k_nobody) << made;
    }
    // Tests the purpose and not only the owner numbers: the user really appends a second line to
    // the log root began.
    const auto ended = stallwick::testing::run_as_user(
        stallwick::testing::k_nobody,
        [&] {
            AuditLog(home / "data" / "stallwick").record(entry("t", "ok"));
            return 0;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(read_file(log.path()),
        R"({"time":1700000000,"connection":"lab","target":"t","operation":"start","outcome":"asked"})"
        "\n"
        R"({"time":1700000000,"connection":"lab","target":"t","operation":"start","outcome":"ok"})"
        "\n");

    AuditLog roots(m_folder / "roots");
    roots.record(entry("t", "asked"));
    // Only the folder changes hands, and only after the log exists. The next record then finds a
    // root-owned file in a user's folder, the case where ownership must be left alone.
    ASSERT_EQ(
        ::chown(roots.path().parent_path().c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    roots.record(entry("t", "ok"));
    struct stat found { };
    ASSERT_EQ(::lstat(roots.path().c_str(), &found), 0);
    EXPECT_EQ(found.st_uid, 0u) << "a log that was there is given to no one";
}

TEST_F(AuditLogFiles, InDataDirUsesTheDataFolder)
{
    stallwick::testing::ScopedEnvironment env;
    // The folder is named but not created. The log must lie directly in it, with no further folder
    // in between, and asking for the log must not make anything.
    env.set("STALLWICK_DATA_DIR", (m_folder / "data").string());
    auto log = AuditLog::in_data_dir();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->path(), m_folder / "data" / "audit.log");
    EXPECT_FALSE(fs::exists(m_folder / "data"));
}

TEST_F(AuditLogFiles, LinesFromManyThreadsStayWholeAndInOrder)
{
    constexpr int k_threads = 8;
    constexpr int k_lines = 200;
    // Two log values share no lock; whole lines then rest on one append write per line.
    AuditLog first(m_folder);
    // Threads with an even number use the first log and the others the second, four each, so there
    // are writers that share a log value and writers that share nothing but the file.
    AuditLog second(m_folder);
    const std::string padding(3000, 'p'); // long lines make a split write visible
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The logs
        // and the padding are captured by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            AuditLog& log = t % 2 == 0 ? first : second;
            for (int i = 0; i < k_lines; ++i)
                log.record(AuditEntry { static_cast<std::uint64_t>(i), "thread-" + std::to_string(t), std::to_string(i),
                    "write", padding });
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto text = read_file(first.path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    // 8 threads with 200 lines each make 1600. A lost line gives fewer, and a stray line feed
    // inside an entry gives more.
    ASSERT_EQ(lines.size(), std::size_t { k_threads * k_lines });
    // Holds for each thread the number its next line must have. Lines of different threads may mix
    // freely, so only the order within one thread is checked.
    std::vector<int> next(k_threads, 0);
    for (const auto& line : lines) {
        // Without exceptions a broken line becomes a discarded value, so the test can print the
        // start of that line instead of ending with a parser error.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 120);
        // Skips the 7 characters of "thread-", so "thread-3" gives 3.
        int t = std::stoi(parsed["connection"].get<std::string>().substr(7));
        int i = std::stoi(parsed["target"].get<std::string>());
        EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
        next[t] = i + 1;
        EXPECT_EQ(parsed["outcome"], padding);
    }
    // Each counter must end at 200, which shows that the lines are spread evenly and that no
    // thread lost its last ones.
    EXPECT_EQ(next, std::vector<int>(k_threads, k_lines));
}
