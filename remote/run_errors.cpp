/*
 * Turns what a failed run left behind (exit code, error output and, for ssh, the host) into one
 * ProviderError whose kind says what went wrong. The error output is joined into one line and
 * searched in lower case for known phrases. In classify_run_error the first match wins, so the
 * order of its tests carries meaning: ssh's own failures, then lost connections and signals, then
 * the program's words, and the bare exit code last. Errors marked maybe_made are for runs that
 * were cut off and may already have done their work.
 */
#include "remote/run_errors.hpp"

#include "platform/text.hpp"

#include <cstring>
#include <fmt/format.h>
#include <initializer_list>

namespace stallwick::remote {

using provider::ProviderError;

namespace {

// The phrases must be in lower case, as the callers pass text that has been lowered.
bool has_any(std::string_view text, std::initializer_list<std::string_view> phrases)
{
    for (auto phrase : phrases) {
        if (text.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// Joins the lines that say something: "error: a", an empty line and "error: b" give "a; b".
std::string run_error_message(std::string_view error_output)
{
    std::string message;
    while (!error_output.empty()) {
        auto end = error_output.find('\n');
        auto line = error_output.substr(0, end);
        // The last line may have no line break. Without this case end + 1 would wrap to 0 and the
        // same text would be read for ever.
        error_output = end == std::string_view::npos ? std::string_view() : error_output.substr(end + 1);
        line = text::trim_ascii_space(line);
        // Seven is the length of "error: ". The loop also takes off a prefix that is repeated.
        while (line.starts_with("error: "))
            line.remove_prefix(7);
        // ssh's notice about a new key is no failure. Were it kept, is_lost_connection would no
        // longer see a silent 255 as silent.
        if (line.empty() || line.starts_with("Warning: Permanently added"))
            continue;
        if (!message.empty())
            message += "; ";
        message += line;
    }
    return message;
}

bool says_connection_lost(std::string_view error_output)
{
    return has_any(text::ascii_lower(error_output),
        { "closed by remote host", "client_loop: send disconnect", "packet_write_wait", "read from remote host" });
}

namespace {

constexpr std::string_view k_went_away = " went away part-way: ";
constexpr std::string_view k_ended_by_signal = " was ended by signal ";

} // namespace

// A remote exit code of 143 arrives here as 143 - 128 = 15 and reads "signal 15 (SIGTERM)". A
// number without a name shows as "SIG?".
ProviderError ended_by_signal(std::string_view program, int signal)
{
    const char* name = sigabbrev_np(signal);
    return ProviderError::unreachable(fmt::format("{}{}{} (SIG{}) before it had finished", program, k_ended_by_signal,
                                          signal, name != nullptr ? name : "?"))
        .maybe_made();
}

ProviderError stopped_error(std::string_view doing)
{
    return ProviderError::stopped(doing, true);
}

bool is_lost_connection(
    std::optional<int> exit_code, std::string_view error_output, const std::optional<std::string>& over_ssh)
{
    // 255 is ssh's own failure, and one that says nothing is a connection that went: a run
    // through a shared connection is not told why its master's connection ended.
    return over_ssh
        && (says_connection_lost(error_output) || (exit_code == 255 && run_error_message(error_output).empty()));
}

// Gives an error whatever it is passed, even code 0 with no text, so the caller must already have
// judged the run as failed.
ProviderError classify_run_error(std::optional<int> exit_code, std::string_view error_output,
    const std::optional<std::string>& over_ssh, const RunWords& words)
{
    const std::string message = run_error_message(error_output);
    const std::string search = text::ascii_lower(message);
    const bool ssh = over_ssh.has_value();
    // Shells word this differently: some write "command not found" after the program's name,
    // others just "not found".
    const std::string command_not_found = text::ascii_lower(words.program) + ": command not found";
    const std::string not_found = text::ascii_lower(words.program) + ": not found";

    if (ssh
        && has_any(search,
            { "host key verification failed", "no ed25519 host key is known", "host key is known for",
                "remote host identification has changed" }))
        return ProviderError::untrusted("this computer does not know that server's SSH key. Save the connection "
                                        "with the server's fingerprint, or connect to it once with ssh in a terminal");
    // The open bracket belongs to ssh's own wording, as in "Permission denied (publickey)". A
    // plain "permission denied" from the program goes on to the access test further down.
    if (ssh && has_any(search, { "permission denied (", "too many authentication failures" }))
        return ProviderError::auth(fmt::format("SSH did not accept any of your keys ({}). Stallwick signs in with "
                                               "your SSH key or agent, never a password: add your key to that "
                                               "server first",
            message));
    // These are taken as ssh never having got through, so they are not marked maybe_made.
    // "Connection to nas closed by remote host" does not contain "connection closed by" and passes
    // on to the lost-connection test.
    if (ssh
        && has_any(search,
            { "could not resolve hostname", "connection refused", "connection timed out", "no route to host",
                "network is unreachable", "connection closed by", "operation timed out" }))
        return ProviderError::unreachable(message);
    // An ssh session that was up and then went away: the command may have been cut part-way.
    if (is_lost_connection(exit_code, error_output, over_ssh))
        return ProviderError::unreachable(fmt::format("the connection to {} was lost: {}", *over_ssh,
                                              message.empty() ? "ssh ended with code 255" : message))
            .maybe_made();
    // The host's shell ends with 128 + N when signal N ended the program (remote_run_text).
    if (ssh && exit_code && *exit_code > 128 && *exit_code < 128 + 65)
        return ended_by_signal(fmt::format("{} on {}", words.program, *over_ssh), *exit_code - 128);
    // 127 is the shell's code for a command it cannot find. The text is searched as well, for runs
    // that end with another code.
    if (exit_code == 127 || has_any(search, { command_not_found, not_found }))
        return ProviderError::unreachable(std::string(ssh ? words.missing_there : words.missing_here));
    // A socket that exists but turns the user away also says "failed to connect". With "permission
    // denied" in the text it is left for the access test below and becomes forbidden.
    if (has_any(search,
            { "failed to connect socket", "failed to connect to the hypervisor", "no connection driver available" })
        && !has_any(search, { "permission denied" }))
        return ProviderError::unreachable(
            fmt::format("{} is not running there, or has no such address: {}", words.service, message));
    // The program's words when its service closed its connection mid-call (it was stopped or
    // died); one that never opened its connection did nothing, as above.
    if (has_any(search,
            { "end of file while reading data", "client socket is closed", "cannot recv data", "disconnected from",
                "connection reset by peer" }))
        return ProviderError::unreachable(fmt::format("{}{}{}", words.service, k_went_away, message)).maybe_made();
    // The advice is added with nothing in between, so it has to bring its own space or
    // punctuation.
    if (has_any(search,
            { "authentication unavailable", "authentication failed", "access denied", "permission denied", "polkit" }))
        return ProviderError::forbidden(message + std::string(words.access_advice));
    if (has_any(search,
            { "failed to get domain", "domain not found", "snapshot not found", "no domain snapshot with matching name",
                "storage pool not found", "failed to get pool" }))
        return ProviderError::not_found(message);
    if (has_any(search,
            { "not supported by the connection driver", "operation not supported", "unsupported configuration" }))
        return ProviderError::refused(message);
    // Words that no test knows are passed on unchanged, so the user still sees what the program
    // said.
    if (!message.empty())
        return ProviderError::refused(message);
    // Nothing was said, so the code is all there is to tell; "none" stands for a program that a
    // signal ended.
    return ProviderError::refused(
        fmt::format("the command ended with code {}", exit_code ? std::to_string(*exit_code) : std::string("none")));
}

} // namespace stallwick::remote
