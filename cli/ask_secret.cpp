#include "cli/ask_secret.hpp"

#include "platform/prompt.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace stallwick::cli {

namespace {

std::expected<std::string, core::CoreError> checked(std::string line)
{
    line = without_line_end(std::move(line));
    if (line.empty())
        return std::unexpected(core::CoreError::secret("nothing was entered"));
    return line;
}

} // namespace

std::string without_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::expected<std::string, core::CoreError> read_secret_line(int descriptor)
{
    std::string line;
    for (;;) {
        char c = 0;
        const auto got = ::read(descriptor, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(core::CoreError::secret(std::strerror(errno)));
        if (got == 0)
            break;
        line.push_back(c);
        if (c == '\n')
            break;
    }
    return checked(std::move(line));
}

std::expected<std::string, core::CoreError> ask_secret(std::string_view prompt)
{
    if (::isatty(STDIN_FILENO) != 1)
        return read_secret_line(STDIN_FILENO);
    const auto shown = fmt::format("{}: ", prompt);
    auto line = platform::read_hidden_line(shown);
    // Standard input is a terminal but not the controlling one: ask there instead.
    if (!line && line.error().kind == platform::PromptErrorKind::no_terminal)
        line = platform::read_hidden_line_on(STDIN_FILENO, shown);
    if (!line)
        return std::unexpected(core::CoreError::secret(line.error().text));
    return checked(std::move(*line));
}

} // namespace stallwick::cli
