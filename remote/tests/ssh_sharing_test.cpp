// The folder of a session's shared SSH connection.

#include "remote/ssh_sharing.hpp"

#include "testing/files.hpp"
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

    const auto made = own_socket_folder(parent, "fresh");
    ASSERT_TRUE(made);
    struct stat seen { };
    ASSERT_EQ(::lstat(made->c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0700u);

    fs::create_directory(parent / "open");
    fs::permissions(parent / "open", fs::perms::all);
    ASSERT_TRUE(own_socket_folder(parent, "open"));
    ASSERT_EQ(::lstat((parent / "open").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0700u) << "opened up by someone: closed again";

    fs::create_directory(parent / "elsewhere");
    fs::create_directory_symlink(parent / "elsewhere", parent / "link");
    EXPECT_FALSE(own_socket_folder(parent, "link"));

    fs::create_directory(parent / "theirs");
    if (::chown((parent / "theirs").c_str(), 65534, 65534) == 0) {
        EXPECT_FALSE(own_socket_folder(parent, "theirs"));
    }

    std::ofstream(parent / "file") << "not a folder";
    EXPECT_FALSE(own_socket_folder(parent, "file"));
    EXPECT_FALSE(own_socket_folder("relative/path", "x"));

    // A path too long for a socket: no sharing, the runs connect each on their own.
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("XDG_RUNTIME_DIR");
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

} // namespace
