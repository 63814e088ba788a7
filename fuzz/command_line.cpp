// Any argument list (the input's pieces between NUL bytes, after the program's path) read by
// the command-line parser. It gives a command or what to print instead; help and version
// go to standard output with status 0, every refusal to standard error with status 2, and
// every text ends with a line break.

#include "cli/command_line.hpp"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"

#include <vector>

namespace command_line_target {
namespace {

int command_line(const std::uint8_t* data, std::size_t size)
{
    using namespace stallwick;
    std::vector<std::string> args { "/usr/bin/stallwick-cli" };
    const std::string_view input = fuzz::text_of(data, size);
    for (std::size_t at = 0; at <= input.size();) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        args.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    const auto outcome = cli::parse_command_line(args);
    if (outcome) {
        FUZZ_CHECK(!cli::command_word(outcome->command).empty(), "a command without its word");
        return 0;
    }
    const auto& exit = outcome.error();
    fuzz::show(exit.text);
    FUZZ_CHECK(!exit.text.empty() && exit.text.ends_with('\n'), exit.text);
    FUZZ_CHECK((exit.status == 0 && exit.stream == cli::ExitStream::standard_output)
            || (exit.status == 2 && exit.stream == cli::ExitStream::standard_error),
        fmt::format("status {} for\n{}", exit.status, exit.text));
    return 0;
}

const stallwick::fuzz::Registration k_registration({ .name = "command_line", .run = command_line });

} // namespace
} // namespace command_line_target
