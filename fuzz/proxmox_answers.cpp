// Any body of a Proxmox answer: read as a success, its "data" is handed to every answer
// reader; read as a failure, it gives an error of the status's kind with a text. Each reader
// gives its records or a bad_answer with a text, and every record survives its JSON form.
// A console grant opens a websocket target the HTTPS client takes as it is, with the ticket
// in it intact.

#include "fuzz/round_trip.hpp"
#include "fuzz/target.hpp"
#include "proxmox/activity_readers.hpp"
#include "proxmox/api_answer.hpp"
#include "proxmox/console_bridge.hpp"
#include "proxmox/https_url.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/json_members.hpp"

namespace proxmox_answers_target {
namespace {

using namespace stallwick;
using provider::GuestKind;
using provider::ProviderErrorKind;

// One guest of each kind: the same data can be read as a virtual machine's and as a container's,
// which matters to readers that take the guest as an argument.
const provider::GuestRef k_vm { "pve1", GuestKind::vm, "100" };
const provider::GuestRef k_container { "pve1", GuestKind::container, "200" };

// Gives a pointer into the result itself, so it holds only while that result lives; the callers
// below use it within the call that received the result. A failed read gives null, but only after
// its error proved to be a bad_answer with a text, so callers need no failure branch of their own.
template <class T> const T* record_of(const proxmox::ReadResult<T>& result)
{
    if (result)
        return &*result;
    FUZZ_CHECK(result.error().kind == ProviderErrorKind::bad_answer, result.error().text);
    FUZZ_CHECK(!result.error().text.empty(), "an error without text");
    return nullptr;
}

// For readers that give a list; check_one is the same for a single record.
template <class T> void check_read(const proxmox::ReadResult<T>& result)
{
    if (const T* records = record_of(result))
        fuzz::check_round_trips(*records);
}

template <class T> void check_one(const proxmox::ReadResult<T>& result)
{
    if (const T* record = record_of(result))
        fuzz::check_round_trip(*record);
}

// Takes the body by value because it is moved into the answer, which leaves the caller's copy
// whole for the next status. The not_found exception below is accepted for whichever status is
// passed, 401 included.
void check_failure(std::string body, unsigned status, ProviderErrorKind kind)
{
    const proxmox::HttpResponse answer { status, {}, std::move(body) };
    auto read = proxmox::read_answer(answer);
    FUZZ_CHECK(!read, fmt::format("status {} read as a success", status));
    FUZZ_CHECK(!read.error().text.empty(), "an error without text");
    // A 500 whose message says "does not exist" or "no such" is a not-found.
    FUZZ_CHECK(read.error().kind == kind || read.error().kind == ProviderErrorKind::not_found, read.error().text);
}

void check_console_grant(const nlohmann::json& data)
{
    const auto grant = proxmox::read_console_grant(data);
    if (!grant) {
        FUZZ_CHECK(grant.error().kind == ProviderErrorKind::bad_answer, grant.error().text);
        return;
    }
    FUZZ_CHECK(grant->port >= 1, "a console port 0");
    const std::string target = proxmox::console_target("/nodes/pve1/qemu/100", *grant);
    // console_target gives only a path and query, so a scheme, host and port go in front before
    // parsing. The parsed target must equal the text put in: any re-escaping or cutting by the
    // parser would show here.
    const auto address = proxmox::parse_https_url("https://pve1:8006" + target);
    FUZZ_CHECK(address.has_value(), target + "\n  " + (address ? std::string() : address.error().text));
    FUZZ_CHECK(address->target == target && address->host == "pve1" && address->port == 8006, target);
    // The marker is 11 characters long, so the second search starts at the ticket's first
    // character. A bare "&", "#" or "?" from there on would end or split the ticket, so it has to
    // be escaped and be the last parameter.
    const auto ticket = target.find("&vncticket=");
    FUZZ_CHECK(ticket != std::string::npos && target.find_first_of("&#?", ticket + 11) == std::string::npos, target);
}

// Each reader gets the same data whatever its shape, so a refusal is as good an outcome as a
// record.
void read_everything(const nlohmann::json& data)
{
    check_console_grant(data);
    check_read(proxmox::read_nodes(data));
    // These two readers give a record directly instead of a result, so there is no error to check.
    fuzz::check_round_trip(proxmox::read_node_status(data, "pbs1"));
    fuzz::check_round_trip(proxmox::read_guest_fields(data, k_vm));
    const auto cluster = proxmox::read_cluster_guests(data);
    check_read(cluster);
    const auto vms = proxmox::read_node_guests(data, "pve1", GuestKind::vm);
    check_read(vms);
    check_read(proxmox::read_node_guests(data, "pve2", GuestKind::container));
    // Merging needs both lists. They come from the same data, so a guest can turn up in the
    // cluster's list and in pve1's own.
    if (cluster && vms) {
        std::vector<std::pair<std::string, std::vector<provider::Guest>>> per_host;
        per_host.emplace_back("pve1", *vms);
        fuzz::check_round_trips(proxmox::merge_node_guests(*cluster, std::move(per_host)));
    }
    check_one(proxmox::read_guest_status(data, k_vm));
    check_read(proxmox::read_storages(data));
    check_read(proxmox::read_datastores(data, "pbs1"));
    check_read(proxmox::read_storage_content(data, "pve1", "local", provider::MediaKind::iso));
    check_read(proxmox::read_storage_content(data, "pve1", "local", provider::MediaKind::template_));
    check_read(proxmox::read_networks(data, "pve1"));
    check_one(proxmox::read_hardware(k_vm, data));
    check_one(proxmox::read_hardware(k_container, data));
    (void)proxmox::has_privilege(data, "Sys.Audit");
    const auto tasks = proxmox::read_tasks(data, 50);
    check_read(tasks);
    // The limit holds for what is given back, not for the input: 60 readable tasks must still come
    // out as 50 or fewer.
    if (tasks)
        FUZZ_CHECK(tasks->size() <= 50, "more tasks than asked for");
    check_read(proxmox::read_pbs_tasks(data, 50));
    check_one(proxmox::read_task_status(data, "UPID:pve1:0000", "pve1"));
    check_read(proxmox::read_snapshots(data));
    // The same data stands for both arguments.
    check_one(proxmox::read_pending_config(k_vm, data, data));
    check_read(proxmox::read_history(data, provider::GuestTarget { k_vm }));
    check_read(proxmox::read_history(data, provider::NodeTarget { "pve1" }));
    check_read(proxmox::read_backups(data, "local", "pve1"));
    check_read(proxmox::read_pbs_backups(data, "store1"));
    // These take the list's elements, so they run only once expect_list has found one; their
    // results are dropped.
    if (auto elements = proxmox::expect_list(data, "datastores")) {
        (void)proxmox::datastore_names(*elements);
        (void)proxmox::crypt_modes(*elements);
    }
}

int proxmox_answers(const std::uint8_t* data, std::size_t size)
{
    // The two failure readings copy the body; the success reading comes last because it moves it.
    std::string body(fuzz::text_of(data, size));
    check_failure(body, 401, ProviderErrorKind::auth);
    check_failure(body, 500, ProviderErrorKind::refused);
    const proxmox::HttpResponse answer { 200, {}, std::move(body) };
    auto value = proxmox::read_answer(answer);
    // Even with status 200 the body may be unreadable, which ends the run normally if the error is
    // a bad_answer.
    if (!value) {
        FUZZ_CHECK(value.error().kind == ProviderErrorKind::bad_answer, value.error().text);
        FUZZ_CHECK(!value.error().text.empty(), "an error without text");
        return 0;
    }
    read_everything(*value);
    return 0;
}

// Constructed at program start, this hands over the target's name and function; nothing else here
// calls proxmox_answers.
const fuzz::Registration k_registration({ .name = "proxmox_answers", .run = proxmox_answers });

} // namespace
} // namespace proxmox_answers_target
