/*
 * Asks glibc to trim its heap; does nothing with other C libraries.
 */
#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace stallwick::platform {

void give_back_freed_memory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace stallwick::platform
