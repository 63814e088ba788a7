#pragma once

// What the targets that talk with standin_peer share: the answer file the peer reads, the
// records of an input (one answer each), and running one coroutine on an event loop to its
// end while other work of the loop (a collector of error output) may stay.

#include "fuzz/check.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace stallwick::fuzz {

// One answer of the peer: what it does, its exit code, and its two streams with "@M@" for
// the marker (standin_peer.cpp). The input's records part the streams with "@ERR@"; the
// answer file gives the output's length instead, so that any output reaches the peer whole.
struct PeerAnswer {
    int action = 0; // 0 answers, 1 answers and exits, 2 answers without an end, 3 exits first
    int code = 0;
    std::string output;
    std::string error_output;

    // The answer file's bytes: the action, the code, the output's length (4 bytes, little
    // endian), the output, the error output.
    std::string file_text() const
    {
        std::string text { static_cast<char>(action), static_cast<char>(code) };
        for (int shift = 0; shift < 32; shift += 8)
            text += static_cast<char>((output.size() >> shift) & 0xff);
        return text + output + error_output;
    }
};

// The input's records, parted by "@NEXT@": each is an action byte (its value modulo 4, but 2
// only for 2 itself), an exit code byte and the streams parted by "@ERR@"; at most `most`
// records.
inline std::vector<PeerAnswer> peer_answers(std::string_view input, std::size_t most)
{
    std::vector<PeerAnswer> answers;
    while (answers.size() < most) {
        const auto next = input.find("@NEXT@");
        std::string_view record = input.substr(0, next);
        PeerAnswer answer;
        if (!record.empty()) {
            // A silent peer costs a whole time limit: only the byte 2 itself asks for one.
            const auto byte = static_cast<unsigned char>(record[0]);
            answer.action = byte == 2 ? 2 : byte % 4 == 2 ? 0 : byte % 4;
            record.remove_prefix(1);
        }
        if (!record.empty()) {
            answer.code = static_cast<unsigned char>(record[0]);
            record.remove_prefix(1);
        }
        const auto split = record.find("@ERR@");
        answer.output = std::string(record.substr(0, split));
        if (split != std::string_view::npos)
            answer.error_output = std::string(record.substr(split + 5));
        answers.push_back(std::move(answer));
        if (next == std::string_view::npos)
            break;
        input.remove_prefix(next + 6);
    }
    return answers;
}

// A file of this process for the peer's answers, removed when the process ends.
inline const std::filesystem::path& answer_file()
{
    static const std::filesystem::path path = [] {
        auto folder = std::filesystem::temp_directory_path() / ("stallwick-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        static const std::filesystem::path kept = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(kept, ignored);
        });
        return folder / "answer";
    }();
    return path;
}

inline void write_answer(const PeerAnswer& answer)
{
    std::ofstream(answer_file(), std::ios::binary | std::ios::trunc) << answer.file_text();
}

// Runs `work` on `loop` until it has given its result; the loop may keep other work.
template <typename T> T run_to_end(boost::asio::io_context& loop, boost::asio::awaitable<T> work)
{
    std::optional<T> result;
    boost::asio::co_spawn(
        loop, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(work)); },
        boost::asio::detached);
    loop.restart();
    while (!result)
        FUZZ_CHECK(loop.run_one() > 0, "the event loop ran out of work before the result");
    return std::move(*result);
}

} // namespace stallwick::fuzz
