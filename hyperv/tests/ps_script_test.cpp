// The loop command, the input line of a script, the script files as they are embedded, and
// what the host's answer lines and failures become.

#include "hyperv/embedded_scripts.hpp"
#include "hyperv/ps_script.hpp"
#include "hyperv/ps_session.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>

using namespace stallwick;
using namespace stallwick::hyperv;
using namespace stallwick::provider;
using nlohmann::json;
using stallwick::platform::base64_decode;
using stallwick::platform::base64_encode;

namespace {

std::size_t occurrences_in(std::string_view text, std::string_view piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        out.emplace_back(text.substr(start));
    return out;
}

const std::optional<std::string> k_ssh = "hv01";

} // namespace

TEST(PsLoop, TheCommandCarriesTheLoopAsUtf16Base64)
{
    const std::string command = ps_loop_command();
    const std::string prefix
        = "powershell.exe -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
    ASSERT_TRUE(command.starts_with(prefix));
    EXPECT_EQ(command, ps_loop_command());
    const auto bytes = base64_decode(command.substr(prefix.size()));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 2 * 457u);
    std::string loop;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        EXPECT_EQ((*bytes)[i + 1], '\0');
        loop += (*bytes)[i];
    }
    EXPECT_EQ(loop, scripts::loop);
    EXPECT_TRUE(
        loop.starts_with("[Console]::OutputEncoding=[Text.Encoding]::UTF8; $ProgressPreference='SilentlyContinue'; "
                         "$input | ForEach-Object { if (-not $_) { return }; try { & ([scriptblock]::Create("));
    EXPECT_TRUE(loop.ends_with("[Console]::Out.Write(\"SWEND`n\"); [Console]::Out.Flush() }"));
}

TEST(PsScripts, FilesReadAsTheHostMustRunThem)
{
    // The prelude: a line feed and 70 lines, each ended; the helpers every script may call.
    const auto prelude = lines(scripts::prelude);
    ASSERT_EQ(prelude.size(), 71u);
    EXPECT_EQ(prelude[0], "");
    EXPECT_EQ(prelude[1], "$ErrorActionPreference = 'Stop'");
    EXPECT_EQ(prelude[5],
        "function Out-SW($o) { [Console]::Out.Write('SWJSON:' + (ConvertTo-Json -InputObject $o -Depth 8 -Compress) "
        "+ \"`n\") }");
    EXPECT_EQ(prelude[6], "function Fail($kind, $text) { throw \"SW[$kind] $text\" }");
    EXPECT_EQ(prelude[70], "}");
    EXPECT_TRUE(scripts::prelude.ends_with("}\n"));
    for (const char* helper : { "function Get-SWVm($id) {", "function Slot($d) {", "function Find-Drive($v, $slot) {",
             "function Find-Card($v, $slot) {", "function Stores {", "function Need-Store($s) {", "function Media {",
             "function Need-Shutdown($v) {", "function Need-Off($v, $what) {", "function No-Checkpoints($v, $what) {",
             "function Only-Mine($v, $path) {" })
        EXPECT_EQ(occurrences_in(scripts::prelude, std::string("\n") + helper), 1u) << helper;
    EXPECT_NE(scripts::prelude.find("'*\\9F8233AC-BE49-4C79-8EE3-E7E1985B2077'"), std::string_view::npos);

    const auto backup = lines(scripts::backup_prelude);
    ASSERT_EQ(backup.size(), 10u);
    EXPECT_EQ(backup[1], "function Find-Backup($store, $id) {");
    EXPECT_EQ(backup[9],
        "function Save-Meta($b) { [IO.File]::WriteAllText($b.file, (ConvertTo-Json -InputObject $b.meta -Depth 6)) }");

    EXPECT_EQ(scripts::probe, "\nOut-SW @{ host = $env:COMPUTERNAME }\n");
    EXPECT_NE(scripts::boot_table.find(
                  "[ordered]@{ cd = 'CD'; ide = 'IDE'; network = 'LegacyNetworkAdapter'; floppy = 'Floppy' }"),
        std::string_view::npos);

    // Each operation's script answers once with Out-SW; those about one guest find it by $A.id.
    struct Case {
        std::string_view script;
        std::vector<std::string_view> reads;
    };
    const std::vector<Case> cases = {
        { scripts::host_check,
            { "Get-CimInstance Win32_OperatingSystem", "Get-Module -ListAvailable Hyper-V", "Get-Service vmms",
                "[Security.Principal.WindowsIdentity]::GetCurrent().Name", "module = [bool]$module" } },
        { scripts::host,
            { "Get-VMHost", "$h.LogicalProcessorCount", "[int64]$h.MemoryCapacity", "$os.FreePhysicalMemory * 1024",
                "Measure-Object -Property LoadPercentage -Average" } },
        { scripts::guests,
            { "if ($A.id) { $vms = @(Get-SWVm $A.id) } else { $vms = @(Get-VM) }", "Get-VHD -Path $d.Path",
                "host_cpus = [Environment]::ProcessorCount", "$v.DynamicMemoryEnabled" } },
        { scripts::storages, { "$dirs = Stores", "Get-Volume -DriveLetter", "Test-Path -LiteralPath $p" } },
        { scripts::switches, { "Get-VMSwitch", "NetAdapterInterfaceDescription" } },
        { scripts::media, { "items = (Media)" } },
        { scripts::checkpoints, { "Get-SWVm $A.id", "Get-VMSnapshot -VM $v", "(T $_.CreationTime)" } },
        { scripts::settings, { "Get-SWVm $A.id", "'IntegrationServicesVersion', 'Notes'", "Get-VMFirmware -VM $v" } },
        { scripts::hardware, { "Get-SWVm $A.id", "(Slot $d)", "Get-VMBios -VM $v", "$BootTable", "IsLegacy" } },
        { scripts::power,
            { "Get-SWVm $A.id", "'shutdown' { Need-Shutdown $v; Stop-VM -VM $v }",
                "'stop' { Stop-VM -VM $v -TurnOff -Force }",
                "'reboot' { Need-Shutdown $v; Restart-VM -VM $v -Type Reboot -Force }",
                "'reset' { Restart-VM -VM $v -Force }", "'suspend' { Suspend-VM -VM $v }",
                "if (\"$($v.State)\" -eq 'Saved') { Start-VM -VM $v } else { Resume-VM -VM $v }",
                "Fail 'invalid' \"no such power action: $($A.action)\"" } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(occurrences_in(c.script, "Out-SW "), 1u) << c.script;
        for (const auto read : c.reads)
            EXPECT_NE(c.script.find(read), std::string_view::npos) << read;
    }
    // Every file is embedded, and none speaks of anything but PowerShell.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(STALLWICK_HYPERV_FIXTURES).parent_path().parent_path() / "scripts"))
        files += entry.path().extension() == ".ps1" ? 1 : 0;
    EXPECT_GE(files, 17u);
    EXPECT_EQ(scripts::all().size(), files);
    for (const auto& script : scripts::all())
        EXPECT_EQ(script.text.find('\0'), std::string_view::npos) << script.name;
}

TEST(PsScripts, TheInputLineCarriesTheScriptAndItsArgumentsOnly)
{
    const json arguments = { { "name", "caf\xC3\xA9 'x'; Remove-VM" }, { "action", "start" }, { "b", { 2, 1 } } };
    const std::string line = encode_script(scripts::power, arguments);
    ASSERT_TRUE(line.ends_with('\n'));
    const std::string body = line.substr(0, line.size() - 1);
    EXPECT_TRUE(std::all_of(body.begin(), body.end(),
        [](char c) { return stallwick::text::is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }));
    const auto text = base64_decode(body);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, script_text(scripts::power, arguments));

    // Compact JSON, members in byte order; the argument text never enters the script.
    const std::string compact = R"({"action":"start","b":[2,1],"name":"café 'x'; Remove-VM"})";
    const std::string expected = std::string(scripts::prelude)
        + "\ntry {\n$A = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + base64_encode(compact)
        + "')) | ConvertFrom-Json\n" + std::string(scripts::power)
        + "\n} catch {\n$e = $_\n[Console]::Out.Write('SWERR:' + (ConvertTo-Json -Compress -InputObject @{ message = "
          "\"$($e.Exception.Message)\"; category = \"$($e.CategoryInfo.Category)\"; id = "
          "\"$($e.FullyQualifiedErrorId)\" "
          "}) + \"`n\")\n}\n";
    EXPECT_EQ(*text, expected);
    EXPECT_EQ(text->find("Remove-VM"), std::string::npos);
    EXPECT_EQ(encode_script(scripts::probe, json::object()),
        base64_encode(script_text(scripts::probe, json::object())) + "\n");
}

TEST(PsAnswers, ResultsAndBrokenAnswers)
{
    struct Case {
        std::string name;
        std::optional<int> exit;
        std::string answer;
        std::string tail;
        std::expected<json, ProviderError> outcome;
    };
    const std::vector<Case> cases = {
        { "other lines before the result", 0, "WARNING: slow\n\xEF\xBB\xBFSWJSON:{\"a\":1}  \r\n", "",
            json { { "a", 1 } } },
        { "the first tagged line decides", 0, "SWERR:{\"message\":\"no\",\"category\":\"\",\"id\":\"\"}\nSWJSON:1\n",
            "", std::unexpected(ProviderError::refused("no")) },
        { "a result after the result is not read", 0, "SWJSON:[1]\nSWJSON:{\n", "", json { 1 } },
        { "no JSON", 0, "SWJSON:{nope\n", "", std::unexpected(ProviderError::bad_answer("")) },
        { "no JSON, cut inside a character", 0, "SWJSON:{\"os\":\xDE\xB4icrosoft}\n", "",
            std::unexpected(ProviderError::bad_answer("")) },
        { "nothing at all", 0, "", "",
            std::unexpected(ProviderError::bad_answer("the host gave no answer Stallwick understands: ")) },
        { "three lines of answer and tail", 0, "one\n\ntwo\nthree\n", "err\n",
            std::unexpected(ProviderError::bad_answer("the host gave no answer Stallwick understands: one  two")) },
        { "answer then tail", 0, "only\n", "e1\r\ne2\ne3\n",
            std::unexpected(ProviderError::bad_answer("the host gave no answer Stallwick understands: only e1 e2")) },
        { "a dead process with text", 1, "garbage\n", "",
            std::unexpected(ProviderError::bad_answer("the host gave no answer Stallwick understands: garbage")) },
        { "ssh refused the sign-in", 255, "", "root@hv01: Permission denied (publickey).\n",
            std::unexpected(ProviderError::auth(
                "SSH did not accept any of your keys (root@hv01: Permission denied (publickey).). Stallwick signs in "
                "with your SSH key or agent, never a password: add your key to that server first")) },
        { "no powershell.exe", 1, "  \n",
            "'powershell.exe' is not recognized as an internal or external command,\r\noperable program or batch "
            "file.\r\n",
            std::unexpected(ProviderError::unreachable("PowerShell could not be started on that host")) },
        { "a dead process denied access, without libvirt's advice", 1, "",
            "Start-VM : 'web' failed to start.\nSynthetic SCSI Controller: Failed to Power on with Error 'General "
            "access denied error'.\n",
            std::unexpected(ProviderError::forbidden("Start-VM : 'web' failed to start.; Synthetic SCSI Controller: "
                                                     "Failed to Power on with Error 'General access denied error'.")) },
        { "host closed", 255, "", "Connection closed by 127.0.0.1 port 22\n",
            std::unexpected(ProviderError::unreachable("Connection closed by 127.0.0.1 port 22")) },
        { "session cut", 255, "", "client_loop: send disconnect: Broken pipe\r\n",
            std::unexpected(
                ProviderError::unreachable("the connection to hv01 was lost: client_loop: send disconnect: Broken pipe")
                    .maybe_made()) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ps_error(c.exit, c.answer, c.tail, k_ssh);
        ASSERT_EQ(got.has_value(), c.outcome.has_value()) << (got ? got->dump() : got.error().text);
        if (got) {
            EXPECT_EQ(*got, *c.outcome);
        } else if (c.name.starts_with("no JSON")) {
            EXPECT_EQ(got.error().kind, ProviderErrorKind::bad_answer);
            EXPECT_TRUE(got.error().text.starts_with("the host's answer is not JSON: ")) << got.error().text;
            // The reader's own text quotes the bytes it stopped at; the error stays UTF-8.
            EXPECT_TRUE(stallwick::text::is_valid_utf8(got.error().text)) << got.error().text;
        } else {
            EXPECT_EQ(got.error(), c.outcome.error());
        }
    }
}

TEST(PsAnswers, HostFailuresByKind)
{
    auto record = [](std::string message, std::string category, std::string id) {
        return "SWERR:" + json { { "message", message }, { "category", category }, { "id", id } }.dump() + "\n";
    };
    struct Case {
        std::string line;
        ProviderError error;
    };
    const std::string admins = ". The SSH user must be in the host's Hyper-V Administrators group";
    const std::vector<Case> cases = {
        { record("SW[notfound] there is no guest with id x on this host", "OperationStopped", "x"),
            ProviderError::not_found("there is no guest with id x on this host") },
        { record("  SW[invalid] bad  ", "", ""), ProviderError::invalid("bad") },
        { record("SW[forbidden] no", "", ""), ProviderError::forbidden("no") },
        { record("SW[unsupported] gen 1", "", ""), ProviderError::unsupported("gen 1") },
        { record("SW[unreachable] gone", "", ""), ProviderError::unreachable("gone") },
        { record("SW[refused] web is not running", "", ""), ProviderError::refused("web is not running") },
        { record("SW[refused]", "", ""), ProviderError::refused("") },
        { record("SW[odd] words] here", "", ""), ProviderError::refused("words] here") },
        { record("The term 'Get-VM' is not recognized as the name of a cmdlet", "ObjectNotFound",
              "CommandNotFoundException"),
            ProviderError::unreachable(
                "the Hyper-V PowerShell module is not on that host (add the Hyper-V management tools)") },
        { record("The term 'Get-Thing' is not recognized", "ObjectNotFound", "CommandNotFoundException"),
            ProviderError::not_found("The term 'Get-Thing' is not recognized") },
        { record("You do not have the Required Permission to do that", "", "X"),
            ProviderError::forbidden("You do not have the Required Permission to do that" + admins) },
        { record("Access is denied", "", ""), ProviderError::forbidden("Access is denied" + admins) },
        { record("blocked by authorization policy", "", ""),
            ProviderError::forbidden("blocked by authorization policy" + admins) },
        { record("nope", "SecurityError", ""), ProviderError::forbidden("nope" + admins) },
        { record("nope", "PermissionDenied", ""), ProviderError::forbidden("nope" + admins) },
        { record("Hyper-V was unable to find a virtual machine with name web", "", ""),
            ProviderError::not_found("Hyper-V was unable to find a virtual machine with name web") },
        { record("gone", "ObjectNotFound", ""), ProviderError::not_found("gone") },
        { record("bad size", "InvalidArgument", ""), ProviderError::invalid("bad size") },
        { record("The Virtual Machine Management Service is not running", "", ""),
            ProviderError::unreachable(
                "Hyper-V is not running on that host: The Virtual Machine Management Service is not running") },
        { record("virtual machine management service unavailable", "", ""),
            ProviderError::unreachable(
                "Hyper-V is not running on that host: virtual machine management service unavailable") },
        { record("The operation cannot be performed while the object is in its current state", "InvalidOperation",
              "InvalidState,Microsoft.HyperV.PowerShell.Commands.StartVM"),
            ProviderError::refused("The operation cannot be performed while the object is in its current state") },
        { record("", "", "Some.Error.Id"), ProviderError::refused("PowerShell failed (Some.Error.Id)") },
        { "SWERR:not json\n", ProviderError::refused("PowerShell failed ()") },
        { "SWERR:{\"message\":5,\"category\":\"InvalidArgument\"}\n", ProviderError::invalid("") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = ps_error(0, c.line, "", k_ssh);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(PsErrorTail, KeepsTheLastBytesCutAtACharacterBoundary)
{
    std::string tail;
    std::string written;
    // 20 kB in chunks as the collector takes them, of three-byte characters.
    while (written.size() < 20000) {
        std::string chunk;
        while (chunk.size() + 3 <= 4096)
            chunk += "\xE2\x82\xAC";
        append_error_output(tail, chunk);
        written += chunk;
        EXPECT_LE(tail.size(), k_error_tail_bound);
    }
    // 8192 bytes back from the end falls inside a character: two bytes fewer.
    EXPECT_EQ(tail.size(), k_error_tail_bound - 2);
    EXPECT_EQ(tail, written.substr(written.size() - tail.size()));
    EXPECT_TRUE(text::is_valid_utf8(tail));

    std::string small = "abc";
    append_error_output(small, "def");
    EXPECT_EQ(small, "abcdef");
    std::string huge;
    append_error_output(huge, std::string(10000, 'a') + "end");
    EXPECT_EQ(huge.size(), k_error_tail_bound);
    EXPECT_TRUE(huge.ends_with("aend"));
}

TEST(PsErrorTail, ACutInsideACharacterOfAnyLengthMovesToTheNextOne)
{
    for (const std::string character : { "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80" }) { // NOLINT
        for (std::size_t lead = 0; lead < character.size(); ++lead) {
            SCOPED_TRACE(::testing::Message() << character.size() << "-byte characters after " << lead << " bytes");
            // The bound falls at every place inside a character, as `lead` moves them.
            std::string written(lead, 'a');
            while (written.size() < k_error_tail_bound + 16)
                written += character;
            const std::size_t bound_at = written.size() - k_error_tail_bound;
            const std::size_t inside = (bound_at - lead) % character.size();
            const std::size_t kept_from = inside == 0 ? bound_at : bound_at + character.size() - inside;
            std::string tail;
            append_error_output(tail, written);
            EXPECT_EQ(tail, written.substr(kept_from));
            // The same, a chunk at a time.
            std::string chunked;
            for (std::size_t at = 0; at < written.size(); at += 4096)
                append_error_output(chunked, std::string_view(written).substr(at, 4096));
            EXPECT_TRUE(text::is_valid_utf8(chunked));
            EXPECT_TRUE(written.ends_with(chunked));
            EXPECT_GE(chunked.size() + character.size() - 1, k_error_tail_bound);
        }
    }
}

TEST(PsScripts, ArgumentsThatAreNotUtf8ReachTheHostReplacedNotThrown)
{
    const std::string text = script_text(scripts::power,
        json { { "action",
            "st\xFF"
            "art" } });
    EXPECT_NE(text.find(base64_encode("{\"action\":\"st\xEF\xBF\xBD"
                                      "art\"}")),
        std::string::npos);
}
