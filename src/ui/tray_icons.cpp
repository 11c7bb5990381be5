/*
 * Finds an embedded tray picture by exact name, searching the table in order, and returns a copy
 * of its bytes.
 */
#include "ui/tray_icons.h"

namespace qv {

std::optional<std::vector<std::uint8_t>> tray_icon_png(std::string_view name) {
    for (std::size_t i = 0; i < TRAY_ICON_FILES_COUNT; ++i) {
        if (name == TRAY_ICON_FILES[i].name) {
            const auto& file = TRAY_ICON_FILES[i];
            return std::vector<std::uint8_t>(file.data, file.data + file.size);
        }
    }
    return std::nullopt;
}

}  // namespace qv
