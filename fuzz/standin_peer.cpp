// The other end of the kept virsh and of the PowerShell session for the fuzz targets that
// drive them (virsh_shell, ps_session): started in place of virsh, or of ssh for a Hyper-V
// host, it reads requests as the real peer does and answers each from a file the target
// wrote before sending it.
//
//   standin_peer virsh FILE        (virsh given no command)
//   standin_peer SSH-ARGUMENTS...  (as ssh to a Hyper-V host; the file is $STALLWICK_FUZZ_ANSWER)
//
// A virsh request is the three lines of virsh_shell.hpp, its marker the word after
// "echo --err " on the first; a PowerShell request is two encoded scripts, the second the
// mark script, whose argument "mark" is its mark. The answer file is:
//
//   action (1 byte), exit code (1 byte), the output's length (4 bytes, little endian),
//   standard output, error output
//
// with every "@M@" in either stream replaced by the marker (or the mark). The action:
//   0  writes both streams and then the lines the request's own end would give: "M done" on
//      each stream for virsh, "SWMARK:<mark>" and "SWEND" for PowerShell
//   1  writes both streams and exits with the code
//   2  writes both streams and nothing more (the request waits for its limit)
//   3  exits with the code before writing anything
// Error output goes first, so that a process that ends has written all of it.

#include "fuzz/peer_marker.hpp"
#include "platform/base64.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

void write_all(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(descriptor, bytes.data(), bytes.size());
        if (written <= 0)
            std::_Exit(9);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The mark the mark script carries: its arguments are base64 JSON inside the script text.
std::string mark_of(std::string_view line)
{
    const auto script = stallwick::platform::base64_decode(line);
    if (!script)
        return "no-mark";
    const std::string_view text(*script);
    const std::string_view open = "FromBase64String('";
    const auto from = text.find(open);
    const auto to = from == std::string_view::npos ? from : text.find('\'', from + open.size());
    if (to == std::string_view::npos)
        return "no-mark";
    const auto arguments = stallwick::platform::base64_decode(text.substr(from + open.size(), to - from - open.size()));
    const std::string_view key = "\"mark\":\"";
    const auto at = arguments ? arguments->find(key) : std::string::npos;
    if (at == std::string::npos)
        return "no-mark";
    const auto end = arguments->find('"', at + key.size());
    return arguments->substr(at + key.size(), end - at - key.size());
}

bool read_line(std::string& line)
{
    return static_cast<bool>(std::getline(std::cin, line));
}

// Answers one request whose marker is known; false when the process is to end.
bool answer(const char* file, bool virsh, const std::string& marker)
{
    std::ifstream in(file, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int action = whole.empty() ? 0 : static_cast<unsigned char>(whole[0]) % 4;
    const int code = whole.size() < 2 ? 0 : static_cast<unsigned char>(whole[1]);
    if (action == 3)
        std::_Exit(code);
    const std::string_view streams = whole.size() < 6 ? std::string_view() : std::string_view(whole).substr(6);
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4 && i + 2 < whole.size(); ++i)
        length |= std::size_t { static_cast<unsigned char>(whole[i + 2]) } << (8 * i);
    length = std::min(length, streams.size());
    const std::string output = stallwick::fuzz::with_marker(streams.substr(0, length), marker);
    const std::string errors = stallwick::fuzz::with_marker(streams.substr(length), marker);
    write_all(2, errors);
    write_all(1, output);
    if (action == 1)
        std::_Exit(code);
    if (action == 2)
        return true;
    if (virsh) {
        write_all(2, "error: " + marker + " done\n");
        write_all(1, marker + " done\n\n");
    } else {
        const bool ended = output.empty() || output.back() == '\n';
        write_all(1, (ended ? "" : "\n") + std::string("SWMARK:") + marker + "\nSWEND\n");
    }
    return true;
}

int serve_virsh(const char* file)
{
    std::string line;
    for (;;) {
        if (!read_line(line))
            return 0;
        const std::string_view begin = "echo --err ";
        if (!line.starts_with(begin))
            continue;
        const std::string marker = line.substr(begin.size(), line.find(' ', begin.size()) - begin.size());
        std::string batch;
        std::string end;
        if (!read_line(batch) || !read_line(end))
            return 0;
        if (!answer(file, true, marker))
            return 0;
    }
}

int serve_powershell(const char* file)
{
    std::string script;
    std::string mark;
    for (;;) {
        if (!read_line(script) || !read_line(mark))
            return 0;
        if (!answer(file, false, mark_of(mark)))
            return 0;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string_view(argv[1]) == "virsh")
        return serve_virsh(argv[2]);
    if (const char* file = std::getenv("STALLWICK_FUZZ_ANSWER"))
        return serve_powershell(file);
    std::cerr << "usage: standin_peer virsh FILE, or as ssh with STALLWICK_FUZZ_ANSWER set\n";
    return 2;
}
