/*
 * Checks where the roaming and local application data folders are looked for: in XDG_CONFIG_HOME
 * and XDG_DATA_HOME when these hold an absolute path, else in .config and .local/share below HOME,
 * and below the password database's home folder when HOME is unset or empty. Every pass of a loop
 * makes its own ScopedEnvironment and sets the variables before it asks for a folder.
 */
#include "platform/known_folders.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace {

using stallwick::platform::home_folder;
using stallwick::platform::local_app_data;
using stallwick::platform::roaming_app_data;
using stallwick::testing::ScopedEnvironment;

TEST(KnownFolders, FollowTheXdgVariablesThenHome)
{
    struct Case {
        const char* name;
        std::optional<std::string> xdg_config;
        std::optional<std::string> xdg_data;
        std::optional<std::string> home;
        std::string roaming;
        std::string local;
    };
    // The last two members are the expected answers. "cfg" and "./data" do not start at the root,
    // so HOME decides; "/cfg/../x/" must come back with its dots and final slash, not tidied to
    // "/x".
    const Case cases[] = {
        { "both set", "/cfg", "/data", "/home/u", "/cfg", "/data" },
        { "unset", std::nullopt, std::nullopt, "/home/u", "/home/u/.config", "/home/u/.local/share" },
        { "empty counts as unset", "", "", "/home/u", "/home/u/.config", "/home/u/.local/share" },
        { "relative is ignored", "cfg", "./data", "/home/u", "/home/u/.config", "/home/u/.local/share" },
        { "taken unchanged", "/cfg/../x/", "/d a t a", "/home/u", "/cfg/../x/", "/d a t a" },
        { "one of each", "/cfg", std::nullopt, "/home/u", "/cfg", "/home/u/.local/share" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        // No value removes the variable while "" sets it to nothing, two states the lookup has to
        // treat alike.
        auto put = [&](const char* variable, const std::optional<std::string>& value) {
            if (value)
                environment.set(variable, *value);
            else
                environment.unset(variable);
        };
        put("XDG_CONFIG_HOME", c.xdg_config);
        put("XDG_DATA_HOME", c.xdg_data);
        put("HOME", c.home);
        EXPECT_EQ(roaming_app_data().value_or("(none)"), c.roaming);
        EXPECT_EQ(local_app_data().value_or("(none)"), c.local);
    }
}

TEST(KnownFolders, WithoutHomeAskTheUserDatabase)
{
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, since getpwuid may return static storage that a later lookup overwrites.
    const std::filesystem::path home(entry->pw_dir);
    for (bool empty : { false, true }) {
        SCOPED_TRACE(empty ? "HOME empty" : "HOME unset");
        ScopedEnvironment environment;
        environment.unset("XDG_CONFIG_HOME");
        environment.unset("XDG_DATA_HOME");
        if (empty)
            environment.set("HOME", "");
        else
            environment.unset("HOME");
        EXPECT_EQ(home_folder().value_or("(none)"), home);
        EXPECT_EQ(roaming_app_data().value_or("(none)"), home / ".config");
        EXPECT_EQ(local_app_data().value_or("(none)"), home / ".local/share");
    }
}

} // namespace
