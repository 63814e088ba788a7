#pragma once

// How the bytes a Hyper-V host writes become one script's answer: the output is cut into
// lines, and the lines before the script's mark line, less the loop's own "SWEND" line after
// the script, are its answer. Plain values only; the session reads and writes the process.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::hyperv {

// The most one answer may hold, its lines and what is read past them: a host that writes
// more is not waited for.
inline constexpr std::size_t k_answer_bound = std::size_t { 64 } << 20;

// The most of a process's error output that is kept: its last 8192 bytes.
inline constexpr std::size_t k_error_tail_bound = 8192;

// Appends text to the tail and cuts its beginning so that at most `k_error_tail_bound` bytes
// remain, cutting at a character boundary (so a few bytes fewer may remain).
void append_error_output(std::string& tail, std::string_view text);

// The error output's bytes made text as one stream, read by read: a character that one read
// cuts short waits for the rest of it from the next, so that a character is not taken for two
// bad pieces wherever the reads fall. The texts together are what `text::utf8_lossy` makes of
// all the bytes at once.
class ErrorOutputDecoder {
public:
    // The text of the bytes read after those before them, less a character they cut short.
    std::string decode(std::string_view bytes);
    // At the end of the output: the bytes of a character it cut short, each as U+FFFD.
    std::string finish();

private:
    std::string m_held; // the start of a character, at most 3 bytes
};

// The error output in plain words. Windows PowerShell writes its error output as CLIXML when
// that output is a pipe: a "#< CLIXML" line, then an <Objs> document whose <S S="Error">
// elements hold its error records' lines (with "_x000D__x000A_" for each line end) among
// progress records. Of those, the messages are kept, one a line (a line cut at the output's
// width joined to the next), less the position and category lines after each; progress and
// the other streams are left out. A document the tail cut reads as the whole one does as far
// as it goes: a record cut part-way gives the text it has, and no markup is shown. A line is
// read as CLIXML when it begins a document, or when it is the tail's first line and holds what
// only a document holds; every other line stays as it is (also one that holds a tag's words),
// and so do the words outside the documents on a line, while an element outside them is read
// as a piece of one. Text without CLIXML is returned as it is.
std::string readable_error_output(std::string_view tail);

// The line without U+FEFF at its start and white space at its end.
std::string_view cleaned_line(std::string_view line);

// The output cut at line feeds. Bytes go in as they are read; whole lines come out with
// their line feed. Each byte is searched once, however long its line grows.
class OutputLines {
public:
    void add(std::string_view bytes);
    // The next whole line, none until its line feed came.
    std::optional<std::string> next();
    // Drops what is held.
    void clear();
    // Bytes added and not yet handed out as a line.
    std::size_t held() const { return m_bytes.size() - m_start; }

private:
    std::string m_bytes;
    std::size_t m_start = 0; // the first byte not handed out
    std::size_t m_searched = 0; // bytes from m_start known to hold no line feed
};

// One script's answer, taken line by line up to the mark line the session wrote after it.
class AnswerCollector {
public:
    explicit AnswerCollector(std::string mark_line);

    // True when this line is the mark: the answer is complete. Another script's mark means
    // that what came before it was that script's answer (a run whose caller gave up on it).
    bool take(std::string_view line);
    std::size_t size() const { return m_answer.size(); }
    // True once the loop's "SWEND" has come after a "SWJSON:" or "SWERR:" line: the script has
    // answered in full, even if the mark after it never comes and the host wrote more lines
    // before it went ("Logging off.", a prompt).
    bool complete() const { return m_end.has_value(); }
    // The lines as read: once complete, those before that "SWEND"; else all of them less a last
    // line that is "SWEND" (a stray end line or a line cut short inside the answer cannot end
    // it early).
    std::string answer() &&;

private:
    std::string m_mark;
    std::string m_answer;
    std::size_t m_last_line = 0;
    bool m_has_result = false; // a "SWJSON:" or "SWERR:" line has come
    std::optional<std::size_t> m_end; // where the loop's "SWEND" after the result begins
};

// The loop's end line after every script.
bool is_end_line(std::string_view line);

} // namespace stallwick::hyperv
