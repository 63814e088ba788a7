/*
 * Checks the connections file of the core from the outside: how its TOML text is read and written,
 * how single changes are made under a lock, how a profile is checked for its provider, and how one
 * is added along with a secret. Most tests run on a fixture whose path lies in a folder that does
 * not exist yet, so a test either writes text there itself or lets the first change create
 * everything. Outcomes are then judged by loading the list again, by comparing the raw bytes, or
 * by the exact wording of an error, which makes those texts part of what is pinned down here.
 */
#include "core/connections.hpp"
#include "core/secrets.hpp"

#include "testing/all_at_once.hpp"
#include "testing/files.hpp"
#include "testing/other_user.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace stallwick;
using core::ConnectionProfile;
using core::CoreErrorKind;
using provider::ProviderKind;
namespace fs = std::filesystem;

namespace {

// 32 pairs of hex digits, 64 digits in all, in upper case and parted by colons. This is the one
// form check_profile is expected to return for Proxmox and PBS, whichever way the digits were
// typed.
constexpr std::string_view k_fingerprint_upper = "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
                                                 "FE:DC:BA:98:76:54:32:10:FE:DC:BA:98:76:54:32:10";
// The prefix of 7 characters and then 43 more. It is a std::string and not a view because the
// tables below join and cut it into new strings, such as one with a line feed at the end.
const std::string k_ssh_fingerprint = "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU";

// Sets just the five plain fields. The fingerprint and the uri stay unset and read_only keeps the
// default of the type; the expected bytes in ExactBytes show that default to be true, so a test
// that needs a writable connection has to clear it.
ConnectionProfile profile(std::string name, ProviderKind kind, std::string host, std::uint16_t port, std::string user)
{
    ConnectionProfile p;
    p.name = std::move(name);
    p.provider = kind;
    p.host = std::move(host);
    p.port = port;
    p.user = std::move(user);
    return p;
}

// Has an address, no fingerprint and a cleared read_only, while pinned_proxmox() has a
// fingerprint, no address and the default flag. A list of both therefore covers each optional
// field once set and once unset.
ConnectionProfile local_libvirt()
{
    auto p = profile("home", ProviderKind::libvirt, "localhost", 0, "");
    p.read_only = false;
    p.uri = "qemu:///system";
    return p;
}

ConnectionProfile pinned_proxmox()
{
    auto p = profile("pve-lab", ProviderKind::proxmox, "pve.lab", 8006, "root@pam!ci");
    p.fingerprint = std::string(k_fingerprint_upper);
    return p;
}

// The first check leaves this helper before error() is touched, because asking a successful result
// for its error is undefined. It leaves just the helper: the calling test goes on with its next
// line.
void expect_config_error(const std::expected<void, core::CoreError>& got, const std::string& text)
{
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CoreErrorKind::config);
    EXPECT_EQ(got.error().display_text(), text);
}

// GoogleTest builds a new object of this class for each test, so the scratch folder is a new one
// each time and no file passes from one test to the next.
class ConnectionsFile : public ::testing::Test {
protected:
    // Makes the parent folder first, since nothing else has created `config` when a test starts
    // with text of its own. The qualified call is needed here and in read_file(): a plain name
    // would find the member itself and not the shared helper.
    void write_file(std::string_view text)
    {
        fs::create_directories(m_path.parent_path());
        ASSERT_TRUE(stallwick::testing::write_file(m_path, text));
    }

    std::string read_file() const { return stallwick::testing::read_file(m_path); }

    // Uses EXPECT because the ASSERT macros need a function that returns void. A failed load gives
    // an empty list, but the test is already marked as failed by then, so a test that expects an
    // empty list cannot pass on an unreadable file.
    std::vector<ConnectionProfile> load()
    {
        auto got = core::load_profiles(m_path);
        EXPECT_TRUE(got) << got.error().display_text();
        return got ? *got : std::vector<ConnectionProfile>();
    }

    // The same wording is expected from find_profile, set_read_only and remove_profile, so the
    // tests take it from one place.
    std::string no_connection(std::string_view name) const
    {
        return "there is no connection called \"" + std::string(name) + "\"";
    }

    // Sorted because a directory is listed in no particular order, and the tests compare against a
    // fixed list. The folder has to exist, or the iterator throws.
    std::vector<std::string> files_beside() const
    {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(m_path.parent_path()))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are initialised in the order they are declared: the scratch folder has to come
    // first, then m_folder taken from it, then m_path built on m_folder. Another order would read
    // a member before it exists.
    stallwick::testing::ScratchFolder m_scratch { "stallwick-connections" };
    const fs::path m_folder = m_scratch.path();
    const fs::path m_path = m_folder / "config" / "connections.toml";
};

} // namespace

// ---- reading ---------------------------------------------------------------

TEST_F(ConnectionsFile, NoFileIsAnEmptyList)
{
    // A missing file counts as a list with nothing in it. That is why the search below fails with
    // the text for an unknown name and not with one about the file.
    EXPECT_TRUE(load().empty());
    auto found = core::find_profile(m_path, "lab");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, CoreErrorKind::config);
    EXPECT_EQ(found.error().display_text(), no_connection("lab"));
    EXPECT_FALSE(fs::exists(m_path.parent_path())); // reading creates nothing
}

TEST_F(ConnectionsFile, FilesWithoutConnectionsAreEmptyLists)
{
    // In the last text `connection` belongs to the table `other`, so it is a different key from
    // the one at the top level, and the number it holds is not a type error.
    const std::string_view texts[] = {
        "",
        "# only a comment\n",
        "connection = []\n",
        "title = \"mine\"\n[other]\nconnection = 5\n",
    };
    for (auto text : texts) {
        SCOPED_TRACE(text);
        write_file(text);
        EXPECT_TRUE(load().empty());
    }
}

TEST_F(ConnectionsFile, ReadsEntriesByTheReadingRules)
{
    struct Case {
        std::string text;
        std::vector<ConnectionProfile> profiles;
    };
    // Its text has no read_only key, so the loaded profile has to end up with the default flag,
    // the same one that profile() leaves in place.
    auto no_read_only = profile("a", ProviderKind::pbs, "pbs.lab", 8007, "backup@pbs");
    // Its text gives the keys in another order and has `ReadOnly = true` after `read_only =
    // false`. The flag must come out false, which shows that keys are matched by exact case.
    auto zero_port = profile("Z", ProviderKind::mock, "", 0, "");
    zero_port.read_only = false;
    // Changes made through the core would not let this through: add_profile refuses a name with a
    // space in it, and check_profile refuses an address on a Hyper-V connection. Loading still has
    // to accept it, so a list edited by hand can be shown.
    auto hand_edited = profile("odd name!", ProviderKind::hyperv, " h ", 22, "-weird");
    hand_edited.fingerprint = "anything";
    hand_edited.uri = "not checked";
    const Case cases[] = {
        { "[[connection]]\nname = \"a\"\nprovider = \"pbs\"\nhost = \"pbs.lab\"\nport = 8007\nuser = \"backup@pbs\"\n",
            { no_read_only } },
        // unknown keys, in an entry and at the top level, are ignored
        { "version = 3\n[[connection]]\nuser = \"\"\nport = 0\nhost = \"\"\nprovider = \"mock\"\nname = \"Z\"\n"
          "read_only = false\ncolour = \"red\"\nReadOnly = true\n[connection.extra]\nx = 1\n",
            { zero_port } },
        // the inline form of the array of tables
        { "connection = [{name = \"a\", provider = \"pbs\", host = \"pbs.lab\", port = 8007, user = \"backup@pbs\"},\n"
          "  {name = \"Z\", provider = \"mock\", host = '', port = 0, user = \"\", read_only = false}]\n",
            { no_read_only, zero_port } },
        // nothing but types is checked when reading
        { "[[connection]]\nname = \"odd name!\"\nprovider = \"hyperv\"\nhost = \" h \"\nport = 22\nuser = \"-weird\"\n"
          "fingerprint = \"anything\"\nuri = \"not checked\"\n",
            { hand_edited } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(c.text);
        EXPECT_EQ(load(), c.profiles);
    }
}

TEST_F(ConnectionsFile, EntriesBreakingTheRulesMakeTheFileUnreadable)
{
    const std::string head = "[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"h\"\nport = 1\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // A missing field is reported at the start of its entry: the header line, or the opening brace
    // in the inline form, which is column 15 after `connection = [`. A wrong value is reported
    // where the value starts, so `port = 65536` gives column 8. Just one problem is named even
    // when several fields are missing: an entry with nothing but a name complains about
    // `provider`, and one that also has a provider and a user complains about `host` before
    // `port`.
    const Case cases[] = {
        { "[[connection]]\nprovider = \"mock\"\nhost = \"h\"\nport = 1\nuser = \"\"\n",
            "missing field `name` at line 1, column 1" },
        { "[[connection]]\nname = \"a\"\nprovider = \"mock\"\nuser = \"\"\n",
            "missing field `host` at line 1, column 1" },
        { "[[connection]]\nname = \"a\"\n", "missing field `provider` at line 1, column 1" },
        { head, "missing field `user` at line 1, column 1" },
        { head + "user = \"\"\n\n[[connection]]\nname = \"b\"\n", "missing field `provider` at line 8, column 1" },
        { "connection = [{name = \"a\", provider = \"mock\", host = \"h\", user = \"\"}]\n",
            "missing field `port` at line 1, column 15" },
        { "[[connection]]\nname = \"a\"\nprovider = \"Proxmox\"\n",
            "unknown variant `Proxmox` for `provider`, expected one of `proxmox`, `pbs`, `libvirt`, `hyperv`, `mock` "
            "at line 3, column 12" },
        { "[[connection]]\nname = \"a\"\nprovider = \"pve\"\n",
            "unknown variant `pve` for `provider`, expected one of `proxmox`, `pbs`, `libvirt`, `hyperv`, `mock` "
            "at line 3, column 12" },
        { "[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"h\"\nport = 65536\nuser = \"\"\n",
            "invalid value for `port`: 65536, expected an integer from 0 to 65535 at line 5, column 8" },
        { "[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"h\"\nport = -1\nuser = \"\"\n",
            "invalid value for `port`: -1, expected an integer from 0 to 65535 at line 5, column 8" },
        { "[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"h\"\nport = \"22\"\nuser = \"\"\n",
            "invalid type for `port`: expected an integer, found a string at line 5, column 8" },
        { "[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"h\"\nport = 22.0\nuser = \"\"\n",
            "invalid type for `port`: expected an integer, found a float at line 5, column 8" },
        { "[[connection]]\nname = 5\n",
            "invalid type for `name`: expected a string, found an integer at line 2, column 8" },
        { head + "user = \"\"\nread_only = \"yes\"\n",
            "invalid type for `read_only`: expected a boolean, found a string at line 7, column 13" },
        { head + "user = \"\"\nfingerprint = []\n",
            "invalid type for `fingerprint`: expected a string, found an array at line 7, column 15" },
        { head + "user = false\n", "invalid type for `user`: expected a string, found a boolean at line 6, column 8" },
        { "connection = \"x\"\n",
            "invalid type for `connection`: expected an array of tables, found a string at line 1, column 14" },
        { "[connection]\nname = \"a\"\n",
            "invalid type for `connection`: expected an array of tables, found a table at line 1, column 1" },
        { "connection = [1]\n",
            "invalid type for `connection`: expected a table for each entry, found an integer at line 1, column 15" },
    };
    // The path goes in front of each message, so the reader of an error knows which file to open
    // as well as the place in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(c.text);
        auto got = core::load_profiles(m_path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CoreErrorKind::config);
        EXPECT_EQ(got.error().display_text(), m_path.string() + " cannot be read: " + c.message);
    }
}

TEST_F(ConnectionsFile, TextThatIsNotTomlNamesWhereItBreaks)
{
    struct Case {
        std::string text;
        std::string place;
    };
    // A string without its end, a key given twice, an array left open, and a hex prefix without
    // digits. The line is compared, but the column and the parser's own description are left open,
    // so these cases do not depend on the wording of the TOML library.
    const Case cases[] = {
        { "[[connection]]\nname = \"a\nprovider = \"mock\"\n", "at line 2" },
        { "[[connection]]\nname = \"a\"\nname = \"b\"\n", "at line 3" },
        { "connection = [\n", "at line 1" },
        { "[[connection]]\n\nport = 0x\n", "at line 3" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(c.text);
        auto got = core::load_profiles(m_path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CoreErrorKind::config);
        const std::string prefix = m_path.string() + " cannot be read: ";
        // substr from position 0 cannot throw, so a text that is too short fails the comparison
        // and is printed like any other mismatch.
        EXPECT_EQ(got.error().display_text().substr(0, prefix.size()), prefix);
        EXPECT_NE(got.error().display_text().find(c.place + ", column "), std::string::npos)
            << got.error().display_text();
    }
}

TEST_F(ConnectionsFile, FilesThatCannotBeReadGiveTheSystemsText)
{
    write_file("[[connection]]\nname = \"caf\xe9\"\n"); // Latin-1, not UTF-8
    auto got = core::load_profiles(m_path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CoreErrorKind::config);
    EXPECT_EQ(got.error().display_text(), m_path.string() + ": the file is not valid UTF-8 text");

    // The file has to go before a folder can take its name. Both the load and the add are then
    // expected to give the system's text for it, so an add does not take an unreadable path for an
    // empty list and write over it.
    fs::remove(m_path);
    fs::create_directory(m_path);
    got = core::load_profiles(m_path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display_text(), m_path.string() + ": Is a directory");
    auto added = core::add_profile(m_path, profile("a", ProviderKind::mock, "", 0, ""), std::stop_token {});
    expect_config_error(added, m_path.string() + ": Is a directory");
}

// A first run as root (sudo) in a user's fresh folder: the folders it makes and the file take
// the owner of the folder they are made in, so the user's own next run can change them.
TEST(ConnectionsFolders, WhatRootMakesInAUsersFolderIsTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    stallwick::testing::ScratchFolder folder;
    const auto home = folder.path() / "home";
    fs::create_directory(home);
    // Just `home` is given away. The two folders and the file below it are made by add_profile
    // while it runs as root, so they would belong to root unless the owner is carried down at each
    // level.
    ASSERT_EQ(::chown(home.c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    const auto path = home / ".config" / "stallwick" / "connections.toml";
    ASSERT_TRUE(core::add_profile(path, profile("a", ProviderKind::mock, "", 0, ""), std::stop_token {}));
    for (const auto& made : { home / ".config", path.parent_path(), path }) {
        struct stat status { };
        ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_uid, stallwick::testing::k_nobody) << made;
    }
}

// A FIFO with no writer would block a plain open for ever; it is refused at once, and so is
// a link to one. A link to a regular file is read.
TEST_F(ConnectionsFile, AnythingButARegularFileIsRefusedWithoutBlocking)
{
    // Kept outside `config`, so that the loop can clear m_path between cases without losing it.
    // The last step links to it, to show that the refusal is about what the link leads to and not
    // about the link.
    const fs::path kept = m_folder / "kept.toml";
    ASSERT_TRUE(core::save_profiles(kept, { pinned_proxmox() }));
    // Needed because mkfifo and create_symlink do not make parent folders, and write_file() is not
    // used here.
    fs::create_directories(m_path.parent_path());
    struct Case {
        std::string_view what;
        std::function<void()> make;
    };
    const Case cases[] = {
        { "a FIFO", [&] { ASSERT_EQ(::mkfifo(m_path.c_str(), 0644), 0); } },
        { "a link to a FIFO",
            [&] {
                ASSERT_EQ(::mkfifo((m_folder / "fifo").c_str(), 0644), 0);
                fs::create_symlink(m_folder / "fifo", m_path);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the first round neither name exists, which fs::remove accepts. In a later round
        // m_path may be a link, and then the link is removed, not its target, so the FIFO needs a
        // removal of its own.
        fs::remove(m_path);
        fs::remove(m_folder / "fifo");
        c.make();
        // Names the path the caller gave, also when the FIFO lies behind a link under another
        // name.
        const std::string refused = m_path.string() + " is not a regular file";
        auto got = core::load_profiles(m_path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CoreErrorKind::config);
        EXPECT_EQ(got.error().display_text(), refused);
        EXPECT_FALSE(core::find_profile(m_path, "pve-lab"));
        expect_config_error(
            core::add_profile(m_path, profile("a", ProviderKind::mock, "", 0, ""), std::stop_token {}), refused);
        // Both changes have to refuse as well as the reads: they load the list before they write,
        // and an open that blocked there would hang the program as surely as a read.
        expect_config_error(core::set_read_only(m_path, "pve-lab", false, std::stop_token {}), refused);
    }
    fs::remove(m_path);
    fs::create_symlink(kept, m_path);
    EXPECT_EQ(load(), std::vector<ConnectionProfile> { pinned_proxmox() });
}

// ---- writing ---------------------------------------------------------------

TEST(ConnectionsText, ExactBytes)
{
    // A text with a double quote or a backslash and nothing else special is expected in single
    // quotes, where TOML takes each character as it stands. So `DOMAIN\admin` keeps its one
    // backslash in the file.
    auto literal = profile("lit", ProviderKind::hyperv, "say \"hi\"", 22, "DOMAIN\\admin");
    // An apostrophe beside a double quote, or a control character, rules the single quotes out, so
    // these texts come out in double quotes with escapes. An apostrophe alone, as in `o'k`, needs
    // neither.
    auto escaped = profile("esc", ProviderKind::mock, "it's \\ \"here\"", 0, "tab\there");
    escaped.fingerprint = std::string("a\nb\rc\x01\x1f\x7f\xc2\x85\b\f\xc3\xa9'");
    escaped.uri = "o'k";
    struct Case {
        std::vector<ConnectionProfile> profiles;
        std::string text;
    };
    // An empty list still gets its `connection = []` line. Optional fields that are unset leave no
    // line, read_only is written even at its default, and a blank line parts one entry from the
    // next but does not follow the last.
    const Case cases[] = {
        { {}, "connection = []\n" },
        { { local_libvirt() },
            "[[connection]]\n"
            "name = \"home\"\n"
            "provider = \"libvirt\"\n"
            "host = \"localhost\"\n"
            "port = 0\n"
            "user = \"\"\n"
            "read_only = false\n"
            "uri = \"qemu:///system\"\n" },
        { { pinned_proxmox(), local_libvirt() },
            "[[connection]]\n"
            "name = \"pve-lab\"\n"
            "provider = \"proxmox\"\n"
            "host = \"pve.lab\"\n"
            "port = 8006\n"
            "user = \"root@pam!ci\"\n"
            "fingerprint = \""
                + std::string(k_fingerprint_upper)
                + "\"\n"
                  "read_only = true\n"
                  "\n"
                  "[[connection]]\n"
                  "name = \"home\"\n"
                  "provider = \"libvirt\"\n"
                  "host = \"localhost\"\n"
                  "port = 0\n"
                  "user = \"\"\n"
                  "read_only = false\n"
                  "uri = \"qemu:///system\"\n" },
        { { literal },
            "[[connection]]\n"
            "name = \"lit\"\n"
            "provider = \"hyperv\"\n"
            "host = 'say \"hi\"'\n"
            "port = 22\n"
            "user = 'DOMAIN\\admin'\n"
            "read_only = true\n" },
        { { escaped },
            "[[connection]]\n"
            "name = \"esc\"\n"
            "provider = \"mock\"\n"
            "host = \"it's \\\\ \\\"here\\\"\"\n"
            "port = 0\n"
            "user = \"tab\\there\"\n"
            "fingerprint = \"a\\nb\\rc\\u0001\\u001F\\u007F\\u0085\\b\\f\xc3\xa9'\"\n"
            "read_only = true\n"
            "uri = \"o'k\"\n" },
        { { profile("p", ProviderKind::pbs, "b", 65535, "u") },
            "[[connection]]\n"
            "name = \"p\"\n"
            "provider = \"pbs\"\n"
            "host = \"b\"\n"
            "port = 65535\n"
            "user = \"u\"\n"
            "read_only = true\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = core::render_profiles(c.profiles);
        ASSERT_TRUE(text) << text.error().display_text();
        EXPECT_EQ(*text, c.text);
    }
}

TEST(ConnectionsText, RefusesTextThatIsNotUtf8)
{
    // The byte FF can occur nowhere in UTF-8. It has to be caught while rendering, because a file
    // holding it would be refused by the next load. The message names the field that holds it.
    auto bad = profile("a", ProviderKind::mock, "h\xff", 0, "");
    auto text = core::render_profiles({ bad });
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, CoreErrorKind::config);
    EXPECT_EQ(text.error().display_text(), "the `host` of a connection is not UTF-8 text");
}

TEST_F(ConnectionsFile, SavedTextsReadBackUnchanged)
{
    // The characters 1 to 31, line feed and tab among them. Zero is left out, and 127, the
    // remaining ASCII control character, is added below.
    std::string every_control;
    for (int c = 1; c < 0x20; ++c)
        every_control.push_back(static_cast<char>(c));
    auto odd = profile("odd", ProviderKind::libvirt, every_control + "\x7f", 1, "\"'\\ both");
    // U+0080 and U+009F are the two ends of the control range above ASCII, and U+00A0 is the first
    // character after it. The last two take three and four bytes, so each length of a UTF-8
    // sequence occurs.
    odd.fingerprint = "\xc2\x80\xc2\x9f\xc2\xa0\xe6\x97\xa5\xf0\x9f\x98\x80";
    // Both kinds of triple quote in one text. Either would end a multi-line TOML string early if
    // it were written without escapes.
    odd.uri = "'''\"\"\"";
    const std::vector<ConnectionProfile> profiles = { pinned_proxmox(), odd, local_libvirt() };
    auto saved = core::save_profiles(m_path, profiles);
    ASSERT_TRUE(saved) << saved.error().display_text();
    EXPECT_EQ(load(), profiles);
    // a successful save leaves only the file itself
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(m_path.parent_path()))
        files.push_back(item.path().filename());
    // There is no lock file in the list either: save_profiles on its own is expected to leave
    // none, unlike add_profile, whose lock file shows up in the tests below.
    EXPECT_EQ(files, std::vector<fs::path> { "connections.toml" });
}

// The process may write no more than a few bytes to any file while `work` runs, so every
// write of a new text fails with "File too large".
template <typename Work> void with_writes_cut_short(const Work& work)
{
    // Eight bytes are fewer than the shortest text there is to write: `connection = []` with its
    // line feed takes 16. So a save of an empty list fails as well. If the limit did not take
    // hold, `work` is not run, since its writes would go through.
    const stallwick::testing::FileSizeLimit limit(8);
    ASSERT_TRUE(limit.in_force());
    work();
}

TEST_F(ConnectionsFile, AFailedSaveLeavesTheOldFileWholeAndNoTemporaryFile)
{
    // Made with add_profile and not with write_file(), so the lock file is there before the writes
    // are cut short. That is why the listing at the end holds two names.
    ASSERT_TRUE(core::add_profile(m_path, pinned_proxmox(), std::stop_token {}));
    const std::string before = read_file();

    const std::string too_large = m_path.string() + ": File too large";
    with_writes_cut_short([&] {
        expect_config_error(core::save_profiles(m_path, { local_libvirt() }), too_large);
        expect_config_error(core::add_profile(m_path, local_libvirt(), std::stop_token {}), too_large);
        // Takes out the one connection there is, so the new text is the short empty list; it still
        // does not fit in the limit.
        expect_config_error(core::remove_profile(m_path, "pve-lab", std::stop_token {}), too_large);
        expect_config_error(core::set_read_only(m_path, "pve-lab", false, std::stop_token {}), too_large);
    });
    EXPECT_EQ(read_file(), before);
    EXPECT_EQ(load(), std::vector<ConnectionProfile> { pinned_proxmox() });
    EXPECT_EQ(files_beside(), (std::vector<std::string> { "connections.toml", "connections.toml.lock" }));
}

TEST_F(ConnectionsFile, AFolderThatCannotBeMadeFailsTheSave)
{
    // A regular file sits where a folder is needed. The temporary stream closes at the end of this
    // statement, so the letter is on disk before the save and can be looked for afterwards.
    std::ofstream(m_folder / "plain-file") << "x";
    auto path = m_folder / "plain-file" / "sub" / "connections.toml";
    auto saved = core::save_profiles(path, { local_libvirt() });
    // The error names the connections file the caller asked for, not the folder that could not be
    // made.
    expect_config_error(saved, path.string() + ": Not a directory");
    EXPECT_EQ(std::ifstream(m_folder / "plain-file").get(), 'x');
}

// The temporary file is a new one of each save's own: what lies at the name of an older
// fixed temporary file is not in the way, whatever the file's extension.
TEST_F(ConnectionsFile, NothingAtAnOldTemporaryNameIsInTheWay)
{
    // An extension other than .toml, with two names to keep clear of: one with .toml put in place
    // of the extension and one with .new after the full name. Folders are put there because they
    // cannot be written or replaced like a leftover file, so a save that used either name would
    // fail.
    auto path = m_folder / "saved.cfg";
    fs::create_directory(m_folder / "saved.toml.new");
    fs::create_directory(m_folder / "saved.cfg.new");
    ASSERT_TRUE(core::save_profiles(path, {}));
    EXPECT_EQ(stallwick::testing::read_file(path), "connection = []\n");

    // Makes `config` as well. The folder must still be in the listing afterwards: a save may
    // neither use it nor tidy it away.
    fs::create_directories(m_folder / "config" / "connections.toml.new");
    ASSERT_TRUE(core::add_profile(m_path, local_libvirt(), std::stop_token {}));
    EXPECT_EQ(load(), std::vector<ConnectionProfile> { local_libvirt() });
    EXPECT_EQ(files_beside(),
        (std::vector<std::string> { "connections.toml", "connections.toml.lock", "connections.toml.new" }));
}

// ---- changes ---------------------------------------------------------------

TEST_F(ConnectionsFile, AddFindFlagAndRemove)
{
    auto first = profile("lab", ProviderKind::mock, "", 0, "");
    ASSERT_TRUE(core::add_profile(m_path, first, std::stop_token {})); // creates the folder and the file
    auto second = pinned_proxmox();
    ASSERT_TRUE(core::add_profile(m_path, second, std::stop_token {}));
    // Names are compared by exact case, so this is a third connection beside `lab`. The refused
    // add below differs from `lab` in its provider, which shows that the name alone decides what
    // counts as a duplicate.
    auto other_case = profile("LAB", ProviderKind::mock, "", 0, "");
    ASSERT_TRUE(core::add_profile(m_path, other_case, std::stop_token {}));
    // New connections go to the end, so the list stays in the order they were added.
    EXPECT_EQ(load(), (std::vector<ConnectionProfile> { first, second, other_case }));
    EXPECT_EQ(core::list_profiles(m_path), load());

    expect_config_error(core::add_profile(m_path, profile("lab", ProviderKind::libvirt, "", 0, ""), std::stop_token {}),
        "a connection called \"lab\" already exists");

    auto found = core::find_profile(m_path, "pve-lab");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, second);
    EXPECT_FALSE(core::find_profile(m_path, "Pve-lab"));

    ASSERT_TRUE(core::set_read_only(m_path, "pve-lab", false, std::stop_token {}));
    EXPECT_FALSE(core::find_profile(m_path, "pve-lab")->read_only);
    // The flag of the neighbour is read as well, since the whole list is written again for a
    // change to one entry.
    EXPECT_TRUE(core::find_profile(m_path, "lab")->read_only);

    ASSERT_TRUE(core::remove_profile(m_path, "lab", std::stop_token {}));
    ASSERT_TRUE(core::remove_profile(m_path, "LAB", std::stop_token {}));
    ASSERT_TRUE(core::remove_profile(m_path, "pve-lab", std::stop_token {}));
    // Taking out the last connection leaves a file with an empty list and does not delete it.
    EXPECT_EQ(read_file(), "connection = []\n");
    EXPECT_TRUE(load().empty());
}

TEST_F(ConnectionsFile, UnknownNamesChangeNothing)
{
    // The comment and the unknown key would both be lost if the file were written again, as the
    // next test shows. Equal bytes at the end therefore prove that no write took place, not just
    // that the connection survived.
    const std::string hand_edited = "# mine\n[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"\"\n"
                                    "port = 0\nuser = \"\"\nextra = 1\n";
    write_file(hand_edited);
    expect_config_error(core::set_read_only(m_path, "b", false, std::stop_token {}), no_connection("b"));
    expect_config_error(core::remove_profile(m_path, "A", std::stop_token {}), no_connection("A"));
    EXPECT_EQ(read_file(), hand_edited); // nothing was written
}

TEST_F(ConnectionsFile, AChangeDropsUnknownKeysAndKeepsTheRest)
{
    write_file("top = true\n[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"\"\nport = 0\n"
               "user = \"\"\nextra = 1\n");
    // The entry has no read_only key and so is read-only already. The change alters no profile,
    // yet the file is still written out in full, which is what drops `top` and `extra` and adds
    // the flag.
    ASSERT_TRUE(core::set_read_only(m_path, "a", true, std::stop_token {}));
    EXPECT_EQ(read_file(),
        "[[connection]]\nname = \"a\"\nprovider = \"mock\"\nhost = \"\"\nport = 0\n"
        "user = \"\"\nread_only = true\n");
}

TEST_F(ConnectionsFile, TwoEntriesOfOneName)
{
    write_file("[[connection]]\nname = \"x\"\nprovider = \"mock\"\nhost = \"first\"\nport = 0\nuser = \"\"\n"
               "[[connection]]\nname = \"x\"\nprovider = \"mock\"\nhost = \"second\"\nport = 0\nuser = \"\"\n"
               "[[connection]]\nname = \"y\"\nprovider = \"mock\"\nhost = \"third\"\nport = 0\nuser = \"\"\n");
    // A file edited by hand may hold a name twice, and loading accepts it. Finding and flagging
    // then act on the first entry of that name, while removing takes out each entry that has it,
    // so one call leaves just `y`.
    EXPECT_EQ(core::find_profile(m_path, "x")->host, "first");
    ASSERT_TRUE(core::set_read_only(m_path, "x", false, std::stop_token {}));
    auto profiles = load();
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_FALSE(profiles[0].read_only);
    EXPECT_TRUE(profiles[1].read_only);
    ASSERT_TRUE(core::remove_profile(m_path, "x", std::stop_token {}));
    profiles = load();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].host, "third");
}

// Two changes at once (two threads here, two programs in the command line's tests) both land,
// and each answer says what became of its own change: 50 rounds of each kind.
TEST_F(ConnectionsFile, TwoChangesAtOnceBothLand)
{
    using stallwick::testing::count_true_at_once;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // Each round starts without the file, so the two adds also compete to create it.
        fs::remove(m_path);
        const ConnectionProfile added[]
            = { profile("first", ProviderKind::mock, "", 0, ""), profile("second", ProviderKind::mock, "", 0, "") };
        // Two successful answers are not enough by themselves. Without a lock both calls could
        // read the same old list, and the later save would drop the other's connection while both
        // report success, so the list is loaded again below.
        EXPECT_EQ(count_true_at_once(
                      2, [&](int i) { return core::add_profile(m_path, added[i], std::stop_token {}).has_value(); }),
            2);
        auto saved = load();
        // Either add may land first, so the order in the file is not fixed and the names are
        // sorted before the comparison.
        std::sort(saved.begin(), saved.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        ASSERT_EQ(saved, (std::vector<ConnectionProfile> { added[0], added[1] }));

        const std::string_view names[] = { "first", "second" };
        EXPECT_EQ(
            count_true_at_once(
                2, [&](int i) { return core::set_read_only(m_path, names[i], false, std::stop_token {}).has_value(); }),
            2);
        for (const auto& profile : load())
            EXPECT_FALSE(profile.read_only) << profile.name;

        // One name added twice at once: one answer is done and the other says why not.
        std::array<std::optional<std::string>, 2> errors;
        const int done = count_true_at_once(2, [&](int i) {
            auto again = profile("third", ProviderKind::mock, "", 0, i == 0 ? "one" : "two");
            auto answer = core::add_profile(m_path, again, std::stop_token {});
            if (!answer)
                errors[i] = answer.error().display_text();
            return answer.has_value();
        });
        EXPECT_EQ(done, 1);
        // The number of the call that was refused. If call 0 has an error, `lost` is 0 and the
        // saved user must be the `two` of call 1. If both calls had succeeded, the chosen slot
        // would be empty and the next comparison would fail, not crash.
        const int lost = errors[0] ? 0 : 1;
        EXPECT_EQ(errors[lost], "a connection called \"third\" already exists");
        auto third = core::find_profile(m_path, "third");
        ASSERT_TRUE(third);
        EXPECT_EQ(third->user, lost == 0 ? "two" : "one");

        EXPECT_EQ(count_true_at_once(
                      2, [&](int i) { return core::remove_profile(m_path, names[i], std::stop_token {}).has_value(); }),
            2);
        // `first` and `second` are gone, and the one `third` that was saved is left.
        EXPECT_EQ(load().size(), 1u);
    }
}

TEST_F(ConnectionsFile, AddRefusesBadNamesWithoutReadingTheFile)
{
    fs::create_directories(m_path); // reading this "file" would fail
    // The name is checked before the file is opened: if it were the other way round, the error
    // here would be the one about a directory. The last name has 41 characters, one more than
    // allowed.
    const std::string refused[] = { "", "-lab", "_lab", "a.b", "a b", "caf\xc3\xa9", std::string(41, 'n') };
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        expect_config_error(core::add_profile(m_path, profile(name, ProviderKind::mock, "", 0, ""), std::stop_token {}),
            "a connection name is letters, digits, - and _, starting with a letter or digit");
    }
}

TEST(ConnectionNames, Rule)
{
    struct Case {
        std::string name;
        bool accepted;
    };
    // 40 characters are accepted and 41 are not. The dash and the underscore are accepted inside
    // or at the end but not in front, and an accented letter is refused wherever it stands, so
    // letters here means the ASCII ones.
    const Case cases[] = {
        { "a", true },
        { "7", true },
        { "Lab_2-east", true },
        { "a-", true },
        { std::string(40, 'n'), true },
        { std::string(41, 'n'), false },
        { "", false },
        { "-a", false },
        { "_a", false },
        { "a.b", false },
        { "a b", false },
        { "a/b", false },
        { "caf\xc3\xa9", false },
        { "\xc3\xa9t\xc3\xa9", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::is_connection_name(c.name), c.accepted);
    }
}

TEST(ConnectionProfiles, UsesTokenWhenTheUserHoldsABang)
{
    // The bang alone decides, even when nothing stands on either side of it. The rest of the user
    // name is not looked at.
    EXPECT_TRUE(profile("a", ProviderKind::proxmox, "h", 8006, "root@pam!ci").uses_token());
    EXPECT_TRUE(profile("a", ProviderKind::proxmox, "h", 8006, "!").uses_token());
    EXPECT_FALSE(profile("a", ProviderKind::proxmox, "h", 8006, "root@pam").uses_token());
    EXPECT_FALSE(profile("a", ProviderKind::proxmox, "h", 8006, "").uses_token());
}

// ---- checks by kind -------------------------------------------------------

TEST(CheckProfile, NormalisesOrRefusesByKind)
{
    // Takes the profile by value and gives it back with both optional fields replaced, first the
    // fingerprint and then the address. Passing nullopt clears a field and does not leave it as it
    // was.
    auto with = [](ConnectionProfile p, std::optional<std::string> fingerprint, std::optional<std::string> uri) {
        p.fingerprint = std::move(fingerprint);
        p.uri = std::move(uri);
        return p;
    };
    // The same 64 digits as k_fingerprint_upper, without colons and in lower case, so both must
    // lead to one stored form. Cutting off the first two leaves 62 digits, the case of a
    // fingerprint that is too short.
    std::string lower_fingerprint = "0123456789abcdef0123456789abcdeffedcba9876543210fedcba9876543210";
    struct Case {
        std::string what;
        ConnectionProfile in;
        // Decides which way a row is tested. With a value, the check must succeed and return
        // exactly this profile; without one, it must fail with the text in `error`.
        std::optional<ConnectionProfile> out;
        // Has a default so that accepted rows can leave it out. Where a Proxmox row has both a bad
        // fingerprint and an address, the text about the fingerprint is expected, which fixes the
        // order of those two checks.
        std::string error = {};
    };
    const std::string host_text = "\" h\" is not a host name or address";
    // For Proxmox and PBS just the fingerprint is rewritten; a host with spaces and port 0 stay.
    // For libvirt, an empty host, `local` or `localhost` means this computer: the host becomes
    // `localhost`, port, user and fingerprint are cleared, and even a junk fingerprint is dropped
    // without an error, though the address is still checked. Any other host, `LOCALHOST` included,
    // is remote: texts are trimmed and port 0 becomes 22. Hyper-V follows the remote rules but
    // refuses the local names. A mock profile stays untouched unless it has an address.
    const Case cases[] = {
        // Proxmox and Backup Server
        { "proxmox lower-case fingerprint, untrimmed host and user, port 0",
            with(profile("n", ProviderKind::proxmox, " pve ", 0, " root@pam "), lower_fingerprint, std::nullopt),
            with(profile("n", ProviderKind::proxmox, " pve ", 0, " root@pam "), std::string(k_fingerprint_upper),
                std::nullopt) },
        { "pbs fingerprint with separators",
            with(profile("n", ProviderKind::pbs, "b", 8007, "u"),
                "01-23-45-67-89-AB-CD-EF 0123456789ABCDEF"
                "FEDCBA9876543210fedcba9876543210",
                std::nullopt),
            with(profile("n", ProviderKind::pbs, "b", 8007, "u"), std::string(k_fingerprint_upper), std::nullopt) },
        { "proxmox short fingerprint",
            with(profile("n", ProviderKind::proxmox, "h", 8006, "u"), lower_fingerprint.substr(2), std::nullopt),
            std::nullopt, "that is not a SHA-256 fingerprint (64 hex digits)" },
        { "proxmox SSH-style fingerprint",
            with(profile("n", ProviderKind::proxmox, "h", 8006, "u"), k_ssh_fingerprint, std::nullopt), std::nullopt,
            "that is not a SHA-256 fingerprint (64 hex digits)" },
        { "pbs with an address", with(profile("n", ProviderKind::pbs, "h", 8007, "u"), std::nullopt, "qemu:///system"),
            std::nullopt, "only a libvirt connection has a libvirt address" },
        { "proxmox bad fingerprint is reported before the address",
            with(profile("n", ProviderKind::proxmox, "h", 8006, "u"), "zz", "qemu:///system"), std::nullopt,
            "that is not a SHA-256 fingerprint (64 hex digits)" },

        // libvirt on this computer
        { "libvirt empty host",
            with(profile("n", ProviderKind::libvirt, "", 22, "root"), k_ssh_fingerprint, std::nullopt),
            with(profile("n", ProviderKind::libvirt, "localhost", 0, ""), std::nullopt, std::nullopt) },
        { "libvirt local with spaces",
            with(profile("n", ProviderKind::libvirt, "  local\t", 2222, "-bad user"), "junk", "qemu:///session"),
            with(profile("n", ProviderKind::libvirt, "localhost", 0, ""), std::nullopt, "qemu:///session") },
        { "libvirt localhost with a bad address",
            with(profile("n", ProviderKind::libvirt, "localhost", 0, ""), std::nullopt, "qemu+ssh://h/system"),
            std::nullopt,
            "\"qemu+ssh://h/system\" is not a libvirt address Stallwick will use (such as qemu:///system or "
            "qemu:///session)" },
        { "libvirt address is not trimmed",
            with(profile("n", ProviderKind::libvirt, "", 0, ""), std::nullopt, " qemu:///system"), std::nullopt,
            "\" qemu:///system\" is not a libvirt address Stallwick will use (such as qemu:///system or "
            "qemu:///session)" },
        { "libvirt LOCALHOST is a remote name",
            with(profile("n", ProviderKind::libvirt, "LOCALHOST", 0, ""), std::nullopt, std::nullopt),
            with(profile("n", ProviderKind::libvirt, "LOCALHOST", 22, ""), std::nullopt, std::nullopt) },

        // libvirt over SSH
        { "libvirt trims host, user and fingerprint; port 0 becomes 22",
            with(profile("n", ProviderKind::libvirt, " kvm1.lab\n", 0, " admin "), " " + k_ssh_fingerprint + " ",
                "qemu:///system"),
            with(profile("n", ProviderKind::libvirt, "kvm1.lab", 22, "admin"), k_ssh_fingerprint, "qemu:///system") },
        { "libvirt keeps another port",
            with(profile("n", ProviderKind::libvirt, "kvm1", 2222, ""), std::nullopt, std::nullopt),
            with(profile("n", ProviderKind::libvirt, "kvm1", 2222, ""), std::nullopt, std::nullopt) },
        { "libvirt bad host",
            with(profile("n", ProviderKind::libvirt, "-oProxyCommand=x", 22, ""), std::nullopt, std::nullopt),
            std::nullopt, "\"-oProxyCommand=x\" is not a host name or address" },
        { "libvirt host with a space inside is refused trimmed",
            with(profile("n", ProviderKind::libvirt, "  a b  ", 22, ""), std::nullopt, std::nullopt), std::nullopt,
            "\"a b\" is not a host name or address" },
        { "libvirt bad user",
            with(profile("n", ProviderKind::libvirt, "kvm1", 22, "user@domain"), std::nullopt, std::nullopt),
            std::nullopt, "the SSH user name may hold letters, digits, . - and _ only" },
        { "libvirt fingerprint of 42 characters",
            with(profile("n", ProviderKind::libvirt, "kvm1", 22, ""), k_ssh_fingerprint.substr(0, 49), std::nullopt),
            std::nullopt,
            "that is not an SSH fingerprint (it looks like SHA256:... with 43 characters after the colon)" },
        { "libvirt remote with a bad address",
            with(profile("n", ProviderKind::libvirt, "kvm1", 22, ""), std::nullopt, "qemu:///system;reboot"),
            std::nullopt,
            "\"qemu:///system;reboot\" is not a libvirt address Stallwick will use (such as qemu:///system or "
            "qemu:///session)" },

        // Hyper-V
        { "hyperv trims and defaults the port",
            with(profile("n", ProviderKind::hyperv, " hv1 ", 0, " Administrator "), k_ssh_fingerprint + "\n",
                std::nullopt),
            with(profile("n", ProviderKind::hyperv, "hv1", 22, "Administrator"), k_ssh_fingerprint, std::nullopt) },
        { "hyperv localhost",
            with(profile("n", ProviderKind::hyperv, " localhost ", 22, ""), std::nullopt, std::nullopt), std::nullopt,
            "\"localhost\" is not a host name or address (Hyper-V is always reached over SSH)" },
        { "hyperv local", with(profile("n", ProviderKind::hyperv, "local", 22, ""), std::nullopt, std::nullopt),
            std::nullopt, "\"local\" is not a host name or address (Hyper-V is always reached over SSH)" },
        { "hyperv empty host", with(profile("n", ProviderKind::hyperv, "  ", 22, ""), std::nullopt, std::nullopt),
            std::nullopt, "\"\" is not a host name or address (Hyper-V is always reached over SSH)" },
        { "hyperv bad host", with(profile("n", ProviderKind::hyperv, "h v", 22, ""), std::nullopt, std::nullopt),
            std::nullopt, "\"h v\" is not a host name or address (Hyper-V is always reached over SSH)" },
        { "hyperv bad user",
            with(profile("n", ProviderKind::hyperv, "hv1", 22, "dom\\user"), std::nullopt, std::nullopt), std::nullopt,
            "the SSH user name may hold letters, digits, . - and _ only" },
        { "hyperv bad fingerprint", with(profile("n", ProviderKind::hyperv, "hv1", 22, ""), "MD5:aa", std::nullopt),
            std::nullopt,
            "that is not an SSH fingerprint (it looks like SHA256:... with 43 characters after the colon)" },
        { "hyperv with an address",
            with(profile("n", ProviderKind::hyperv, "hv1", 22, ""), std::nullopt, "qemu:///system"), std::nullopt,
            "only a libvirt connection has a libvirt address" },

        // demo
        { "mock stays as it is",
            with(profile("n", ProviderKind::mock, " any host ", 0, " any user "), "not a fingerprint", std::nullopt),
            with(profile("n", ProviderKind::mock, " any host ", 0, " any user "), "not a fingerprint", std::nullopt) },
        { "mock with an address", with(profile("n", ProviderKind::mock, "", 0, ""), std::nullopt, "qemu:///system"),
            std::nullopt, "only a libvirt connection has a libvirt address" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = core::check_profile(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << got.error().display_text();
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, CoreErrorKind::config);
            EXPECT_EQ(got.error().display_text(), c.error);
        }
    }
}

TEST(CheckProfile, NeverLooksAtNameOrReadOnly)
{
    // add_profile would refuse this name. The check leaves the name and the flag alone and hands
    // both back as they were, so code that needs a valid name has to test it with
    // is_connection_name.
    auto p = profile("not a valid name!", ProviderKind::mock, "", 0, "");
    p.read_only = false;
    auto got = core::check_profile(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, p);
}

// A change keeps what the user made of the file: its mode, and a link into another folder.
TEST_F(ConnectionsFile, AChangeKeepsTheFilesModeAndItsLink)
{
    ASSERT_TRUE(core::add_profile(m_path, profile("a", ProviderKind::mock, "", 0, ""), std::stop_token {}));
    // A save puts a new file in the place of the old one, so the mode set here would be lost
    // unless it is copied over. The second add is the change that has to keep it.
    ASSERT_EQ(::chmod(m_path.c_str(), 0600), 0);
    ASSERT_TRUE(core::add_profile(m_path, profile("b", ProviderKind::mock, "", 0, ""), std::stop_token {}));
    struct stat status { };
    ASSERT_EQ(::stat(m_path.c_str(), &status), 0);
    // The mask takes the file type bits out of st_mode and leaves the permissions together with
    // the set-id and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const fs::path kept = m_folder / "dotfiles" / "stallwick.toml";
    fs::create_directories(kept.parent_path());
    // Moves the real file away and leaves a link in its place, as happens when settings are kept
    // in a folder of their own. A save that simply renamed its new file onto m_path would replace
    // the link and leave the old list in the target.
    fs::rename(m_path, kept);
    fs::create_symlink(kept, m_path);
    ASSERT_TRUE(core::remove_profile(m_path, "a", std::stop_token {}));
    EXPECT_TRUE(fs::is_symlink(m_path));
    ASSERT_EQ(load().size(), 1u);
    EXPECT_EQ(load()[0].name, "b");
    // Reading m_path follows the link, so the two texts are equal as long as the change reached
    // the target.
    EXPECT_EQ(stallwick::testing::read_file(kept), read_file());
}

// A lock file that cannot be used is named in the refusal, not the connections file.
TEST_F(ConnectionsFile, AnUnusableLockFileIsTheOneNamed)
{
    write_file("");
    const fs::path lock = m_folder / "config" / "connections.toml.lock";
    // A folder with the name of the lock file cannot be opened for writing. The connections file
    // beside it is fine, so an error that named that one would send the reader to the wrong place.
    fs::create_directories(lock);
    expect_config_error(core::add_profile(m_path, profile("a", ProviderKind::mock, "", 0, ""), std::stop_token {}),
        lock.string() + ": Is a directory");
    fs::remove(lock);
    // A link to a name that does not exist. The expected text is the one the system gives when an
    // open is told not to follow links; if the link were followed, the lock could end up as a new
    // file at a place the link chose.
    fs::create_symlink(m_folder / "nowhere", lock);
    expect_config_error(core::add_profile(m_path, profile("a", ProviderKind::mock, "", 0, ""), std::stop_token {}),
        lock.string() + ": Too many levels of symbolic links");
    // The file is still empty: an add that got past the lock would have left a list in it.
    EXPECT_EQ(read_file(), "");
}

namespace {

// A keyring whose store runs `during` (what other programs do meanwhile) and then answers
// `answer`; it keeps what it was given.
class ScriptedKeyring final : public core::SecretStore {
public:
    // Starts as a function that does nothing, because calling an empty std::function throws.
    std::function<void()> during = [] {};
    std::expected<void, core::CoreError> answer;
    // Holds the keys of those stores that were answered with success; the secret itself is not
    // kept.
    std::vector<std::string> stored;

    std::expected<std::optional<std::string>, core::CoreError> read_secret(
        std::string_view, const std::stop_token&) override
    {
        return std::nullopt;
    }
    std::expected<void, core::CoreError> store_secret(
        std::string_view key, std::string_view, const std::stop_token&) override
    {
        // Runs before the answer is given, at the moment when the outcome of the store is still
        // open to the caller. What a test does in `during` therefore falls between the save of the
        // connection and the decision to keep it or take it back.
        during();
        if (answer)
            stored.emplace_back(key);
        return answer;
    }
    std::expected<void, core::CoreError> remove_secret(std::string_view, const std::stop_token&) override { return {}; }
};

} // namespace

// The keyring is asked after the save, outside the file's lock: other changes of the file go
// on meanwhile. A secret that is not stored takes its connection out again, and what another
// program changed in the meantime stays.
TEST_F(ConnectionsFile, ASecretIsStoredAfterTheSaveAndItsFailureTakesTheConnectionBack)
{
    const auto pve = pinned_proxmox();
    const auto refused = core::CoreError::secret("the credential store did not answer within 25 s");
    struct Case {
        std::string name;
        std::expected<void, core::CoreError> answer;
        std::vector<std::string> names_after;
    };
    // `pve-lab` comes first because it is saved before the keyring is asked, and `other` is added
    // while the keyring is being asked. In the refused case `other` has to survive, so taking the
    // connection back must remove one entry from the list as it then is, not put back the list
    // from before.
    const Case cases[] = {
        { "stored", {}, { "pve-lab", "other" } },
        { "refused", std::unexpected(refused), { "other" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is shared by both rounds, so the list is emptied before each.
        write_file("");
        ScriptedKeyring keyring;
        keyring.answer = c.answer;
        keyring.during = [&] {
            // Another program's add, while the keyring is asked: it is not made to wait.
            auto other = std::async(std::launch::async, [&] {
                return core::add_profile(m_path, profile("other", ProviderKind::mock, "", 0, ""), std::stop_token {});
            });
            // An add normally ends at once. If the file's lock were held while the keyring is
            // asked, this one could not finish while the store is running, and the wait would run
            // out.
            ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready)
                << "an add waited for the keyring";
            EXPECT_TRUE(other.get());
            EXPECT_TRUE(core::find_profile(m_path, pve.name)) << "the connection was not saved first";
        };
        const auto added = core::add_profile_with_secret(m_path, pve, std::string("s"), keyring, std::stop_token {});
        std::vector<std::string> names;
        for (const auto& saved : load())
            names.push_back(saved.name);
        EXPECT_EQ(names, c.names_after);
        if (c.answer) {
            EXPECT_TRUE(added) << added.error().display_text();
            // The secret is filed under the name of the connection.
            EXPECT_EQ(keyring.stored, std::vector<std::string> { pve.name });
            continue;
        }
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().kind, CoreErrorKind::secret);
        // When the connection could be taken out again, the keyring's own error comes back with
        // nothing added to it.
        EXPECT_EQ(added.error().display_text(), refused.display_text());
    }
}

// A connection another program changed while the keyring was asked is not taken out in its
// place; the answer says the connection stays saved without its secret.
TEST_F(ConnectionsFile, AFailedSecretOverAChangedConnectionSaysWhatStays)
{
    const auto pve = pinned_proxmox();
    ScriptedKeyring keyring;
    keyring.answer = std::unexpected(core::CoreError::secret("the credential store did not answer within 25 s"));
    // Clears the flag of the connection that has just been saved, so the entry in the file is no
    // longer equal to `pve`. A take-back that went by the name alone would throw this change away.
    keyring.during = [&] { ASSERT_TRUE(core::set_read_only(m_path, pve.name, false, std::stop_token {})); };
    const auto added = core::add_profile_with_secret(m_path, pve, std::string("s"), keyring, std::stop_token {});
    ASSERT_FALSE(added);
    // The expected text is built through the same CoreError::secret, so that anything
    // display_text() adds for this kind of error is on both sides.
    EXPECT_EQ(added.error().display_text(),
        core::CoreError::secret("the credential store did not answer within 25 s; \"pve-lab\" stays saved without "
                                "its secret: another program changed it meanwhile")
            .display_text());
    const auto kept = load();
    ASSERT_EQ(kept.size(), 1u);
    // The connection is kept as the other program left it, with its flag cleared.
    EXPECT_FALSE(kept[0].read_only);
}
