// Any JSON value read as the answer of every Hyper-V script: a reader gives its records or
// a bad_answer error with text, never both; guests carry a proper id in lower case, sorted
// by name; shares and amounts stay in range; every record survives its JSON form.

#include "fuzz/round_trip.hpp"
#include "fuzz/target.hpp"
#include "hyperv/answer_readers.hpp"
#include "platform/text.hpp"

namespace hyperv_answers_target {
namespace {

using namespace stallwick;
using namespace stallwick::provider;

// The record when there is one; else the error is checked.
template <class T> const T* checked(const Result<T>& read)
{
    if (read)
        return &*read;
    FUZZ_CHECK(read.error().kind == ProviderErrorKind::bad_answer, read.error().text);
    FUZZ_CHECK(!read.error().text.empty(), "an error without text");
    return nullptr;
}

void check_guests(const std::vector<Guest>& guests)
{
    for (std::size_t i = 0; i < guests.size(); ++i) {
        const Guest& guest = guests[i];
        FUZZ_CHECK(hyperv::is_hyperv_guest_id(guest.guest.id), guest.guest.id);
        FUZZ_CHECK(text::ascii_lower(guest.guest.id) == guest.guest.id, guest.guest.id);
        FUZZ_CHECK(!guest.cpu_usage || (*guest.cpu_usage >= 0 && *guest.cpu_usage <= 1), "cpu share");
        if (i > 0 && guests[i - 1].name && guest.name)
            FUZZ_CHECK(*guests[i - 1].name <= *guest.name, *guest.name);
        if (i > 0)
            FUZZ_CHECK(!guests[i - 1].name || guest.name, "a nameless guest after a named one");
    }
    fuzz::check_round_trips(guests);
}

int hyperv_answers(const std::uint8_t* data, std::size_t size)
{
    const auto answer = nlohmann::json::parse(fuzz::text_of(data, size), nullptr, false);
    if (answer.is_discarded())
        return 0;
    const auto host = hyperv::read_host(answer);
    if (const auto* node = checked(host)) {
        FUZZ_CHECK(!node->cpu_usage || (*node->cpu_usage >= 0 && *node->cpu_usage <= 1), "cpu share");
        FUZZ_CHECK(!node->mem_used || *node->mem_used <= *node->mem_total, "more used than there is");
        fuzz::check_round_trip(*node);
    }
    if (const auto guests = hyperv::read_guests(answer); checked(guests))
        check_guests(*guests);
    if (const auto storages = hyperv::read_storages(answer); checked(storages)) {
        for (const auto& storage : *storages)
            FUZZ_CHECK(!storage.used || *storage.used <= *storage.total, storage.name);
        fuzz::check_round_trips(*storages);
    }
    if (const auto networks = hyperv::read_switches(answer); checked(networks))
        fuzz::check_round_trips(*networks);
    if (const auto media = hyperv::read_media(answer); checked(media))
        fuzz::check_round_trips(*media);
    if (const auto snapshots = hyperv::read_checkpoints(answer); checked(snapshots))
        fuzz::check_round_trips(*snapshots);
    if (const auto backups = hyperv::read_backups(answer); checked(backups))
        fuzz::check_round_trip(*backups);
    const GuestRef guest { "hv01", GuestKind::vm, "6f2a1b3c-0d4e-4f5a-8b6c-7d8e9f0a1b2c" };
    if (const auto config = hyperv::read_settings(guest, answer); checked(config))
        fuzz::check_round_trip(*config);
    if (const auto hardware = hyperv::read_hardware(guest, answer); checked(hardware))
        fuzz::check_round_trip(*hardware);
    return 0;
}

const fuzz::Registration k_registration({ .name = "hyperv_answers", .run = hyperv_answers });

} // namespace
} // namespace hyperv_answers_target
