#include "platform/file_lock.hpp"
#include "platform/regular_file.hpp"
#include "platform/replace_file.hpp"

#include "testing/all_at_once.hpp"
#include "testing/files.hpp"
#include "testing/other_user.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <stop_token>
#include <thread>

#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace stallwick::platform;
using stallwick::testing::count_true_at_once;
using stallwick::testing::k_nobody;
using stallwick::testing::k_stranger;
using stallwick::testing::read_file;
using stallwick::testing::ScratchFolder;

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, WritesOrReplacesTheWholeFileAndLeavesNothingBeside)
{
    ScratchFolder folder;
    const auto path = folder.path() / "report.csv";
    ASSERT_TRUE(replace_file(path, "first\n"));
    EXPECT_EQ(read_file(path), "first\n");
    ASSERT_TRUE(replace_file(path, "second, longer\n"));
    ASSERT_TRUE(replace_file(path, ""));
    EXPECT_EQ(read_file(path), "");
    ASSERT_TRUE(replace_file(path, "third\n"));
    EXPECT_EQ(read_file(path), "third\n");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "report.csv" });
    struct stat status { };
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0644 & ~mask);
}

TEST(ReplaceFile, AFailureLeavesTheFileAsItWasAndNoTemporaryFile)
{
    ScratchFolder folder;
    auto missing = replace_file(folder.path() / "no-such-folder" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // A folder where the file goes: the rename is refused.
    fs::create_directories(folder.path() / "taken" / "inside");
    auto taken = replace_file(folder.path() / "taken", "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), std::errc::is_a_directory);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "taken" });

    // Nor is a FIFO (or any other file that is not a regular one) replaced: it stays as it was.
    const auto fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    auto piped = replace_file(fifo, "x");
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), not_regular_file_error());
    EXPECT_EQ(piped.error().message(), "not a regular file");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string> { "fifo", "taken" }));
    fs::remove(fifo);

    // A write cut short: the file keeps its old text.
    const auto path = folder.path() / "kept";
    ASSERT_TRUE(replace_file(path, "old text\n"));
    std::expected<void, std::error_code> cut;
    {
        const stallwick::testing::FileSizeLimit limit(4);
        ASSERT_TRUE(limit.in_force());
        cut = replace_file(path, "a new text longer than four bytes\n");
    }
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), std::errc::file_too_large);
    EXPECT_EQ(read_file(path), "old text\n");
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string> { "kept", "taken" }));
}

// A name as long as the folder takes is written too: the temporary name beside it is cut
// short to fit, and never inside a character of more than one byte.
TEST(ReplaceFile, WritesNamesUpToTheLongestTheFolderTakes)
{
    ScratchFolder folder;
    std::vector<std::string> written;
    std::string two_byte_characters = "x";
    while (two_byte_characters.size() < 255)
        two_byte_characters += "\u00e9";
    for (const std::string& name :
        { std::string(242, 'a'), std::string(250, 'b'), std::string(255, 'c'), two_byte_characters }) {
        SCOPED_TRACE(name.size());
        const auto path = folder.path() / name;
        ASSERT_TRUE(replace_file(path, "first\n"));
        auto again = replace_file(path, "second\n");
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(read_file(path), "second\n");
        written.push_back(name);
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(names_in(folder.path()), written);
    // One byte more than the folder takes is the system's refusal, as for any file.
    auto too_long = replace_file(folder.path() / std::string(256, 'd'), "x");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), std::errc::filename_too_long);
    EXPECT_EQ(names_in(folder.path()), written);
}

// A replaced file keeps its mode; a symbolic link stays a link and its final target is written.
TEST(ReplaceFile, KeepsTheModeAndWritesThroughSymbolicLinks)
{
    ScratchFolder folder;
    for (const mode_t mode : { 0600, 0640, 0755, 0444 }) {
        SCOPED_TRACE(mode);
        const auto path = folder.path() / fmt::format("mode-{:o}", mode);
        ASSERT_TRUE(replace_file(path, "old\n"));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(replace_file(path, "new\n"));
        struct stat status { };
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(read_file(path), "new\n");
    }

    // An absolute link into another folder, and a relative link to that link.
    const auto dotfiles = folder.path() / "dotfiles";
    const auto config = folder.path() / "config";
    fs::create_directories(dotfiles);
    fs::create_directories(config);
    ASSERT_TRUE(replace_file(dotfiles / "connections.toml", "old\n"));
    ASSERT_EQ(::chmod((dotfiles / "connections.toml").c_str(), 0600), 0);
    fs::create_symlink(dotfiles / "connections.toml", config / "connections.toml");
    fs::create_symlink("connections.toml", config / "again.toml");
    for (const char* name : { "connections.toml", "again.toml" }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(replace_file(config / name, std::string("through ") + name));
        EXPECT_TRUE(fs::is_symlink(config / name));
        EXPECT_EQ(read_file(dotfiles / "connections.toml"), std::string("through ") + name);
    }
    struct stat status { };
    ASSERT_EQ(::stat((dotfiles / "connections.toml").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(config), (std::vector<std::string> { "again.toml", "connections.toml" }));
    EXPECT_EQ(names_in(dotfiles), std::vector<std::string> { "connections.toml" });

    // A link to nothing yet makes its target; a loop of links is refused and nothing is made.
    fs::create_symlink(dotfiles / "later.toml", config / "later.toml");
    ASSERT_TRUE(replace_file(config / "later.toml", "made\n"));
    EXPECT_TRUE(fs::is_symlink(config / "later.toml"));
    EXPECT_EQ(read_file(dotfiles / "later.toml"), "made\n");
    fs::create_symlink("loop-b", config / "loop-a");
    fs::create_symlink("loop-a", config / "loop-b");
    auto looped = replace_file(config / "loop-a", "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(names_in(config),
        (std::vector<std::string> { "again.toml", "connections.toml", "later.toml", "loop-a", "loop-b" }));
}

// Two writers at once each land whole, and a reader beside them only ever sees one of the
// whole texts.
TEST(ReplaceFile, TwoWritersAtOnceBothLandWhole)
{
    ScratchFolder folder;
    const auto path = folder.path() / "shared.toml";
    const std::vector<std::string> texts = { std::string(40000, 'a') + "\n", std::string(30000, 'b') + "\n" };
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(replace_file(path, texts[0]));
        std::atomic<bool> writing = true;
        int torn = 0;
        std::thread reader([&] {
            while (writing) {
                const auto seen = read_file(path);
                if (seen != texts[0] && seen != texts[1])
                    ++torn;
            }
        });
        const int landed = count_true_at_once(2, [&](int i) { return replace_file(path, texts[i]).has_value(); });
        writing = false;
        reader.join();
        EXPECT_EQ(landed, 2);
        EXPECT_EQ(torn, 0);
        const auto last = read_file(path);
        EXPECT_TRUE(last == texts[0] || last == texts[1]);
        ASSERT_EQ(names_in(folder.path()), std::vector<std::string> { "shared.toml" });
    }
}

// A read-change-write of a counter under the lock, by several threads at once, loses no step.
TEST(FileLock, ChangesUnderTheLockFollowOneAnother)
{
    ScratchFolder folder;
    const auto path = folder.path() / "counter";
    ASSERT_TRUE(replace_file(path, "0"));
    constexpr int k_threads = 4;
    constexpr int k_steps = 50;
    const int done = count_true_at_once(k_threads, [&](int) {
        for (int step = 0; step < k_steps; ++step) {
            auto lock = FileLock::acquire(lock_file_of(path), k_lock_patience, std::stop_token {});
            if (!lock)
                return false;
            const int value = std::stoi(read_file(path));
            std::this_thread::yield();
            if (!replace_file(path, std::to_string(value + 1)))
                return false;
        }
        return true;
    });
    EXPECT_EQ(done, k_threads);
    EXPECT_EQ(read_file(path), std::to_string(k_threads * k_steps));
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string> { "counter", "counter.lock" }));
}

// Changes made through two symbolic links to one file (one relative, one a chain of two) and
// through the file itself share the lock beside the file, which is where the writes land.
TEST(FileLock, NamesOfOneFileThroughLinksShareItsLock)
{
    ScratchFolder folder;
    fs::create_directories(folder.path() / "real");
    fs::create_directories(folder.path() / "a");
    fs::create_directories(folder.path() / "b");
    const auto real = folder.path() / "real" / "counter";
    ASSERT_TRUE(replace_file(real, "0"));
    fs::create_symlink("../real/counter", folder.path() / "a" / "counter");
    fs::create_symlink(folder.path() / "a" / "counter", folder.path() / "b" / "counter");
    const std::vector<fs::path> names = { real, folder.path() / "a" / "counter", folder.path() / "b" / "counter" };
    for (const auto& name : names)
        EXPECT_EQ(lock_file_of(name).lexically_normal(), folder.path() / "real" / "counter.lock") << name;
    EXPECT_EQ(lock_file_of(folder.path() / "a" / "missing"), folder.path() / "a" / "missing.lock");

    constexpr int k_threads = 4;
    constexpr int k_steps = 50;
    const int done = count_true_at_once(k_threads, [&](int i) {
        const auto& path = names[static_cast<std::size_t>(i) % names.size()];
        for (int step = 0; step < k_steps; ++step) {
            auto lock = FileLock::acquire(lock_file_of(path), k_lock_patience, std::stop_token {});
            if (!lock)
                return false;
            const int value = std::stoi(read_file(path));
            std::this_thread::yield();
            if (!replace_file(path, std::to_string(value + 1)))
                return false;
        }
        return true;
    });
    EXPECT_EQ(done, k_threads);
    EXPECT_EQ(read_file(real), std::to_string(k_threads * k_steps));
    EXPECT_TRUE(fs::is_symlink(names[1]));
    EXPECT_TRUE(fs::is_symlink(names[2]));
    EXPECT_EQ(names_in(folder.path() / "a"), std::vector<std::string> { "counter" });
}

// A file whose name is as long as the folder takes, or nearly, has a lock that fits beside it;
// two such names cut alike keep locks of their own, and each is taken.
TEST(FileLock, ALockFitsWhereverItsFileDoes)
{
    ScratchFolder folder;
    std::vector<fs::path> locks;
    for (const std::size_t length : { 250, 251, 254, 255 }) {
        SCOPED_TRACE(length);
        const auto file = folder.path() / (std::string(length - 2, 'c') + "\xC3\xA9");
        ASSERT_TRUE(replace_file(file, "x"));
        const auto lock_path = lock_file_of(file);
        EXPECT_EQ(lock_path.parent_path(), folder.path());
        EXPECT_LE(lock_path.filename().native().size(), 255u);
        EXPECT_TRUE(lock_path.filename().native().ends_with(".lock"));
        auto lock = FileLock::acquire(lock_path, k_lock_patience, std::stop_token {});
        ASSERT_TRUE(lock) << lock.error().message();
        locks.push_back(lock_path);
    }
    std::sort(locks.begin(), locks.end());
    EXPECT_EQ(std::unique(locks.begin(), locks.end()), locks.end());
    EXPECT_EQ(lock_file_of(folder.path() / std::string(250, 'c')), folder.path() / (std::string(250, 'c') + ".lock"));
}

// A lock file another user made (a change run with sudo) that this one may only read is taken
// all the same, and still keeps two takers apart.
TEST(FileLock, ALockFileOpenOnlyForReadingIsTaken)
{
    ScratchFolder folder;
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto lock_path = folder.path() / "counter.lock";
    ASSERT_TRUE(replace_file(lock_path, ""));
    fs::permissions(lock_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Taken by a user who is not the file's owner: root's own child turns into nobody.
    const auto taken_by_another = [&](bool expected) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            auto lock = FileLock::acquire(lock_path, std::chrono::milliseconds(50), std::stop_token {});
            ::_exit(lock.has_value() == expected ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_TRUE(taken_by_another(true));
    auto held = FileLock::acquire(lock_path, k_lock_patience, std::stop_token {});
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(taken_by_another(false));
}

std::pair<uid_t, gid_t> owner_of(const fs::path& path)
{
    struct stat found { };
    EXPECT_EQ(::lstat(path.c_str(), &found), 0) << path;
    return { found.st_uid, found.st_gid };
}

const std::pair<uid_t, gid_t> k_root { 0, 0 };
const std::pair<uid_t, gid_t> k_nobodys { k_nobody, k_nobody };

// Root's change in a user's folder (sudo) leaves the lock file it made to the folder's owner and
// group; a lock file that was there is given to no one, and one that is also another file (a
// hard link the user made to a file of root's) is refused, so that file stays root's.
TEST(FileLock, OnlyALockFileThisRunMadeTakesItsFoldersOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    ScratchFolder folder;
    const auto users = folder.path() / "users";
    const auto roots = folder.path() / "roots";
    fs::create_directories(users);
    fs::create_directories(roots);
    ASSERT_EQ(::chown(users.c_str(), k_nobody, k_nobody), 0);
    ASSERT_TRUE(replace_file(roots / "settings", "root's\n"));
    ASSERT_EQ(::chmod((roots / "settings").c_str(), 0666), 0);
    ASSERT_EQ(::link((roots / "settings").c_str(), (users / "connections.toml.lock").c_str()), 0);
    const int fd = ::open((users / "old.lock").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); // root's, from before
    ASSERT_GE(fd, 0);
    ::close(fd);

    auto made = FileLock::acquire(users / "new.lock", k_lock_patience, std::stop_token {});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(owner_of(users / "new.lock"), k_nobodys);
    auto old = FileLock::acquire(users / "old.lock", k_lock_patience, std::stop_token {});
    ASSERT_TRUE(old) << old.error().message();
    EXPECT_EQ(owner_of(users / "old.lock"), k_root);

    auto linked = FileLock::acquire(users / "connections.toml.lock", k_lock_patience, std::stop_token {});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "has more than one link (it is another file as well); remove it");
    EXPECT_EQ(owner_of(roots / "settings"), k_root);
    EXPECT_EQ(read_file(roots / "settings"), "root's\n");
}

// Root, in a user's folder, follows the user's symbolic links only to what the user owns: a
// link to a file of root's is refused (its lock stays beside the link), and that file stays as
// it was.
TEST(ReplaceFile, RootFollowsAUsersLinkOnlyToWhatTheUserOwns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can follow another user's links";
    ScratchFolder folder;
    const auto users = folder.path() / "users";
    const auto roots = folder.path() / "roots";
    fs::create_directories(users);
    fs::create_directories(roots);
    ASSERT_EQ(::chown(users.c_str(), k_nobody, k_nobody), 0);
    ASSERT_TRUE(replace_file(roots / "passwords", "root's\n"));
    ASSERT_TRUE(replace_file(users / "kept.toml", "the user's\n"));
    ASSERT_EQ(::chown((users / "kept.toml").c_str(), k_nobody, k_nobody), 0);
    const auto link_as_nobody = [&](const fs::path& to, const fs::path& name) {
        fs::create_symlink(to, name);
        ASSERT_EQ(::lchown(name.c_str(), k_nobody, k_nobody), 0);
    };
    link_as_nobody(roots / "passwords", users / "connections.toml");
    link_as_nobody("kept.toml", users / "settings.toml");
    link_as_nobody("new.toml", users / "fresh.toml");

    const auto refused = replace_file(users / "connections.toml", "root's run\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a symbolic link of another user to what is not theirs; it is not followed");
    EXPECT_EQ(lock_file_of(users / "connections.toml"), users / "connections.toml.lock");
    EXPECT_EQ(read_file(roots / "passwords"), "root's\n");
    EXPECT_EQ(fs::directory_iterator(roots)->path().filename(), "passwords");

    ASSERT_TRUE(replace_file(users / "settings.toml", "root's run\n"));
    EXPECT_EQ(read_file(users / "kept.toml"), "root's run\n");
    ASSERT_TRUE(replace_file(users / "fresh.toml", "made\n"));
    EXPECT_EQ(read_file(users / "new.toml"), "made\n");
}

// A lock that is not a regular file of one link is refused at once, whoever made it: nothing
// is waited on, given away or locked.
TEST(FileLock, ALockThatIsNotARegularFileOfItsOwnIsRefusedWithoutWaiting)
{
    ScratchFolder folder;
    const auto at = [&](const char* name) { return folder.path() / name; };
    ASSERT_EQ(::mkfifo(at("fifo.lock").c_str(), 0644), 0);
    fs::create_directory(at("folder.lock"));
    ASSERT_TRUE(replace_file(at("plain"), ""));
    fs::create_symlink(at("plain"), at("link.lock"));
    ASSERT_EQ(::link(at("plain").c_str(), at("hard.lock").c_str()), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at("socket.lock").c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        { "fifo.lock", "not a regular file" },
        { "folder.lock", "Is a directory" },
        { "socket.lock", "not a regular file" },
        { "link.lock", "Too many levels of symbolic links" },
        { "hard.lock", "has more than one link (it is another file as well); remove it" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto lock = FileLock::acquire(at(row.name), std::chrono::minutes(10), std::stop_token {});
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().message(), row.text);
    }
    ::close(listener);
}

// Another user's FIFO (0644) in a shared folder as the lock: this user may open it for reading
// only, which must not wait for a writer. Refused at once, long before the limit.
TEST(FileLock, AnotherUsersFifoAsTheLockIsRefusedAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can act as two other users";
    ScratchFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    const auto lock_path = folder.path() / "connections.toml.lock";
    ASSERT_EQ(::mkfifo(lock_path.c_str(), 0644), 0);
    ASSERT_EQ(::chown(lock_path.c_str(), k_nobody, k_nobody), 0);
    const auto ended = stallwick::testing::run_as_user(
        k_stranger,
        [&] {
            auto lock = FileLock::acquire(lock_path, std::chrono::minutes(10), std::stop_token {});
            return !lock && lock.error() == not_regular_file_error() ? 0 : 1;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "still waiting on the FIFO after a minute";
    EXPECT_EQ(*ended, 0);
}

TEST(FileLock, WaitsAtMostItsLimitAndIsFreeOnceLetGo)
{
    ScratchFolder folder;
    const auto lock_path = folder.path() / "file.lock";
    {
        auto held = FileLock::acquire(lock_path, k_lock_patience, std::stop_token {});
        ASSERT_TRUE(held) << held.error().message();
        const auto started = std::chrono::steady_clock::now();
        auto second = FileLock::acquire(lock_path, std::chrono::milliseconds(100), std::stop_token {});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), std::errc::timed_out);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
        auto moved = std::move(*held);
    }
    EXPECT_TRUE(FileLock::acquire(lock_path, std::chrono::milliseconds(0), std::stop_token {}));
    auto nowhere = FileLock::acquire(folder.path() / "missing" / "file.lock", k_lock_patience, std::stop_token {});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), std::errc::no_such_file_or_directory);
}

TEST(FileLock, AStopEndsTheWaitForAnotherHolderAtOnce)
{
    ScratchFolder folder;
    const auto lock_path = folder.path() / "file.lock";
    auto held = FileLock::acquire(lock_path, k_lock_patience, std::stop_token {});
    ASSERT_TRUE(held) << held.error().message();
    // Stopped before the wait and while it waits: either way it gives up long before its limit.
    std::stop_source stopped_first;
    stopped_first.request_stop();
    auto first = FileLock::acquire(lock_path, std::chrono::minutes(10), stopped_first.get_token());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), std::errc::operation_canceled);

    std::stop_source stop;
    std::expected<FileLock, std::error_code> waited = std::unexpected(std::error_code());
    std::atomic<bool> ended = false;
    std::thread waiter([&] {
        waited = FileLock::acquire(lock_path, std::chrono::minutes(10), stop.get_token());
        ended = true;
    });
    EXPECT_FALSE(ended);
    stop.request_stop();
    waiter.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), std::errc::operation_canceled);
    // A stop that comes once the lock is free does not refuse it.
    held = std::unexpected(std::error_code());
    std::stop_source late;
    EXPECT_TRUE(FileLock::acquire(lock_path, std::chrono::minutes(10), late.get_token()));
}

class RegularFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stallwick::testing::write_file(at("plain"), "text\n"));
        fs::create_directory(at("folder"));
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
        fs::create_symlink(at("plain"), at("link-to-plain"));
        fs::create_symlink(at("fifo"), at("link-to-fifo"));
        fs::create_symlink(at("nowhere"), at("dangling"));
        make_socket(at("socket"));
    }

    void TearDown() override
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }

    fs::path at(std::string_view name) const { return m_folder.path() / name; }

    void make_socket(const fs::path& path)
    {
        m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(m_socket, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.native().size(), sizeof address.sun_path);
        std::copy(path.native().begin(), path.native().end(), address.sun_path);
        ASSERT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    ScratchFolder m_folder;
    int m_socket = -1;
};

// Nothing here may block: a FIFO with no writer is refused, not opened and waited on.
TEST_F(RegularFile, ReadsRegularFilesAndRefusesTheRestWithoutBlocking)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> text; // read: the text; else the failure's text
        bool missing = false;
    };
    const Case cases[] = {
        { "plain", "text\n" },
        { "link-to-plain", "text\n" },
        { "missing", std::nullopt, true },
        { "dangling", std::nullopt, true },
        { "folder", at("folder").string() + ": Is a directory" },
        { "fifo", at("fifo").string() + " is not a regular file" },
        { "link-to-fifo", at("link-to-fifo").string() + " is not a regular file" },
        { "socket", at("socket").string() + " is not a regular file" },
        { "/dev/null", "/dev/null is not a regular file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.name.starts_with('/') ? fs::path(c.name) : at(c.name);
        auto read = read_regular_file(path);
        auto checked = check_regular_file(path);
        if (c.missing) {
            ASSERT_TRUE(read);
            EXPECT_FALSE(*read);
            EXPECT_TRUE(checked);
            continue;
        }
        const bool readable = c.name == "plain" || c.name == "link-to-plain";
        if (readable) {
            ASSERT_TRUE(read) << read.error().text(path);
            EXPECT_EQ(*read, c.text);
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(path), *c.text);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(path), *c.text);
    }
}

TEST_F(RegularFile, AFileLargerThanAskedIsRefused)
{
    auto read = read_regular_file(at("plain"), 4);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(at("plain")), at("plain").string() + ": File too large");
    EXPECT_TRUE(read_regular_file(at("plain"), 5));
}

} // namespace
