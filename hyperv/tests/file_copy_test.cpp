// A file sent to the Hyper-V host: the preparing script, real sftp against the stand-in
// host's sshd into the part file, and the finishing script that names or removes it; a cut
// connection, a short arrival and the refusals before anything is copied.

#include "hyperv/embedded_scripts.hpp"
#include "hyperv/file_copy.hpp"
#include "hyperv/tests/provider_fixture.hpp"
#include "testing/files.hpp"

#include <fmt/format.h>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::provider;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The pattern repeats every 251 bytes (0, 138, 25, ...). As 251 is prime, blocks of a power-of-two
// size never line up with it: a block moved by 4096 bytes is off by 80 places and fails the
// comparison.
std::string bytes_of_size(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) % 251);
    return bytes;
}

// Every file under the folder, as paths relative to it.
std::vector<std::string> copied_files_under(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are skipped, so the empty VMs/ISO made in SetUp still counts as no files.
        if (entry.is_regular_file())
            found.push_back(fs::relative(entry.path(), folder).string());
    }
    // The iterator gives entries in no fixed order, and the tests compare whole lists.
    std::ranges::sort(found);
    return found;
}

class FileCopyTest : public hyperv::testing::ProviderFixture {
protected:
    void SetUp() override
    {
        ProviderFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the host is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        auto served = host->serve_files();
        ASSERT_TRUE(served) << served.error();
        fs::create_directories(host->drive() / "VMs" / "ISO");
        host->answer("cd-image-add",
            R"(SWJSON:{"part":"C:\\VMs\\ISO\\x.iso.swpart","final":"C:\\VMs\\ISO\\x.iso"})"
            "\n");
    }

    // The size is passed apart from the file so that a test can announce a length the file does
    // not have.
    Result<json> copy(const fs::path& local, std::uint64_t size)
    {
        const json arguments = { { "store", "C:\\VMs" }, { "name", "x.iso" }, { "size", size } };
        return loop.run(copy_file_to_host(*provider, scripts::cd_image_add, arguments, local, size));
    }

    // The line must match to the letter. nlohmann's json keeps its keys sorted, hence final, keep,
    // part, size, and the doubled braces are fmt's escape for single ones.
    std::string finish_line(bool keep, std::uint64_t size)
    {
        return fmt::format(
            R"(part-finish {{"final":"C:\\VMs\\ISO\\x.iso","keep":{},"part":"C:\\VMs\\ISO\\x.iso.swpart","size":{}}})",
            keep, size);
    }

    std::string prepare_line(std::uint64_t size)
    {
        return fmt::format(R"(cd-image-add {{"name":"x.iso","size":{},"store":"C:\\VMs"}})", size);
    }

    stallwick::testing::ScratchFolder local;
};

} // namespace

TEST_F(FileCopyTest, CopiesIntoThePartFileAndNamesItOnceWhole)
{
    const std::string content = bytes_of_size(3'000'000);
    ASSERT_TRUE(stallwick::testing::write_file(local.path() / "x.iso", content));
    const auto answer = copy(local.path() / "x.iso", content.size());
    ASSERT_TRUE(answer) << answer.error().text;
    // The caller gets only the final path; the part name stays internal to the copy.
    EXPECT_EQ(*answer, (json { { "path", "C:\\VMs\\ISO\\x.iso" } }));
    EXPECT_EQ(copied_files_under(host->drive()), (std::vector<std::string> { "VMs/ISO/x.iso" }));
    EXPECT_EQ(stallwick::testing::read_file(host->drive() / "VMs" / "ISO" / "x.iso"), content);
    // The order matters: the part file gets its final name only after sftp has ended, so a reader
    // on the host cannot meet a half-written x.iso.
    EXPECT_EQ(host->scripts_run(),
        (std::vector<std::string> { prepare_line(content.size()), "sftp", finish_line(true, content.size()) }));
}

TEST_F(FileCopyTest, CutConnectionLeavesNoFileUnderEitherName)
{
    const std::string content = bytes_of_size(4'000'000);
    ASSERT_TRUE(stallwick::testing::write_file(local.path() / "x.iso", content));
    // The cue has to be set before the copy starts, as sftp runs inside it.
    host->cue("sftp", "cut 1000000");
    const auto answer = copy(local.path() / "x.iso", content.size());
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().text.empty());
    EXPECT_TRUE(copied_files_under(host->drive()).empty());
    const auto run = host->scripts_run();
    // Only the first and last runs are pinned down. The bound keeps front() and back() valid and
    // shows that something ran between them.
    ASSERT_GE(run.size(), 3u);
    EXPECT_EQ(run.front(), prepare_line(content.size()));
    // With keep false the finishing script removes the part file, so it must run even though the
    // transfer failed.
    EXPECT_EQ(run.back(), finish_line(false, content.size()));
}

TEST_F(FileCopyTest, ShortArrivalIsRemovedOnTheHost)
{
    const std::string content = bytes_of_size(1000);
    ASSERT_TRUE(stallwick::testing::write_file(local.path() / "x.iso", content));
    // The file has 1000 bytes but 1001 are announced. The transfer itself can end well, so the
    // loss shows only when the arrived length is compared with the announced one.
    const auto answer = copy(local.path() / "x.iso", 1001);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ProviderError::refused("only 1000 of 1001 bytes arrived; the part copied was removed"));
    EXPECT_TRUE(copied_files_under(host->drive()).empty());
}

TEST_F(FileCopyTest, RefusalsBeforeAndInsteadOfTheCopy)
{
    // Three bytes, matching the size of 3 that every case below announces.
    ASSERT_TRUE(stallwick::testing::write_file(local.path() / "x.iso", "iso"));
    struct Case {
        std::string prepared; // the preparing script's answer
        fs::path local;
        ProviderError error;
        bool finished; // the part file was removed after the failure
    };
    // The first three cases fail before there is a part file to write: a missing path, a network
    // path, a refusal by the script. In the last two the part path is already agreed and the local
    // file turns out to be unreadable (absent, or a folder), so the finishing script still has to
    // clear up.
    const Case cases[] = {
        { R"(SWJSON:{"final":"C:\\VMs\\ISO\\x.iso"})", local.path() / "x.iso",
            ProviderError::bad_answer("the host did not say where the file goes"), false },
        { R"(SWJSON:{"part":"\\\\nas\\iso\\x.iso.swpart","final":"\\\\nas\\iso\\x.iso"})", local.path() / "x.iso",
            ProviderError::invalid("\\\\nas\\iso\\x.iso.swpart is not a path on one of the host's own drives"), false },
        { R"(SWERR:{"message":"SW[refused] x.iso is in C:\\VMs already","category":"","id":""})",
            local.path() / "x.iso", ProviderError::refused("x.iso is in C:\\VMs already"), false },
        { R"(SWJSON:{"part":"C:\\VMs\\ISO\\x.iso.swpart","final":"C:\\VMs\\ISO\\x.iso"})", local.path() / "gone.iso",
            ProviderError::invalid((local.path() / "gone.iso").string() + " cannot be read"), true },
        { R"(SWJSON:{"part":"C:\\VMs\\ISO\\x.iso.swpart","final":"C:\\VMs\\ISO\\x.iso"})", local.path(),
            ProviderError::invalid(local.path().string() + " cannot be read"), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prepared);
        host->answer("cd-image-add", c.prepared + "\n");
        const auto before = host->scripts_run().size();
        const auto answer = copy(c.local, 3);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        auto run = host->scripts_run();
        // The host's list keeps growing over the loop, so the runs of earlier cases are cut off
        // the front.
        run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<std::string> expected { prepare_line(3) };
        if (c.finished)
            expected.push_back(finish_line(false, 3));
        // Comparing the whole list also proves that sftp never ran, since it would appear as an
        // entry of its own.
        EXPECT_EQ(run, expected);
    }
    EXPECT_TRUE(copied_files_under(host->drive()).empty());
}

TEST_F(FileCopyTest, AFileThatTookTheFinalNameMeanwhileStaysAndThePartGoes)
{
    ASSERT_TRUE(stallwick::testing::write_file(local.path() / "x.iso", "new content"));
    // Written straight to the host's drive while the canned preparing answer still offers the
    // name, which imitates a file that appears after the preparing script looked.
    ASSERT_TRUE(stallwick::testing::write_file(host->drive() / "VMs" / "ISO" / "x.iso", "older"));
    // 11 is the true length of "new content", so the size check passes and the refusal comes from
    // giving the part file its final name.
    const auto answer = copy(local.path() / "x.iso", 11);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ProviderError::refused("Cannot create a file when that file already exists."));
    EXPECT_EQ(copied_files_under(host->drive()), (std::vector<std::string> { "VMs/ISO/x.iso" }));
    EXPECT_EQ(stallwick::testing::read_file(host->drive() / "VMs" / "ISO" / "x.iso"), "older");
}
