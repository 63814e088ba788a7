/*
 * Checks what a provider answers when it does not support an operation, and how a ProviderError is
 * put into words. The first test runs the asynchronous operations of a RecordingProvider and
 * collects the phrase each one refuses with. The others cover the two ways of showing an error:
 * display_text gives the failure by itself, while change_text adds what may have become of a
 * change that was already sent.
 */
#include "provider-api/provider.hpp"

#include "testing/recording_provider.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

using namespace stallwick::provider;
using stallwick::testing::RecordingProvider;
using stallwick::testing::run;

namespace {

// Runs the operation to its end and returns the bare phrase of its refusal. A success is recorded
// as a test failure and yields "(answered)", because there is no error to read then; the phrase
// comparison fails as well, which shows which row it was.
template <class T> std::string unsupported_phrase(Async<T> operation)
{
    auto answer = run(std::move(operation));
    EXPECT_FALSE(answer);
    if (answer)
        return "(answered)";
    EXPECT_EQ(answer.error().kind, ProviderErrorKind::unsupported);
    return answer.error().text;
}

} // namespace

TEST(ProviderDefaults, AnswerUnsupportedWithThePhrase)
{
    // Without an inner provider it gives the interface's default answers.
    RecordingProvider p(ProviderKind::libvirt);
    const GuestRef ref { "alpha", GuestKind::vm, "100" };
    const BackupRef backup { "vault", std::nullopt, "b" };
    const std::string s = "x";
    const std::filesystem::path path = "/nonexistent";
    struct Case {
        std::string got;
        const char* phrase;
    };
    // The operations run while this table is built, each to its end within its own call, so
    // temporaries such as {} and std::nullopt outlive their use. The refusal comes before any look
    // at the request: guest_edit gets an empty edit, which GuestEdit's own check would call
    // "nothing to change", and still answers unsupported.
    const Case cases[] = {
        { unsupported_phrase(p.backups(std::nullopt)), "listing backups" },
        { unsupported_phrase(p.next_guest_id()), "making guests" },
        { unsupported_phrase(p.backup_create(ref, {})), "backing up a guest" },
        { unsupported_phrase(p.backup_delete(backup)), "deleting a backup" },
        { unsupported_phrase(p.backup_protect(backup, Protection::protect)), "protecting a backup" },
        { unsupported_phrase(p.backup_verify(backup)), "checking a backup" },
        { unsupported_phrase(p.backup_restore(backup, {})), "restoring a backup" },
        { unsupported_phrase(p.history(NodeTarget { "a" }, Range::day)), "a history of readings kept by the server" },
        { unsupported_phrase(p.networks()), "listing networks" },
        { unsupported_phrase(p.media()), "listing install media" },
        { unsupported_phrase(p.hardware(ref)), "reading a guest's hardware" },
        { unsupported_phrase(p.guest_create({})), "making guests" },
        { unsupported_phrase(p.guest_edit(ref, {})), "changing a guest's settings" },
        { unsupported_phrase(p.guest_delete(ref, DeleteDisks::remove)), "deleting guests" },
        { unsupported_phrase(p.guest_clone(ref, {})), "cloning guests" },
        { unsupported_phrase(p.guest_to_template(ref)), "turning a guest into a template" },
        { unsupported_phrase(p.disk_add(ref, s, 1)), "adding a disk" },
        { unsupported_phrase(p.disk_grow(ref, s, 1)), "making a disk bigger" },
        { unsupported_phrase(p.disk_remove(ref, s, DeleteVolume::remove)), "removing a disk" },
        { unsupported_phrase(p.disk_move(ref, s, s)), "moving a disk to another storage" },
        { unsupported_phrase(p.card_add(ref, s)), "adding a network card" },
        { unsupported_phrase(p.card_remove(ref, s)), "removing a network card" },
        { unsupported_phrase(p.media_add(s, s, path, s)), "adding a CD image" },
        { unsupported_phrase(p.disk_export(ref, s, path, std::nullopt)), "copying a disk off this server" },
        { unsupported_phrase(p.disk_import(s, s, path, s)), "taking in a disk image from another place" },
        { unsupported_phrase(p.import_remove(s, s)), "removing an imported disk image" },
        { unsupported_phrase(p.media_set(ref, std::nullopt)), "changing the CD" },
    };
    // Guards against a row being dropped unnoticed; adding an operation to the table means raising
    // this number too.
    EXPECT_EQ(std::size(cases), 27u);
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.phrase);
    // This one has a real default, a list of formats, and is not run as an asynchronous operation.
    EXPECT_EQ(p.disk_formats(), (std::vector<std::string> { "qcow2", "raw", "vmdk" }));
    // The phrases above are stored without an ending; display_text supplies it, so a phrase has to
    // read well as the start of this sentence.
    EXPECT_EQ(ProviderError::unsupported("listing backups").display_text(),
        "listing backups is not supported on this connection");
}

TEST(ProviderErrors, DisplayFormsAndKindNames)
{
    struct Case {
        ProviderError error;
        const char* shown;
        const char* name;
    };
    // The text usually follows a lead-in for its kind. Two rows differ: unsupported puts the text
    // first, and invalid shows it alone, since such a text is already a full message.
    const Case cases[] = {
        { ProviderError::unreachable("t"), "cannot reach the server: t", "unreachable" },
        { ProviderError::untrusted("t"), "the server's certificate is not trusted: t", "untrusted" },
        { ProviderError::auth("t"), "sign-in was refused: t", "auth" },
        { ProviderError::forbidden("t"), "this login may not do that: t", "forbidden" },
        { ProviderError::not_found("t"), "not found: t", "not_found" },
        { ProviderError::unsupported("t"), "t is not supported on this connection", "unsupported" },
        { ProviderError::refused("t"), "the server refused: t", "refused" },
        { ProviderError::invalid("nothing to change"), "nothing to change", "invalid" },
        { ProviderError::bad_answer("t"), "the server's answer made no sense: t", "bad_answer" },
        { ProviderError::timeout("t"), "timed out: t", "timeout" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display_text(), c.shown);
        EXPECT_EQ(error_kind_name(c.error.kind), c.name);
        // Checks the way back from the name, so the two functions must be changed together.
        EXPECT_EQ(parse_error_kind_name(c.name), c.error.kind);
    }
    // Pins the number as well as the name: the ten kinds in the table count from 0, which makes
    // the last one 9.
    EXPECT_EQ(static_cast<int>(ProviderErrorKind::timeout), 9);
    EXPECT_EQ(parse_error_kind_name("notfound"), std::nullopt);
}

namespace {

// Takes and returns the error by value so that advice can be set on a fresh error inside the
// table's initialiser.
ProviderError with_advice(ProviderError error, std::string advice)
{
    error.advice = std::move(advice);
    return error;
}

ProviderError with_task(ProviderError error, std::string task)
{
    error.task = std::move(task);
    return error;
}

} // namespace

// A change that may have been made says so once, after the kind's own words, and a sentence's
// full stop does not stand before it.
TEST(ProviderErrors, AChangeThatMayHaveBeenMadeSaysSoOnce)
{
    // The ending depends on what is known. A plain maybe_made gives "may have been made"; with a
    // task the change "may still be running" and the task is named; a stopped wait says it "may
    // still be made on the host". The final full stop of "failed to start." goes when an ending
    // follows but stays when none does. Advice comes last, after a colon, and undone takes the
    // ending away again.
    const struct {
        ProviderError error;
        const char* shown;
    } cases[] = {
        { ProviderError::unreachable("the connection was lost").maybe_made(),
            "cannot reach the server: the connection was lost; the change may have been made" },
        { ProviderError::timeout("no answer in 5 s").maybe_made(),
            "timed out: no answer in 5 s; the change may have been made" },
        { ProviderError::unreachable("Start-VM : 'web' failed to start.").maybe_made(),
            "cannot reach the server: Start-VM : 'web' failed to start; the change may have been made" },
        { with_advice(ProviderError::invalid("x").maybe_made(), "look at the disks"),
            "x; the change may have been made: look at the disks" },
        { ProviderError::unreachable("the connection was lost."), "cannot reach the server: the connection was lost." },
        { with_task(ProviderError::refused("HTTP 500").maybe_made(), "UPID:1"),
            "the server refused: HTTP 500; the change was sent and may still be running (task UPID:1)" },
        { ProviderError::stopped("waiting for start on web", true),
            "stopped while waiting for start on web; the change was sent and may still be made on the host" },
        { with_task(ProviderError::stopped("waiting for start on web", false).maybe_made(), "UPID:2"),
            "stopped while waiting for start on web; the change was sent and may still be made on the host (task "
            "UPID:2)" },
        { ProviderError::stopped("libvirt ran \"define\"", true).undone(), "stopped while libvirt ran \"define\"" },
        { ProviderError::timeout("x").maybe_made().undone(), "timed out: x" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.change_text(), c.shown);
        // Only a change's failure is told with its end.
        EXPECT_EQ(c.error.display_text().find("the change"), std::string::npos) << c.error.display_text();
    }
    // Equality takes in the mark left by maybe_made, so two errors with the same kind and text can
    // still differ.
    EXPECT_NE(ProviderError::timeout("t"), ProviderError::timeout("t").maybe_made());
}
