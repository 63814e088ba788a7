#pragma once

// Reading the small fixture files kept beside the libvirt tests.

#include "testing/files.hpp"

#include <string>

namespace stallwick::libvirt::testing {

inline std::string fixture(const std::string& name)
{
    return stallwick::testing::read_file(std::string(STALLWICK_LIBVIRT_FIXTURES) + "/" + name);
}

} // namespace stallwick::libvirt::testing
