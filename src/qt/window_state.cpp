/*
 * Keeps one state per window label in a map that mirrors a JSON file. Both saved() and save() go
 * through load(), which reads the file once, as soon as the data folder is known; save() then
 * updates the map and rewrites the whole file from it.
 */
#include "qt/window_state.h"

#include <QSaveFile>
#include <QWidget>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace qv::shell::qt {
namespace {

constexpr char kFileName[] = "window-state.json";

}  // namespace

WindowStateStore::WindowStateStore(std::function<std::optional<std::filesystem::path>()> data_dir)
    : data_dir_(std::move(data_dir)) {}

// Works by exclusion: a label not named here is stored and restored.
bool WindowStateStore::kept_for(const std::string& label) {
    return label != "popover" && label != "about" && label != "welcome";
}

void WindowStateStore::load() {
    if (loaded_) {
        return;
    }
    const auto dir = data_dir_ ? data_dir_() : std::nullopt;
    if (!dir) {
        return;  // try again next time
    }
    // Set before reading, so a missing or broken file is not read again: the store starts empty,
    // and file_ is already known for the next save.
    loaded_ = true;
    file_ = *dir / kFileName;
    std::FILE* in = std::fopen(file_->c_str(), "rb");
    if (in == nullptr) {
        return;
    }
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(in);
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // ends in the return below.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        return;  // a broken file is replaced at the next save
    }
    for (const auto& [label, entry] : doc.items()) {
        if (!entry.is_object()) {
            continue;
        }
        SavedWindowState state;
        // A missing or non-integer value, such as "800" in quotes or 10.5, counts as 0 and does
        // not spoil the rest of the entry.
        const auto number = [&](const char* key) {
            const auto it = entry.find(key);
            return it != entry.end() && it->is_number_integer() ? it->get<int>() : 0;
        };
        const auto flag = [&](const char* key, bool fallback) {
            const auto it = entry.find(key);
            return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
        };
        state.geometry = QRect(number("x"), number("y"), number("width"), number("height"));
        state.maximized = flag("maximized", false);
        state.fullscreen = flag("fullscreen", false);
        state.visible = flag("visible", true);
        state.decorations = flag("decorations", true);
        states_[label] = state;
    }
}

std::optional<SavedWindowState> WindowStateStore::saved(const std::string& label) {
    if (!kept_for(label)) {
        return std::nullopt;
    }
    load();
    const auto it = states_.find(label);
    if (it == states_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void WindowStateStore::save(const std::string& label, const QWidget& window) {
    if (!kept_for(label)) {
        return;
    }
    // The map must hold the file's entries before write() replaces the file, or the states of the
    // other windows would be lost.
    load();
    // Without a data folder nothing is remembered, not even in memory.
    if (!file_) {
        return;
    }
    SavedWindowState state;
    // The normal geometry is the one to return to after maximised or full screen; where Qt has
    // none, the current geometry stands in.
    state.geometry =
        window.normalGeometry().isValid() ? window.normalGeometry() : window.geometry();
    state.maximized = window.isMaximized();
    state.fullscreen = window.isFullScreen();
    state.visible = window.isVisible();
    state.decorations = !(window.windowFlags() & Qt::FramelessWindowHint);
    states_[label] = state;
    write();
}

void WindowStateStore::write() const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [label, state] : states_) {
        doc[label] = {{"x", state.geometry.x()},         {"y", state.geometry.y()},
                      {"width", state.geometry.width()}, {"height", state.geometry.height()},
                      {"maximized", state.maximized},    {"fullscreen", state.fullscreen},
                      {"visible", state.visible},        {"decorations", state.decorations}};
    }
    // Bytes that are not valid UTF-8, which a label could contain, are replaced; the default
    // handling would throw.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Written aside and renamed over the file only once whole (and flushed to
    // disk), so a crash leaves the old file or the new one, never half of one.
    QSaveFile out(QString::fromStdString(file_->string()));
    if (!out.open(QIODevice::WriteOnly)) {
        return;
    }
    // Limits the file to its owner before any content goes in.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // After a short write the save is cancelled, which makes commit() discard the new text and
    // keep the old file.
    if (out.write(text.data(), static_cast<qint64>(text.size())) !=
        static_cast<qint64>(text.size())) {
        out.cancelWriting();
    }
    out.commit();
}

}  // namespace qv::shell::qt
