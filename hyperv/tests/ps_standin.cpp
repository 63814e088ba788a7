// A stand-in for powershell.exe on a Hyper-V host, started by the test sshd as the one
// command of every session: `ps_standin <folder>`. It checks that ssh asked for the exact
// loop command, then reads one encoded script per line as the loop would, tells which of
// Stallwick's scripts it is and with which arguments (each written to <folder>/log), and
// answers from <folder>/answers/<script>.txt followed by "SWEND".
//
// A file <folder>/cue-<script> (taken away once read) changes the next run of that script:
//   die       end at once without answering (exit status 3)
//   ended     the same with exit status 1, as a PowerShell killed on Windows ends
//   quit      answer, then end once the answer's mark is written (exit status 0)
//   leave     answer in full with its "SWEND", then end before the mark is read (exit status 0);
//             "leave TEXT" writes the line TEXT after that "SWEND" first
//   killed    kill itself in the middle of the script (SIGKILL), having answered nothing
//   cut       cut its session's connection in the middle of the script (the sshd processes
//             above it killed), having answered nothing
//   crash     end in the middle of the script with PowerShell's error records, as CLIXML, on
//             its error output (exit status 1)
//   crash-split C N
//             the same with a message in German, all written at once, so that its byte 4096
//             falls N bytes into the character C of the message
//   hang      never answer
//   flood     write 20000 bytes of error output, then answer
//   late MS   answer after MS milliseconds
//   stray     write an "SWEND" line of its own before the answer
//   ghost     write first what an earlier, abandoned script left: an answer and its mark
//   broken    answer with half a line, no line end, before the loop's "SWEND"
//   endless   write one line without end until the session lets go of the output
// A PowerShell that ends (die, quit, leave) leaves on its error output the progress record that
// Windows PowerShell writes there as CLIXML when that output is a pipe.
// <folder>/cue-start does the same for the start: "refuse" ends it at once with the error
// output of a host that has no powershell.exe, "broke" with PowerShell's own error record of a
// loop that could not begin, as CLIXML (exit status 1); "progress" writes that progress record
// without a line end, as Windows PowerShell does when it first loads its modules, and goes on.
//
// The sftp subsystem is served by the system's sftp-server inside <folder>/root (set up by
// StandinHost::serve_files), so the host's drive C: is <folder>/root/C:. The cue "cut N" of
// "sftp" ends the next sftp session after N bytes from the client; "hold N" lets N bytes reach
// sftp-server and swallows the rest unanswered, until the client goes. The part-file finishing
// script, the take-in preparation and the image removal, unless an answer is recorded for them,
// work on the files there for real.

#include "hyperv/embedded_scripts.hpp"
#include "hyperv/ps_script.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "remote/tests/session_cut.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace stallwick;
using nlohmann::json;

namespace {

fs::path g_folder;

void log_line(const std::string& line)
{
    std::ofstream(g_folder / "log", std::ios::app) << line << '\n';
}

std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cue for a script, taken away so that it counts once.
std::string take_cue(const std::string& name)
{
    const auto path = g_folder / ("cue-" + name);
    if (!fs::exists(path))
        return {};
    auto cue = std::string(text::trim_ascii_space(read_whole(path)));
    fs::remove(path);
    return cue;
}

void write_out(const std::string& text)
{
    std::cout << text << std::flush;
}

// Set by the cue quit: the process ends after the next mark.
bool g_quit_after_mark = false;
// Set by the cue leave: the process ends after the script's own end line, and what it writes
// after that line first.
bool g_leave_after_answer = false;
std::string g_leave_words;

const std::string k_clixml_head
    = "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">";
const std::string k_progress_record
    = "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
      "<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules "
      "for first use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD>"
      "</PR></MS></Obj>";

[[noreturn]] void end_as_powershell(int status)
{
    std::cerr << k_clixml_head << k_progress_record << "</Objs>\r\n" << std::flush;
    std::_Exit(status);
}

constexpr std::string_view k_error_open = "<S S=\"Error\">";

std::string error_record(std::string_view line)
{
    return std::string(k_error_open) + std::string(line) + "_x000D__x000A_</S>";
}

// The lines after an error record's message, to the end of the document.
std::string record_details()
{
    return error_record("At line:1 char:1") + error_record("+ Start-VM -VM $v") + error_record("+ ~~~~~~~~~~~~~~~~")
        + error_record("    + CategoryInfo          : NotSpecified: (:) [Start-VM], VirtualizationException")
        + error_record("    + FullyQualifiedErrorId : OperationFailed,Microsoft.HyperV.PowerShell.Commands.StartVM")
        + error_record(" ") + "</Objs>";
}

// PowerShell's record of an error that ended it, as it writes it to a piped error output.
[[noreturn]] void crash_as_powershell()
{
    std::cerr << k_clixml_head << error_record("Start-VM : 'web' failed to start.") << error_record("")
              << error_record("Synthetic SCSI Controller (Instance ID 6F2A1B3C-0D4E-4F5A-8B6C-7D8E9F0A1B2C): Failed "
                              "to Power on with Error 'General access denied error'.")
              << record_details() << std::flush;
    std::_Exit(1);
}

// As crash_as_powershell, with the message "Start-VM : Zugriff verweigert für 'web😀'.", all
// written at once, its byte 4096 `into` bytes inside the first `character` of the message (a
// progress record before it as long as that takes): a reader of 4096 bytes at a time cuts the
// character there.
[[noreturn]] void crash_across_a_read(const std::string& character, std::size_t into)
{
    const std::string message = "Start-VM : Zugriff verweigert f\xC3\xBCr 'web\xF0\x9F\x98\x80'.";
    const auto inside = message.find(character);
    if (character.empty() || inside == std::string::npos || into == 0 || into >= character.size())
        std::_Exit(2);
    const std::string activity = "Preparing modules for first use.";
    const auto padded = [&](std::size_t length) {
        std::string progress = k_progress_record;
        progress.replace(progress.find(activity), activity.size(), activity + std::string(length, '.'));
        return progress;
    };
    const auto before = k_clixml_head.size() + padded(0).size() + k_error_open.size() + inside;
    const std::size_t at = 4096 - into;
    if (before > at)
        std::_Exit(2);
    const std::string output = k_clixml_head + padded(at - before) + error_record(message) + record_details() + "\r\n";
    for (std::size_t written = 0; written < output.size();) {
        const auto put = ::write(2, output.data() + written, output.size() - written);
        if (put <= 0)
            std::_Exit(3);
        written += static_cast<std::size_t>(put);
    }
    std::_Exit(1);
}

// Kills the sshd processes of this session (not the listener above them), as a network that
// breaks would end the connection.
[[noreturn]] void cut_own_session()
{
    pid_t p = ::getppid();
    while (p > 1 && !remote::testing::cut_session_command_line(p).starts_with("sshd: "))
        p = remote::testing::cut_session_parent(p);
    std::vector<pid_t> session;
    for (; p > 1; p = remote::testing::cut_session_parent(p)) {
        const auto command = remote::testing::cut_session_command_line(p);
        if (!command.starts_with("sshd: ") || command.find("[listener]") != std::string::npos)
            break;
        session.push_back(p);
    }
    for (const pid_t q : session)
        ::kill(q, SIGKILL);
    std::_Exit(0);
}

struct Script {
    std::string name;
    json arguments;
};

// The scripts that go to the host behind a shared piece, and that piece.
const std::map<std::string, std::string> k_shared_pieces {
    { "hardware", "boot-table" },
    { "guest-edit", "boot-table" },
    { "checkpoint-delete", "checkpoint-lookup" },
    { "checkpoint-rollback", "checkpoint-lookup" },
    { "backup-list", "backup-prelude" },
    { "backup-delete", "backup-prelude" },
    { "backup-protect", "backup-prelude" },
    { "backup-verify", "backup-prelude" },
    { "backup-restore", "backup-prelude" },
};

// The script and its arguments, when the text is laid out as Stallwick encodes them.
std::optional<Script> identify(const std::string& text)
{
    const std::string start = "\ntry {\n$A = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
    const std::string end_of_arguments = "')) | ConvertFrom-Json\n";
    const std::string catch_block
        = "\n} catch {\n$e = $_\n[Console]::Out.Write('SWERR:' + (ConvertTo-Json -Compress -InputObject @{ message = "
          "\"$($e.Exception.Message)\"; category = \"$($e.CategoryInfo.Category)\"; id = \"$($e.FullyQualifiedErrorId)"
          "\" }) + \"`n\")\n}\n";
    std::string_view rest(text);
    if (!rest.starts_with(hyperv::scripts::prelude))
        return std::nullopt;
    rest.remove_prefix(hyperv::scripts::prelude.size());
    if (!rest.starts_with(start) || !rest.ends_with(catch_block))
        return std::nullopt;
    rest.remove_prefix(start.size());
    rest.remove_suffix(catch_block.size());
    const auto split = rest.find(end_of_arguments);
    if (split == std::string_view::npos)
        return std::nullopt;
    const auto arguments = platform::base64_decode(rest.substr(0, split));
    if (!arguments)
        return std::nullopt;
    auto parsed = json::parse(*arguments, nullptr, false);
    // Compact, members in byte order: exactly what json writes again.
    if (parsed.is_discarded() || parsed.dump() != *arguments)
        return std::nullopt;
    const std::string_view body = rest.substr(split + end_of_arguments.size());
    for (const auto& script : hyperv::scripts::all()) {
        if (body == script.text)
            return Script { std::string(script.name), std::move(parsed) };
    }
    // A shared piece and a script: named after the script when it is the piece that script
    // needs, else "<piece>+<script>", so a wrong piece shows in the log.
    for (const auto& piece : hyperv::scripts::all()) {
        if (!body.starts_with(piece.text))
            continue;
        for (const auto& script : hyperv::scripts::all()) {
            if (body.substr(piece.text.size()) != script.text)
                continue;
            const auto needed = k_shared_pieces.find(std::string(script.name));
            const bool own = needed != k_shared_pieces.end() && needed->second == piece.name;
            return Script { own ? std::string(script.name) : std::string(piece.name) + "+" + std::string(script.name),
                std::move(parsed) };
        }
    }
    return std::nullopt;
}

std::string failure(const std::string& message)
{
    return "SWERR:" + json { { "message", message }, { "category", "" }, { "id", "" } }.dump() + "\n";
}

// The recorded answer; for a guest list asked for one id, only that guest's entry.
std::string answer_for(const Script& script)
{
    const std::string id = script.arguments.is_object() && script.arguments.contains("id")
        ? script.arguments["id"].get<std::string>()
        : std::string();
    const auto own = g_folder / "answers" / (script.name + "-" + id + ".txt");
    const auto shared = g_folder / "answers" / (script.name + ".txt");
    if (!id.empty() && fs::exists(own))
        return read_whole(own);
    if (!fs::exists(shared))
        return failure("the stand-in has no answer for " + script.name);
    std::string recorded = read_whole(shared);
    if (script.name != "guests" || id.empty())
        return recorded;
    auto answer = json::parse(recorded.substr(recorded.find("SWJSON:") + 7));
    json kept = json::array();
    for (const auto& guest : answer["guests"]) {
        if (text::ascii_lower(guest["id"].get<std::string>()) == id)
            kept.push_back(guest);
    }
    if (kept.empty())
        return failure("SW[notfound] there is no guest with id " + id + " on this host");
    answer["guests"] = kept;
    return "SWJSON:" + answer.dump() + "\n";
}

constexpr const char* k_sftp_server = "/usr/lib/openssh/sftp-server";

// A host path (C:\\...) as the file inside the stand-in's root.
fs::path on_drive(const std::string& host_path)
{
    std::string relative = host_path;
    for (auto& c : relative) {
        if (c == '\\')
            c = '/';
    }
    return g_folder / "root" / relative;
}

std::string part_finish(const json& arguments)
{
    const std::string part = arguments.value("part", "");
    const std::string final_path = arguments.value("final", "");
    if (!text::ascii_lower(part).ends_with(".swpart")
        || text::ascii_lower(part) != text::ascii_lower(final_path + ".swpart"))
        return failure("SW[invalid] not a part file of Stallwick's");
    std::error_code error;
    if (!arguments.value("keep", false)) {
        fs::remove(on_drive(part), error);
        return "SWJSON:{\"ok\":true}\n";
    }
    const auto got = fs::exists(on_drive(part)) ? fs::file_size(on_drive(part)) : 0;
    const auto size = arguments.value("size", std::uint64_t { 0 });
    if (got != size) {
        fs::remove(on_drive(part), error);
        return failure("SW[refused] only " + std::to_string(got) + " of " + std::to_string(size)
            + " bytes arrived; the part copied was removed");
    }
    // Rename-Item never replaces a file.
    if (fs::exists(on_drive(final_path))) {
        fs::remove(on_drive(part), error);
        return failure("Cannot create a file when that file already exists.");
    }
    fs::rename(on_drive(part), on_drive(final_path));
    return "SWJSON:" + json { { "path", final_path } }.dump() + "\n";
}

// Where a disk image sent to the host goes: refused when the final file is there already; a
// part file left from before is removed.
std::string disk_take_in(const json& arguments)
{
    const std::string store = arguments.value("store", "");
    const std::string final_path = store + "\\" + arguments.value("name", "");
    if (fs::exists(on_drive(final_path)))
        return failure("SW[refused] there is a file " + final_path + " already");
    std::error_code ignored;
    fs::remove(on_drive(final_path + ".swpart"), ignored);
    return "SWJSON:" + json { { "part", final_path + ".swpart" }, { "final", final_path } }.dump() + "\n";
}

// An image brought in is removed; no guest of the stand-in uses one.
std::string image_remove(const json& arguments)
{
    const std::string path = arguments.value("path", "");
    if (!text::ascii_lower(path).ends_with(".vhdx"))
        return failure("SW[invalid] " + path + " is not a disk image Stallwick brought in");
    std::error_code ignored;
    fs::remove(on_drive(path), ignored);
    return "SWJSON:{\"kept\":false}\n";
}

// sftp-server in the stand-in's root; with a cut or hold cue, only so many bytes reach it.
int serve_sftp()
{
    const std::string cue = take_cue("sftp");
    log_line("sftp");
    const auto root = g_folder / "root";
    if (!fs::exists(root / std::string(k_sftp_server).substr(1))) {
        std::cerr << "this stand-in serves no files\n";
        return 1;
    }
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
        std::perror("chroot");
        return 1;
    }
    const bool holds = cue.starts_with("hold ");
    if (!cue.starts_with("cut ") && !holds) {
        ::execl(k_sftp_server, "sftp-server", nullptr);
        std::perror("sftp-server");
        return 1;
    }
    const auto limit = std::strtoull(cue.c_str() + (holds ? 5 : 4), nullptr, 10);
    int into[2];
    if (::pipe(into) != 0)
        return 1;
    // sftp-server gone on its own: the session ends with it, rather than wait for input.
    std::signal(SIGCHLD, [](int) { std::_Exit(1); });
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(into[0], 0);
        ::close(into[0]);
        ::close(into[1]);
        ::execl(k_sftp_server, "sftp-server", nullptr);
        std::_Exit(127);
    }
    ::close(into[0]);
    std::uint64_t passed = 0;
    char buffer[65536];
    while (passed < limit) {
        const auto got = ::read(0, buffer, std::min<std::uint64_t>(sizeof buffer, limit - passed));
        if (got <= 0)
            break;
        for (ssize_t written = 0; written < got;) {
            const auto put = ::write(into[1], buffer + written, static_cast<std::size_t>(got - written));
            if (put <= 0)
                break;
            written += put;
        }
        passed += static_cast<std::uint64_t>(got);
    }
    // Held: the client waits for answers that never come, until it goes itself.
    while (holds && passed >= limit && ::read(0, buffer, sizeof buffer) > 0) { }
    std::signal(SIGCHLD, SIG_DFL);
    if (passed >= limit)
        ::kill(child, SIGKILL);
    ::close(into[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::_Exit(passed >= limit ? 1 : 0);
}

void run(const Script& script)
{
    if (script.name == "mark") {
        write_out("SWMARK:" + script.arguments["mark"].get<std::string>() + "\n");
        return;
    }
    const std::string cue = take_cue(script.name);
    if (cue == "die")
        end_as_powershell(3);
    if (cue == "ended")
        end_as_powershell(1);
    if (cue == "quit")
        g_quit_after_mark = true;
    if (cue == "leave" || cue.starts_with("leave ")) {
        g_leave_after_answer = true;
        g_leave_words = cue.size() > 6 ? cue.substr(6) + "\r\n" : std::string();
    }
    if (cue == "killed")
        ::raise(SIGKILL);
    if (cue == "cut")
        cut_own_session();
    if (cue == "crash")
        crash_as_powershell();
    if (cue.starts_with("crash-split ")) {
        // "crash-split <character> <bytes of it before byte 4096>"
        const auto space = cue.rfind(' ');
        crash_across_a_read(cue.substr(12, space - 12), std::strtoul(cue.c_str() + space + 1, nullptr, 10));
    }
    if (cue == "hang") {
        // Never answers; ends once the session lets go of its input, so a dropped process
        // does not outlive its test.
        std::string ignored;
        while (std::getline(std::cin, ignored)) { }
        std::_Exit(0);
    }
    if (cue == "flood") {
        // Two-byte characters, so that a cut can fall inside one.
        std::string noise;
        while (noise.size() < 20000)
            noise += "\xC3\xA9";
        std::cerr << noise << std::flush;
    }
    if (cue.starts_with("late "))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(cue.c_str() + 5)));
    if (cue == "stray")
        write_out("SWEND\n");
    if (cue == "ghost")
        write_out("SWJSON:{\"stale\":true}\nSWEND\nSWMARK:00000000000000000000000000000000\nSWEND\n");
    if (cue == "endless") {
        const std::string block(65536, 'x');
        while (std::cout)
            write_out(block);
        std::_Exit(0);
    }
    if (cue == "broken") {
        write_out("SWJSON:{\"cut\":");
        return;
    }
    // The file copies' own scripts work on the stand-in's drive for real, unless an answer is
    // recorded for them.
    const bool recorded = fs::exists(g_folder / "answers" / (script.name + ".txt"));
    if (script.name == "part-finish" && !recorded) {
        write_out(part_finish(script.arguments));
        return;
    }
    if (script.name == "disk-take-in" && !recorded) {
        write_out(disk_take_in(script.arguments));
        return;
    }
    if (script.name == "image-remove" && !recorded) {
        write_out(image_remove(script.arguments));
        return;
    }
    write_out(answer_for(script));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: ps_standin <folder>\n";
        return 2;
    }
    g_folder = argv[1];
    std::ofstream(g_folder / "pid") << ::getpid() << '\n';
    const char* command = std::getenv("SSH_ORIGINAL_COMMAND");
    if (command && std::string_view(command) == k_sftp_server)
        return serve_sftp();
    if (!command || command != hyperv::ps_loop_command()) {
        log_line(std::string("wrong command: ") + (command ? command : "(none)"));
        std::cerr << "the stand-in was not started with the loop command\n";
        return 1;
    }
    log_line("start");
    const auto start_cue = take_cue("start");
    if (start_cue == "refuse") {
        std::cerr << "'powershell.exe' is not recognized as an internal or external command,\r\n"
                     "operable program or batch file.\r\n";
        return 1;
    }
    if (start_cue == "progress")
        std::cerr << k_clixml_head << k_progress_record << "</Objs>" << std::flush;
    if (start_cue == "broke") {
        std::cerr << "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
                     "<S S=\"Error\">Exception setting \"OutputEncoding\": \"The handle is invalid._x000D__x000A_</S>"
                     "<S S=\"Error\">\"_x000D__x000A_</S><S S=\"Error\">At line:1 char:1_x000D__x000A_</S>"
                     "<S S=\"Error\">+ [Console]::OutputEncoding=[Text.Encoding]::UTF8; $ProgressPreference=' "
                     "..._x000D__x000A_</S>"
                     "<S S=\"Error\">+ "
                     "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~_x000D__x000A_</S>"
                     "<S S=\"Error\">    + CategoryInfo          : NotSpecified: (:) [], "
                     "SetValueInvocationException_x000D__x000A_</S>"
                     "<S S=\"Error\">    + FullyQualifiedErrorId : ExceptionWhenSetting_x000D__x000A_</S>"
                     "<S S=\"Error\"> _x000D__x000A_</S></Objs>\r\n"
                  << std::flush;
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        const auto text = platform::base64_decode(line);
        const auto script = text ? identify(*text) : std::nullopt;
        if (!script) {
            log_line("unknown script");
            write_out(failure("the stand-in does not know that script") + "SWEND\n");
            continue;
        }
        if (script->name != "mark")
            log_line(script->name + " " + script->arguments.dump());
        run(*script);
        write_out("SWEND\n");
        if (g_leave_after_answer) {
            write_out(g_leave_words);
            end_as_powershell(0);
        }
        if (script->name == "mark" && g_quit_after_mark)
            end_as_powershell(0);
    }
    return 0;
}
