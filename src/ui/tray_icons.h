// The tray pictures, embedded PNG files: idle, up0 … up8, ready, attention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile TRAY_ICON_FILES[];
extern const std::size_t TRAY_ICON_FILES_COUNT;

// The PNG bytes of the named tray picture, or nothing for an unknown name.
std::optional<std::vector<std::uint8_t>> tray_icon_png(std::string_view name);

}  // namespace qv
