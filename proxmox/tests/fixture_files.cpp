#include "fixture_files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stallwick::proxmox::testing {

std::filesystem::path fixture_folder()
{
    return std::filesystem::path(__FILE__).parent_path() / "fixtures";
}

std::string fixture_text(const std::string& name)
{
    std::ifstream file(fixture_folder() / name, std::ios::binary);
    if (!file)
        throw std::runtime_error("missing fixture " + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

nlohmann::json fixture_data(const std::string& name)
{
    return nlohmann::json::parse(fixture_text(name)).at("data");
}

} // namespace stallwick::proxmox::testing
