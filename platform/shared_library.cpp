#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <utility>

namespace stallwick::platform {

std::expected<SharedLibrary, LibraryError> SharedLibrary::open(std::initializer_list<const char*> names)
{
    std::string first_reason;
    for (const char* name : names) {
        if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return SharedLibrary(handle, name);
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
    if (address == nullptr)
        return std::unexpected(LibraryError { fmt::format("{}: no symbol {}", m_name, name) });
    return address;
}

} // namespace stallwick::platform
