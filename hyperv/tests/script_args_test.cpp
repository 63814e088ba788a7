// The shared pieces of the Hyper-V changes' arguments: the name check's limits, the sftp form
// of host paths, the arrays and the part-file arguments as the host receives them.

#include "hyperv/script_args.hpp"

#include <gtest/gtest.h>

using namespace stallwick::hyperv;
using nlohmann::json;
using stallwick::provider::ProviderError;
using stallwick::provider::Result;

// The cases sit on both sides of the limit of 400 bytes. 200 two-byte characters make exactly 400
// and pass, while one more makes 402 and fails with only 201 characters.
TEST(CheckName, CountsBytesAndRefusesControlCharacters)
{
    const std::string two_byte = "\xC3\xA9"; // é
    std::string two_hundred;
    for (int i = 0; i < 200; ++i)
        two_hundred += two_byte;
    struct Case {
        std::string text;
        bool passes;
    };
    const Case cases[] = {
        { std::string(400, 'a'), true }, { std::string(401, 'a'), false }, { two_hundred, true },
        { two_hundred + two_byte, false }, { "", false }, { "D:\\VMs\\tab\there", false },
        { "D:\\VMs\\line\nfeed", false }, { "D:\\VMs\\del\x7f", false },
        { "D:\\VMs\\c1\xC2\x85", false }, // U+0085, a C1 control
        { "D:\\VMs\\no\xC2\xA0"
          "break",
            true }, // U+00A0 is text
        { "D:\\VMs\\cut\xC3", false }, // not UTF-8: the arguments could not carry it
        { "\\\\share\\VMs", true }, // shares are for the scripts to judge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto checked = check_name(c.text, "storage folder");
        EXPECT_EQ(checked.has_value(), c.passes);
        if (!checked) {
            // The message is built from the second argument alone, so the refused text, which may
            // hold control characters, is not repeated in it.
            EXPECT_EQ(checked.error(), ProviderError::invalid("that is not a storage folder of this host"));
        }
    }
    EXPECT_EQ(check_name("x\ty", "CD image").error().text, "that is not a CD image of this host");
}

TEST(SftpPath, TurnsADrivePathAroundAndRefusesTheRest)
{
    // Separators are turned one for one: doubled and trailing ones stay, a slash already there
    // passes through, and the drive letter keeps its case.
    const std::pair<std::string, std::string> turned[] = {
        { "C:\\", "/C:/" },
        { "d:\\VMs\\web.vhdx", "/d:/VMs/web.vhdx" },
        { "E:\\a\\\\b\\", "/E:/a//b/" },
        { "C:\\x/y", "/C:/x/y" },
    };
    for (const auto& [host, copy] : turned) {
        const auto got = sftp_path(host);
        ASSERT_TRUE(got) << host;
        EXPECT_EQ(*got, copy);
    }
    // The character after the colon must be a backslash, so "C:/x" is refused here although
    // "C:\x/y" passes above.
    for (const std::string refused : { "\\\\server\\share\\x.iso", "VMs\\web.vhdx", "C:", "C:/x", "1:\\x", "" }) {
        const auto got = sftp_path(refused);
        ASSERT_FALSE(got) << refused;
        EXPECT_EQ(got.error(), ProviderError::invalid(refused + " is not a path on one of the host's own drives"));
    }
}

TEST(ScriptArguments, ArraysAndPartFileArgumentsAsTheHostReadsThem)
{
    // An empty list must still be an array; a json value that was never filled would dump as
    // "null".
    EXPECT_EQ(json_string_array({}).dump(), "[]");
    EXPECT_EQ(json_string_array({ "b", "a", "" }).dump(), R"(["b","a",""])");

    auto build = [](const std::pair<std::string, int>& record) -> Result<json> {
        if (record.second < 0)
            return std::unexpected(ProviderError::invalid(record.first));
        return json { { "store", record.first }, { "size", record.second } };
    };
    using Records = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(json_array(Records {}, build)->dump(), "[]");
    // Records keep their order, but json sorts the members of an object: "size" comes out before
    // "store" although build names "store" first.
    EXPECT_EQ(json_array(Records { { "D:\\b", 2 }, { "D:\\a", 1 } }, build)->dump(),
        R"([{"size":2,"store":"D:\\b"},{"size":1,"store":"D:\\a"}])");
    // Two records fail here, and the error of the earlier one is returned.
    EXPECT_EQ(json_array(Records { { "ok", 1 }, { "first", -1 }, { "second", -1 } }, build).error(),
        ProviderError::invalid("first"));

    // 5000000000 is above 4294967295, so a size squeezed into 32 bits would show here.
    EXPECT_EQ(part_file_args("C:\\ISO\\x.iso.swpart", "C:\\ISO\\x.iso", 5000000000, KeepPart::keep).dump(),
        R"({"final":"C:\\ISO\\x.iso","keep":true,"part":"C:\\ISO\\x.iso.swpart","size":5000000000})");
    EXPECT_EQ(
        part_file_args("p", "f", 0, KeepPart::remove).dump(), R"({"final":"f","keep":false,"part":"p","size":0})");

    // Nothing is put between the two, so a piece has to end with its own line feed.
    EXPECT_EQ(with_shared_piece("piece\n", "script\n"), "piece\nscript\n");
}

TEST(NotesText, KeepsLineFeedsAndDropsOtherControls)
{
    // Controls vanish without a space in their place, so "server\tone" becomes "serverone".
    EXPECT_EQ(notes_text("web\r\nserver\tone\x7f\xC2\x85 \xC2\xA0ok\n"), "web\nserverone \xC2\xA0ok\n");
    EXPECT_EQ(notes_text(""), "");
    // A byte that is not UTF-8 becomes U+FFFD. The literal is split because the "b" would
    // otherwise be read as part of the hex escape.
    EXPECT_EQ(notes_text("bad\xFF"
                         "byte"),
        "bad\xEF\xBF\xBD"
        "byte");
}
