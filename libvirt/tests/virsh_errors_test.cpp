/*
 * Checks how a failed command is turned into a provider error: its kind, the text a person reads,
 * and whether the command may have done its work all the same. classify_virsh_error goes by the
 * exit code, the error output, whether the run went over SSH and which access advice is wanted.
 * The first two tests fix kind and text, the last the two flags a caller can ask of the error,
 * may_have_run and was_stopped. Everything works on given strings, so neither virsh nor ssh is
 * run.
 */
#include "libvirt/virsh_errors.hpp"

#include <gtest/gtest.h>

using namespace stallwick::libvirt;
using stallwick::provider::ProviderError;
using stallwick::provider::ProviderErrorKind;
using stallwick::remote::stopped_error;

// Some outputs hold more than one known phrase, and then the order of the checks decides. "failed
// to connect to the hypervisor" with "Permission denied" is forbidden, not unreachable, and the
// same phrase with "End of file while reading data" says that libvirt is not running, not that it
// went away part-way.
TEST(ClassifyVirshError, FollowsThePhraseTableInOrder)
{
    // A host name here means the command ran over SSH, and it is also the name put into "the
    // connection to h was lost". The empty one below stands for a run on this computer.
    const std::optional<std::string> ssh = "h";
    const std::optional<std::string> local;
    // One failed run and what must come of it. An exit code of none is a run that ended without
    // one, and the text then says "code none".
    struct Case {
        std::optional<int> exit_code;
        std::string error_output;
        std::optional<std::string> over;
        ProviderErrorKind kind;
        std::string text;
    };
    // Shared by the rows for an unknown key and a changed key, which must read the same. The
    // advice replaces ssh's own output instead of quoting it.
    const std::string untrusted = "this computer does not know that server's SSH key. Save the connection with the "
                                  "server's fingerprint, or connect to it once with ssh in a terminal";
    // The expected texts also show how output is tidied: "error: a\nerror: b\n" becomes "a; b",
    // with the prefix dropped and the lines joined, and blank lines and ssh's "Permanently added"
    // warning do not count as words. The exit code tells whose failure it is: "Broken pipe" with
    // 255 over SSH is a lost connection, with 1 it is virsh's own and refused. The same 255 with
    // no words is unreachable over SSH but refused locally.
    const Case cases[] = {
        { 255, "Host key verification failed.\n", ssh, ProviderErrorKind::untrusted, untrusted },
        { 255, "Host key verification failed.\n", local, ProviderErrorKind::refused, "Host key verification failed." },
        { 255, "@@@@\nWARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\n", ssh, ProviderErrorKind::untrusted,
            untrusted },
        { 255, "root@127.0.0.1: Permission denied (publickey).\n", ssh, ProviderErrorKind::auth,
            "SSH did not accept any of your keys (root@127.0.0.1: Permission denied (publickey).). Stallwick signs in "
            "with your SSH key or agent, never a password: add your key to that server first" },
        { 255, "ssh: Could not resolve hostname nohost: Name or service not known\n", ssh,
            ProviderErrorKind::unreachable, "ssh: Could not resolve hostname nohost: Name or service not known" },
        { 255, "ssh: connect to host 127.0.0.1 port 1: Connection refused\n", ssh, ProviderErrorKind::unreachable,
            "ssh: connect to host 127.0.0.1 port 1: Connection refused" },
        { 255, "client_loop: send disconnect: Broken pipe\r\n", ssh, ProviderErrorKind::unreachable,
            "the connection to h was lost: client_loop: send disconnect: Broken pipe" },
        { 255, "Connection to 127.0.0.1 closed by remote host.\n", ssh, ProviderErrorKind::unreachable,
            "the connection to h was lost: Connection to 127.0.0.1 closed by remote host." },
        { 255, "Read from remote host 10.0.0.5: Connection reset by peer\r\n", ssh, ProviderErrorKind::unreachable,
            "the connection to h was lost: Read from remote host 10.0.0.5: Connection reset by peer" },
        // ssh's own 255 with no words: the shared connection the run went through is gone.
        { 255, "", ssh, ProviderErrorKind::unreachable, "the connection to h was lost: ssh ended with code 255" },
        { 255, "Warning: Permanently added 'h' (ED25519) to the list of known hosts.\r\n", ssh,
            ProviderErrorKind::unreachable, "the connection to h was lost: ssh ended with code 255" },
        { 255, "", local, ProviderErrorKind::refused, "the command ended with code 255" },
        // virsh on the host lost its own daemon: not the ssh session.
        { 1, "error: Cannot write data: Broken pipe\n", ssh, ProviderErrorKind::refused,
            "Cannot write data: Broken pipe" },
        // libvirt's daemon closed virsh's connection mid-call: the command may have been carried out.
        { 1,
            "error: Disconnected from qemu:///system due to end of file\nerror: End of file while reading data: "
            "Input/output error\n",
            local, ProviderErrorKind::unreachable,
            "libvirt went away part-way: Disconnected from qemu:///system due to end of file; End of file while "
            "reading "
            "data: Input/output error" },
        { 1, "error: internal error: client socket is closed\n", ssh, ProviderErrorKind::unreachable,
            "libvirt went away part-way: internal error: client socket is closed" },
        { 1, "error: failed to connect to the hypervisor\nerror: End of file while reading data: Input/output error\n",
            local, ProviderErrorKind::unreachable,
            "libvirt is not running there, or has no such address: failed to connect to the hypervisor; End of file "
            "while reading data: Input/output error" },
        { 127, "", ssh, ProviderErrorKind::unreachable,
            "virsh is not installed on that server (the package is libvirt-clients)" },
        { 127, "", local, ProviderErrorKind::unreachable,
            "virsh is not installed on this computer (the package is libvirt-clients)" },
        { 1, "bash: line 1: virsh: command not found\n", ssh, ProviderErrorKind::unreachable,
            "virsh is not installed on that server (the package is libvirt-clients)" },
        { 1,
            "error: failed to connect to the hypervisor\nerror: Failed to connect socket to "
            "'/var/run/libvirt/libvirt-sock': Permission denied\n",
            local, ProviderErrorKind::forbidden,
            "failed to connect to the hypervisor; Failed to connect socket to '/var/run/libvirt/libvirt-sock': "
            "Permission denied. For qemu:///system the user must be in the libvirt group" },
        { 1,
            "error: failed to connect to the hypervisor\nerror: Failed to connect socket to "
            "'/var/run/libvirt/libvirt-sock': No such file or directory\n",
            local, ProviderErrorKind::unreachable,
            "libvirt is not running there, or has no such address: failed to connect to the hypervisor; Failed to "
            "connect socket to '/var/run/libvirt/libvirt-sock': No such file or directory" },
        // A local run never reads ssh's phrases, so the libvirt group advice is what it gets.
        { 1, "Permission denied (x)\n", local, ProviderErrorKind::forbidden,
            "Permission denied (x). For qemu:///system the user must be in the libvirt group" },
        { 1, "error: failed to get domain 'web'\n", local, ProviderErrorKind::not_found, "failed to get domain 'web'" },
        { 1, "error: Storage pool not found: no pool\n", ssh, ProviderErrorKind::not_found,
            "Storage pool not found: no pool" },
        { 1, "error: this function is not supported by the connection driver: virDomainX\n", local,
            ProviderErrorKind::refused, "this function is not supported by the connection driver: virDomainX" },
        { 1, "error: a\nerror: b\n", local, ProviderErrorKind::refused, "a; b" },
        { 1, "", local, ProviderErrorKind::refused, "the command ended with code 1" },
        { std::nullopt, "\n\nWarning: Permanently added 'h' (ED25519) to the list of known hosts.\n", ssh,
            ProviderErrorKind::refused, "the command ended with code none" },
    };
    for (const auto& c : cases) {
        // Several rows have empty output and show nothing here, so a failure among those is told
        // apart by the kind and text it prints.
        SCOPED_TRACE(c.error_output);
        // The advice is asked for in every row, so a row without the libvirt group sentence shows
        // that its kind of error does not take it.
        auto error = classify_virsh_error(c.exit_code, c.error_output, c.over, AccessAdvice::libvirt_group);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.text, c.text);
    }
}

// The same refusals are classified twice with only the last argument changed, so any difference in
// the text comes from the advice alone.
TEST(ClassifyVirshError, GivesTheLibvirtGroupAdviceOnlyWhenAskedFor)
{
    // A Hyper-V host's refusal, as PowerShell words it, and a file sftp may not write.
    const std::string hyperv = "Start-VM : 'web' failed to start.\nSynthetic SCSI Controller: Failed to Power on with "
                               "Error 'General access denied error'.\n";
    // Both outputs are read as coming from a run over SSH, yet the exit code is 1, not ssh's own
    // 255. "Permission denied" from sftp must therefore come out as forbidden and not as a failed
    // sign-in.
    const std::optional<std::string> ssh = "h";
    // The first output has two lines, joined by "; " in the message. The second has one and loses
    // only its line end.
    for (const auto& [output, message] : {
             std::pair<std::string, std::string> { hyperv,
                 "Start-VM : 'web' failed to start.; Synthetic SCSI Controller: Failed to Power on with Error "
                 "'General access denied error'." },
             { "remote open(\"/C:/x\"): Permission denied\n", "remote open(\"/C:/x\"): Permission denied" },
         }) {
        SCOPED_TRACE(output);
        // Compares whole errors, so the kind has to be forbidden too, not just the text equal.
        EXPECT_EQ(classify_virsh_error(1, output, ssh, AccessAdvice::none),
            stallwick::provider::ProviderError::forbidden(message));
        // The advice is added behind the unchanged message with a full stop between, so the first
        // message, which ends in a full stop already, gets two.
        EXPECT_EQ(classify_virsh_error(1, output, ssh, AccessAdvice::libvirt_group),
            stallwick::provider::ProviderError::forbidden(
                message + ". For qemu:///system the user must be in the libvirt group"));
    }
}

// Only a link that went away during the command, a virsh ended by a signal, or one stopped
// by its caller after it was sent, may have done its work all the same: the error says so
// where it is made.
TEST(MayHaveRun, OnlyALostLinkASignalOrAStop)
{
    const std::optional<std::string> ssh = "h";
    // Decides whether a caller may take a failure as "nothing happened". A wrong false could lead
    // it to repeat a command that was carried out, a wrong true only makes it more careful.
    struct Case {
        std::optional<int> exit_code;
        std::string error_output;
        bool may;
    };
    // 143 is 128 + 15, the code a shell gives for a program ended by SIGTERM, which may have come
    // after the work was done. A refused connection also ends with 255 but failed before anything
    // was sent, so the code alone does not settle it. Failing to connect to the hypervisor
    // likewise comes before the command itself.
    const Case cases[] = {
        { 255, "", true },
        { 1, "error: client socket is closed\n", true },
        { 1, "error: End of file while reading data: Input/output error\n", true },
        { 143, "", true },
        { 255, "ssh: connect to host 127.0.0.1 port 1: Connection refused\n", false },
        { 1, "error: failed to connect to the hypervisor\nerror: failed to connect socket\n", false },
        { 1, "error: Cannot write data: Broken pipe\n", false },
        { 1, "error: failed to get domain 'x'\n", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_output);
        const auto error = classify_virsh_error(c.exit_code, c.error_output, ssh, AccessAdvice::none);
        EXPECT_EQ(error.may_have_run(), c.may) << error.text;
        // A stop is something the caller did. Even the row ended by a signal must not claim it,
        // because the exit code cannot tell who sent the signal.
        EXPECT_FALSE(error.was_stopped());
    }
    // Locally, a lost link is not a thing that happens: a virsh that says nothing did nothing.
    EXPECT_FALSE(classify_virsh_error(1, "", std::nullopt, AccessAdvice::none).may_have_run());

    // The argument is worded to follow "stopped while ", so it has to be a clause of its own, as
    // the text below shows.
    auto stopped = stopped_error("libvirt ran \"define\"");
    EXPECT_EQ(stopped.text, "stopped while libvirt ran \"define\"");
    EXPECT_TRUE(stopped.was_stopped());
    EXPECT_TRUE(stopped.may_have_run());
    // Undone again on its failure path, it changed nothing, and is still a stop.
    stopped.undone();
    // The two flags are separate: undone() clears may_have_run and leaves was_stopped, so a caller
    // can still tell a stop from a failure.
    EXPECT_TRUE(stopped.was_stopped());
    EXPECT_FALSE(stopped.may_have_run());
}
