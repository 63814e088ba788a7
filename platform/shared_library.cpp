/*
 * Wraps the dynamic loader so that each loaded library has one owning object, which closes it when
 * destroyed. Opening yields such an owner, and symbol lookups go through its handle. Filling a
 * table of slots joins these steps: open, look up every name, store the addresses, then hand the
 * owner to a process-wide list that is never freed. Failures come back as text in LibraryError.
 */
#include "platform/shared_library.hpp"

#include <cstring>
#include <dlfcn.h>
#include <fmt/format.h>
#include <mutex>
#include <utility>
#include <vector>

namespace stallwick::platform {

std::expected<SharedLibrary, LibraryError> SharedLibrary::open(std::initializer_list<const char*> names)
{
    std::string first_reason;
    for (const char* name : names) {
        // RTLD_NOW makes unresolved functions fail here, where the next name can still be tried,
        // and not at a later call.
        if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return SharedLibrary(handle, name);
        // Only the first failure is kept, to match the first name in the message: if "a" and then
        // "b" fail, the error gives "a" with its own reason.
        if (first_reason.empty()) {
            const char* reason = ::dlerror();
            first_reason = reason != nullptr ? reason : "unknown reason";
        }
    }
    const char* first = names.size() > 0 ? *names.begin() : "";
    return std::unexpected(LibraryError { fmt::format("could not load {}: {}", first, first_reason) });
}

SharedLibrary::SharedLibrary(void* handle, std::string name)
    : m_handle(handle)
    , m_name(std::move(name))
{
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr))
    , m_name(std::move(other.m_name))
{
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept
{
    if (this != &other) {
        if (m_handle != nullptr)
            ::dlclose(m_handle);
        // The source is left with a null handle, so its destructor closes nothing and the library
        // is closed once.
        m_handle = std::exchange(other.m_handle, nullptr);
        m_name = std::move(other.m_name);
    }
    return *this;
}

SharedLibrary::~SharedLibrary()
{
    if (m_handle != nullptr)
        ::dlclose(m_handle);
}

std::expected<void*, LibraryError> SharedLibrary::symbol(const char* name) const
{
    ::dlerror();
    void* address = ::dlsym(m_handle, name);
    // A symbol that exists but resolves to a null address counts as missing too.
    if (address == nullptr)
        return std::unexpected(LibraryError { fmt::format("{}: no symbol {}", m_name, name) });
    return address;
}

void keep_for_program_life(SharedLibrary library)
{
    struct Kept {
        std::mutex lock;
        std::vector<SharedLibrary> libraries;
    };
    // Never destroyed, so never closed: threads may still call into them at exit.
    static Kept* const kept = new Kept;
    const std::lock_guard lock(kept->lock);
    kept->libraries.push_back(std::move(library));
}

std::expected<void, LibraryError> fill_library_slots(const char* library, const char* names, std::span<void*> slots)
{
    auto opened = SharedLibrary::open({ library });
    if (!opened)
        return std::unexpected(std::move(opened).error());
    // Addresses are gathered here first, so a missing symbol returns with the slots untouched, and
    // `opened` closes the library on the way out.
    std::vector<void*> found;
    found.reserve(slots.size());
    // The slot count ends the walk, not a final marker, so `names` must hold at least that many
    // names. With "ab\0cde\0" and two slots, the step is 2 + 1, and the second name starts at
    // offset 3.
    for (const char* name = names; found.size() < slots.size(); name += std::strlen(name) + 1) {
        auto symbol = opened->symbol(name);
        if (!symbol)
            return std::unexpected(std::move(symbol).error());
        found.push_back(*symbol);
    }
    for (std::size_t i = 0; i < slots.size(); ++i)
        __atomic_store_n(&slots[i], found[i], __ATOMIC_RELEASE);
    // Its own clean-up runs at exit.
    keep_for_program_life(std::move(*opened));
    return {};
}

} // namespace stallwick::platform
