// One native window of the application, addressed by its label.
#pragma once

#include <QWidget>

#include <functional>

#include "shell/shell.h"

namespace qv::shell::qt {

// Hands what Qt reports to one callback and deletes itself when closed, so pointers to it are
// valid no longer than the window.
class ShellWindow : public QWidget {
    Q_OBJECT
  public:
    ShellWindow(const WindowSpec& spec, std::function<void(const WindowEvent&)> sink);

    const std::string& label() const { return label_; }

  protected:
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    std::string label_;
    // Called without a test for empty, so the constructor needs a real callable: an empty one
    // throws.
    std::function<void(const WindowEvent&)> sink_;
};

}  // namespace qv::shell::qt
