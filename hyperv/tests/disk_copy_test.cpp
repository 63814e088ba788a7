// Disk copies between this computer and the stand-in host over the real sftp: through part
// files both ways, a cut connection in the middle, short copies, the checks made before anything
// is sent, and the images brought in removed again.

#include "hyperv/tests/change_fixture.hpp"
#include "testing/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::hyperv::testing;
using namespace stallwick::provider;
namespace fs = std::filesystem;

namespace {

const GuestRef k_db_ref { "HV01", GuestKind::vm, k_db };

std::string random_bytes(std::size_t size)
{
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

void write_file(const fs::path& file, const std::string& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Every file under a folder, as paths relative to it.
std::vector<std::string> files_under(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            names.push_back(fs::relative(entry.path(), folder).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DiskCopyTest : public ChangeTest {
protected:
    void SetUp() override
    {
        ChangeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        auto serving = host->serve_files();
        ASSERT_TRUE(serving) << serving.error();
        fs::create_directories(host->drive() / "VMs");
    }

    // The disk the look-up script names, with its length as the host would give it.
    void disk_at(const std::string& host_path, std::uint64_t size)
    {
        host->answer(
            "disk-lookup", "SWJSON:" + nlohmann::json { { "path", host_path }, { "size", size } }.dump() + "\n");
    }

    // The scripts run, without the sftp sessions between them.
    std::vector<std::string> scripts() const
    {
        std::vector<std::string> ran;
        for (auto& line : host->scripts_run()) {
            if (line != "sftp")
                ran.push_back(std::move(line));
        }
        return ran;
    }

    long sftp_runs() const
    {
        const auto log = host->log();
        return std::count(log.begin(), log.end(), "sftp");
    }

    stallwick::testing::ScratchFolder local;
};

} // namespace

TEST_F(DiskCopyTest, ADiskComesOffTheHostWholeAndWithItsFormat)
{
    const std::string bytes = random_bytes(3 << 20);
    write_file(host->drive() / "VMs" / "db" / "db disk.vhdx", bytes);
    disk_at("C:\\VMs\\db\\db disk.vhdx", bytes.size());
    const fs::path target = local.path() / "disk-1.part";
    EXPECT_EQ(ok(provider->disk_export(k_db_ref, "scsi0-0", target, std::string("ignored"))), "vhdx");
    EXPECT_EQ(stallwick::testing::read_file(target), bytes);
    EXPECT_EQ(files_under(local.path()), std::vector<std::string> { "disk-1.part" });
    EXPECT_EQ(scripts(),
        (std::vector<std::string> { "probe {}", R"(disk-lookup {"id":")" + k_db + R"(","slot":"scsi0-0"})" }));

    // The format goes by the file name's extension, in any letter case.
    write_file(host->drive() / "VMs" / "old.d" / "disk.VHD", "vhd");
    disk_at("C:\\VMs\\old.d\\disk.VHD", 3);
    EXPECT_EQ(ok(provider->disk_export(k_db_ref, "ide0-1", local.path() / "old", std::nullopt)), "vpc");
    EXPECT_EQ(stallwick::testing::read_file(local.path() / "old"), "vhd");
    // A double quote in a name reaches sftp escaped, so the file is found as named.
    write_file(host->drive() / "VMs" / "q\"uote d.vhdx", "quoted");
    disk_at("C:\\VMs\\q\"uote d.vhdx", 6);
    ok(provider->disk_export(k_db_ref, "scsi0-0", local.path() / "quoted", std::nullopt));
    EXPECT_EQ(stallwick::testing::read_file(local.path() / "quoted"), "quoted");
    EXPECT_EQ(sftp_runs(), 3);
}

TEST_F(DiskCopyTest, ADiskThatCannotBeCopiedOffIsRefusedBeforeAnyCopy)
{
    EXPECT_EQ(failure(provider->disk_export(k_db_ref, "disk0", local.path() / "x", std::nullopt)),
        ProviderError::invalid(
            "\"disk0\" is not a disk, CD drive or network card of a Hyper-V guest (such as scsi0-1 or net0)"));
    EXPECT_TRUE(host->log().empty());
    for (const std::string_view path : { "C:\\VMs\\db.avhdx", "C:\\VMs.d\\disk", "C:\\VMs\\disk.vhdx.iso" }) {
        SCOPED_TRACE(path);
        disk_at(std::string(path), 10);
        EXPECT_EQ(failure(provider->disk_export(k_db_ref, "scsi0-0", local.path() / "x", std::nullopt)),
            ProviderError::unsupported("copying " + std::string(path) + ", which is not a .vhdx or .vhd file"));
    }
    disk_at("\\\\nas\\vms\\db.vhdx", 10);
    EXPECT_EQ(failure(provider->disk_export(k_db_ref, "scsi0-0", local.path() / "x", std::nullopt)),
        ProviderError::invalid("\\\\nas\\vms\\db.vhdx is not a path on one of the host's own drives"));
    // The look-up script's own refusals, and an answer that names no file.
    host->answer("disk-lookup",
        host_failure("SW[refused] db must be stopped (turned off, not saved or paused) to have its disks copied"));
    EXPECT_EQ(failure(provider->disk_export(k_db_ref, "scsi0-0", local.path() / "x", std::nullopt)),
        ProviderError::refused("db must be stopped (turned off, not saved or paused) to have its disks copied"));
    for (const std::string_view answer :
        { R"({"path":"C:\\VMs\\a.vhdx"})", R"({"path":"C:\\VMs\\a.vhdx","size":-1})", R"({"path":7,"size":1})" }) {
        host->answer("disk-lookup", "SWJSON:" + std::string(answer) + "\n");
        EXPECT_EQ(failure(provider->disk_export(k_db_ref, "scsi0-0", local.path() / "x", std::nullopt)),
            ProviderError::bad_answer("the host did not say where the disk is"));
    }
    EXPECT_EQ(sftp_runs(), 0);
    EXPECT_TRUE(files_under(local.path()).empty());
}

TEST_F(DiskCopyTest, AShortOrCutDownloadLeavesNothingUnderTheFinalName)
{
    const std::string bytes = random_bytes(1 << 20);
    write_file(host->drive() / "VMs" / "db.vhdx", bytes);
    disk_at("C:\\VMs\\db.vhdx", bytes.size() + 1);
    const fs::path target = local.path() / "disk-1.part";
    EXPECT_EQ(failure(provider->disk_export(k_db_ref, "scsi0-0", target, std::nullopt)),
        ProviderError::refused(
            fmt::format("only {} of {} bytes of C:\\VMs\\db.vhdx arrived", bytes.size(), bytes.size() + 1)));
    EXPECT_TRUE(files_under(local.path()).empty());

    // The connection breaks after the first of sftp's read requests.
    write_file(host->drive() / "VMs" / "db.vhdx", random_bytes(16 << 20));
    disk_at("C:\\VMs\\db.vhdx", 16 << 20);
    host->cue("sftp", "cut 1200");
    const auto cut = failure(provider->disk_export(k_db_ref, "scsi0-0", target, std::nullopt));
    // Told as a transfer that was cut, with sftp's own report of it where it gave one: an sftp
    // that the cut ends by a signal on a busy machine may say nothing.
    EXPECT_EQ(cut.kind, ProviderErrorKind::unreachable) << cut.text;
    EXPECT_TRUE(cut.text == "the transfer from 127.0.0.1 was cut before it finished"
        || cut.text.starts_with("the transfer from 127.0.0.1 was cut before it finished ("))
        << cut.text;
    EXPECT_TRUE(files_under(local.path()).empty());
}

TEST_F(DiskCopyTest, AnImageGoesToTheHostThroughItsPartFile)
{
    const std::string bytes = random_bytes(2 << 20);
    write_file(local.path() / "web.vhdx", bytes);
    const auto imported = ok(provider->disk_import("hv01", "C:\\VMs", local.path() / "web.vhdx", "Web-1.VHDX"));
    EXPECT_EQ(imported, (ImportedDisk { "C:\\VMs\\Web-1.VHDX", std::nullopt }));
    EXPECT_EQ(files_under(host->drive()), std::vector<std::string> { "VMs/Web-1.VHDX" });
    EXPECT_EQ(stallwick::testing::read_file(host->drive() / "VMs" / "Web-1.VHDX"), bytes);
    const std::string size = std::to_string(bytes.size());
    EXPECT_EQ(scripts(),
        (std::vector<std::string> { "probe {}",
            R"(disk-take-in {"name":"Web-1.VHDX","size":)" + size + R"(,"store":"C:\\VMs"})",
            R"(part-finish {"final":"C:\\VMs\\Web-1.VHDX","keep":true,"part":"C:\\VMs\\Web-1.VHDX.swpart","size":)"
                + size + "}" }));

    // Taken out again: the host is asked once; then the image is no longer one of ours.
    ok(provider->import_remove("HV01", "c:\\vms\\web-1.vhdx"));
    EXPECT_EQ(scripts().back(), R"(image-remove {"path":"c:\\vms\\web-1.vhdx"})");
    EXPECT_EQ(failure(provider->import_remove("HV01", "C:\\VMs\\Web-1.VHDX")),
        ProviderError::invalid("C:\\VMs\\Web-1.VHDX is not a disk image Stallwick brought in"));
    EXPECT_EQ(scripts().size(), 4u);
}

TEST_F(DiskCopyTest, AFailedUploadRemovesItsPartFile)
{
    write_file(local.path() / "web.vhdx", random_bytes(8 << 20));
    host->cue("sftp", "cut 300000");
    const auto cut = failure(provider->disk_import("HV01", "C:\\VMs", local.path() / "web.vhdx", "web-1.vhdx"));
    EXPECT_EQ(cut.kind, ProviderErrorKind::unreachable) << cut.text;
    EXPECT_TRUE(cut.text.starts_with("the transfer to 127.0.0.1 was cut before it finished")) << cut.text;
    // Nothing under the final name, no part file left behind.
    EXPECT_TRUE(files_under(host->drive()).empty());
    EXPECT_EQ(scripts().back(),
        R"(part-finish {"final":"C:\\VMs\\web-1.vhdx","keep":false,"part":"C:\\VMs\\web-1.vhdx.swpart","size":8388608})");
    // Nothing was brought in, so there is nothing to remove.
    EXPECT_EQ(failure(provider->import_remove("HV01", "C:\\VMs\\web-1.vhdx")).kind, ProviderErrorKind::invalid);

    // A part file left over by an earlier try is cleared by the next one, which then works.
    write_file(host->drive() / "VMs" / "web-1.vhdx.swpart", "old");
    ok(provider->disk_import("HV01", "C:\\VMs", local.path() / "web.vhdx", "web-1.vhdx"));
    EXPECT_EQ(files_under(host->drive()), std::vector<std::string> { "VMs/web-1.vhdx" });
    // The final file exists now: the next copy of that name is refused before anything is sent.
    const auto runs = sftp_runs();
    EXPECT_EQ(failure(provider->disk_import("HV01", "C:\\VMs", local.path() / "web.vhdx", "web-1.vhdx")),
        ProviderError::refused("there is a file C:\\VMs\\web-1.vhdx already"));
    EXPECT_EQ(sftp_runs(), runs);
}

TEST_F(DiskCopyTest, ImportsAreCheckedBeforeAnythingIsSent)
{
    write_file(local.path() / "web.vhdx", "x");
    const auto image = local.path() / "web.vhdx";
    const std::vector<std::string> names { ".vhdx", "a.vhd", "disk.vhd", "-web.vhdx", ".web.vhdx", "web 1.vhdx",
        "web/1.vhdx", std::string(116, 'w') + ".vhdx" };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure(provider->disk_import("HV01", "C:\\VMs", image, name)),
            ProviderError::invalid("\"" + name + "\" is not a disk image name Hyper-V takes (it ends .vhdx)"));
    }
    EXPECT_EQ(failure(provider->disk_import("HV01", "C:\\VMs\t", image, "web.vhdx")),
        ProviderError::invalid("that is not a storage folder of this host"));
    EXPECT_TRUE(host->log().empty());
    EXPECT_EQ(failure(provider->disk_import("HV02", "C:\\VMs", image, "web.vhdx")),
        ProviderError::not_found("this connection has no host called HV02"));
    const auto missing = failure(provider->disk_import("HV01", "C:\\VMs", local.path() / "none.vhdx", "web.vhdx"));
    EXPECT_EQ(missing.kind, ProviderErrorKind::invalid);
    EXPECT_TRUE(missing.text.starts_with((local.path() / "none.vhdx").string() + " cannot be read: ")) << missing.text;
    EXPECT_EQ(scripts(), std::vector<std::string> { "probe {}" });
    // 6 and 120 bytes are still names.
    ok(provider->disk_import("HV01", "C:\\VMs", image, "a.vhdx"));
    ok(provider->disk_import("HV01", "C:\\VMs", image, std::string(115, 'w') + ".vhdx"));
}
