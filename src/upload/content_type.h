#pragma once

#include <filesystem>
#include <string>

namespace qv {

// The content type sent for a file, from the extension of its last component.
std::string content_type_for(const std::filesystem::path& path);

}  // namespace qv
