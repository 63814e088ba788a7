// Finding the RDP console module: where it is looked for, and the texts a console ends
// with when it is missing, is not a shared object, or is of another build.

#include "console/rdp_module_loader.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace stallwick::console;
namespace fs = std::filesystem;

const fs::path k_built_module = STALLWICK_RDP_MODULE_PATH;

TEST(RdpModule, IsLookedForNextToTheProgramThenWhereItIsInstalled)
{
    const auto folders = rdp_module_folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(folders[1].filename(), "stallwick");
    EXPECT_TRUE(folders[1].is_absolute());
    // The tests' program has its copy beside it, as stallwick-cli has.
    EXPECT_TRUE(fs::is_regular_file(folders[0] / k_rdp_module_file));
}

TEST(RdpModule, OpensFromTheFirstFolderThatHoldsItAndGivesItsEntryPoint)
{
    stallwick::testing::ScratchFolder empty;
    const fs::path folders[] = { empty.path(), k_built_module.parent_path() };
    auto module = open_rdp_module(folders);
    ASSERT_TRUE(module) << module.error().text;
    ASSERT_NE(module->run, nullptr);
    EXPECT_EQ(module->library.name(), (k_built_module.parent_path() / k_rdp_module_file).string());
}

TEST(RdpModule, MissingNamesTheFileAndEveryFolderLookedIn)
{
    stallwick::testing::ScratchFolder first;
    stallwick::testing::ScratchFolder second;
    const fs::path folders[] = { first.path(), second.path() };
    auto module = open_rdp_module(folders);
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error().kind, RdpErrorKind::module_missing);
    EXPECT_EQ(module.error().text,
        "the RDP console module is not installed: no stallwick-rdp.so in " + first.path().string() + " or "
            + second.path().string());
}

// The file is found, so the folders after it are not tried: what is wrong with it is the answer.
TEST(RdpModule, AFileThatIsNoModuleOfThisBuildIsRefusedWithTheLoadersReason)
{
    stallwick::testing::ScratchFolder text_folder;
    ASSERT_TRUE(stallwick::testing::write_file(text_folder.path() / k_rdp_module_file, "not a shared object\n"));
    stallwick::testing::ScratchFolder other_folder;
    fs::copy_file(STALLWICK_FOREIGN_MODULE_PATH, other_folder.path() / k_rdp_module_file);
    const fs::path text_file = text_folder.path() / k_rdp_module_file;
    const fs::path other_file = other_folder.path() / k_rdp_module_file;
    // The loader's own reason follows the file's name.
    const struct {
        const fs::path& folder;
        std::string expected_start;
    } cases[] = {
        { text_folder.path(),
            "the RDP console module could not be loaded: could not load " + text_file.string() + ": " },
        { other_folder.path(),
            "the RDP console module could not be loaded: " + other_file.string()
                + ": no symbol stallwick_rdp_run_1 (is it of another build?)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        const fs::path folders[] = { c.folder, k_built_module.parent_path() };
        auto module = open_rdp_module(folders);
        ASSERT_FALSE(module);
        EXPECT_EQ(module.error().kind, RdpErrorKind::module_unusable);
        EXPECT_TRUE(module.error().text.starts_with(c.expected_start)) << module.error().text;
    }
}

} // namespace
