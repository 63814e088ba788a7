// Any text as the connections file. Loading gives the connections or a config error with a
// text; loaded connections are written out again, and that text loads as the same list and
// writes out unchanged.

#include "core/connections.hpp"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"

#include <fstream>
#include <unistd.h>

namespace connections_file_target {
namespace {

using namespace stallwick;

// A folder of this process's own, removed when the fuzzer ends; kept alive past the
// static destructors so that the removal can still name it.
const std::filesystem::path& scratch_folder()
{
    static const auto* folder = [] {
        const std::filesystem::path shm = "/dev/shm";
        const auto base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
        auto* made = new std::filesystem::path(base / fmt::format("stallwick-fuzz-{}", ::getpid()));
        std::filesystem::create_directories(*made);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(), ignored);
        });
        return made;
    }();
    return *folder;
}

void write_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good(), path.string());
}

std::string describe(const std::vector<core::ConnectionProfile>& profiles)
{
    auto text = core::render_profiles(profiles);
    return text ? *text : "(cannot be written)";
}

int connections_file(const std::uint8_t* data, std::size_t size)
{
    const auto file = scratch_folder() / "connections.toml";
    write_file(file, fuzz::text_of(data, size));
    auto loaded = core::load_profiles(file);
    if (!loaded) {
        FUZZ_CHECK(loaded.error().kind == core::CoreErrorKind::config, loaded.error().detail);
        FUZZ_CHECK(!loaded.error().detail.empty(), "an error without text");
        fuzz::show(loaded.error().detail);
        return 0;
    }
    auto written = core::render_profiles(*loaded);
    FUZZ_CHECK(written.has_value(), "loaded connections that cannot be written");
    fuzz::show(*written);
    write_file(file, *written);
    auto again = core::load_profiles(file);
    FUZZ_CHECK(again.has_value(), *written + "\n  does not load: " + (again ? "" : again.error().detail));
    FUZZ_CHECK(*again == *loaded, *written + "\n  loads as\n" + describe(*again));
    auto rewritten = core::render_profiles(*again);
    FUZZ_CHECK(rewritten == written, *written + "\n  is written again as\n" + rewritten.value_or(""));
    return 0;
}

const fuzz::Registration k_registration({ .name = "connections_file", .run = connections_file });

} // namespace
} // namespace connections_file_target
