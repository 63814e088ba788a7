#pragma once

// A shared library opened when it is first needed instead of at program start, so that a
// run which never sends mail or touches the keyring does not pay for loading them.

#include <expected>
#include <initializer_list>
#include <span>
#include <string>

namespace stallwick::platform {

struct [[nodiscard]] LibraryError {
    std::string text;
};

class SharedLibrary {
public:
    // Opens the first of `names` that loads (file names as the dynamic loader finds them).
    // Error: "could not load {first name}: {loader's reason}".
    static std::expected<SharedLibrary, LibraryError> open(std::initializer_list<const char*> names);

    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    // The address of `name` in this library or the ones it brought in.
    // Error: "{library}: no symbol {name}".
    std::expected<void*, LibraryError> symbol(const char* name) const;

    // Fills `target` with the function `name`; a function pointer of the declared type.
    template <class Function> std::expected<void, LibraryError> bind(Function*& target, const char* name) const
    {
        auto found = symbol(name);
        if (!found)
            return std::unexpected(std::move(found).error());
        target = reinterpret_cast<Function*>(*found);
        return {};
    }

    const std::string& name() const { return m_name; }

private:
    SharedLibrary(void* handle, std::string name);

    void* m_handle = nullptr;
    std::string m_name;
};

// Keeps `library` loaded for the program's life, never closed, not even at exit, in a list
// that a static pointer holds: a leak checker finds it reachable however an optimiser treats
// the caller, which needs no variable of its own for it. Thread-safe.
void keep_for_program_life(SharedLibrary library);

// For entry points that open a library on their first call (lazy_entry.hpp): opens
// `library` for the program's life and stores in slots[i] its function named by the i-th
// of `names` (one after the other, each ended by a zero byte). A slot is stored once, as
// one aligned word, so the entry points read it without a lock. Error: the library's
// "could not load ..." or "... no symbol ...", and no slot is filled.
std::expected<void, LibraryError> fill_library_slots(const char* library, const char* names, std::span<void*> slots);

} // namespace stallwick::platform
