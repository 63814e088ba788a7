#pragma once

// Standard error's buffer for a run: every message the program prints there (its error line,
// notes, progress) goes out with its control characters shown as escapes, as table cells are
// (visible_text), but for the line feed that ends a line. A host's or a file's text inside a
// message then cannot move the cursor, retitle the terminal or hide what was written before.

#include <mutex>
#include <streambuf>
#include <string>

namespace stallwick::cli {

class VisibleErrors final : public std::streambuf {
public:
    // Writes to `target`, which must outlive it.
    explicit VisibleErrors(std::streambuf* target)
        : m_target(target)
    {
    }
    VisibleErrors(const VisibleErrors&) = delete;
    VisibleErrors& operator=(const VisibleErrors&) = delete;
    ~VisibleErrors() override;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    // Passes on what is held; a character whose last bytes have not come yet waits for them
    // unless `all`.
    bool pass(bool all);

    std::streambuf* m_target;
    // Several threads may write messages (a copy's progress beside the command).
    std::mutex m_lock;
    std::string m_held;
};

} // namespace stallwick::cli
