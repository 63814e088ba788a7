#include "platform/folder_owner.hpp"
#include "platform/replace_file.hpp"

#include "testing/files.hpp"
#include "testing/other_user.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace stallwick::platform;
using stallwick::testing::k_nobody;
using stallwick::testing::ScratchFolder;

std::pair<uid_t, gid_t> ids_of(const fs::path& path)
{
    struct stat found { };
    EXPECT_EQ(::lstat(path.c_str(), &found), 0) << path;
    return { found.st_uid, found.st_gid };
}

const std::pair<uid_t, gid_t> k_root_ids { 0, 0 };
const std::pair<uid_t, gid_t> k_nobody_ids { k_nobody, k_nobody };

// Root at work in a user's folder (sudo): the folders, the new files and the replaced files it
// leaves are the user's, each made one taking the owner of the folder it was made in; what was
// there before keeps its owner.
TEST(FolderOwner, WhatRootMakesInAUsersFolderIsTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    ScratchFolder folder;
    const auto users = folder.path() / "home";
    fs::create_directory(users);
    ASSERT_EQ(::chown(users.c_str(), k_nobody, k_nobody), 0);
    fs::create_directory(users / "roots"); // root's, from before

    ASSERT_TRUE(make_folders(users / "config" / "stallwick" / "ssh-control", 0700));
    for (const auto* made : { "config", "config/stallwick", "config/stallwick/ssh-control" })
        EXPECT_EQ(ids_of(users / made), k_nobody_ids) << made;
    struct stat control { };
    ASSERT_EQ(::stat((users / "config/stallwick/ssh-control").c_str(), &control), 0);
    EXPECT_EQ(control.st_mode & 0777, 0700u);
    ASSERT_TRUE(make_folders(users / "roots" / "below"));
    EXPECT_EQ(ids_of(users / "roots"), k_root_ids);
    EXPECT_EQ(ids_of(users / "roots" / "below"), k_root_ids) << "made in root's folder: root's";
    EXPECT_TRUE(make_folders(users / "config")); // there already

    ASSERT_TRUE(replace_file(users / "config" / "new.toml", "made\n"));
    EXPECT_EQ(ids_of(users / "config" / "new.toml"), k_nobody_ids);
    ASSERT_TRUE(replace_file(users / "roots.toml", "")); // hers now, as the folder is
    ASSERT_EQ(::chown((users / "roots.toml").c_str(), 0, 0), 0);
    ASSERT_TRUE(replace_file(users / "roots.toml", "replaced\n"));
    EXPECT_EQ(ids_of(users / "roots.toml"), k_root_ids) << "a replaced file keeps its owner";

    auto made = open_or_make(users / "audit.log", O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->made);
    ::close(made->fd);
    EXPECT_EQ(ids_of(users / "audit.log"), k_nobody_ids);
    ASSERT_EQ(::chown((users / "audit.log").c_str(), 0, 0), 0);
    auto again = open_or_make(users / "audit.log", O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->made);
    ::close(again->fd);
    EXPECT_EQ(ids_of(users / "audit.log"), k_root_ids) << "a file that was there is given to no one";
}

// Whose folder may be used: this user's own, or the one root made and gave to the owner of the
// folder it is in; never a link to one, nor a stranger's.
TEST(FolderOwner, AnOwnFolderIsOursOrTheFolderOwnersAndNeverALink)
{
    ScratchFolder folder;
    const auto at = [&](const char* name) { return folder.path() / name; };
    ASSERT_TRUE(make_folders(at("mine")));
    EXPECT_TRUE(is_own_folder(at("mine")));
    fs::create_directory_symlink(at("mine"), at("link"));
    EXPECT_FALSE(is_own_folder(at("link")));
    ASSERT_TRUE(replace_file(at("file"), ""));
    EXPECT_FALSE(is_own_folder(at("file")));
    EXPECT_FALSE(is_own_folder(at("missing")));
    EXPECT_FALSE(make_folders(at("file") / "below"));
    EXPECT_EQ(make_folder(at("file"), 0700).error(), std::errc::not_a_directory);
    if (::geteuid() != 0)
        return;
    fs::create_directories(at("theirs") / "inside");
    ASSERT_EQ(::chown(at("theirs").c_str(), k_nobody, k_nobody), 0);
    EXPECT_FALSE(is_own_folder(at("theirs"))) << "a stranger's folder in root's";
    ASSERT_EQ(::chown((at("theirs") / "inside").c_str(), k_nobody, k_nobody), 0);
    EXPECT_TRUE(is_own_folder(at("theirs") / "inside")) << "the folder owner's, in the folder owner's";
}

} // namespace
