/*
 * Gets a secret from a terminal without echo or, when standard input is not one, from its next
 * line; both ways end in the same trimming and emptiness check. The piped way polls the input
 * together with a private pipe, so a stop request can end a wait that has no time limit.
 */
#include "cli/ask_secret.hpp"

#include "platform/prompt.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

namespace stallwick::cli {

namespace {

std::expected<std::string, core::CoreError> checked(std::string line)
{
    line = without_line_end(std::move(line));
    // Tested after trimming, so a bare "\r\n" counts as nothing, while "pw \r\n" yields "pw " with
    // its blank.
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

std::expected<std::string, core::CoreError> read_secret_line(int descriptor, const std::stop_token& stop)
{
    // A stop writes to the pipe, which ends the wait for the next byte.
    int wake[2] = { -1, -1 };
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(core::CoreError::secret(std::strerror(errno)));
    // Declared before the stop callback so that it is destroyed after it: the callback's
    // destructor waits for a call running on another thread, so the write never meets a closed
    // descriptor.
    const struct Closed {
        int* fds;
        ~Closed()
        {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    } closed { wake };
    // When the stop was requested earlier, this runs at once and the first poll finds the byte.
    const std::stop_callback woken(stop, [&wake] {
        const char byte = 1;
        [[maybe_unused]] auto ignored = ::write(wake[1], &byte, 1);
    });
    std::string line;
    for (;;) {
        pollfd watched[2] = { { descriptor, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(core::CoreError::secret(std::strerror(errno)));
        // Looked at before the input, so a stop wins when both are ready.
        if (watched[1].revents != 0)
            return std::unexpected(core::CoreError::secret("the input was interrupted"));
        char c = 0;
        const auto got = ::read(descriptor, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(core::CoreError::secret(std::strerror(errno)));
        // End of input also ends the line: "pw" without a line break is accepted, and no bytes at
        // all becomes the empty-line error.
        if (got == 0)
            break;
        line.push_back(c);
        if (c == '\n')
            break;
    }
    return checked(std::move(line));
}

std::expected<std::string, core::CoreError> ask_secret(std::string_view prompt, const std::stop_token& stop)
{
    if (::isatty(STDIN_FILENO) != 1)
        return read_secret_line(STDIN_FILENO, stop);
    const auto shown = fmt::format("{}: ", prompt);
    auto line = platform::read_hidden_line(shown, stop);
    // Standard input is a terminal but not the controlling one: ask there instead.
    if (!line && line.error().kind == platform::PromptErrorKind::no_terminal)
        line = platform::read_hidden_line_on(STDIN_FILENO, shown, stop);
    if (!line)
        return std::unexpected(core::CoreError::secret(line.error().text));
    return checked(std::move(*line));
}

} // namespace stallwick::cli
