// Cutting the host's output into lines and one script's answer out of them.

#include "hyperv/answer_framing.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace stallwick::hyperv;

namespace {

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
    const std::string output = "SWJSON:{\"a\":1}\r\n\nlong " + std::string(20000, 'x') + "\nrest";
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
        EXPECT_EQ(lines.held(), 4u);
        lines.clear();
        EXPECT_EQ(lines.held(), 0u);
        EXPECT_FALSE(lines.next());
    }
}

TEST(AnswerCollector, TheAnswerIsWhatCameBeforeItsOwnMark)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string answer;
    };
    const std::string mark = "SWMARK:0123";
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
            ASSERT_FALSE(marked);
            marked = collector.take(line);
        }
        EXPECT_TRUE(marked);
        EXPECT_EQ(std::move(collector).answer(), c.answer);
    }
    AnswerCollector unmarked(mark);
    EXPECT_FALSE(unmarked.take(mark + "x\n"));
    EXPECT_FALSE(unmarked.take("x" + mark + "\n"));
    EXPECT_TRUE(is_end_line("\xEF\xBB\xBFSWEND \n"));
    EXPECT_FALSE(is_end_line("SWENDX\n"));
}
