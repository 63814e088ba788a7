// The fuzz program: every target linked once, the one to run picked by name. The build makes
// a link for each target (build-fuzz/<target>, to stallwick-fuzz) whose name picks it; or
// `stallwick-fuzz TARGET [libFuzzer's arguments]` picks TARGET, taken out of the arguments
// before libFuzzer reads them. Where libFuzzer starts the program again (-fork, -jobs,
// -merge), the new run finds the target in STALLWICK_FUZZ_TARGET.

#include "fuzz/target.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace stallwick::fuzz {

namespace {

constexpr const char* k_target_variable = "STALLWICK_FUZZ_TARGET";

std::vector<Target>& table()
{
    static std::vector<Target> targets;
    return targets;
}

const Target* g_chosen = nullptr;

const Target* target_named(std::string_view name)
{
    const auto& targets = table();
    const auto found = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.name == name; });
    return found == targets.end() ? nullptr : &*found;
}

std::string_view base_name(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void refuse(const char* program)
{
    std::vector<std::string_view> names;
    for (const Target& target : table())
        names.push_back(target.name);
    std::sort(names.begin(), names.end());
    std::fprintf(stderr, "usage: %s TARGET [libFuzzer's arguments], or a link named TARGET; the targets:\n", program);
    for (const auto name : names)
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(2);
}

// By the program's own name, then by its first argument (taken out), then by the variable.
const Target* choose(int& argc, char** argv)
{
    if (const Target* named = target_named(base_name(argv[0])))
        return named;
    if (argc > 1) {
        if (const Target* first = target_named(argv[1])) {
            // libFuzzer wants argv[0] as it was; argv[argc] is the null that ends the list.
            std::copy(argv + 2, argv + argc + 1, argv + 1);
            --argc;
            ::setenv(k_target_variable, std::string(first->name).c_str(), 1);
            return first;
        }
    }
    const char* variable = std::getenv(k_target_variable);
    return variable ? target_named(variable) : nullptr;
}

} // namespace

Registration::Registration(const Target& target)
{
    table().push_back(target);
}

} // namespace stallwick::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    using namespace stallwick::fuzz;
    g_chosen = choose(*argc, *argv);
    if (!g_chosen)
        refuse((*argv)[0]);
    if (g_chosen->set_up)
        g_chosen->set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return stallwick::fuzz::g_chosen->run(data, size);
}
