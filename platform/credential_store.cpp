#include "platform/credential_store.hpp"

#include "platform/keyring_bus.hpp"
#include "platform/keyring_call.hpp"
#include "platform/keyring_call_cancel.hpp"
#include "platform/keyring_item.hpp"
#include "platform/keyring_key_turns.hpp"
#include "platform/keyring_library.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A read, a store and a removal as libsecret makes them, each on a call of its own
// (keyring_call.hpp) over a connection of its own (keyring_bus.hpp).
namespace stallwick::platform {

namespace keyring {

namespace {

// The checks of a key that come before any call, and the library the calls need.
std::expected<void, CredentialError> ready_for(std::string_view key)
{
    if (auto checked = check_key(key); !checked)
        return std::unexpected(std::move(checked).error());
    auto loaded = load_api();
    if (!loaded)
        return std::unexpected(std::move(loaded).error());
    return {};
}

// The texts of a list GLib hands over, which is then freed.
std::vector<std::string> texts_of(gchar** raw)
{
    const std::unique_ptr<gchar*, decltype(api().g_strfreev)> owned(raw, api().g_strfreev);
    std::vector<std::string> texts;
    for (gchar** text = raw; text != nullptr && *text != nullptr; ++text)
        texts.emplace_back(*text);
    return texts;
}

// The D-Bus paths of a key's items, unlocked and locked.
struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

// Finds the items of `key`. Nothing here unlocks a keyring: that would ask the user for its
// password, a question a program without a desktop cannot show and nobody may be there to answer.
std::expected<Found, CredentialError> search(
    const Service& service, const std::string& key, std::string_view what, CallCancel& cancel)
{
    const auto attributes = attributes_of(key);
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = api().secret_service_search_for_dbus_paths_sync(
        service.get(), &k_schema, attributes.get(), cancel.cancellable(), &unlocked, &locked, &error);
    Found found { texts_of(unlocked), texts_of(locked) };
    if (!searched)
        return std::unexpected(failed(what, error));
    return found;
}

std::expected<std::optional<std::string>, CredentialError> read_now(
    const std::string& key, CallCancel& cancel, std::optional<BusName>& sender)
{
    auto service = open_service(cancel);
    if (!service)
        return std::unexpected(std::move(service).error());
    sender = service->name();
    if (auto waited = wait_for_earlier_requests(*service, key, cancel); !waited)
        return std::unexpected(std::move(waited).error());
    // libsecret's own lookup asks to unlock a locked item and reports nothing stored when the
    // keyring stays locked: a locked item is told as locked instead.
    auto found = search(*service, key, "read the secret", cancel);
    if (!found)
        return std::unexpected(std::move(found).error());
    if (found->unlocked.empty()) {
        if (!found->locked.empty())
            return std::unexpected(locked("read the secret"));
        return std::optional<std::string>();
    }
    GError* error = nullptr;
    Value value(api().secret_service_get_secret_for_dbus_path_sync(
        service->get(), found->unlocked.front().c_str(), cancel.cancellable(), &error));
    if (error != nullptr)
        return std::unexpected(failed("read the secret", error));
    if (!value)
        return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = api().secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::in_place, bytes, length);
}

std::expected<void, CredentialError> write_now(const std::string& key, const std::string& secret,
    const std::string& label, CallCancel& cancel, std::optional<BusName>& sender)
{
    auto service = open_service(cancel);
    if (!service)
        return std::unexpected(std::move(service).error());
    sender = service->name();
    if (auto waited = wait_for_earlier_requests(*service, key, cancel); !waited)
        return std::unexpected(std::move(waited).error());
    const auto attributes = attributes_of(key);
    // The value keeps its bytes in libsecret's own locked memory.
    Value value(
        api().secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // The label is shown, not matched: bytes that are not UTF-8 become U+FFFD.
    std::unique_ptr<gchar, decltype(api().g_free)> label_text(
        api().g_utf8_make_valid(label.data(), static_cast<gssize>(label.size())), api().g_free);
    if (!cancel.begin_sending())
        return std::unexpected(cancelled());
    GError* error = nullptr;
    gboolean stored = api().secret_service_store_sync(service->get(), &k_schema, attributes.get(),
        SECRET_COLLECTION_DEFAULT, label_text.get(), value.get(), cancel.cancellable(), &error);
    if (!stored)
        return std::unexpected(failed("store the secret", error));
    return {};
}

std::expected<void, CredentialError> remove_now(
    const std::string& key, CallCancel& cancel, std::optional<BusName>& sender)
{
    auto service = open_service(cancel);
    if (!service)
        return std::unexpected(std::move(service).error());
    sender = service->name();
    if (auto waited = wait_for_earlier_requests(*service, key, cancel); !waited)
        return std::unexpected(std::move(waited).error());
    // As libsecret's own clear, which answers a failed deletion twice: the unlocked items found
    // are deleted one by one; nothing found is nothing to remove. An item in a locked keyring
    // cannot be deleted: it is told as locked once the others are gone.
    auto found = search(*service, key, "remove the secret", cancel);
    if (!found)
        return std::unexpected(std::move(found).error());
    GError* error = nullptr;
    for (const auto& path : found->unlocked) {
        if (!cancel.begin_sending())
            return std::unexpected(cancelled());
        api().secret_service_delete_item_dbus_path_sync(service->get(), path.c_str(), cancel.cancellable(), &error);
        if (error != nullptr)
            return std::unexpected(failed("remove the secret", error));
    }
    if (!found->locked.empty())
        return std::unexpected(locked("remove the secret"));
    return {};
}

} // namespace

} // namespace keyring

namespace {

std::atomic<std::int64_t> g_limit_seconds { 25 };

} // namespace

std::chrono::seconds credential_time_limit()
{
    return std::chrono::seconds(g_limit_seconds.load());
}

void set_credential_time_limit(std::chrono::seconds limit)
{
    g_limit_seconds = limit.count();
}

std::expected<std::optional<std::string>, CredentialError> read_credential(
    std::string_view key, const std::stop_token& stop)
{
    using keyring::BusName;
    using keyring::CallCancel;
    if (auto ready = keyring::ready_for(key); !ready)
        return std::unexpected(std::move(ready).error());
    std::string key_text(key);
    return keyring::within_limit<std::optional<std::string>>(
        key_text, keyring::Request::read,
        [key_text](
            CallCancel& cancel, std::optional<BusName>& sender) { return keyring::read_now(key_text, cancel, sender); },
        stop);
}

std::expected<void, CredentialError> write_credential(
    std::string_view key, std::string_view secret, std::string_view label, const std::stop_token& stop)
{
    using keyring::BusName;
    using keyring::CallCancel;
    if (auto ready = keyring::ready_for(key); !ready)
        return std::unexpected(std::move(ready).error());
    std::string key_text(key);
    return keyring::within_limit<void>(
        key_text, keyring::Request::store,
        [key_text, secret = std::string(secret), label = std::string(label)](CallCancel& cancel,
            std::optional<BusName>& sender) { return keyring::write_now(key_text, secret, label, cancel, sender); },
        stop);
}

std::expected<void, CredentialError> remove_credential(std::string_view key, const std::stop_token& stop)
{
    using keyring::BusName;
    using keyring::CallCancel;
    if (auto ready = keyring::ready_for(key); !ready)
        return std::unexpected(std::move(ready).error());
    std::string key_text(key);
    return keyring::within_limit<void>(
        key_text, keyring::Request::removal,
        [key_text](CallCancel& cancel, std::optional<BusName>& sender) {
            return keyring::remove_now(key_text, cancel, sender);
        },
        stop);
}

} // namespace stallwick::platform
