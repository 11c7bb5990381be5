// Size, position and the like of the main and editor windows, kept in a JSON
// file in the data folder across runs. The popover, About and welcome
// windows always open with their own attributes.
#pragma once

#include <QRect>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QWidget;

namespace qv::shell::qt {

struct SavedWindowState {
    QRect geometry;  // the normal (not maximised) frame-less geometry
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool decorations = true;
};

class WindowStateStore {
  public:
    // The file is found lazily: the data folder is known only once the
    // setup step has run.
    explicit WindowStateStore(std::function<std::optional<std::filesystem::path>()> data_dir);

    static bool kept_for(const std::string& label);

    // The state saved for the window, if any.
    std::optional<SavedWindowState> saved(const std::string& label);
    // Remembers the window's state and writes the file.
    void save(const std::string& label, const QWidget& window);

  private:
    void load();
    void write() const;

    std::function<std::optional<std::filesystem::path>()> data_dir_;
    std::optional<std::filesystem::path> file_;
    bool loaded_ = false;
    std::map<std::string, SavedWindowState> states_;
};

}  // namespace qv::shell::qt
