#pragma once

// Reading the small fixture files kept beside the libvirt tests.

#include <fstream>
#include <sstream>
#include <string>

namespace stallwick::libvirt::testing {

inline std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(STALLWICK_LIBVIRT_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace stallwick::libvirt::testing
