// The title shown for a recording, from the name Zoom gives its folder
// ("2024-03-05 09.30.00 Algebra 2 987654321" shows as "Algebra 2").
#pragma once

#include <filesystem>
#include <string>

namespace qv {

std::string recording_title(const std::filesystem::path& folder);

}  // namespace qv
