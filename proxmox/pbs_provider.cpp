/*
 * Answers the provider interface for a Proxmox Backup Server, which stores backups but runs no
 * guests. Most public methods only pass the shared client and their arguments to a coroutine in
 * the unnamed namespace, which checks names, sends the request, and gives the answer to a reader;
 * guest operations end in a ready-made refusal without contacting the server. The coroutines take
 * their parameters by value, so client and arguments live in the coroutine's frame and a caller's
 * reference may end before the work does. Store names and task ids are checked before they become
 * part of a path.
 */
#include "proxmox/pbs_provider.hpp"

#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/activity_readers.hpp"
#include "proxmox/api_answer.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/json_members.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace stallwick::proxmox {

using namespace provider;
using boost::asio::awaitable;

namespace {

using Client = std::shared_ptr<const ProxmoxClient>;

constexpr std::string_view k_host = "localhost";
constexpr std::string_view k_no_guests = " (a Backup Server has no guests of its own)";

ProviderError no_guests(std::string_view operation)
{
    return ProviderError::unsupported(fmt::format("{}{}", operation, k_no_guests));
}

ProviderError no_such_store(std::string_view store)
{
    return ProviderError::not_found(fmt::format("datastore \"{}\"", store));
}

// The client is held by value, which keeps it alive until the answer is in, even if the provider
// is destroyed meanwhile.
awaitable<ApiResult> get(Client client, std::string path)
{
    auto sending = client->send_request(HttpMethod::get, std::move(path));
    co_return co_await std::move(sending);
}

// The datastore path of a backup and its three fields, in the order the
// server names them.
struct SnapshotParams {
    std::string path;
    std::vector<FormField> fields;
};

// Shared by delete, protect and verify, so all three refuse a malformed reference as not_found
// before any request goes out. The store enters the path unencoded, which is_datastore_name makes
// possible by admitting neither '/' nor '%'.
Result<SnapshotParams> snapshot_params(const BackupRef& backup)
{
    if (!is_datastore_name(backup.store))
        return std::unexpected(no_such_store(backup.store));
    const auto parsed = parse_pbs_backup_path(backup.id);
    if (!parsed)
        return std::unexpected(ProviderError::not_found(fmt::format("backup \"{}\"", backup.id)));
    return SnapshotParams { "/admin/datastore/" + backup.store,
        { { "backup-type", parsed->type }, { "backup-id", parsed->id },
            { "backup-time", std::to_string(parsed->time) } } };
}

// Joins the fields as "backup-type=vm&backup-id=100". Only values are encoded; the names must
// already be fit for a URL, as the fixed ones from snapshot_params are.
std::string as_query(const std::vector<FormField>& fields)
{
    std::string query;
    for (const auto& [name, value] : fields) {
        if (!query.empty())
            query += '&';
        query += name + "=" + encode_component(value);
    }
    return query;
}

// Without a permissions answer the result is unknown and not restricted, since a failed read says
// nothing about the login's rights. Tasks need no particular privilege here, only that the
// permissions could be read.
Support support_for(Capability capability, const std::optional<nlohmann::json>& permissions)
{
    std::string_view privilege;
    switch (capability) {
    case Capability::storage:
        privilege = "Datastore.Audit";
        break;
    case Capability::backup:
        privilege = "Datastore.Modify";
        break;
    case Capability::tasks:
        return permissions ? Support::supported() : Support::unknown();
    // Comes before the permissions are looked at, so these capabilities are unsupported even when
    // that read failed.
    default:
        return Support::unsupported();
    }
    if (!permissions)
        return Support::unknown();
    if (has_privilege(*permissions, privilege))
        return Support::supported();
    return Support::restricted(fmt::format("this login does not have {}", privilege));
}

Async<ServerInfo> read_server_info(Client client)
{
    auto asking = get(client, "/version");
    auto answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(answer));
    const nlohmann::json* version = find_member(data, "version");
    if (version == nullptr || !version->is_string())
        co_return std::unexpected(ProviderError::bad_answer("no version in the answer"));
    std::string text = version->get<std::string>();
    // The release is optional and is skipped without an error when it is not text. Version "1.2"
    // with release "3" gives "1.2.3".
    if (const nlohmann::json* release = find_member(data, "release"); release != nullptr && release->is_string())
        text += "." + release->get<std::string>();
    co_return ServerInfo { ProviderKind::pbs, "Proxmox Backup Server", std::move(text), client->login_name() };
}

// Has no error result: a failed request leaves permissions empty, and support_for turns that into
// unknown where the answer would have mattered.
awaitable<CapabilityList> read_capabilities(Client client)
{
    auto asking = get(client, "/access/permissions");
    auto answer = co_await std::move(asking);
    std::optional<nlohmann::json> permissions;
    if (answer)
        permissions = std::move(*answer);
    // The list is built in this order and has one entry for each capability named here; one left
    // out would be missing from the result instead of unsupported.
    constexpr Capability k_order[] = { Capability::inventory, Capability::containers, Capability::power,
        Capability::snapshots, Capability::storage, Capability::tasks, Capability::console, Capability::backup,
        Capability::migration, Capability::metrics, Capability::create, Capability::hardware };
    CapabilityList list;
    for (const Capability capability : k_order)
        list.emplace_back(capability, support_for(capability, permissions));
    co_return list;
}

Async<std::vector<Node>> read_host(Client client)
{
    auto asking = get(client, fmt::format("/nodes/{}/status", k_host));
    auto answer = co_await std::move(asking);
    // A login without the right to read the status still gets the host listed: the null value goes
    // to read_node_status, which never fails. Any other error is passed on.
    if (!answer && answer.error().kind != ProviderErrorKind::forbidden)
        co_return std::unexpected(std::move(answer).error());
    const nlohmann::json data = answer ? std::move(*answer) : nlohmann::json(nullptr);
    co_return std::vector<Node> { read_node_status(data, k_host) };
}

Async<std::vector<Storage>> read_stores(Client client)
{
    auto asking = get(client, "/status/datastore-usage");
    auto answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return read_datastores(data, k_host);
}

Async<std::vector<TaskInfo>> read_recent_tasks(Client client, std::size_t limit)
{
    // The request always asks for 1 to 500 tasks, so a limit of 0 asks for 1 and 2000 asks for
    // 500. The reader below gets the caller's limit unchanged.
    const std::size_t asked = std::clamp<std::size_t>(limit, 1, 500);
    auto asking = get(client, fmt::format("/nodes/{}/tasks?limit={}", k_host, asked));
    auto answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return read_pbs_tasks(data, limit);
}

Async<TaskInfo> read_one_task(Client client, TaskHandle handle)
{
    // An id that cannot be a task of this server is answered as not found without a request.
    if (!is_pbs_upid(handle.id))
        co_return std::unexpected(ProviderError::not_found("task"));
    auto asking = get(client, fmt::format("/nodes/{}/tasks/{}/status", k_host, encode_component(handle.id)));
    auto answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return read_task_status(data, handle.id, k_host);
}

// The names of every datastore, in ascending byte order.
Async<std::vector<std::string>> read_store_names(Client client)
{
    auto asking = get(client, "/admin/datastore");
    auto answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(answer));
    if (!data.is_array())
        co_return std::unexpected(ProviderError::bad_answer("datastores: expected a list"));
    std::vector<const nlohmann::json*> elements;
    // The pointers lead into data, which lives in this coroutine until the names have been taken
    // out.
    for (const auto& element : data)
        elements.push_back(&element);
    auto names = datastore_names(elements);
    // This order is also the one in which read_backups visits the stores and lists the unread
    // ones.
    std::sort(names.begin(), names.end());
    co_return names;
}

// The backups of one datastore, element by element.
class SnapshotReader final : public ListElementReader {
public:
    explicit SnapshotReader(std::string store)
        : m_store(std::move(store))
    {
    }

    // Empties the list so that reading it again from the start does not leave entries twice.
    void restart() override { backups.clear(); }

    std::expected<void, ProviderError> read(const nlohmann::json& element) override
    {
        // One unreadable element ends the read with its error, so a store's list is never passed
        // on in part.
        auto backup = SW_TRY(read_pbs_backup(element, m_store));
        backups.push_back(std::move(backup));
        return {};
    }

    // Public so that read_store_backups can sort the finished list and move it out.
    std::vector<Backup> backups;

private:
    std::string m_store;
};

Async<std::vector<Backup>> read_store_backups(Client client, std::string store)
{
    // A store named by the caller was already checked in read_backups, so a name failing here came
    // from the server's own list; hence bad_answer and not not_found.
    if (!is_datastore_name(store))
        co_return std::unexpected(
            ProviderError::bad_answer("the datastore's name has characters Stallwick will not send"));
    // A datastore may hold tens of thousands of snapshots: the answer is read as a stream.
    auto reader = std::make_shared<SnapshotReader>(store);
    // The callback holds its own share of the reader, so the reader lives as long as either side
    // needs it. The backups gather in the reader, and the awaited answer only tells whether the
    // read succeeded, which is why it is checked before they are touched.
    auto asking = client->send_reading(HttpMethod::get, fmt::format("/admin/datastore/{}/snapshots", store),
        [reader](const HttpResponse& answer) { return read_answer_list(answer, "backups", *reader); });
    auto answer = co_await std::move(asking);
    SW_CO_TRY(std::move(answer));
    sort_in_backup_order(reader->backups);
    // A member reached through a pointer is not moved on return by itself; without std::move the
    // whole list would be copied.
    co_return std::move(reader->backups);
}

// Failing to get the store names fails the whole call, but a store whose backups cannot be read is
// only noted in unread while the others still count. That holds for a single named store too: the
// call succeeds with no backups and one unread entry.
Async<BackupList> read_backups(Client client, std::optional<std::string> store)
{
    std::vector<std::string> stores;
    if (store) {
        if (!is_datastore_name(*store))
            co_return std::unexpected(no_such_store(*store));
        stores.push_back(*store);
    } else {
        auto asking = read_store_names(client);
        auto names = co_await std::move(asking);
        stores = SW_CO_TRY(std::move(names));
    }
    BackupList list;
    for (const std::string& name : stores) {
        // Stores are read one after another, each finished before the next request is sent.
        auto asking = read_store_backups(client, name);
        auto found = co_await std::move(asking);
        if (!found) {
            list.unread.push_back({ name, std::nullopt, found.error().display_text() });
            continue;
        }
        if (list.backups.empty())
            list.backups = std::move(*found);
        else
            list.backups.insert(
                list.backups.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    }
    // Newest first, backups without a time last, and equal times by id. The first test settles the
    // mixed case, so *b.time is read only when both have a time. Entries that tie on everything
    // keep the order of their stores.
    std::stable_sort(list.backups.begin(), list.backups.end(), [](const Backup& a, const Backup& b) {
        if (a.time.has_value() != b.time.has_value())
            return a.time.has_value();
        if (a.time && *a.time != *b.time)
            return *a.time > *b.time;
        return a.backup.id < b.backup.id;
    });
    co_return list;
}

Async<MaybeTask> delete_backup(Client client, BackupRef backup)
{
    const auto params = SW_CO_TRY(snapshot_params(backup));
    // The fields travel in the query of the DELETE request, while protect and verify hand them
    // over as form fields.
    auto sending = client->send_request(HttpMethod::delete_, params.path + "/snapshots?" + as_query(params.fields));
    auto answer = co_await std::move(sending);
    SW_CO_TRY(std::move(answer));
    co_return MaybeTask {};
}

Async<MaybeTask> protect_backup(Client client, BackupRef backup, Protection protection)
{
    auto params = SW_CO_TRY(snapshot_params(backup));
    // Added as a fourth field after the three that name the backup; the flag is sent as a word,
    // not as 1 or 0.
    params.fields.emplace_back("protected", protection == Protection::protect ? "true" : "false");
    auto sending = client->send_request(HttpMethod::put, params.path + "/protected", std::move(params.fields));
    auto answer = co_await std::move(sending);
    SW_CO_TRY(std::move(answer));
    co_return MaybeTask {};
}

Async<TaskHandle> verify_backup(Client client, BackupRef backup)
{
    auto params = SW_CO_TRY(snapshot_params(backup));
    auto sending = client->send_request(HttpMethod::post, params.path + "/verify", std::move(params.fields));
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    // The id is checked with the same rule read_one_task applies, so a handle given out here is
    // accepted when the caller asks for the task later.
    if (!data.is_string() || !is_pbs_upid(data.get_ref<const std::string&>()))
        co_return std::unexpected(ProviderError::bad_answer("expected a task id"));
    co_return TaskHandle { std::string(k_host), data.get<std::string>() };
}

// Wraps an error as an asynchronous result, so a refused operation is awaited like a real one and
// reports its error the same way.
template <class T> Async<T> refuse(ProviderError error)
{
    co_return std::unexpected(std::move(error));
}

} // namespace

bool is_datastore_name(std::string_view text)
{
    // The ban on a leading '.' also rules out "." and "..", which would change the meaning of a
    // path.
    if (text.empty() || text.size() > 32 || text.front() == '-' || text.front() == '.')
        return false;
    return std::ranges::all_of(
        text, [](char c) { return stallwick::text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_pbs_upid(std::string_view text)
{
    if (text.size() < 5 || text.size() > 399 || !text.starts_with("UPID:"))
        return false;
    return std::ranges::none_of(text, [](char c) {
        // Where char is signed, bytes from 128 up are negative and would count as control
        // characters below; as unsigned char they pass.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 32 || byte == 127 || c == '/';
    });
}

Async<ServerInfo> BackupServerProvider::server_info()
{
    return read_server_info(m_client);
}

awaitable<CapabilityList> BackupServerProvider::capabilities()
{
    return read_capabilities(m_client);
}

Async<std::vector<Node>> BackupServerProvider::nodes()
{
    return read_host(m_client);
}

Async<std::vector<Guest>> BackupServerProvider::guests()
{
    // Listing succeeds with nothing in it, while asking for one particular guest is not_found.
    co_return std::vector<Guest> {};
}

Async<Guest> BackupServerProvider::guest(const GuestRef& ref)
{
    return refuse<Guest>(ProviderError::not_found(fmt::format("guest {}{}", guest_ref_text(ref), k_no_guests)));
}

Async<std::vector<Storage>> BackupServerProvider::storages()
{
    return read_stores(m_client);
}

Async<GuestConfig> BackupServerProvider::config(const GuestRef&)
{
    return refuse<GuestConfig>(no_guests("guest settings"));
}

Async<std::vector<Snapshot>> BackupServerProvider::snapshots(const GuestRef&)
{
    return refuse<std::vector<Snapshot>>(no_guests("snapshots"));
}

Async<std::vector<TaskInfo>> BackupServerProvider::tasks(std::size_t limit)
{
    return read_recent_tasks(m_client, limit);
}

Async<TaskInfo> BackupServerProvider::task(const TaskHandle& handle)
{
    return read_one_task(m_client, handle);
}

Async<ConsoleLink> BackupServerProvider::console(const GuestRef&)
{
    return refuse<ConsoleLink>(no_guests("a console"));
}

Async<BackupList> BackupServerProvider::backups(const std::optional<std::string>& store)
{
    return read_backups(m_client, store);
}

Async<TaskHandle> BackupServerProvider::backup_create(const GuestRef&, const BackupRequest&)
{
    return refuse<TaskHandle>(ProviderError::unsupported(
        "backing up a guest from the Backup Server (start the backup on the Proxmox VE connection)"));
}

Async<MaybeTask> BackupServerProvider::backup_delete(const BackupRef& backup)
{
    return delete_backup(m_client, backup);
}

Async<MaybeTask> BackupServerProvider::backup_protect(const BackupRef& backup, Protection protection)
{
    return protect_backup(m_client, backup, protection);
}

Async<TaskHandle> BackupServerProvider::backup_verify(const BackupRef& backup)
{
    return verify_backup(m_client, backup);
}

Async<TaskHandle> BackupServerProvider::backup_restore(const BackupRef&, const RestoreRequest&)
{
    return refuse<TaskHandle>(ProviderError::unsupported(
        "restoring from the Backup Server (restore on the Proxmox VE connection that uses it)"));
}

Async<TaskHandle> BackupServerProvider::power(const GuestRef&, PowerAction)
{
    return refuse<TaskHandle>(no_guests("power actions"));
}

Async<TaskHandle> BackupServerProvider::snapshot_create(const GuestRef&, const SnapshotRequest&)
{
    return refuse<TaskHandle>(no_guests("snapshots"));
}

Async<TaskHandle> BackupServerProvider::snapshot_delete(const GuestRef&, const std::string&)
{
    return refuse<TaskHandle>(no_guests("snapshots"));
}

Async<TaskHandle> BackupServerProvider::snapshot_rollback(const GuestRef&, const std::string&)
{
    return refuse<TaskHandle>(no_guests("snapshots"));
}

} // namespace stallwick::proxmox
