/*
 * Gives Provider's operations a default answer: a refusal naming what cannot be done. The
 * operations pass a phrase to the unsupported template, which wraps it in a ProviderError and
 * delivers it as the result of an Async of the operation's own type. They keep no state and do not
 * depend on one another, so they can be called in any order. disk_formats stands apart, returning
 * a plain list directly.
 */
#include "provider-api/provider.hpp"

namespace stallwick::provider {

namespace {

// A default answer completes at once, without reading its arguments.
template <class T> Async<T> unsupported(const char* phrase)
{
    // The co_return is what makes this a coroutine, so the error arrives through the Async like
    // any other result. The frame holds only the phrase pointer, which stays valid because the
    // callers pass string literals; a pointer to a temporary string could dangle if the body ran
    // later.
    co_return std::unexpected(ProviderError::unsupported(phrase));
}

} // namespace

// clang-format off
Async<BackupList> Provider::backups(const std::optional<std::string>&) { return unsupported<BackupList>("listing backups"); }
// Shares its phrase with guest_create, so asking for an id and making the guest are refused in the
// same words.
Async<std::string> Provider::next_guest_id() { return unsupported<std::string>("making guests"); }
// The operations are ordinary functions that return the helper's Async, so their reference
// parameters never enter a coroutine frame and need not outlive the call. T is spelled out because
// it cannot be deduced from the phrase.
Async<TaskHandle> Provider::backup_create(const GuestRef&, const BackupRequest&) { return unsupported<TaskHandle>("backing up a guest"); }
Async<MaybeTask> Provider::backup_delete(const BackupRef&) { return unsupported<MaybeTask>("deleting a backup"); }
Async<MaybeTask> Provider::backup_protect(const BackupRef&, Protection) { return unsupported<MaybeTask>("protecting a backup"); }
Async<TaskHandle> Provider::backup_verify(const BackupRef&) { return unsupported<TaskHandle>("checking a backup"); }
Async<TaskHandle> Provider::backup_restore(const BackupRef&, const RestoreRequest&) { return unsupported<TaskHandle>("restoring a backup"); }
// Operations that return lists also answer with the error rather than an empty vector, so a caller
// can tell "no readings" from "cannot be asked".
Async<std::vector<MetricPoint>> Provider::history(const MetricTarget&, Range) { return unsupported<std::vector<MetricPoint>>("a history of readings kept by the server"); }
Async<std::vector<Network>> Provider::networks() { return unsupported<std::vector<Network>>("listing networks"); }
Async<std::vector<Media>> Provider::media() { return unsupported<std::vector<Media>>("listing install media"); }
Async<GuestHardware> Provider::hardware(const GuestRef&) { return unsupported<GuestHardware>("reading a guest's hardware"); }
Async<MaybeTask> Provider::guest_create(const NewGuest&) { return unsupported<MaybeTask>("making guests"); }
Async<MaybeTask> Provider::guest_edit(const GuestRef&, const GuestEdit&) { return unsupported<MaybeTask>("changing a guest's settings"); }
Async<MaybeTask> Provider::guest_delete(const GuestRef&, DeleteDisks) { return unsupported<MaybeTask>("deleting guests"); }
Async<MaybeTask> Provider::guest_clone(const GuestRef&, const CloneRequest&) { return unsupported<MaybeTask>("cloning guests"); }
Async<MaybeTask> Provider::guest_to_template(const GuestRef&) { return unsupported<MaybeTask>("turning a guest into a template"); }
Async<MaybeTask> Provider::disk_add(const GuestRef&, const std::string&, Bytes) { return unsupported<MaybeTask>("adding a disk"); }
Async<MaybeTask> Provider::disk_grow(const GuestRef&, const std::string&, Bytes) { return unsupported<MaybeTask>("making a disk bigger"); }
Async<MaybeTask> Provider::disk_remove(const GuestRef&, const std::string&, DeleteVolume) { return unsupported<MaybeTask>("removing a disk"); }
Async<MaybeTask> Provider::disk_move(const GuestRef&, const std::string&, const std::string&) { return unsupported<MaybeTask>("moving a disk to another storage"); }
Async<MaybeTask> Provider::card_add(const GuestRef&, const std::string&) { return unsupported<MaybeTask>("adding a network card"); }
Async<MaybeTask> Provider::card_remove(const GuestRef&, const std::string&) { return unsupported<MaybeTask>("removing a network card"); }
Async<MaybeTask> Provider::media_add(const std::string&, const std::string&, const std::filesystem::path&, const std::string&) { return unsupported<MaybeTask>("adding a CD image"); }
// The path is ignored, so a refused export creates no file that would need removing.
Async<std::string> Provider::disk_export(const GuestRef&, const std::string&, const std::filesystem::path&, const std::optional<std::string>&) { return unsupported<std::string>("copying a disk off this server"); }
Async<ImportedDisk> Provider::disk_import(const std::string&, const std::string&, const std::filesystem::path&, const std::string&) { return unsupported<ImportedDisk>("taking in a disk image from another place"); }
Async<MaybeTask> Provider::import_remove(const std::string&, const std::string&) { return unsupported<MaybeTask>("removing an imported disk image"); }
Async<MaybeTask> Provider::media_set(const GuestRef&, const std::optional<std::string>&) { return unsupported<MaybeTask>("changing the CD"); }
// clang-format on

std::vector<std::string> Provider::disk_formats() const
{
    // Builds a new vector on each call, so a caller may change its copy freely.
    return { "qcow2", "raw", "vmdk" };
}

} // namespace stallwick::provider
