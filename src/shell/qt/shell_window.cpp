/*
 * Turns a WindowSpec into Qt window flags and sizes at construction, then translates activation
 * changes and drag events into WindowEvent values. Each handler calls the sink directly, so it
 * runs on the thread that delivers the Qt event and before that event is accepted or passed on.
 * Enter and drop share one helper that reduces the dragged URLs to local paths.
 */
#include "shell/qt/shell_window.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>

namespace qv::shell::qt {
namespace {

// Empty for null data and for a drag without local files: a web link gives no path, yet its event
// still goes out.
std::vector<std::filesystem::path> local_paths(const QMimeData* mime) {
    std::vector<std::filesystem::path> paths;
    if (mime == nullptr) {
        return paths;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            paths.emplace_back(url.toLocalFile().toStdString());
        }
    }
    return paths;
}

}  // namespace

ShellWindow::ShellWindow(const WindowSpec& spec, std::function<void(const WindowEvent&)> sink)
    : label_(spec.label), sink_(std::move(sink)) {
    // Qt deletes the object once the close is accepted, so the window must live on the heap.
    setAttribute(Qt::WA_DeleteOnClose);
    setAcceptDrops(true);
    setWindowTitle(QString::fromStdString(spec.title));
    Qt::WindowFlags flags = Qt::Window;
    if (!spec.decorations) {
        flags |= Qt::FramelessWindowHint;
    }
    if (spec.always_on_top) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    if (spec.skip_taskbar) {
        flags |= Qt::Tool;
    }
    if (!spec.minimizable || !spec.maximizable) {
        // CustomizeWindowHint drops the default title bar buttons, so the title and the close
        // button must be asked for again. With minimizable true and maximizable false, the
        // minimize hint alone is added to them.
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
        if (spec.minimizable)
            flags |= Qt::WindowMinimizeButtonHint;
        if (spec.maximizable)
            flags |= Qt::WindowMaximizeButtonHint;
    }
    setWindowFlags(flags);
    if (spec.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    resize(spec.inner_size.width, spec.inner_size.height);
    if (!spec.resizable) {
        // A fixed size sets both minimum and maximum, so min_inner_size has no effect on a window
        // that cannot be resized.
        setFixedSize(spec.inner_size.width, spec.inner_size.height);
    } else if (spec.min_inner_size) {
        setMinimumSize(spec.min_inner_size->width, spec.min_inner_size->height);
    }
}

void ShellWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::FocusChanged;
        e.focused = isActiveWindow();
        sink_(e);
    }
    QWidget::changeEvent(event);
}

void ShellWindow::dragEnterEvent(QDragEnterEvent* event) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::DragEnter;
    e.paths = local_paths(event->mimeData());
    sink_(e);
    event->acceptProposedAction();
}

void ShellWindow::dragMoveEvent(QDragMoveEvent* event) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::DragOver;
    sink_(e);
    event->acceptProposedAction();
}

void ShellWindow::dragLeaveEvent(QDragLeaveEvent* event) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::DragLeave;
    sink_(e);
    event->accept();
}

void ShellWindow::dropEvent(QDropEvent* event) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Drop;
    e.paths = local_paths(event->mimeData());
    sink_(e);
    event->acceptProposedAction();
}

}  // namespace qv::shell::qt
