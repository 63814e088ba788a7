// The framing of one request to a kept virsh and the reading of its answer, on streams shaped
// as a kept virsh 9.0 of the test driver wrote them: its banner and prompts, the copies
// readline writes of each line it reads (whole, or cut to the end of a long line), and
// lines that went missing.

#include "libvirt/virsh_shell.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace stallwick::libvirt;

namespace {

// Has the shape of a real marker, "sw" and 32 hexadecimal digits. Its last letters matter: the cut
// copies in the cases begin with "<bcdef", the tail of this text.
const std::string M = "sw0123456789abcdef0123456789abcdef";

// The marker in place of every "M" word of `text`.
std::string with_marker(std::string text)
{
    std::string marked;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // M counts as a word only between blanks, line ends or the ends of the text, so "error: M
        // 0" is changed while an M inside a longer word is left alone.
        const bool word = text[i] == 'M' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n')
            && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n');
        marked += word ? M : std::string(1, text[i]);
    }
    return marked;
}

// One row of the table: what both streams held, and the part of each that belongs to the request.
// All texts are written with M and go through with_marker before use.
struct AnswerCase {
    const char* what;
    std::string output;
    std::string error_output;
    std::string answer_output;
    std::string answer_error_output;
};

// Stands before the first prompt of a new virsh and must not end up in the first answer.
const std::string k_banner = "Welcome to virsh, the virtualization interactive terminal.\n\n"
                             "Type:  'help' for help with commands\n       'quit' to quit\n\n";

} // namespace

// The two streams are cut differently. Output runs from the start line, which is kept, up to the
// done line, and is empty without a start line. Error output runs from after the begin line, which
// is dropped, up to its done line, and is taken from the top when no begin line is there.
TEST(ShellAnswer, TheRequestsPartOfEachStream)
{
    // Each row adds one disturbance. Prompts and copied input lines also contain marker words, so
    // a marker counts only as the text of its own line, at most behind a prompt. The two "Failed
    // to create" lines differ in the folder name alone: "stallwick" is a notice to drop,
    // "stallwickish" an error to keep.
    const AnswerCase cases[] = {
        { "the first answer, behind the banner and readline's copies, one of them cut",
            k_banner
                + "virsh # echo --err M begin\n\nvirsh # \n<bcdef 2 ; echo M 2\nM start\n\nM 0\nvm\n\n\nM 1\n\n\nM 2\n"
                  "virsh # \n<echo M done ; echo\n\nM done\n\nvirsh # \n",
            "error: M begin\nerror: M 0\nerror: M 1\nerror: failed to get domain 'nosuch'\nerror: M 2\n"
            "error: M done\n",
            // The copy of the third line and its echo's blank line come before "M done".
            "M start\n\nM 0\nvm\n\n\nM 1\n\n\nM 2\nvirsh # \n<echo M done ; echo\n\n",
            "error: M 0\nerror: M 1\nerror: failed to get domain 'nosuch'\nerror: M 2\n" },
        { "a copy of the whole batch line holds the start words mid-line",
            "virsh # echo M start ; echo --err M 0 ; echo M 0 ; hostname ; echo --err M 1 ; echo M 1\n"
            "M start\n\nM 0\nvm\n\n\nM 1\nvirsh # echo --err M done ; echo M done ; echo\n\nM done\n\n",
            "error: M begin\nerror: M 0\nerror: M 1\nerror: M done\n",
            "M start\n\nM 0\nvm\n\n\nM 1\nvirsh # echo --err M done ; echo M done ; echo\n\n",
            "error: M 0\nerror: M 1\n" },
        { "a line virsh refused as a whole: no start marker",
            "virsh # echo --err M begin\n\nvirsh # \n<bcdef 1 ; echo M 1\nvirsh # \n<echo M done ; echo\n\nM done\n",
            "error: M begin\nerror: command 'nodeinfo' doesn't support option --bogus\nerror: M done\n", "",
            "error: command 'nodeinfo' doesn't support option --bogus\n" },
        { "a cut copy that ends like a marker line is no start",
            "virsh # \n<bcdef 0 ; echo M 0\nvirsh # \n<echo M done ; echo\n\nM done\n",
            "error: M begin\nerror: M done\n", "", "" },
        { "what virsh wrote on its own between requests is not the answer's",
            "virsh # \nM start\n\nM 0\nvm\n\nM 1\n\nM done\n",
            "error: Disconnected from test:///default due to end of file\nerror: M begin\nerror: M 0\nerror: M 1\n"
            "error: M done\n",
            "M start\n\nM 0\nvm\n\nM 1\n\n", "error: M 0\nerror: M 1\n" },
        { "the kept virsh's notices of itself are dropped, other errors kept", "M start\n\nM 0\n\nM 1\n\nM done\n",
            "error: M begin\nerror: Reconnected to the hypervisor\nerror: M 0\n"
            "error: Failed to create '/dev/null/stallwick/libvirt/virsh': Not a directory\n"
            "error: Failed to create '/dev/null/stallwickish/x': Not a directory\n"
            "error: failed to get domain 'x'\nerror: M 1\nerror: M done\n",
            "M start\n\nM 0\n\nM 1\n\n",
            "error: M 0\nerror: Failed to create '/dev/null/stallwickish/x': Not a directory\n"
            "error: failed to get domain 'x'\nerror: M 1\n" },
        { "no done marker on either stream: each to its end", "M start\n\nM 0\nvm\n",
            "error: M begin\nerror: M 0\nerror: cut", "M start\n\nM 0\nvm\n", "error: M 0\nerror: cut" },
        { "no begin marker: the error output from its start", "M start\n\nM 0\n\nM 1\n\nM done\n",
            "error: M 0\nerror: failed to get domain 'x'\nerror: M 1\nerror: M done\nerror: later\n",
            "M start\n\nM 0\n\nM 1\n\n", "error: M 0\nerror: failed to get domain 'x'\nerror: M 1\n" },
        { "a cut begin line is no begin line", "", "error: M beg", "", "error: M beg" },
        { "the markers of another request count for nothing", "sw99 start\n\nsw99 0\nvm\n\nsw99 done\n",
            "error: sw99 begin\nerror: x\nerror: sw99 done\n", "", "error: sw99 begin\nerror: x\nerror: sw99 done\n" },
        { "a done line before the start marker does not end the answer", "M done\nM start\n\nM 0\nM done\n",
            "error: M done\nerror: M begin\nerror: M 0\nerror: M done\n", "M start\n\nM 0\n", "error: M 0\n" },
        { "the begin, start and done lines on the other stream count for nothing",
            "error: M begin\nM start\n\nM 0\nM done\n", "M start\nerror: M begin\nM done\nerror: M 0\nerror: M done\n",
            "M start\n\nM 0\n", "M done\nerror: M 0\n" },
        { "a prompt before the markers on their lines (readline wrote no copy)",
            "virsh # \nvirsh # M start\n\nM 0\nvm\n\nM 1\nvirsh # \nM done\n",
            "error: M begin\nerror: M 0\nerror: M 1\nerror: M done\n", "M start\n\nM 0\nvm\n\nM 1\nvirsh # \n",
            "error: M 0\nerror: M 1\n" },
        { "nothing at all", "", "", "", "" },
    };
    // The same marker is put into the inputs and the expected texts, so a row can be read as it
    // stands in the table.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const auto answer = shell_answer(with_marker(row.output), with_marker(row.error_output), M);
        // Both streams are checked even if the first differs, because a wrong cut often shows in
        // only one of them.
        EXPECT_EQ(answer.output, with_marker(row.answer_output));
        EXPECT_EQ(answer.error_output, with_marker(row.answer_error_output));
    }
}

// The begin line is written to the error output alone; on the output the batch brings its own
// start line. The done line goes to both streams, so the end of each can be found separately.
TEST(ShellRequest, ThreeLinesAroundTheBatch)
{
    // The second row shows that the batch is passed on as it is, quotes included. The third shows
    // that an empty batch still takes up its line, so the request has three lines whatever it
    // carries.
    const struct {
        const char* batch;
        const char* marker;
        const char* text;
    } cases[] = {
        { "echo M start ; echo --err M 0 ; echo M 0 ; hostname ; echo --err M 1 ; echo M 1", "M",
            "echo --err M begin\n"
            "echo M start ; echo --err M 0 ; echo M 0 ; hostname ; echo --err M 1 ; echo M 1\n"
            "echo --err M done ; echo M done ; echo\n" },
        { "dominfo 'a b'", "sw1", "echo --err sw1 begin\ndominfo 'a b'\necho --err sw1 done ; echo sw1 done ; echo\n" },
        { "", "sw1", "echo --err sw1 begin\n\necho --err sw1 done ; echo sw1 done ; echo\n" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.batch);
        EXPECT_EQ(shell_request_text(row.batch, row.marker), row.text);
    }
}

// Accepts the bytes from blank to tilde. An interactive virsh reads its input through readline,
// where a tab or an escape sequence is a key press and not text, and a line end would cut the
// batch into two commands.
TEST(ShellCanTake, PrintableAsciiOnly)
{
    // A std::string and not a plain pointer, because one batch holds a zero byte. Its length of 11
    // is given by hand: nine characters of "dominfo a", the zero and the b. Without it the text
    // would stop before the zero and be accepted.
    const struct {
        std::string batch;
        bool takes;
    } cases[] = {
        { "echo M start ; dominfo 'it'\\''s' ; echo ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./", true },
        { "", true },
        { "dominfo a\tb", false },
        { "dominfo a\nquit", false },
        { "dominfo a\rb", false },
        { "dominfo a\x7f", false },
        { "dominfo \x1b[A", false },
        { "dominfo \xc3\xbc", false },
        { std::string("dominfo a\0b", 11), false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.batch);
        // The empty batch passes, which fits the request text above: it is simply an empty line.
        EXPECT_EQ(shell_can_take(row.batch), row.takes);
    }
}
