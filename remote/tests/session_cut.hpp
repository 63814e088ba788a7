#pragma once

// For tests that cut an SSH connection from the host's side: the processes of /proc, and the
// loopback sshd's session processes above a command it runs.

#include "platform/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace stallwick::remote::testing {

// A file of /proc/<pid>, empty when the process is gone. Such a file may fail to read part-way
// when its process ends meanwhile (libstdc++'s streams then throw), so it is read by hand.
inline std::string cut_session_proc_file(pid_t pid, const char* name)
{
    const int fd = ::open(fmt::format("/proc/{}/{}", pid, name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

// The command line of a process, its words joined by blanks; empty when it is gone.
inline std::string cut_session_command_line(pid_t pid)
{
    std::string words = cut_session_proc_file(pid, "cmdline");
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}

inline pid_t cut_session_parent(pid_t pid)
{
    const std::string stat = cut_session_proc_file(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The process whose command line begins with `start`, or none yet. Reading /proc fails now
// and then while processes come and go: that look finds none.
inline std::optional<pid_t> cut_session_find(const std::string& start)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), stallwick::text::is_ascii_digit))
            continue;
        if (cut_session_command_line(std::stoi(name)).starts_with(start))
            return std::stoi(name);
    }
    return std::nullopt;
}

// The sshd session processes above `pid` (a command a session runs, or one its shell runs),
// without the listener above them.
inline std::vector<pid_t> cut_session_sessions(pid_t pid)
{
    pid_t p = cut_session_parent(pid);
    if (p > 1 && !cut_session_command_line(p).starts_with("sshd: "))
        p = cut_session_parent(p); // the session's shell
    std::vector<pid_t> sessions;
    for (; p > 1; p = cut_session_parent(p)) {
        const auto command = cut_session_command_line(p);
        if (!command.starts_with("sshd: ") || command.find("[listener]") != std::string::npos)
            break;
        sessions.push_back(p);
    }
    return sessions;
}

// Kills the sshd session processes above `pid`, which cuts that session's connection as a
// network would. The processes killed.
inline std::vector<pid_t> cut_session_above(pid_t pid)
{
    auto sessions = cut_session_sessions(pid);
    for (pid_t p : sessions)
        ::kill(p, SIGKILL);
    return sessions;
}

} // namespace stallwick::remote::testing
