// Cutting the host's output into lines and one script's answer out of them.

#include "hyperv/answer_framing.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace stallwick::hyperv;

namespace {

// Takes out the lines that are complete so far. next() gives nothing once just an unfinished line
// is left, and that line stays held for the next add().
std::vector<std::string> lines_of(OutputLines& lines)
{
    std::vector<std::string> out;
    while (auto line = lines.next())
        out.push_back(std::move(*line));
    return out;
}

} // namespace

TEST(OutputLines, LinesComeWholeHoweverTheBytesArrive)
{
    // Three ended lines and four bytes of a fourth. The long line takes 20006 bytes, so it has to
    // be put together from three pieces even when they are 8192 bytes long.
    const std::string output = "SWJSON:{\"a\":1}\r\n\nlong " + std::string(20000, 'x') + "\nrest";
    // Pieces of 1 part the CR from its LF. With pieces of 7 the third one starts at the CR and
    // runs to the g of long, so one add() ends two lines and begins another. The last size gives
    // everything at once.
    for (std::size_t piece : { std::size_t { 1 }, std::size_t { 7 }, std::size_t { 8192 }, output.size() }) {
        SCOPED_TRACE(piece);
        OutputLines lines;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < output.size(); at += piece) {
            lines.add(std::string_view(output).substr(at, piece));
            for (auto& line : lines_of(lines))
                got.push_back(std::move(line));
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], "SWJSON:{\"a\":1}\r\n");
        EXPECT_EQ(got[1], "\n");
        EXPECT_EQ(got[2], "long " + std::string(20000, 'x') + "\n");
        // The bytes of rest have no line feed, so they count as held and are not given out as a
        // line; clear() throws them away.
        EXPECT_EQ(lines.held(), 4u);
        lines.clear();
        EXPECT_EQ(lines.held(), 0u);
        EXPECT_FALSE(lines.next());
    }
}

// The collector is fed line by line until take() reports its own mark. The answer is then the
// lines before it, without an end line that stands directly before the mark.
TEST(AnswerCollector, TheAnswerIsWhatCameBeforeItsOwnMark)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string answer;
    };
    const std::string mark = "SWMARK:0123";
    // An end line is dropped when it comes last before the mark, so the stray one at the start
    // stays in the answer. A byte order mark before the word and blanks after it do not hide an
    // end line or a mark, yet the result line keeps its own. At SWMARK:9999 everything gathered so
    // far goes and gathering starts anew: SWEND and SWJSON:3 remain once the last SWEND is taken
    // off.
    const Case cases[] = {
        { "plain", { "SWJSON:{}\n", "SWEND\n", mark + "\n" }, "SWJSON:{}\n" },
        { "marks and blanks", { "\xEF\xBB\xBFSWJSON:1\n", "\xEF\xBB\xBFSWEND  \r\n", "\xEF\xBB\xBF" + mark + " \r\n" },
            "\xEF\xBB\xBFSWJSON:1\n" },
        { "a stray end line stays", { "SWEND\n", "SWJSON:2\n", "SWEND\n", mark + "\n" }, "SWEND\nSWJSON:2\n" },
        { "another script's mark drops its answer",
            { "SWJSON:{\"stale\":true}\n", "SWEND\n", "SWMARK:9999\n", "SWEND\n", "SWJSON:3\n", "SWEND\n",
                mark + "\n" },
            "SWEND\nSWJSON:3\n" },
        { "a line cut short keeps its end line", { "SWJSON:{\"cut\":SWEND\n", mark + "\n" },
            "SWJSON:{\"cut\":SWEND\n" },
        { "text before the end word is no end", { "SWJSON:4\n", "x SWEND\n", mark + "\n" }, "SWJSON:4\nx SWEND\n" },
        { "nothing", { "SWEND\n", mark + "\n" }, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerCollector collector(mark);
        bool marked = false;
        for (const auto& line : c.lines) {
            // take() may be true for the last line of a case and for no earlier one, another
            // script's mark included.
            ASSERT_FALSE(marked);
            marked = collector.take(line);
        }
        EXPECT_TRUE(marked);
        EXPECT_EQ(std::move(collector).answer(), c.answer);
    }
    // The mark must be the whole line: one letter more behind or before it makes it ordinary
    // output. The end word follows the same rule.
    AnswerCollector unmarked(mark);
    EXPECT_FALSE(unmarked.take(mark + "x\n"));
    EXPECT_FALSE(unmarked.take("x" + mark + "\n"));
    EXPECT_TRUE(is_end_line("\xEF\xBB\xBFSWEND \n"));
    EXPECT_FALSE(is_end_line("SWENDX\n"));
}

// Covers output that stops before the script's own mark has come. The answer still counts as
// complete if an end line follows a result line, be it SWJSON or SWERR.
TEST(AnswerCollector, AnAnswerIsCompleteAtTheLoopsEndLineAfterAResult)
{
    const std::string mark = "SWMARK:0123";
    const struct {
        std::vector<std::string> lines;
        // What complete() must say: a result line was seen and an end line after it, both since
        // the last foreign mark.
        bool complete;
        // What answer() must give, also where complete is false. After noise and SWEND the end
        // line is last and is cut off, which leaves noise; with more behind it the end line is no
        // longer last, so all three lines stay.
        std::string answer;
    } cases[] = {
        { { "SWJSON:{}\n", "SWEND\n" }, true, "SWJSON:{}\n" },
        { { "WARNING: noise\n", "\xEF\xBB\xBFSWERR:{}\r\n", "SWEND \r\n" }, true,
            "WARNING: noise\n\xEF\xBB\xBFSWERR:{}\r\n" },
        { { "SWJSON:{}\n" }, false, "SWJSON:{}\n" }, // the loop's end line has not come
        { { "SWEND\n" }, false, "" }, // a stray end line before any answer
        // What the host said after the end line, before it went, is no part of the answer.
        { { "SWJSON:{}\n", "SWEND\n", "Logging off.\r\n" }, true, "SWJSON:{}\n" },
        { { "SWJSON:{}\n", "SWEND\n", "PS C:\\Users\\admin>\r\n", "\n", "SWEND\n" }, true, "SWJSON:{}\n" },
        { { "SWEND\n", "SWJSON:{}\n", "SWEND\n", "noise\n" }, true, "SWEND\nSWJSON:{}\n" },
        { { "noise\n", "SWEND\n" }, false, "noise\n" }, // no result line
        { { "noise\n", "SWEND\n", "more\n" }, false, "noise\nSWEND\nmore\n" },
        { { "SWJSON:{\"stale\":1}\n", "SWEND\n", "SWMARK:9999\n" }, false, "" }, // another script's answer
        { { "SWJSON:{\"stale\":1}\n", "SWEND\n", "SWMARK:9999\n", "SWEND\n", "noise\n" }, false, "SWEND\nnoise\n" },
        { {}, false, "" },
    };
    for (const auto& c : cases) {
        AnswerCollector collector(mark);
        std::string shown;
        for (const auto& line : c.lines) {
            ASSERT_FALSE(collector.take(line));
            shown += line;
        }
        // complete() is asked first, because answer() is called on the moved collector and has to
        // be its last use.
        EXPECT_EQ(collector.complete(), c.complete) << shown;
        EXPECT_EQ(std::move(collector).answer(), c.answer) << shown;
    }
}

// A read may end in the middle of a character. The decoder has to hold such bytes back until the
// rest comes, so that the joined text does not depend on where the reads were cut.
TEST(ErrorOutputDecoder, ACharacterCutBetweenReadsComesWhole)
{
    // Two-, three- and four-byte characters, a byte that is none, and a character the end cuts.
    const std::string output = "verweigert f\xC3\xBCr \xE2\x82\xAC 'web\xF0\x9F\x98\x80' \xFF end \xF0\x9F";
    // U+FFFD in UTF-8. The byte FF can start no character and gives one; F0 9F at the end begins a
    // four-byte character that never finishes, and its two bytes give one each.
    const std::string r = "\xEF\xBF\xBD";
    const std::string readable = "verweigert f\xC3\xBCr \xE2\x82\xAC 'web\xF0\x9F\x98\x80' " + r + " end " + r + r;
    for (std::size_t piece = 1; piece <= 5; ++piece) {
        // A shorter first piece moves the later cuts, so every alignment of a piece size is tried.
        // With pieces of 4, the four-byte character is cut after its first, second and third byte
        // in turn and once not at all. A first piece of 0 also passes an empty read.
        for (std::size_t first = 0; first < piece; ++first) {
            SCOPED_TRACE(::testing::Message() << first << " then pieces of " << piece);
            ErrorOutputDecoder decoder;
            std::string text = decoder.decode(std::string_view(output).substr(0, first));
            for (std::size_t at = first; at < output.size(); at += piece)
                text += decoder.decode(std::string_view(output).substr(at, piece));
            // Gives out what is still held; without it the two bytes of the unfinished character
            // would be lost.
            text += decoder.finish();
            EXPECT_EQ(text, readable);
        }
    }
}

// Fixes what a reader sees of PowerShell's XML error stream: the words of the messages, without
// progress records, other streams, position lines or category lines. What ssh wrote around the
// document is kept.
TEST(ReadableErrorOutput, PowerShellsClixmlGivesItsMessages)
{
    const std::string head
        = "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">";
    const std::string progress
        = "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
          "<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first "
          "use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>";
    // One line of error output as CLIXML carries it: an S element of the Error stream whose text
    // ends in _x000D__x000A_, the escaped CR and LF.
    const auto error
        = [](std::string_view line) { return "<S S=\"Error\">" + std::string(line) + "_x000D__x000A_</S>"; };
    // The message is wrapped over two strings, after the word operable, and has to read as one
    // line. The strings from At line:1 on tell the place and the category and are left out; the
    // one with a single blank ends the record.
    const std::string not_recognized = error("Get-VM : The term 'Get-VM' is not recognized as the name of a cmdlet, "
                                             "function, script file, or operable ")
        + error("program. Check the spelling of the name, or if a path was included, verify that the path is correct "
                "and try again.")
        + error("At line:1 char:1") + error("+ Get-VM") + error("+ ~~~~~~")
        + error("    + CategoryInfo          : ObjectNotFound: (Get-VM:String) [], CommandNotFoundException")
        + error("    + FullyQualifiedErrorId : CommandNotFoundException") + error(" ");
    const std::string not_recognized_text
        = "Get-VM : The term 'Get-VM' is not recognized as the name of a cmdlet, function, script file, or operable "
          "program. Check the spelling of the name, or if a path was included, verify that the path is correct and "
          "try again.\n";
    // Here an empty string parts two lines of the message, which must stay two lines, unlike the
    // wrapped text above.
    const std::string failed_start = error("Start-VM : 'web' failed to start.") + error("")
        + error("Synthetic SCSI Controller (Instance ID 6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C): Failed to Power on "
                "with Error 'General access denied error'.")
        + error("At C:\\Scripts\\start.ps1:3 char:5") + error("+     Start-VM -Name web")
        + error("+     ~~~~~~~~~~~~~~~~~~")
        + error("    + CategoryInfo          : NotSpecified: (:) [Start-VM], VirtualizationException")
        + error("    + FullyQualifiedErrorId : OperationFailed,Microsoft.HyperV.PowerShell.Commands.StartVM")
        + error(" ");

    // _xD83D__xDE00_ is a surrogate pair and reads as U+1F600, a lone half as U+FFFD; _x005F_ is
    // an escaped underscore, so a_x005F_b reads a_b. Next to a document the CR LF of ssh's lines
    // becomes LF, while a tail with no CLIXML at all keeps its CR LF.
    const struct {
        const char* what;
        std::string tail;
        std::string readable;
    } cases[] = {
        { "a missing command", head + not_recognized + "</Objs>\r\n", not_recognized_text },
        { "a progress record first", head + progress + not_recognized + "</Objs>\r\n", not_recognized_text },
        { "a message of several lines", head + failed_start + "</Objs>",
            "Start-VM : 'web' failed to start.\nSynthetic SCSI Controller (Instance ID "
            "6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C): Failed to Power on with Error 'General access denied error'.\n" },
        { "a system message's own line end",
            head + error("Exception setting \"OutputEncoding\": \"The handle is invalid.") + error("\"")
                + error("At line:1 char:1") + error("+ [Console]::OutputEncoding=[Text.Encoding]::UTF8")
                + error("+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~")
                + error("    + CategoryInfo          : NotSpecified: (:) [], SetValueInvocationException")
                + error("    + FullyQualifiedErrorId : ExceptionWhenSetting") + error(" ") + "</Objs>",
            "Exception setting \"OutputEncoding\": \"The handle is invalid.\"\n" },
        { "two records",
            head + error("Get-VM : Hyper-V was unable to find a virtual machine with name \"db\".")
                + error("    + CategoryInfo          : InvalidArgument: (db:String) [Get-VM], VirtualizationException")
                + error(" ") + error("Write-Error : second") + error(" ") + "</Objs>",
            "Get-VM : Hyper-V was unable to find a virtual machine with name \"db\".\nWrite-Error : second\n" },
        { "escapes and references",
            head
                + error(
                    "caf_x00E9_ _xD83D__xDE00_ a_x005F_b &lt;x&gt; &amp; &quot;q&quot; &#233;&#xE9; lone _xD800_ end")
                + "</Objs>",
            "caf\xC3\xA9 \xF0\x9F\x98\x80 a_b <x> & \"q\" \xC3\xA9\xC3\xA9 lone \xEF\xBF\xBD end\n" },
        // A whole document is read by pugixml, a cut one by hand: both read references alike.
        { "references to surrogates", head + error("&#xD83D;&#xDE00; lone &#xDE00; end") + "</Objs>",
            "\xF0\x9F\x98\x80 lone \xEF\xBF\xBD end\n" },
        { "references in a tail that begins inside the document",
            "first use.</AV></PR></MS></Obj>"
                + error("caf_x00E9_ &lt;x&gt; &amp; &#233;&#xE9; &#xD83D;&#xDE00; lone &#xD800; end") + "</Objs>",
            "caf\xC3\xA9 <x> & \xC3\xA9\xC3\xA9 \xF0\x9F\x98\x80 lone \xEF\xBF\xBD end\n" },
        { "other streams and progress alone", head + progress + "<S S=\"warning\">careful_x000D__x000A_</S></Objs>\r\n",
            "" },
        { "ssh's own lines stay",
            "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\r\n" + head
                + not_recognized + "</Objs>\r\nConnection to 127.0.0.1 closed by remote host.\r\n",
            "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\n"
                + not_recognized_text + "Connection to 127.0.0.1 closed by remote host.\n" },
        { "ssh's own words after the document on its line",
            head + progress + "</Objs>Connection to 127.0.0.1 closed by remote host.\r\n",
            "Connection to 127.0.0.1 closed by remote host.\n" },
        { "ssh's own words after the records on their line",
            head + not_recognized + "</Objs>client_loop: send disconnect: Broken pipe\r\n",
            not_recognized_text + "client_loop: send disconnect: Broken pipe\n" },
        { "a tail that begins inside the document",
            "modules for first use.</AV><AI>0</AI></PR></MS></Obj>" + not_recognized + "</Objs>", not_recognized_text },
        { "an element cut short", head + error("whole") + "<S S=\"Error\">cut sho", "whole\ncut sho\n" },
        { "no CLIXML at all", "plain \xC3\xA9 words\r\nand more", "plain \xC3\xA9 words\r\nand more" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(readable_error_output(row.tail), row.readable);
    }
}

// A tail can have lost the marker line and the root tag, so the records must be found without
// them. The first part cuts before the first error record and expects the full text; the second
// cuts inside a record or ends early.
TEST(ReadableErrorOutput, ADocumentTheTailCutReadsAsTheWholeOneAsFarAsItGoes)
{
    const std::string head
        = "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">";
    const std::string progress
        = "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
          "<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first "
          "use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>";
    const auto error
        = [](std::string_view line) { return "<S S=\"Error\">" + std::string(line) + "_x000D__x000A_</S>"; };
    const std::string details = error("At C:\\Scripts\\start.ps1:3 char:5") + error("+     Start-VM -Name web")
        + error("+     ~~~~~~~~~~~~~~~~~~")
        + error("    + CategoryInfo          : NotSpecified: (:) [Start-VM], VirtualizationException")
        + error("    + FullyQualifiedErrorId : OperationFailed,Microsoft.HyperV.PowerShell.Commands.StartVM")
        + error(" ");
    const std::string failed = error("Start-VM : 'web' failed to start.") + error("")
        + error("Synthetic SCSI Controller: Failed to Power on with Error 'General access denied error'.") + details;
    const std::string failed_text = "Start-VM : 'web' failed to start.\nSynthetic SCSI Controller: Failed to Power on "
                                    "with Error 'General access denied error'.\n";
    const std::string second_head
        = "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">";

    // Each whole document reads as its row says; so does the same document cut anywhere before
    // its first error record, whole records read by hand.
    const struct {
        const char* what;
        std::string document;
        std::string readable;
    } documents[] = {
        { "records after progress", head + progress + failed + "</Objs>\r\n", failed_text },
        { "a reference to no character",
            head + progress + error("Start-VM : access denied [&#0;] for 'web' &#x1; &#65535;") + details + "</Objs>",
            "Start-VM : access denied [\xEF\xBF\xBD] for 'web' \xEF\xBF\xBD \xEF\xBF\xBD\n" },
        { "ssh's words after the document", head + progress + failed + "</Objs>client_loop: send disconnect\r\n",
            failed_text + "client_loop: send disconnect\n" },
        { "a second document after the first, ended or not",
            head + progress + failed + "</Objs>" + second_head + error("Write-Error : second") + error(" ") + "</Objs>"
                + second_head + error("Write-Error : third") + error(" "),
            failed_text + "Write-Error : second\nWrite-Error : third\n" },
    };
    // The numeric references 0, x1 and 65535 name no character XML allows and read as U+FFFD,
    // whether the document is whole or cut. In the last row the third document has no closing tag
    // and its record is still read.
    for (const auto& row : documents) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(readable_error_output(row.document), row.readable);
        const auto first_record = row.document.find("<S S=\"Error\">");
        // A cut of 1 takes just the first character of the marker, and a cut at first_record
        // leaves a tail that starts with the record's own tag.
        for (std::size_t cut = 1; cut <= first_record; ++cut)
            EXPECT_EQ(readable_error_output(row.document.substr(cut)), row.readable) << "cut at " << cut;
    }

    // Cut inside a record: the text it has, and never the markup.
    const std::string only = head + error("Start-VM : 'web' failed to start.") + "</Objs>";
    const std::string two = head + error("Start-VM : 'web' failed to start.") + error("Second line.") + "</Objs>";
    // The document from the first place where start occurs. It must occur: otherwise find gives
    // npos and substr throws.
    const auto from
        = [](const std::string& document, std::string_view start) { return document.substr(document.find(start)); };
    // A cut tag or line end leaves remains such as 0D_, which must not show. A tail that starts
    // inside a position or category line has lost the At or the plus sign that marks it, and still
    // reads as nothing. At the other end, cut_x000 gives cut, and the half reference after R goes
    // together with the blank before it.
    const struct {
        const char* what;
        std::string tail;
        std::string readable;
    } cuts[] = {
        { "inside the only record's text", from(only, "eb' failed"), "eb' failed to start.\n" },
        { "inside the only record's text, no document end",
            from(head + error("Start-VM : 'web' failed to start."), "eb' failed"), "eb' failed to start.\n" },
        { "inside the tag of the only record", from(only, "rror\">Start"), "Start-VM : 'web' failed to start.\n" },
        { "inside a line end", from(two, "0D__x000A_</S><S S=\"Error\">Second"), "Second line.\n" },
        { "inside a line end, just before the next", from(two, "_x000A_</S><S S=\"Error\">Second"), "Second line.\n" },
        { "inside the position line", from(failed + "</Objs>", "cripts\\start"), "" },
        { "inside the command line", from(failed + "</Objs>", "art-VM -Name"), "" },
        { "inside a category line", from(failed + "</Objs>", "ategoryInfo"), "" },
        { "inside the last category line", from(failed + "</Objs>", "ualifiedErrorId"), "" },
        { "inside the progress text", from(head + progress + "</Objs>", "modules for"), "" },
        { "inside another stream's string",
            from(head + "<S S=\"warning\">careful_x000D__x000A_</S>" + progress + "</Objs>", "areful"), "" },
        { "at the end, inside a record", head + error("whole") + "<S S=\"Error\">cut sho", "whole\ncut sho\n" },
        { "at the end, inside a unit", head + error("whole") + "<S S=\"Error\">cut_x000", "whole\ncut\n" },
        { "at the end, inside a reference", head + error("whole") + "<S S=\"Error\">R &am", "whole\nR\n" },
    };
    for (const auto& row : cuts) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(readable_error_output(row.tail), row.readable);
    }
}

namespace {

// A place where a one-line CLIXML document may end early (a process that ended as it wrote),
// with the markup that makes the document whole again there.
struct Ending {
    std::size_t at;
    // The closing tags for what is open there, innermost first: the string's and the root's, or
    // the root's alone. It views a literal, so copies of an Ending stay valid.
    std::string_view closing;
};

// Every such place: between the document's elements, and inside an error record's string
// wherever no unit or reference is cut in two.
std::vector<Ending> endings_of(std::string_view document)
{
    const std::string_view error_start = "<S S=\"Error\">";
    std::vector<Ending> endings;
    // Starts just behind the root tag. Up to its closing tag the document may hold nothing but S
    // and Obj elements side by side, since the steps below jump from the end of one to the next.
    std::size_t at = document.find('>', document.find("<Objs")) + 1;
    // Stops at the first closing root tag, so a record placed after it, as in one row below, adds
    // no places.
    while (!document.substr(at).starts_with("</Objs>")) {
        endings.push_back({ at, "</Objs>" });
        if (document.substr(at).starts_with(error_start)) {
            const std::size_t close = document.find("</S>", at);
            // The first place is before the string's first character, which leaves an empty
            // string. An escaped unit such as _x000D_ is seven characters with its second
            // underscore at i + 6, and a reference ends at its semicolon; both are passed in one
            // step, because closing tags could not make a half of one whole.
            for (std::size_t i = at + error_start.size(); i < close;) {
                endings.push_back({ i, "</S></Objs>" });
                if (document[i] == '&')
                    i = document.find(';', i) + 1;
                else if (document.substr(i, 2) == "_x" && document[i + 6] == '_')
                    i += 7;
                else
                    ++i;
            }
            at = close + 4;
        } else if (document.substr(at).starts_with("<Obj ")) {
            // The progress record is one step, with no place inside. It holds no other Obj, so the
            // first closing tag found is its own; 6 is that tag's length, as 4 is that of the S
            // tag.
            at = document.find("</Obj>", at) + 6;
        } else {
            at = document.find("</S>", at) + 4;
        }
    }
    endings.push_back({ at, "</Objs>" });
    return endings;
}

} // namespace

// The whole reader (a document read by pugixml) and the cut one (a piece read by hand, as the
// tail's cut or the output's end leaves it) read the same inputs alike, and the lines of text
// among the documents stay as they are.
TEST(ReadableErrorOutput, TheWholeAndTheCutReadersReadAlike)
{
    const std::string marker = "#< CLIXML\r\n";
    const std::string head = "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">";
    const std::string progress
        = "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
          "<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first "
          "use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>";
    const auto error
        = [](std::string_view line) { return "<S S=\"Error\">" + std::string(line) + "_x000D__x000A_</S>"; };
    const std::string details = error("At line:1 char:1") + error("+ Start-VM -Name web") + error("+ ~~~~~~~~")
        + error("    + CategoryInfo          : NotSpecified: (:) [Start-VM], VirtualizationException")
        + error("    + FullyQualifiedErrorId : OperationFailed,Microsoft.HyperV.PowerShell.Commands.StartVM")
        + error(" ");
    // Plain text with a closing S tag in it, which must not be taken for markup outside a
    // document.
    const std::string tag_words = "Get-VM : unexpected token </S> in expression";
    const std::string known_hosts
        = "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.";

    // The lines before the marker are kept apart because a cut tail no longer has them and is
    // compared with rest_text alone. Where text follows on new lines, after starts with the
    // document's CR LF; in the last row it starts with ssh's words on the same line, which get a
    // line of their own in the result.
    const struct {
        const char* what;
        std::string before; // lines before the marker
        std::string document; // one line, without its line end
        std::string after; // what follows the document on its line, and the lines after it
        std::string before_text; // what the lines before read as
        std::string rest_text; // what the document and what follows read as
    } rows[] = {
        { "records after progress, with lines of text around", known_hosts + "\r\n" + tag_words + "\r\n",
            head + progress + error("Start-VM : 'web' failed to start.") + error("")
                + error("Synthetic SCSI Controller: Failed to Power on with Error 'General access denied error'.")
                + details + "</Objs>",
            "\r\n" + tag_words + "\r\nConnection to 127.0.0.1 closed by remote host.\r\n",
            known_hosts + "\n" + tag_words + "\n",
            "Start-VM : 'web' failed to start.\nSynthetic SCSI Controller: Failed to Power on with Error 'General "
            "access denied error'.\n"
                + tag_words + "\nConnection to 127.0.0.1 closed by remote host.\n" },
        { "line ends, units and references", "",
            head + error("Start-VM : access denied for CORP\\admin") + error("")
                + error("caf_x00E9_ &lt;x&gt; &amp; &quot;q&quot; &#233; a_x005F_b") + details + "</Objs>",
            "\r\n", "", "Start-VM : access denied for CORP\\admin\ncaf\xC3\xA9 <x> & \"q\" \xC3\xA9 a_b\n" },
        { "an element after the document's end", "",
            head + error("Get-VM : first") + error(" ") + "</Objs>" + error("Stop-VM : after the end") + error(" "),
            "\r\n", "", "Get-VM : first\nStop-VM : after the end\n" },
        { "ssh's words after the document on its line", tag_words + "\r\n",
            head + progress + error("Write-Error : boom") + error(" ") + "</Objs>",
            "client_loop: send disconnect: Broken pipe\r\n", tag_words + "\n",
            "Write-Error : boom\nclient_loop: send disconnect: Broken pipe\n" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(
            readable_error_output(row.before + marker + row.document + row.after), row.before_text + row.rest_text);
        // The tail begins inside the marker, or inside the document before its first record.
        for (std::size_t cut = 1; cut < marker.size(); ++cut)
            EXPECT_EQ(readable_error_output(marker.substr(cut) + row.document + row.after), row.rest_text)
                << "cut at " << cut << " of the marker";
        const std::size_t first_record = row.document.find("<S S=\"Error\">");
        // From here neither the marker nor a whole root tag is left, so the records have to be
        // recognized by their own tags.
        for (std::size_t cut = 1; cut <= first_record; ++cut)
            EXPECT_EQ(readable_error_output(row.document.substr(cut) + row.after), row.rest_text) << "cut at " << cut;
        // The output ends inside the document: what it has reads as the document made whole there.
        for (const Ending& ending : endings_of(row.document)) {
            // Keeps the lines before and the marker, so just the end is missing. No expected text
            // is written down for these places: the same output with its tags closed is the
            // measure.
            const std::string cut = row.before + marker + row.document.substr(0, ending.at);
            // If the document ends after Sta of Start-VM, that output and the same one followed by
            // the two closing tags have to read alike.
            EXPECT_EQ(readable_error_output(cut), readable_error_output(cut + std::string(ending.closing)))
                << "ended at " << ending.at << ": " << row.document.substr(0, ending.at);
        }
    }

    // Text without CLIXML is returned as it is, also where it holds a tag's words.
    for (const std::string& text : { tag_words, tag_words + "\r\n", known_hosts + "\r\n" + tag_words,
             std::string("Get-VM : '</Objs>' is not a name\r\nand more") }) {
        SCOPED_TRACE(text);
        // Returned byte for byte, CR LF included. The last text holds a closing Objs tag, which
        // alone does not make a document.
        EXPECT_EQ(readable_error_output(text), text);
    }
}
