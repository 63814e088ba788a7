/*
 * Finds the display number an X server picked by polling its log. Each round reads the whole log
 * afresh and scans it line by line, passing over other output. The wait ends with a number, the
 * server's end or the time limit.
 */
#include "testing/x_display.hpp"

#include <optional>
#include <thread>

namespace stallwick::testing {

namespace {

// The first line of the log that is a number alone, once the whole line is there.
std::optional<int> display_in_log(const std::string& log)
{
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        // A last line without its newline may be half written: "1" could still become "12".
        if (end == std::string::npos)
            return std::nullopt;
        const std::string line = log.substr(at, end - at);
        // At most five digits, so stoi cannot overflow.
        if (!line.empty() && line.size() < 6 && line.find_first_not_of("0123456789") == std::string::npos)
            return std::stoi(line);
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::expected<int, std::string> display_chosen_by(PeerProcess& server, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Read before the two checks below, so a number already logged wins even if the server has
        // ended.
        if (auto number = display_in_log(server.log_text()))
            return *number;
        if (!server.is_running())
            return std::unexpected("the X server ended before it chose a display: " + server.log_text());
        if (std::chrono::steady_clock::now() > until)
            return std::unexpected("the X server chose no display in time: " + server.log_text());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace stallwick::testing
