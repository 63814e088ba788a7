// The folder of a session's shared SSH connection.

#include "remote/ssh_sharing.hpp"

#include "testing/files.hpp"
#include "testing/other_user.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace stallwick::remote;
namespace fs = std::filesystem;

TEST(SshSocketFolder, OnlyAFolderOfThisUsersOwnThatNobodyElseMayEnter)
{
    stallwick::testing::ScratchFolder scratch { "stallwick-ssh-folders" };
    const fs::path parent = scratch.path();

    // A missing folder is created, and the returned path is the one to use.
    const auto made = own_socket_folder(parent, "fresh");
    ASSERT_TRUE(made);
    struct stat seen { };
    // lstat looks at the entry itself, so a symbolic link could not pass for the folder it points
    // to.
    ASSERT_EQ(::lstat(made->c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0700u);

    fs::create_directory(parent / "open");
    // Set in a separate step because the umask would otherwise trim the mode given at creation.
    fs::permissions(parent / "open", fs::perms::all);
    ASSERT_TRUE(own_socket_folder(parent, "open"));
    ASSERT_EQ(::lstat((parent / "open").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0700u) << "opened up by someone: closed again";

    // The target is an ordinary folder of the same user, so the link itself is the only reason to
    // refuse.
    fs::create_directory(parent / "elsewhere");
    fs::create_directory_symlink(parent / "elsewhere", parent / "link");
    EXPECT_FALSE(own_socket_folder(parent, "link"));

    fs::create_directory(parent / "theirs");
    // Giving a folder away needs privileges; for an ordinary user chown fails and this check is
    // passed over.
    if (::chown((parent / "theirs").c_str(), 65534, 65534) == 0) {
        EXPECT_FALSE(own_socket_folder(parent, "theirs"));
    }

    // The temporary stream closes at the end of the statement, so the file exists before the next
    // call.
    std::ofstream(parent / "file") << "not a folder";
    EXPECT_FALSE(own_socket_folder(parent, "file"));
    EXPECT_FALSE(own_socket_folder("relative/path", "x"));

    // A path too long for a socket: no sharing, the runs connect each on their own.
    stallwick::testing::ScopedEnvironment environment;
    // With the variable unset, the control folder is expected under the data folder, which lets
    // the test choose the path length.
    environment.unset("XDG_RUNTIME_DIR");
    // The 120-character name alone exceeds the room for a socket path, 108 bytes on Linux.
    // Starting still succeeds; only the control path stays empty.
    fs::create_directories(parent / std::string(120, 'd'));
    const auto too_long = SshSharing::start("h", parent / std::string(120, 'd'));
    ASSERT_TRUE(too_long);
    EXPECT_FALSE(too_long->control_path());
    fs::create_directories(parent / "data");
    const auto fine = SshSharing::start("h", parent / "data");
    ASSERT_TRUE(fine);
    ASSERT_TRUE(fine->control_path());
    EXPECT_EQ(fine->control_path()->parent_path(), parent / "data" / "ssh-control");
}

// Root's first run in a user's data folder (sudo) leaves the folder of control sockets to the
// user, and uses it then; the user's later runs can make their sockets there.
TEST(SshSocketFolder, RootMakesItForTheOwnerOfTheDataFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    stallwick::testing::ScratchFolder scratch { "stallwick-ssh-folders" };
    const fs::path data = scratch.path() / "data";
    fs::create_directory(data);
    // Only the data folder changes hands, so the new folder's owner has to be taken from it and
    // not from the running process.
    ASSERT_EQ(::chown(data.c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("XDG_RUNTIME_DIR");
    const auto sharing = SshSharing::start("h", data);
    ASSERT_TRUE(sharing);
    ASSERT_TRUE(sharing->control_path());
    EXPECT_EQ(sharing->control_path()->parent_path(), data / "ssh-control");
    struct stat seen { };
    ASSERT_EQ(::lstat((data / "ssh-control").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_uid, stallwick::testing::k_nobody);
    EXPECT_EQ(seen.st_gid, stallwick::testing::k_nobody);
    EXPECT_EQ(seen.st_mode & 0777, 0700u);
    // The other user needs search permission on the scratch folder to reach the data folder below
    // it.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    // The same check runs again as that user, for whom the folder root made must count as their
    // own. The result becomes 0 or 1 to serve as an exit status.
    const auto ended = stallwick::testing::run_as_user(
        stallwick::testing::k_nobody, [&] { return own_socket_folder(data, "ssh-control") ? 0 : 1; },
        std::chrono::seconds(60));
    EXPECT_EQ(ended, 0);
}

} // namespace
