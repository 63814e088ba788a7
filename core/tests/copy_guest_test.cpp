/*
 * Exercises copying a stopped guest from one connection to another, with both ends played by demo
 * labs that note what they are asked. The fixture joins a source and a target session to one
 * scratch folder; a test turns knobs on either lab, runs a copy to its end, then compares the
 * answer with what the labs saw, the progress lines, the target's audit lines and what is left in
 * the staging folder. The labs sit inside the sessions and are reached through plain pointers, so
 * knobs are set before the copy starts. Later tests call the staging folder function directly and
 * check the JSON form of a request.
 */
#include "core/copy_guest.hpp"

#include "core/session.hpp"
#include "core/tests/fakes.hpp"
#include "mock/mock_provider.hpp"
#include "testing/peer_process.hpp"
#include "testing/recording_provider.hpp"
#include "testing/run.hpp"
#include "testing/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::core {
namespace {

namespace fs = std::filesystem;
using namespace provider;
using core::testing::FakeClock;
using core::testing::RecordingSink;
using stallwick::testing::run;

// The demo lab behind knobs a test turns: what it exports, which formats it
// takes, how its imports and new guests end. Everything else is the lab's.
class LabWrapper final : public stallwick::testing::RecordingProvider {
public:
    // An unset optional or a false flag leaves the lab's own answer standing. The knobs are read
    // when a call arrives, so a test may change them between two copies on the same session.
    struct Knobs {
        std::vector<std::string> formats { "qcow2", "raw", "vmdk" };
        std::optional<fs::path> export_from; // copied as the exported disk
        std::optional<std::string> export_format;
        std::optional<PowerState> state;
        std::optional<std::vector<GuestDisk>> disks;
        std::optional<std::vector<GuestCard>> cards;
        bool hide_counts = false; // the hardware reading knows no CPU count and no memory
        std::optional<std::uint32_t> cpus;
        std::optional<std::vector<Setting>> settings;
        bool config_fails = false;
        std::optional<std::string> next_id; // answered instead of the lab's
        bool next_id_fails = false;
        std::optional<ProviderError> import_error;
        std::optional<TaskState> import_task; // disk_import answers a task that ends so
        std::optional<TaskState> create_task; // guest_create answers a task that ends so
        std::optional<std::chrono::milliseconds> import_pause;
    };
    // The lists fill up before the call is passed on, so a call that ends in an error shows up
    // here too. They grow over several copies; a test that counts entries after more than one copy
    // resets the struct first, and others look only at the last entry.
    struct Seen {
        std::vector<fs::path> export_files;
        std::vector<std::string> image_names;
        std::vector<std::string> removed;
        std::vector<NewGuest> created;
        std::vector<std::string> cards_added; // their networks
        // Each import overwrites this, so after a copy of several disks it speaks of the last one
        // only.
        bool staging_existed_at_import = false;
    };

    explicit LabWrapper(fs::path sent_folder)
        : RecordingProvider(mock::mock_lab())
        , m_sent(std::move(sent_folder))
    {
        // Made up front because disk_import copies into this folder, and a file copy does not
        // create missing parent folders.
        fs::create_directories(m_sent);
    }

    Knobs knobs;
    Seen seen;

    // Where disk_import keeps its own copy of an image, so that a test can open it after the
    // staging folder is gone.
    fs::path sent(const std::string& image) const { return m_sent / image; }

    Async<Guest> guest(const GuestRef& ref) override
    {
        auto g = co_await RecordingProvider::guest(ref);
        if (g && knobs.state)
            g->state = *knobs.state;
        co_return g;
    }
    Async<GuestConfig> config(const GuestRef& ref) override
    {
        // The base class is not reached on this path, so the call is recorded by hand to keep the
        // list of calls complete.
        if (knobs.config_fails) {
            record("config", ref);
            co_return std::unexpected(ProviderError::forbidden("settings"));
        }
        auto c = co_await RecordingProvider::config(ref);
        if (c && knobs.settings)
            c->settings = *knobs.settings;
        co_return c;
    }
    Async<TaskInfo> task(const TaskHandle& handle) override
    {
        // These two ids are made up by disk_import and guest_create below, and the lab has never
        // heard of them. They are handed out only while the matching knob is set, and the knob
        // must stay set while the task is followed, because it is read here without a check.
        if (handle.id == "import-task" || handle.id == "create-task") {
            record("task", handle.id);
            TaskInfo info;
            info.id = handle.id;
            info.node = handle.node;
            info.kind = handle.id;
            info.state = handle.id == "import-task" ? *knobs.import_task : *knobs.create_task;
            co_return info;
        }
        auto info = co_await RecordingProvider::task(handle);
        co_return info;
    }
    Async<std::string> next_guest_id() override
    {
        // A failure wins over a chosen number when both knobs are set. Either way the lab is not
        // asked, so the call is recorded here.
        if (knobs.next_id_fails || knobs.next_id) {
            record("next_guest_id");
            if (knobs.next_id_fails)
                co_return std::unexpected(ProviderError::unsupported("making guests"));
            co_return *knobs.next_id;
        }
        auto id = co_await RecordingProvider::next_guest_id();
        co_return id;
    }
    Async<GuestHardware> hardware(const GuestRef& ref) override
    {
        auto hw = co_await RecordingProvider::hardware(ref);
        if (hw && knobs.disks)
            hw->disks = *knobs.disks;
        if (hw && knobs.cards)
            hw->cards = *knobs.cards;
        // This comes before the CPU knob on purpose of effect: with both set, the CPU count is
        // cleared and then filled again, while the memory stays unknown.
        if (hw && knobs.hide_counts) {
            hw->cpus.reset();
            hw->memory.reset();
        }
        if (hw && knobs.cpus)
            hw->cpus = *knobs.cpus;
        co_return hw;
    }
    Async<MaybeTask> guest_create(const NewGuest& request) override
    {
        // The request is kept whole, so a test can compare the complete new guest and not only
        // single fields.
        seen.created.push_back(request);
        auto made = co_await RecordingProvider::guest_create(request);
        // By now the lab has already made the guest; only the handle is swapped. A task knob that
        // ends in failure therefore still leaves a guest in the lab under that number.
        if (made && knobs.create_task)
            co_return MaybeTask { TaskHandle { request.node, "create-task" } };
        co_return made;
    }
    Async<MaybeTask> card_add(const GuestRef& ref, const std::string& network) override
    {
        seen.cards_added.push_back(network);
        auto added = co_await RecordingProvider::card_add(ref, network);
        co_return added;
    }
    Async<std::string> disk_export(const GuestRef& ref, const std::string& slot, const fs::path& target,
        const std::optional<std::string>& ssh_user) override
    {
        seen.export_files.push_back(target);
        // The lab knows only its own slots; for disks a test made up, the file is written here.
        Result<std::string> format = std::string("qcow2");
        // Made-up disks are written as plain bytes with no image signature, yet the answer still
        // says qcow2. Such a disk therefore also tests that the bytes count for more than the
        // name.
        if (knobs.disks)
            std::ofstream(target, std::ios::binary) << "a made-up disk";
        else
            format = co_await RecordingProvider::disk_export(ref, slot, target, ssh_user);
        // The target file already exists at this point, written by one of the two branches above,
        // so the copy has to be allowed to overwrite it.
        if (format && knobs.export_from)
            fs::copy_file(*knobs.export_from, target, fs::copy_options::overwrite_existing);
        // Changes only the name that is answered and leaves the bytes alone, which lets a test
        // make the two disagree.
        if (format && knobs.export_format)
            *format = *knobs.export_format;
        co_return format;
    }
    std::vector<std::string> disk_formats() const override { return knobs.formats; }
    Async<ImportedDisk> disk_import(
        const std::string& node, const std::string& store, const fs::path& image, const std::string& name) override
    {
        seen.image_names.push_back(name);
        // Looked up during the import itself, since a staging folder removed too early could not
        // be noticed once the copy is over.
        seen.staging_existed_at_import = fs::is_directory(image.parent_path());
        // The timer suspends this coroutine without blocking the thread, so a second copy on the
        // same io_context gets its turn while this one waits.
        if (knobs.import_pause) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *knobs.import_pause);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Returns before the lab is asked, so no image is stored and no volume is named to the
        // caller. That is the difference from a failing import task, where the image is already
        // there.
        if (knobs.import_error) {
            record("disk_import", name);
            co_return std::unexpected(*knobs.import_error);
        }
        auto imported = co_await RecordingProvider::disk_import(node, store, image, name);
        if (imported) {
            // The staging folder is emptied when the copy ends, so the image is kept elsewhere for
            // later checks. Overwriting is needed because a test that reuses a guest number sends
            // the same image name again.
            fs::copy_file(image, m_sent / name, fs::copy_options::overwrite_existing);
            // Set after the image was stored: the caller learns the volume and a task to follow,
            // and a task that fails then leaves an image to be removed.
            if (knobs.import_task)
                imported->task = TaskHandle { node, "import-task" };
        }
        co_return imported;
    }
    Async<MaybeTask> import_remove(const std::string& node, const std::string& volume) override
    {
        seen.removed.push_back(volume);
        auto removed = co_await RecordingProvider::import_remove(node, volume);
        co_return removed;
    }

private:
    fs::path m_sent;
};

// The demo lab's stopped machine "database", with one disk, 2 CPUs and 8 GiB of memory. The
// expected values in the tests below rest on these.
const GuestRef k_copied_database { "alpha", GuestKind::vm, "101" };

// Leaves the id, network, SSH user and Windows flag at their defaults. Without an id the copy asks
// the target for its next number, and without a network the new guest gets no cards.
CopyRequest copy_request(std::string name = "database-copy")
{
    CopyRequest request;
    request.node = "alpha";
    request.store = "local";
    request.import_store = "local";
    request.name = std::move(name);
    return request;
}

// The two sessions have separate labs, so guests made on the target do not appear on the source
// although both start from the same demo data. The scratch folder is declared first and so
// outlives the sessions and labs that use paths inside it.
class CopyGuest : public ::testing::Test {
protected:
    CopyGuest()
    {
        // Points the staging area into the scratch folder, so a copy does not touch the user's own
        // data folder. The data folder is not created here; several tests rely on its absence to
        // show that nothing was written.
        m_environment.set("XDG_DATA_HOME", (m_folder.path() / "data").string());
        auto source = std::make_unique<LabWrapper>(m_folder.path() / "unused");
        auto target = std::make_unique<LabWrapper>(m_folder.path() / "sent");
        // Taken before the ownership moves into the sessions. A test that replaces a session must
        // stop using the matching pointer, because the lab behind it goes away with the old
        // session.
        m_source_lab = source.get();
        m_target_lab = target.get();
        m_source = std::make_unique<Session>("demo-a", Access::writable, std::move(source), m_source_audit);
        m_target = std::make_unique<Session>("demo-b", Access::writable, std::move(target), m_target_audit, m_clock);
    }

    // Blocks until the copy is over, so the request and the progress callback outlive the
    // coroutine that uses them. Progress lines are appended, and a test that runs several copies
    // clears them itself where it looks at them.
    std::expected<std::string, CoreError> copy(const CopyRequest& request, const GuestRef& ref = k_copied_database)
    {
        CopyProgress progress = [this](std::string line) { m_progress.push_back(std::move(line)); };
        return run(copy_guest_to(*m_source, ref, *m_target, request, progress));
    }

    fs::path transfer_folder() const { return m_folder.path() / "data" / "stallwick" / "transfer"; }
    // The folder name joins the process id and the key of the copy: process 4711 making guest 105
    // uses "4711-105". The key is the new guest's number, or its name where there is no number.
    fs::path staging_folder(const std::string& key) const
    {
        return transfer_folder() / fmt::format("{}-{}", ::getpid(), key);
    }

    // Nothing is left in the staging area, whatever the copy's outcome.
    void expect_no_staging_left() const
    {
        // Looks at everything below the transfer folder; that folder itself may stay. The message
        // calls front() on the list, which is fine for an empty list because gtest evaluates the
        // streamed text only when the check fails.
        std::vector<fs::path> left;
        if (fs::exists(transfer_folder())) {
            for (const auto& entry : fs::recursive_directory_iterator(transfer_folder()))
                left.push_back(entry.path());
        }
        EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
    }

    // Call this before the copy: afterwards the number is taken and the lab answers another one.
    // The result is dereferenced unchecked, so it must not be used while the knob that makes the
    // number fail is set.
    std::string next_target_id() { return *run(m_target->provider().next_guest_id()); }

    // A real disk image of 1 MiB made by qemu-img.
    fs::path make_image(const std::string& format)
    {
        // Needs qemu-img, so a test calls SKIP_WITHOUT_QEMU_IMG first. The size given as 1M is the
        // 1 << 20 bytes that the tests expect back as the virtual size after a conversion.
        const fs::path image = m_folder.path() / ("source." + format);
        auto made = stallwick::testing::run_program(
            { m_qemu_img->string(), "create", "-q", "-f", format, image.string(), "1M" });
        EXPECT_TRUE(made) << made.error();
        return image;
    }

    // qemu-img's reading of an image: its format and virtual size.
    std::pair<std::string, std::uint64_t> image_info(const fs::path& image)
    {
        auto info = stallwick::testing::run_program({ m_qemu_img->string(), "info", "--output=json", image.string() });
        // The error takes the place of the format, so the comparison in the test fails and prints
        // why the image could not be read.
        if (!info)
            return { "unreadable: " + info.error(), 0 };
        auto json = nlohmann::json::parse(*info);
        return { json["format"].get<std::string>(), json["virtual-size"].get<std::uint64_t>() };
    }

    // Puts a folder first on PATH whose "qemu-img" records its arguments and
    // hands them to the real one.
    fs::path record_qemu_img_arguments()
    {
        // The script has to name the real program by its path; looking it up on PATH would find
        // the script itself again. Each call adds one line of arguments to the log, and exec hands
        // over the process, so the copy sees the real output and exit status.
        const fs::path real = *m_qemu_img;
        const fs::path bin = m_folder.path() / "bin";
        fs::create_directories(bin);
        // The log lies outside the staging folder, so it survives the copy's cleanup and does not
        // count as something left behind.
        const fs::path log = m_folder.path() / "qemu-img-calls";
        std::ofstream(bin / "qemu-img") << fmt::format(
            "#!/bin/sh\necho \"$*\" >> '{}'\nexec '{}' \"$@\"\n", log.string(), real.string());
        ::chmod((bin / "qemu-img").c_str(), 0755);
        m_environment.set("PATH", bin.string() + ":" + std::getenv("PATH"));
        return log;
    }

    // A file that does not exist gives an empty list. The conversion test depends on that for the
    // case where qemu-img is never called and no log is written.
    static std::vector<std::string> lines_of(const fs::path& file)
    {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void hide_qemu_img()
    {
        // PATH becomes one empty folder, which hides every program and not just qemu-img. Images a
        // test needs are made before this is called.
        const fs::path empty = m_folder.path() / "empty-bin";
        fs::create_directories(empty);
        m_environment.set("PATH", empty.string());
    }

    bool has_qemu_img() const { return m_qemu_img.has_value(); }

    stallwick::testing::ScratchFolder m_folder { "stallwick-copy" };
    stallwick::testing::ScopedEnvironment m_environment;
    std::shared_ptr<RecordingSink> m_source_audit = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingSink> m_target_audit = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
    // Not owned; the session below holds the lab.
    LabWrapper* m_source_lab = nullptr;
    LabWrapper* m_target_lab = nullptr;
    std::unique_ptr<Session> m_source;
    std::unique_ptr<Session> m_target;
    std::vector<std::string> m_progress;
    // Found before any test changes PATH; setup and checks use it directly.
    std::optional<fs::path> m_qemu_img = stallwick::testing::program_on_path("qemu-img");
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body.
#define SKIP_WITHOUT_QEMU_IMG()                                                                                        \
    do {                                                                                                               \
        if (!has_qemu_img())                                                                                           \
            GTEST_SKIP() << "qemu-img is not installed (package qemu-utils)";                                          \
    } while (false)

TEST_F(CopyGuest, CopiesTheStoppedDemoGuestToAnotherDemoSession)
{
    const std::string id = next_target_id();
    auto copied = copy(copy_request());
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(*copied, id);

    EXPECT_EQ(m_progress,
        (std::vector<std::string> {
            "Copying database: reading disk 1 of 1 from demo-a…",
            "Copying database: sending disk 1 of 1 to demo-b…",
            "Copying database: making database-copy on demo-b…",
        }));
    // The demo's practice disk is plain bytes, whatever the demo calls it, so it goes through the
    // raw rule: turned into qcow2 for a target that takes qcow2, or sent raw without qemu-img.
    const std::string image = fmt::format("stallwick-{}-1.{}", id, has_qemu_img() ? "qcow2" : "raw");
    EXPECT_EQ(m_target_lab->seen.image_names, std::vector<std::string> { image });
    EXPECT_TRUE(m_target_lab->seen.staging_existed_at_import);
    // The practice disk holds 15 bytes, and qemu-img counts in sectors of 512 bytes, so the
    // virtual size comes out as 512.
    if (has_qemu_img())
        EXPECT_EQ(image_info(m_target_lab->sent(image)), std::make_pair(std::string("qcow2"), std::uint64_t { 512 }));
    else
        EXPECT_EQ(stallwick::testing::read_file(m_target_lab->sent(image)), "a practice disk");
    ASSERT_EQ(m_source_lab->seen.export_files.size(), 1u);
    // Shows that the source writes straight into the folder of this process and this guest number.
    EXPECT_EQ(m_source_lab->seen.export_files[0].parent_path(), staging_folder(id));

    // The whole struct is compared, so the fields not set here, such as the network and the extra
    // networks, are checked to have their defaults.
    NewGuest expected;
    expected.node = "alpha";
    expected.kind = GuestKind::vm;
    expected.id = id;
    expected.name = "database-copy";
    expected.description = "Copied from database on demo-a by Stallwick.";
    expected.cpus = 2;
    expected.memory = 8 * k_gib;
    expected.disk_store = "local";
    expected.disk_size = k_gib;
    expected.os = OsFamily::linux_;
    expected.firmware = Firmware::bios;
    // The volume name the lab answered for the import, which the copy passes on unchanged to the
    // new guest and later to the removal.
    expected.import_disks = { "local:import/" + image };
    expected.import_bus = "scsi";
    ASSERT_EQ(m_target_lab->seen.created.size(), 1u);
    EXPECT_EQ(m_target_lab->seen.created[0], expected) << debug_text(m_target_lab->seen.created[0]);

    auto made = run(m_target->guest(GuestRef { "alpha", GuestKind::vm, id }));
    ASSERT_TRUE(made) << made.error().display_text();
    EXPECT_EQ(made->name, "database-copy");

    // Images are removed after a successful copy too; the provider keeps what its guest uses.
    EXPECT_EQ(m_target_lab->seen.removed, std::vector<std::string> { "local:import/" + image });
    expect_no_staging_left();

    const auto lines = m_target_audit->lines();
    // Two pairs, one inside the other: the copy's own "asked" and "ok" enclose those of making the
    // guest, which goes through the session's normal audited path.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "new guest database-copy on alpha | copy of database from demo-a | asked");
    EXPECT_TRUE(lines[1].starts_with("new guest database-copy on alpha | ") && lines[1].ends_with(" | asked"))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("new guest database-copy on alpha | ") && lines[2].ends_with(" | ok")) << lines[2];
    EXPECT_EQ(lines[3], "new guest database-copy on alpha | copy of database from demo-a | ok");
    EXPECT_TRUE(m_source_audit->lines().empty());

    // The source guest is only read.
    auto original = run(m_source->guest(k_copied_database));
    ASSERT_TRUE(original);
    EXPECT_EQ(original->state, PowerState::stopped());
}

// The table shows how the format to send is picked. A format the target takes goes unchanged, as
// vmdk does in the last case. Raw bytes become qcow2 wherever qcow2 is taken, even if listed
// second. In the other cases the first format of the list is used.
TEST_F(CopyGuest, ConvertsWithQemuImgWhereTheTargetNeedsIt)
{
    SKIP_WITHOUT_QEMU_IMG();
    struct Case {
        std::string exported;
        std::vector<std::string> formats;
        std::string sent;
        std::vector<std::string> calls; // qemu-img's arguments, {0} standing for the staging folder
        // Turning raw into qcow2 is done silently, under the plain ".qcow2.part" name; the other
        // conversions report a line and write to a "-converted.part" file.
        bool announced; // a progress line for turning the disk into the target's format
    };
    const std::vector<Case> cases {
        { "qcow2", { "vhdx" }, "vhdx",
            { "convert -f qcow2 -O vhdx -o subformat=dynamic {0}/disk-1 {0}/disk-1.vhdx-converted.part" }, true },
        { "qcow2", { "raw", "vmdk" }, "raw", { "convert -f qcow2 -O raw {0}/disk-1 {0}/disk-1.raw-converted.part" },
            true },
        { "raw", { "qcow2", "raw" }, "qcow2", { "convert -f raw -O qcow2 {0}/disk-1 {0}/disk-1.qcow2.part" }, false },
        { "raw", { "vhdx" }, "vhdx",
            { "convert -f raw -O vhdx -o subformat=dynamic {0}/disk-1 {0}/disk-1.vhdx-converted.part" }, true },
        { "raw", { "vmdk", "qcow2" }, "qcow2", { "convert -f raw -O qcow2 {0}/disk-1 {0}/disk-1.qcow2.part" }, false },
        { "vmdk", { "qcow2", "raw", "vmdk" }, "vmdk", {}, false },
    };
    const fs::path calls = record_qemu_img_arguments();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exported + " to " + c.formats.front());
        // Without this the log would still hold the calls of the case before. The lab's lists are
        // not cleared, which is why the image name is taken from their end.
        fs::remove(calls);
        m_progress.clear();
        m_source_lab->knobs.export_from = make_image(c.exported);
        m_source_lab->knobs.export_format = c.exported;
        m_target_lab->knobs.formats = c.formats;
        const std::string id = next_target_id();

        auto copied = copy(copy_request());
        ASSERT_TRUE(copied) << copied.error().display_text();
        const std::string image = fmt::format("stallwick-{}-1.{}", id, c.sent);
        EXPECT_EQ(m_target_lab->seen.image_names.back(), image);
        // The format is read from the image that arrived and not from its name, and the size shows
        // that the conversion kept the disk's full 1 MiB.
        EXPECT_EQ(image_info(m_target_lab->sent(image)), std::make_pair(c.sent, std::uint64_t { 1 } << 20));

        std::vector<std::string> expected_calls;
        // fmt::runtime is needed because the pattern comes from the table and is not known at
        // compile time. The folder differs per case, since the guest number does.
        for (const auto& call : c.calls)
            expected_calls.push_back(fmt::format(fmt::runtime(call), staging_folder(id).string()));
        EXPECT_EQ(lines_of(calls), expected_calls);
        const bool announced = std::ranges::any_of(
            m_progress, [](const std::string& line) { return line.find("turning disk") != std::string::npos; });
        EXPECT_EQ(announced, c.announced);
        expect_no_staging_left();
    }
}

// A source that calls plain bytes by the name of an image container: the bytes decide, so the
// raw rule turns them into qcow2 as for any raw disk.
TEST_F(CopyGuest, AFormatNameTheBytesDoNotBearOutCountsAsRaw)
{
    SKIP_WITHOUT_QEMU_IMG();
    const fs::path calls = record_qemu_img_arguments();
    for (const std::string named : { "qcow2", "vmdk", "vhdx" }) { // NOLINT
        SCOPED_TRACE(named);
        fs::remove(calls);
        m_source_lab->knobs.export_from = make_image("raw");
        m_source_lab->knobs.export_format = named;
        // The target takes each of the three claimed formats. A copy that believed the name would
        // send the file as it is, and no call to qemu-img would be logged.
        m_target_lab->knobs.formats = { "qcow2", "raw", "vmdk", "vhdx" };
        const std::string id = next_target_id();
        auto copied = copy(copy_request());
        ASSERT_TRUE(copied) << copied.error().display_text();
        const std::string image = fmt::format("stallwick-{}-1.qcow2", id);
        EXPECT_EQ(m_target_lab->seen.image_names.back(), image);
        EXPECT_EQ(
            image_info(m_target_lab->sent(image)), std::make_pair(std::string("qcow2"), std::uint64_t { 1 } << 20));
        EXPECT_EQ(lines_of(calls),
            std::vector<std::string> {
                fmt::format("convert -f raw -O qcow2 {0}/disk-1 {0}/disk-1.qcow2.part", staging_folder(id).string()) });
    }
}

TEST_F(CopyGuest, AnnouncesTheConversionBetweenReadingAndSending)
{
    SKIP_WITHOUT_QEMU_IMG();
    m_source_lab->knobs.export_from = make_image("qcow2");
    // vhdx forces a conversion that is announced; the step from raw to qcow2 would leave no line
    // to check the order of.
    m_target_lab->knobs.formats = { "vhdx" };
    const std::string id = next_target_id();
    auto copied = copy(copy_request());
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(m_progress,
        (std::vector<std::string> {
            "Copying database: reading disk 1 of 1 from demo-a…",
            "Copying database: turning disk 1 of 1 into vhdx…",
            "Copying database: sending disk 1 of 1 to demo-b…",
            "Copying database: making database-copy on demo-b…",
        }));
}

// qemu-img is needed only to make the source image and is hidden before the copy. The target takes
// both qcow2 and raw, so raw is the fallback when the preferred conversion cannot run.
TEST_F(CopyGuest, WithoutQemuImgARawDiskGoesAsRawWithoutAWord)
{
    SKIP_WITHOUT_QEMU_IMG();
    m_source_lab->knobs.export_from = make_image("raw");
    m_source_lab->knobs.export_format = "raw";
    hide_qemu_img();
    const std::string id = next_target_id();
    auto copied = copy(copy_request());
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(m_target_lab->seen.image_names, std::vector<std::string> { fmt::format("stallwick-{}-1.raw", id) });
    // One line each for reading, sending and making the guest; nothing mentions the conversion
    // that did not happen.
    EXPECT_EQ(m_progress.size(), 3u);
    expect_no_staging_left();
}

TEST_F(CopyGuest, WithoutQemuImgAConversionFailsBeforeAnythingIsSent)
{
    // With vhdx as the only format there is no fallback to raw, so the missing program ends the
    // copy. No skip is needed, because the test wants qemu-img to be absent.
    m_target_lab->knobs.formats = { "vhdx" };
    hide_qemu_img();
    auto copied = copy(copy_request());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(),
        CoreError::config("the disk is kept as raw and the other side takes vhdx; turning one "
                          "into the other needs qemu-img (from QEMU) on this computer"));
    EXPECT_TRUE(m_target_lab->seen.image_names.empty());
    EXPECT_TRUE(m_target_lab->seen.created.empty());
    expect_no_staging_left();
    const auto lines = m_target_audit->lines();
    // Only the copy's own pair of lines, since making the guest was never begun.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
        "new guest database-copy on alpha | copy of database from demo-a | failed: " + copied.error().display_text());
}

TEST_F(CopyGuest, AFailedConversionGivesQemuImgsWords)
{
    SKIP_WITHOUT_QEMU_IMG();
    // An image that begins as qcow2 does but is broken after its first bytes.
    const fs::path broken = m_folder.path() / "broken.qcow2";
    // The length is given because the text contains zero bytes, and without it the string would
    // end at the first one. Four signature bytes, four more and the six letters of "broken" make
    // 14. The signature is enough for the file to count as qcow2, so the failure comes from
    // qemu-img itself.
    std::ofstream(broken, std::ios::binary) << std::string("QFI\xfb\0\0\0\3broken", 14);
    m_source_lab->knobs.export_from = broken;
    m_target_lab->knobs.formats = { "vhdx" };
    const std::string id = next_target_id();
    auto copied = copy(copy_request());
    ASSERT_FALSE(copied);
    ASSERT_EQ(copied.error().kind, CoreErrorKind::config);
    const std::string& text = copied.error().detail;
    EXPECT_TRUE(text.starts_with("the disk could not be turned from qcow2 into vhdx: qemu-img: ")) << text;
    EXPECT_NE(text.find("disk-1"), std::string::npos) << text; // qemu-img names the file it could not read
    // The program ends its message with a line break, which must not reach the error text shown to
    // the user.
    EXPECT_FALSE(text.ends_with("\n")) << text;
    EXPECT_TRUE(m_target_lab->seen.image_names.empty());
    expect_no_staging_left();
}

TEST_F(CopyGuest, ATargetThatRefusesTheImportLeavesNothingBehind)
{
    m_target_lab->knobs.import_error = ProviderError::refused("the store is full");
    auto copied = copy(copy_request());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), CoreError::change_failed(ProviderError::refused("the store is full")));
    // The refused import named no volume, so there is nothing to remove on the target.
    EXPECT_TRUE(m_target_lab->seen.removed.empty());
    EXPECT_TRUE(m_target_lab->seen.created.empty());
    expect_no_staging_left();
    EXPECT_EQ(m_target_audit->lines().back(),
        "new guest database-copy on alpha | copy of database from demo-a | failed: " + copied.error().display_text());
}

// Unlike a refused import, this one had already answered a volume when its task failed, so the
// copy removes that image. The task's words come back as the same kind of error as a refusal by
// the target.
TEST_F(CopyGuest, AFailedImportTaskEndsTheCopyAndItsImageIsRemoved)
{
    m_target_lab->knobs.import_task = TaskState::failed("disk quota exceeded");
    const std::string id = next_target_id();
    auto copied = copy(copy_request());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), CoreError::change_failed(ProviderError::refused("disk quota exceeded")));
    EXPECT_EQ(
        m_target_lab->seen.removed, std::vector<std::string> { fmt::format("local:import/stallwick-{}-1.qcow2", id) });
    EXPECT_TRUE(m_target_lab->seen.created.empty());
    expect_no_staging_left();
}

TEST_F(CopyGuest, AnImportTaskThatEndsWellIsFollowed)
{
    m_target_lab->knobs.import_task = TaskState::ok();
    auto copied = copy(copy_request());
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(m_target_lab->seen.created.size(), 1u);
}

// A task without a known result counts as a failure, just as a failed one does; only a task that
// ended well gives the new guest's id.
TEST_F(CopyGuest, TheNewGuestsOutcomeDecides)
{
    struct Case {
        TaskState state;
        std::optional<CoreError> error;
    };
    const std::vector<Case> cases {
        { TaskState::ok(), std::nullopt },
        { TaskState::failed("no room on local"),
            CoreError::config("the other side could not make the guest: no room on local") },
        { TaskState::unknown(), CoreError::config("the other side gave no result for making the guest") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.detail);
        m_target_lab->knobs.create_task = c.state;
        // Asked again for each case, because the lab makes the guest even where the task is said
        // to fail, and the earlier number is then in use.
        const std::string id = next_target_id();
        auto copied = copy(copy_request());
        if (!c.error) {
            ASSERT_TRUE(copied) << copied.error().display_text();
            EXPECT_EQ(*copied, id);
        } else {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), *c.error);
        }
        // The image is removed whichever way making the guest ended.
        EXPECT_EQ(m_target_lab->seen.removed.back(), fmt::format("local:import/stallwick-{}-1.qcow2", id));
        expect_no_staging_left();
    }
}

TEST_F(CopyGuest, ANameTheNewGuestCheckRefusesIsRefusedAfterTheDisksWereSent)
{
    CopyRequest request = copy_request("not a name!");
    // With a number given, the number is the key for the folder and the images, and the bad name
    // is not looked at until the guest is made. Without it the name would be the key and would be
    // refused at the start.
    request.id = "555";
    auto copied = copy(request);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), CoreError::change_failed(ProviderError::invalid(std::string(k_guest_name_rule))));
    EXPECT_EQ(m_target_lab->seen.image_names, std::vector<std::string> { "stallwick-555-1.qcow2" });
    EXPECT_EQ(m_target_lab->seen.removed, std::vector<std::string> { "local:import/stallwick-555-1.qcow2" });
    // The name is refused before the provider is asked to make anything, while the import has
    // already happened and has to be undone.
    EXPECT_TRUE(m_target_lab->seen.created.empty());
    expect_no_staging_left();
    const auto lines = m_target_audit->lines();
    // The refusal of the guest stands between the copy's "asked" line and its closing line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with(" | refused: " + copied.error().display_text())) << lines[1];
}

// With no number from the request or the target, the name becomes the key: it names the staging
// folder and the image, and it is what the copy returns. A single disk gets no number after the
// name.
TEST_F(CopyGuest, OneDiskAndNoIdAnywhereUsesTheName)
{
    m_target_lab->knobs.next_id_fails = true;
    auto copied = copy(copy_request("web-copy"));
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(*copied, "web-copy");
    EXPECT_EQ(m_target_lab->seen.image_names, std::vector<std::string> { "web-copy.qcow2" });
    EXPECT_EQ(m_source_lab->seen.export_files.at(0).parent_path(), staging_folder("web-copy"));
    ASSERT_EQ(m_target_lab->seen.created.size(), 1u);
    // The missing number is passed on as missing, and the name is not put in its place as an id.
    EXPECT_FALSE(m_target_lab->seen.created[0].id);
}

TEST_F(CopyGuest, TheRequestsIdComesFirst)
{
    CopyRequest request = copy_request();
    request.id = "4242";
    auto copied = copy(request);
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(*copied, "4242");
    EXPECT_EQ(m_target_lab->seen.image_names, std::vector<std::string> { "stallwick-4242-1.qcow2" });
}

TEST_F(CopyGuest, ANumberTheTargetAlreadyGivesIsRefusedBeforeAnyDiskIsRead)
{
    // The request's number, and a next number the target answers though a guest has it; a
    // container's number is taken as well as a machine's, on any of the target's hosts.
    const struct {
        std::optional<std::string> id;
        std::optional<std::string> next_id;
        std::string taken;
    } cases[] = {
        { "101", std::nullopt, "101" },
        { "200", std::nullopt, "200" },
        { std::nullopt, "102", "102" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taken);
        CopyRequest request = copy_request();
        request.id = c.id;
        m_target_lab->knobs.next_id = c.next_id;
        auto copied = copy(request);
        // A number given by the target itself is checked just like one from the request, so 102 is
        // refused although the caller did not choose it.
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(),
            CoreError::config(fmt::format("demo-b already has a guest numbered {}; nothing was copied", c.taken)));
    }
    // Checked once after the loop, which covers the three cases together, as nothing resets the
    // lists in between. The audit is empty too: the refusal comes before the "asked" line.
    EXPECT_TRUE(m_source_lab->seen.export_files.empty());
    EXPECT_TRUE(m_target_lab->seen.image_names.empty());
    EXPECT_TRUE(m_target_lab->seen.created.empty());
    EXPECT_TRUE(m_target_audit->lines().empty());
    EXPECT_FALSE(fs::exists(transfer_folder()));
}

// The key becomes part of a path, so it is checked before any folder is made. A bad id in the
// request is an error and does not fall back to the name. A bad answer from the target counts as
// no number, the name becomes the key, and the error then quotes the rule for names.
TEST_F(CopyGuest, AKeyThatCouldLeaveTheStagingFolderIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        std::optional<std::string> id;
        std::string name;
        std::optional<std::string> next_id; // what the target answers
        std::string rule;
    };
    const std::vector<Case> cases {
        { "../../victim", "database-copy", std::nullopt, std::string(k_guest_id_rule) },
        { "101/..", "database-copy", std::nullopt, std::string(k_guest_id_rule) },
        { std::nullopt, "../..", "not-an-id", std::string(k_guest_name_rule) },
        { std::nullopt, "a/b", "../../x", std::string(k_guest_name_rule) },
        { std::nullopt, "", "", std::string(k_guest_name_rule) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CopyRequest request = copy_request(c.name);
        request.id = c.id;
        m_target_lab->knobs.next_id = c.next_id;
        auto copied = copy(request);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), CoreError(ProviderError::invalid(c.rule)));
    }
    EXPECT_TRUE(m_source_lab->seen.export_files.empty());
    EXPECT_TRUE(m_target_audit->lines().empty());
    EXPECT_FALSE(fs::exists(m_folder.path() / "data"));
}

// The counterpart to the test above: the same unusable answer from the target does no harm when
// the name can serve as the key.
TEST_F(CopyGuest, ANextIdThatIsNoIdCountsAsNone)
{
    m_target_lab->knobs.next_id = "../../x";
    auto copied = copy(copy_request("web-copy"));
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(*copied, "web-copy");
    EXPECT_EQ(m_target_lab->seen.image_names, std::vector<std::string> { "web-copy.qcow2" });
}

// The source's word ends up among qemu-img's arguments and in the image name, so path parts,
// spaces, capitals, an empty word and a leading dash are refused. The length limit is tested on
// both sides: 17 letters are refused, 16 are taken.
TEST_F(CopyGuest, AFormatNameTheSourceGivesMustBeAShortWord)
{
    const std::vector<std::string> formats { "../../etc/x", "QCOW2", "", "qcow2 -o x", std::string(17, 'a'), "-O" };
    for (const auto& format : formats) {
        SCOPED_TRACE(format);
        m_source_lab->knobs.export_format = format;
        auto copied = copy(copy_request());
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(),
            CoreError::change_failed(
                ProviderError::bad_answer("demo-a wrote disk 1 of 1 in a format without a usable name")));
        expect_no_staging_left();
    }
    EXPECT_TRUE(m_target_lab->seen.image_names.empty());
    m_source_lab->knobs.export_format = std::string(16, 'a'); // the longest word taken
    auto copied = copy(copy_request());
    // This copy fails as well, but later and with another kind of error: the word passed the
    // check, and it is the missing way to convert it that ends the copy.
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, CoreErrorKind::config); // no qemu-img knows it, or none is there
    EXPECT_TRUE(copied.error().detail.find(std::string(16, 'a')) != std::string::npos) << copied.error().detail;
}

TEST_F(CopyGuest, RefusesBeforeTheSourceIsAsked)
{
    auto read_only = std::make_unique<LabWrapper>(m_folder.path() / "ro");
    // The target lab of the fixture is gone from here on, so the checks look at the source lab and
    // the audit only.
    m_target = std::make_unique<Session>("demo-ro", Access::read_only, std::move(read_only), m_target_audit);
    auto copied = copy(copy_request());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), CoreError::read_only("demo-ro"));
    // The empty list covers reads as well: the target's access is checked before the source gets a
    // single call.
    EXPECT_TRUE(m_source_lab->calls().empty());
    EXPECT_TRUE(m_target_audit->lines().empty());
}

// The copy only reads from the source, so write access is needed on the target alone.
TEST_F(CopyGuest, AReadOnlySourceIsFine)
{
    auto source = std::make_unique<LabWrapper>(m_folder.path() / "unused-ro");
    m_source = std::make_unique<Session>("demo-a", Access::read_only, std::move(source), m_source_audit);
    auto copied = copy(copy_request());
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(m_target_lab->seen.created.size(), 1u);
}

// The messages use the guest's name, such as "web" for number 100. Paused, suspended and unknown
// states are refused like a running one, since only a guest known to be stopped is certain not to
// write to its disks.
TEST_F(CopyGuest, ARefusedGuestIsNamedByItsLabel)
{
    struct Case {
        GuestRef ref;
        std::optional<PowerState> state;
        std::optional<std::vector<GuestDisk>> disks;
        std::string text;
    };
    const std::vector<Case> cases {
        { { "beta", GuestKind::container, "200" }, std::nullopt, std::nullopt,
            "only a virtual machine can be copied to another connection" },
        { { "alpha", GuestKind::vm, "100" }, std::nullopt, std::nullopt,
            "web is not stopped. Shut it down first: a disk is copied only while nothing is writing to it" },
        { k_copied_database, PowerState::paused(), std::nullopt,
            "database is not stopped. Shut it down first: a disk is copied only while nothing is writing to it" },
        { k_copied_database, PowerState::suspended(), std::nullopt,
            "database is not stopped. Shut it down first: a disk is copied only while nothing is writing to it" },
        { k_copied_database, PowerState::unknown(), std::nullopt,
            "database is not stopped. Shut it down first: a disk is copied only while nothing is writing to it" },
        { k_copied_database, std::nullopt,
            std::vector<GuestDisk> { { "ide2", true, "local:iso/x.iso", "local", 1 },
                { "scsi1", false, std::nullopt, "local", 1 }, { "efidisk0", false, "local:efi", "local", 1 },
                { "tpmstate0", false, "local:tpm", "local", 1 }, { "nvme0", false, "local:nvme", "local", 1 } },
            "database has no disk to copy" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both knobs are assigned in every round, so an unset value in the table also clears what
        // the case before had set.
        m_source_lab->knobs.state = c.state;
        m_source_lab->knobs.disks = c.disks;
        auto copied = copy(copy_request(), c.ref);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), CoreError::config(c.text));
    }
    EXPECT_TRUE(m_target_audit->lines().empty());
    EXPECT_TRUE(m_source_lab->seen.export_files.empty());
    EXPECT_FALSE(fs::exists(m_folder.path() / "data"));
}

// The error of the source comes back as it is, without being wrapped as a failed change, because
// nothing had been changed or announced yet.
TEST_F(CopyGuest, ReadErrorsOfTheSourceEndTheCopy)
{
    auto copied = copy(copy_request(), GuestRef { "alpha", GuestKind::vm, "999" });
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), CoreError(ProviderError::not_found("guest alpha/vm/999")));
    EXPECT_TRUE(m_target_audit->lines().empty());
}

// The letters at the start of a slot decide. The names vda, hda and sda count as virtio, ide and
// sata, and efidisk0 is passed over. The new guest has one bus for its disks, taken from the first
// copied one: ide0 with virtio1 gives ide for both.
TEST_F(CopyGuest, ChoosesDisksByBusAndTheBusByTheFirst)
{
    struct Case {
        std::vector<std::string> slots;
        std::size_t copied;
        std::string bus;
    };
    const std::vector<Case> cases {
        { { "efidisk0", "virtio0", "vda" }, 2, "virtio" },
        { { "vdb" }, 1, "virtio" },
        { { "scsi0", "sata1" }, 2, "scsi" },
        { { "hda" }, 1, "ide" },
        { { "ide0", "virtio1" }, 2, "ide" },
        { { "sda" }, 1, "sata" },
        { { "sata0" }, 1, "sata" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slots.front());
        std::vector<GuestDisk> disks;
        for (const auto& slot : c.slots)
            disks.push_back({ slot, false, "local:disk-" + slot, "local", k_gib });
        m_source_lab->knobs.disks = disks;
        // The checks below count entries, so both labs start each case with empty lists.
        m_source_lab->seen = {};
        m_target_lab->seen = {};
        CopyRequest request = copy_request();
        request.id = "700";
        auto copied = copy(request);
        ASSERT_TRUE(copied) << copied.error().display_text();
        // The next case makes guest 700 again.
        ASSERT_TRUE(run(m_target->provider().guest_delete({ "alpha", GuestKind::vm, "700" }, DeleteDisks::remove)));
        ASSERT_EQ(m_target_lab->seen.created.size(), 1u);
        const NewGuest& made = m_target_lab->seen.created[0];
        EXPECT_EQ(made.import_bus, c.bus);
        EXPECT_EQ(made.import_disks.size(), c.copied);
        EXPECT_EQ(m_source_lab->seen.export_files.size(), c.copied);
        // Images are numbered in the order they are copied and not by slot. In the first case
        // efidisk0 is skipped, so virtio0 becomes image 1 and vda image 2.
        if (c.copied == 2) {
            EXPECT_EQ(m_target_lab->seen.image_names,
                (std::vector<std::string> { "stallwick-700-1.qcow2", "stallwick-700-2.qcow2" }));
        }
    }
}

// The lines also show the order of work: a disk is read and sent before the next one is read.
TEST_F(CopyGuest, CountsDisksInTheProgressLines)
{
    m_source_lab->knobs.disks = std::vector<GuestDisk> { { "scsi0", false, "local:a", "local", k_gib },
        { "scsi1", false, "local:b", "local", k_gib } };
    m_target_lab->knobs.next_id_fails = true;
    auto copied = copy(copy_request("two-disks"));
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_EQ(m_progress,
        (std::vector<std::string> {
            "Copying database: reading disk 1 of 2 from demo-a…",
            "Copying database: sending disk 1 of 2 to demo-b…",
            "Copying database: reading disk 2 of 2 from demo-a…",
            "Copying database: sending disk 2 of 2 to demo-b…",
            "Copying database: making two-disks on demo-b…",
        }));
    // Two disks without an id: numbered after the name.
    EXPECT_EQ(m_target_lab->seen.image_names, (std::vector<std::string> { "two-disks-1.qcow2", "two-disks-2.qcow2" }));
}

// The setting names are matched exactly, so "Bios" is not "bios". The value must be exactly "ovmf"
// for bios, "2" for Generation and "efi" for firmware; a firmware value also counts if it contains
// "ovmf" in any case, as in the path above the plain "Ovmf".
TEST_F(CopyGuest, FindsUefiInTheSourcesSettings)
{
    struct Case {
        std::vector<Setting> settings;
        bool config_fails;
        Firmware firmware;
    };
    const std::vector<Case> cases {
        { { { "bios", "ovmf" } }, false, Firmware::uefi },
        { { { "Generation", "2" } }, false, Firmware::uefi },
        { { { "firmware", "efi" } }, false, Firmware::uefi },
        { { { "firmware", "/usr/share/OVMF/OVMF_CODE.fd" } }, false, Firmware::uefi },
        { { { "firmware", "Ovmf" } }, false, Firmware::uefi },
        { { { "bios", "seabios" } }, false, Firmware::bios },
        { { { "bios", "OVMF" } }, false, Firmware::bios },
        { { { "Bios", "ovmf" } }, false, Firmware::bios },
        { { { "Generation", "1" } }, false, Firmware::bios },
        { { { "firmware", "EFI" } }, false, Firmware::bios },
        { { { "boot", "efi" } }, false, Firmware::bios },
        { { { "bios", "ovmf" } }, true, Firmware::bios },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.front().first + "=" + c.settings.front().second);
        m_source_lab->knobs.settings = c.settings;
        // Settings that cannot be read do not end the copy. The last case would be UEFI by its
        // settings, but comes out as BIOS because they stay unseen.
        m_source_lab->knobs.config_fails = c.config_fails;
        m_target_lab->seen = {};
        auto copied = copy(copy_request());
        ASSERT_TRUE(copied) << copied.error().display_text();
        ASSERT_EQ(m_target_lab->seen.created.size(), 1u);
        EXPECT_EQ(m_target_lab->seen.created[0].firmware, c.firmware);
    }
}

TEST_F(CopyGuest, GivesTheNetworkToEveryCardOfTheSource)
{
    // The networks differ so that the test can tell them from the requested one: net0 and net1 are
    // on vmbr0, yet the new guest's cards are on vmbr1. Only the number of cards is taken from the
    // source.
    m_source_lab->knobs.cards = std::vector<GuestCard> { { "net0", "vmbr0", std::nullopt, std::nullopt },
        { "net1", "vmbr0", std::nullopt, std::nullopt }, { "net2", "vmbr1", std::nullopt, std::nullopt } };
    CopyRequest request = copy_request();
    request.network = "vmbr1";
    request.windows = true;
    const std::string id = next_target_id();
    auto copied = copy(request);
    ASSERT_TRUE(copied) << copied.error().display_text();
    ASSERT_EQ(m_target_lab->seen.created.size(), 1u);
    const NewGuest& made = m_target_lab->seen.created[0];
    EXPECT_EQ(made.network, "vmbr1");
    EXPECT_EQ(made.os, OsFamily::windows);
    // The runner makes the guest with its first card, then adds the others one by one.
    EXPECT_EQ(m_target_lab->seen.cards_added, (std::vector<std::string> { "vmbr1", "vmbr1" }));
    auto hardware = run(m_target->hardware(GuestRef { "alpha", GuestKind::vm, id }));
    ASSERT_TRUE(hardware) << hardware.error().display_text();
    EXPECT_EQ(hardware->cards.size(), 3u);

    // The source still has its three cards here. It is the request without a network that leaves
    // the new guest with none.
    request = copy_request("no-cards");
    m_target_lab->seen = {};
    copied = copy(request);
    ASSERT_TRUE(copied) << copied.error().display_text();
    EXPECT_FALSE(m_target_lab->seen.created.at(0).network);
    EXPECT_TRUE(m_target_lab->seen.created.at(0).extra_networks.empty());
    EXPECT_TRUE(m_target_lab->seen.cards_added.empty());
}

// Unknown counts become 1 CPU and 1 GiB, and a count of 0 is raised to 1. The values 2 and 8 GiB
// are the demo guest's own.
TEST_F(CopyGuest, TakesCpusAndMemoryWithTheirFallbacks)
{
    struct Case {
        bool hide_counts;
        std::optional<std::uint32_t> cpus;
        std::uint32_t expected_cpus;
        Bytes expected_memory;
    };
    const std::vector<Case> cases {
        { false, std::nullopt, 2, 8 * k_gib },
        { true, std::nullopt, 1, k_gib },
        { false, 0, 1, 8 * k_gib },
        { false, 6, 6, 8 * k_gib },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_cpus);
        m_source_lab->knobs.hide_counts = c.hide_counts;
        m_source_lab->knobs.cpus = c.cpus;
        m_target_lab->seen = {};
        auto copied = copy(copy_request());
        ASSERT_TRUE(copied) << copied.error().display_text();
        ASSERT_EQ(m_target_lab->seen.created.size(), 1u);
        EXPECT_EQ(m_target_lab->seen.created[0].cpus, c.expected_cpus);
        EXPECT_EQ(m_target_lab->seen.created[0].memory, c.expected_memory);
    }
}

TEST_F(CopyGuest, TwoCopiesWithOneKeyDoNotShareAFolder)
{
    // Keeps the first copy inside its import long enough for the second to start and find the key
    // in use.
    m_target_lab->knobs.import_pause = std::chrono::milliseconds(200);
    auto second_source = std::make_unique<LabWrapper>(m_folder.path() / "unused2");
    // The second copy has another source but the same target and number, so the two would share
    // one staging folder. The key is what clashes, not the session.
    Session second("demo-c", Access::writable, std::move(second_source), nullptr);
    CopyRequest request = copy_request();
    // A fixed number gives both copies the same key; otherwise it would depend on what the target
    // answers to each.
    request.id = "321";
    CopyProgress ignore = [](std::string) {};

    boost::asio::io_context context;
    std::optional<std::expected<std::string, CoreError>> first, other;
    boost::asio::co_spawn(context, copy_guest_to(*m_source, k_copied_database, *m_target, request, ignore),
        [&](std::exception_ptr, std::expected<std::string, CoreError> r) { first = r; });
    boost::asio::co_spawn(context, copy_guest_to(second, k_copied_database, *m_target, request, ignore),
        [&](std::exception_ptr, std::expected<std::string, CoreError> r) { other = r; });
    // One thread runs both copies, and the first was spawned first, so it is the one that gets the
    // key. The request and the callback live until this call returns, which the two coroutines
    // need.
    context.run();
    ASSERT_TRUE(first && other);
    ASSERT_TRUE(*first) << first->error().display_text();
    EXPECT_EQ(**first, "321");
    ASSERT_FALSE(*other);
    // The second copy is refused at once and does not wait. It must also leave the first copy's
    // folder alone, which the success of the first one shows.
    EXPECT_EQ(other->error(), CoreError::config("another copy making 321 is still running"));
    EXPECT_EQ(m_target_lab->seen.image_names.size(), 1u);
    expect_no_staging_left();
}

// --- the staging folder -----------------------------------------------------

class StagingDir : public CopyGuest { };

// The data folder here is the one the fixture names in XDG_DATA_HOME. The parents do not exist
// yet, so the function has to make the whole path.
TEST_F(StagingDir, IsMadeUnderLocalAppDataWithTheProcessId)
{
    auto folder = staging_dir("web-copy");
    ASSERT_TRUE(folder) << folder.error().display_text();
    EXPECT_EQ(*folder, staging_folder("web-copy"));
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_TRUE(staging_dir("105"));
}

// The function checks the name itself and does not rely on the checks made by a copy. It refuses
// before making anything, so not even the parent folders appear.
TEST_F(StagingDir, ANameThatIsNotOnePlainComponentIsRefused)
{
    for (std::string name : { "..", "../x", "a/b", "", ".", "-o", "x y" }) {
        SCOPED_TRACE(name);
        auto folder = staging_dir(name);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(),
            CoreError::config(fmt::format("\"{}\" cannot name a folder for passing files through", name)));
    }
    EXPECT_FALSE(fs::exists(m_folder.path() / "data"));
}

TEST_F(StagingDir, AFolderThatCannotBeMadeIsNamed)
{
    // A plain file where a folder is needed makes creating the path fail. The error names the full
    // folder that was wanted and not the file in the way.
    std::ofstream(m_folder.path() / "data") << "a file where the folder should be";
    auto folder = staging_dir("web-copy");
    ASSERT_FALSE(folder);
    EXPECT_EQ(
        folder.error(), CoreError::config(fmt::format("{}: Not a directory", staging_folder("web-copy").string())));

    // A copy then fails after its "asked" line.
    auto copied = copy(copy_request());
    ASSERT_FALSE(copied);
    ASSERT_EQ(copied.error().kind, CoreErrorKind::config);
    const auto lines = m_target_audit->lines();
    // The staging folder is made after the copy is written to the audit and before the source
    // exports, so the failure shows as a closed pair of lines and no disk was read.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "new guest database-copy on alpha | copy of database from demo-a | asked");
    EXPECT_EQ(lines[1],
        "new guest database-copy on alpha | copy of database from demo-a | failed: " + copied.error().display_text());
    EXPECT_TRUE(m_source_lab->seen.export_files.empty());
}

// --- the JSON form ----------------------------------------------------------

TEST(CopyRequestJson, WritesEveryFieldInOrder)
{
    CopyRequest request = copy_request("web-copy");
    request.ssh_user = "root";
    // Comparing the text and not the parsed value pins the order of the fields too. Optional
    // fields without a value are written as null and not left out.
    EXPECT_EQ(json_of(request).dump(),
        "{\"node\":\"alpha\",\"store\":\"local\",\"import_store\":\"local\",\"id\":null,"
        "\"name\":\"web-copy\",\"network\":null,\"windows\":false,\"ssh_user\":\"root\"}");
    // Reading the text back shows that a null is taken as an absent value.
    auto back = read_json<CopyRequest>(nlohmann::json::parse(json_of(request).dump()));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, request);
}

TEST(CopyRequestJson, ReadsOptionalFieldsAsAbsentAndWindowsAsFalse)
{
    auto read = read_json<CopyRequest>(
        nlohmann::json::parse(R"({"node":"n","store":"s","import_store":"i","name":"x","id":"105"})"));
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->id, "105");
    EXPECT_FALSE(read->network);
    EXPECT_FALSE(read->ssh_user);
    EXPECT_FALSE(read->windows);

    // Leaving out windows is allowed, but a value of the wrong type is an error and is not turned
    // into false. The messages name the missing field or the type that was found, and a list in
    // place of an object is refused as a whole.
    const std::vector<std::pair<std::string, std::string>> cases {
        { R"({"store":"s","import_store":"i","name":"x"})", "missing field `node`" },
        { R"({"node":"n","store":"s","name":"x"})", "missing field `import_store`" },
        { R"({"node":"n","store":"s","import_store":"i"})", "missing field `name`" },
        { R"({"node":"n","store":"s","import_store":"i","name":"x","windows":"yes"})",
            "invalid type: string \"yes\", expected a boolean" },
        { R"([])", "invalid type: sequence, expected struct CopyRequest" },
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto failed = read_json<CopyRequest>(nlohmann::json::parse(text));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text, error);
    }
}

} // namespace
} // namespace stallwick::core
