/*
 * Checks how the config and data folders are chosen from environment variables. Each test sets up
 * its variables first and then asks for the paths, covering variables that are set, set but empty,
 * and absent.
 */
#include "core/folders.hpp"

#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

using namespace stallwick;
namespace fs = std::filesystem;

namespace {

const fs::path k_absent = "/nonexistent-stallwick-folder/deeper";

} // namespace

TEST(Folders, VariablesAreTheFoldersThemselves)
{
    stallwick::testing::ScopedEnvironment env;
    env.set("STALLWICK_CONFIG_DIR", (k_absent / "config").string());
    env.set("STALLWICK_DATA_DIR", (k_absent / "data").string());

    auto config = core::config_dir();
    ASSERT_TRUE(config) << config.error().display_text();
    EXPECT_EQ(*config, k_absent / "config");
    auto path = core::connections_path();
    ASSERT_TRUE(path) << path.error().display_text();
    EXPECT_EQ(*path, k_absent / "config" / "connections.toml");
    EXPECT_EQ(core::data_dir(), k_absent / "data");
    // The parent of k_absent is the top folder of both paths, so creating either one would make it
    // exist.
    EXPECT_FALSE(fs::exists(k_absent.parent_path())); // nothing is created
}

TEST(Folders, EmptyVariablesMeanTheWorkingFolder)
{
    stallwick::testing::ScopedEnvironment env;
    // Empty is not the same as unset: the result is a bare relative path, with no fallback to the
    // roaming folder.
    env.set("STALLWICK_CONFIG_DIR", "");
    env.set("STALLWICK_DATA_DIR", "");
    auto path = core::connections_path();
    ASSERT_TRUE(path) << path.error().display_text();
    EXPECT_EQ(*path, fs::path("connections.toml"));
    EXPECT_EQ(core::data_dir(), fs::path());
}

TEST(Folders, WithoutVariablesBothLieInTheRoamingFolder)
{
    stallwick::testing::ScopedEnvironment env;
    env.unset("STALLWICK_CONFIG_DIR");
    env.unset("STALLWICK_DATA_DIR");
    env.set("XDG_CONFIG_HOME", "/srv/roaming");
    // Differs from the config home so that the last check proves data_dir ignores this variable
    // when its own is unset.
    env.set("XDG_DATA_HOME", "/srv/local");
    auto path = core::connections_path();
    ASSERT_TRUE(path) << path.error().display_text();
    EXPECT_EQ(*path, fs::path("/srv/roaming/stallwick/connections.toml"));
    EXPECT_EQ(core::data_dir(), fs::path("/srv/roaming/stallwick"));
}
