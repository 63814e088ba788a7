// Records seeds of alert_settings from the readings store itself: rule sets and sending
// settings are saved through the store as both programs save them (save_rules, update_rules,
// save_sending, save_email, save_webhook, set_quiet), and each document is then taken from the
// store's settings table as it is kept there.
//
//   build-fuzz/record_settings FOLDER      (fuzz/run builds it; writes FOLDER/<name>)

#include "core/alert_sending.hpp"
#include "metrics/alert_rules.hpp"
#include "metrics/metrics_store.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace stallwick;
namespace fs = std::filesystem;

// The settings row of `key`, as the store keeps it.
std::string stored(const fs::path& database, const char* key)
{
    // Reads through a second, read-only connection while the store still has the database open. A
    // missing row or a failed open gives an empty string, which keep then writes as an empty file.
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &statement, nullptr);
        // SQLITE_STATIC makes no copy, so the key must stay alive until the statement is
        // finalized.
        sqlite3_bind_text(statement, 1, key, -1, SQLITE_STATIC);
        if (sqlite3_step(statement) == SQLITE_ROW)
            value.assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        sqlite3_finalize(statement);
    }
    // Called after a failed open too, since SQLite may hand out a handle even then; closing null
    // does nothing.
    sqlite3_close(db);
    return value;
}

void keep(const fs::path& folder, const std::string& name, const std::string& text)
{
    // The temporary stream closes at the end of this statement. Binary mode keeps the document
    // byte for byte.
    std::ofstream(folder / name, std::ios::binary) << text;
    std::printf("%s: %zu bytes\n", name.c_str(), text.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_settings FOLDER\n");
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    // The process id keeps two runs at the same time out of each other's database.
    const fs::path scratch = fs::temp_directory_path() / ("record-settings-" + std::to_string(::getpid()));
    const fs::path database = scratch / "metrics.db";
    auto opened = metrics::MetricsStore::open(database);
    if (!opened) {
        std::fprintf(stderr, "the store did not open: %s\n", opened.error().text.c_str());
        return 1;
    }
    auto& store = **opened;

    // A refused save is only reported: the row as it then stands is still written under this name,
    // and the run goes on.
    const auto rules = [&](const char* name, const std::function<void(metrics::Rules&)>& change) {
        auto saved = metrics::update_rules(store, change);
        if (!saved)
            std::fprintf(stderr, "%s: %s\n", name, saved.error().text.c_str());
        keep(folder, std::string("store-rules-") + name, stored(database, "rules"));
    };
    (void)metrics::save_rules(store, metrics::default_rules());
    keep(folder, "store-rules-built-in", stored(database, "rules"));
    // Replaces the whole rule set, so nothing of the built-in rules is left in this seed.
    rules("all-off", [](metrics::Rules& r) {
        r = metrics::Rules { false, false, false, {}, {}, {}, {}, {}, std::nullopt };
    });
    // Starts again from the built-in rules, then mixes fractions, whole numbers and limits with
    // one of their two values missing.
    rules("tight", [](metrics::Rules& r) {
        r = metrics::default_rules();
        r.host_cpu = { 50.5, 75.25, 0 };
        r.guest_cpu = { 1.0, 100.0, 1440 };
        r.guest_memory = { 99.9, std::nullopt, 1440 };
        r.storage = { std::nullopt, 95.0, 60 };
        r.backup_overdue_days = 1;
    });
    // Sets just two fields and leaves the others as update_rules hands them over, so this seed
    // depends on its place after "tight".
    rules("overdue-only", [](metrics::Rules& r) {
        r.host_down = false;
        r.backup_overdue_days = 365;
    });

    // The save is an argument, so it has run before the body reads the row. Sending seeds build on
    // each other in the order of the calls.
    const auto sending = [&](const char* name, const std::expected<void, core::CoreError>& saved) {
        if (!saved)
            std::fprintf(stderr, "%s: %s\n", name, saved.error().display_text().c_str());
        keep(folder, std::string("store-sending-") + name, stored(database, "sending"));
    };
    sending("none", core::save_sending(store, core::Sending {}));
    // The recipients hold a quoted name and an address literal in brackets, harder to split than
    // plain addresses.
    sending("email-tls",
        core::save_email(store,
            core::Email { true, "mail.lab.example", 465, "tls", "alerts@lab.example", "Stallwick <alerts@lab.example>",
                "ops@lab.example, \"Night Shift\" <night@[10.0.0.1]>" }));
    sending("email-and-webhook",
        core::save_webhook(store, core::Webhook { true, "https://hooks.lab.example/stallwick?team=ops&x=%20" }));
    (void)core::set_quiet(store, "lab", 1700000000);
    (void)core::set_quiet(store, "pve-cluster_2", core::k_quiet_forever);
    // The two calls before it write no seed of their own; this one is taken after all three, with
    // an end time, the forever value and 0.
    sending("quiet", core::set_quiet(store, "hyper-v", 0));
    // An empty user name, names beyond ASCII, and commas with and without spaces around them.
    sending("email-plain-unicode",
        core::save_email(store,
            core::Email { true, "smtp.example", 25, "none", "", "\u00c9quipe <ops@example.org>",
                "a@example.org,b@example.org , \"Zo\u00eb\" <zoe@example.org>" }));
    sending("email-off", core::save_email(store, core::Email { false, "", 587, "starttls", "", "", "" }));
    // Names "lab" again, this time with 0 in place of its earlier end time.
    sending("quiet-ended", core::set_quiet(store, "lab", 0));

    // Closes the store before its folder is deleted. The reference taken from it above is dead
    // from here on.
    opened->reset();
    std::error_code ignored;
    // A folder that cannot be removed does not fail the run, as the seeds are already written
    // elsewhere.
    fs::remove_all(scratch, ignored);
    return 0;
}
