/*
 * Builds a native window around one web view and decides where its page may navigate, what a drag
 * or a close does, and which events reach the window's owner. GuardedPage settles each navigation
 * and new-window request with rules picked by its local flag, handing some addresses to the
 * browser through a callback. The ShellWindow constructor wires everything in order: flags and
 * size, then page, bridge, script and channel, and the load last. From then on, control arrives
 * through Qt events: the event filter turns file drags into WindowEvents for the sink and waits
 * for the first exposure, while focus changes go to both sink and bridge.
 */
#include "qt/shell_window.h"

#include <map>

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "qt/page_bridge.h"
#include "qt/page_scheme.h"

namespace qv::shell::qt {
namespace {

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

bool opens_outside(const QUrl& url) {
    const QString scheme = url.scheme();
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Local pages stay on the page scheme; remote pages never load local files
// or our pages, and ask the window's own rule for every main-frame address.
class GuardedPage final : public QWebEnginePage {
  public:
    GuardedPage(QWebEngineProfile* profile, QObject* parent, bool local,
                std::function<bool(const std::string&)> allowed,
                std::function<void(const QUrl&)> open_outside)
        : QWebEnginePage(profile, parent),
          local_(local),
          allowed_(std::move(allowed)),
          open_outside_(std::move(open_outside)) {
        // The handler reads just the address and never gives the request a page to open in, so no
        // second window comes of it.
        connect(
            this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) { new_window(request.requestedUrl()); });
    }

  protected:
    // Returning false cancels the navigation. For a local page the first test covers subframes as
    // well as the main frame.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
        if (local_) {
            if (is_page_url(url)) {
                return true;
            }
            // Just a clicked link in the main frame reaches the browser. A script or redirect that
            // heads for an https address is refused without opening anything, so a page cannot
            // launch the browser by itself.
            if (main_frame && type == NavigationTypeLinkClicked && opens_outside(url) &&
                open_outside_) {
                open_outside_(url);
            }
            return false;
        }
        // Tested before the frame check and the window's rule, so neither a subframe nor a rule
        // that accepts everything can get past it.
        if (url.isLocalFile() || url.scheme() == kPageScheme) {
            return false;
        }
        if (!main_frame) {
            // Frames inside the page load web content only: another scheme
            // would be handed to the desktop's handler.
            const QString scheme = url.scheme();
            return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "blob" ||
                   scheme == "data";
        }
        if (!allowed_) {
            return true;
        }
        // The rule sees the percent-encoded form, so a space in the path reaches it as %20.
        return allowed_(url.toString(QUrl::FullyEncoded).toStdString());
    }

    // The engine's own dialogs run a nested event loop, which stops every
    // other window and page command until the user answers. A page's alert
    // is shown in a note that waits for nobody; confirm and prompt are
    // answered at once, as cancelled.
    void javaScriptAlert(const QUrl&, const QString& text) override {
        // The pointer clears itself when the user closes the note, because closing deletes it; the
        // next alert then builds a new one.
        if (!note_) {
            note_ = new QMessageBox(QMessageBox::Information, QString(), QString(), QMessageBox::Ok,
                                    QWebEngineView::forPage(this));
            note_->setAttribute(Qt::WA_DeleteOnClose);
            note_->setWindowModality(Qt::NonModal);
            // Left to detect the format, the box could render markup in the page's text.
            note_->setTextFormat(Qt::PlainText);
        }
        // One note per page, showing the latest text: a page that alerts in
        // a loop cannot pile up windows.
        note_->setWindowTitle(title());
        note_->setText(text);
        note_->show();
    }
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override {
        return false;
    }

  private:
    // No page opens a second window: a local page's link goes to the
    // browser, a remote page's goes through its window's rule.
    void new_window(const QUrl& url) {
        if (local_) {
            if (opens_outside(url) && open_outside_) {
                open_outside_(url);
            }
            return;
        }
        if (url.isLocalFile() || url.scheme() == kPageScheme) {
            return;
        }
        // An accepted address replaces the page in this window. As in acceptNavigationRequest, an
        // empty rule accepts it.
        if (!allowed_ || allowed_(url.toString(QUrl::FullyEncoded).toStdString())) {
            setUrl(url);
        }
    }

    bool local_;
    std::function<bool(const std::string&)> allowed_;
    std::function<void(const QUrl&)> open_outside_;
    // Null until the first alert and again after the note is closed.
    QPointer<QMessageBox> note_;
};

}  // namespace

// The sink is later called without a check, so it must not be empty. Local pages get empty
// download callbacks whatever the spec says.
ShellWindow::ShellWindow(const WindowSpec& spec, const PageSetup& setup,
                         std::function<void(const WindowEvent&)> sink)
    : label_(spec.label),
      sink_(std::move(sink)),
      local_(setup.local),
      download_begin_(setup.local ? nullptr : spec.download_begin),
      download_end_(setup.local ? nullptr : spec.download_end) {
    // An accepted close deletes the window, so it must be created with new and not be used
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(spec.title));
    Qt::WindowFlags flags = Qt::Window;
    if (!spec.decorations) {
        flags |= Qt::FramelessWindowHint;
    }
    if (spec.always_on_top) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    if (spec.skip_taskbar) {
        flags |= Qt::Tool;  // no task-bar entry
    }
    // Customizing switches off the default title bar hints, so those still wanted are added back
    // singly. With only minimizable false, the title, close and maximize hints remain.
    if (!spec.minimizable || !spec.maximizable || !spec.closable) {
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (spec.closable)
            flags |= Qt::WindowCloseButtonHint;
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
    // A fixed size takes precedence: min_inner_size is ignored when the window is not resizable.
    if (!spec.resizable) {
        setFixedSize(spec.inner_size.width, spec.inner_size.height);
    } else if (spec.min_inner_size) {
        setMinimumSize(spec.min_inner_size->width, spec.min_inner_size->height);
    }

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    view_ = new QWebEngineView(this);
    auto* page = new GuardedPage(setup.profile, view_, setup.local, spec.navigation_allowed,
                                 setup.open_outside);
    if (spec.transparent) {
        // The page paints its own opaque background, so the widget attribute alone would not let
        // the desktop show through.
        page->setBackgroundColor(Qt::transparent);
        view_->setAttribute(Qt::WA_TranslucentBackground);
    }
    if (setup.local) {
        view_->setContextMenuPolicy(Qt::NoContextMenu);
        auto* bridge = new PageBridge(label_, page, this, setup.dispatch, setup.capability);
        bridge_ = bridge;
        QWebEngineScript script;
        script.setName("quorvella-page-object");
        // Runs before the page's own scripts, which can therefore count on the page object from
        // their first line.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(bridge->page_object_script());
        page->scripts().insert(script);
        auto* channel = new QWebChannel(page);
        channel->registerObject("quorvellaPage", bridge);
        // Must be the same world the script runs in, or the script would not find the channel's
        // transport.
        page->setWebChannel(channel, QWebEngineScript::MainWorld);
        // Dropped files are ours: the page must never navigate to one.
        catch_drops(view_);
    }
    view_->setPage(page);
    layout_->addWidget(view_);
    // Loading starts last, once the script, channel and drop filters are in place for the first
    // document.
    view_->setUrl(setup.url);
}

void ShellWindow::set_menu_bar(QWidget* bar) {
    layout_->setMenuBar(bar);
}

// A name that matches nothing is ignored. "zoom" and "fullscreen" are toggles that return to the
// normal state when already on.
void ShellWindow::standard_action(const std::string& which) {
    static const std::map<std::string, QWebEnginePage::WebAction> page_actions = {
        {"undo", QWebEnginePage::Undo},   {"redo", QWebEnginePage::Redo},
        {"cut", QWebEnginePage::Cut},     {"copy", QWebEnginePage::Copy},
        {"paste", QWebEnginePage::Paste}, {"select_all", QWebEnginePage::SelectAll},
    };
    if (const auto found = page_actions.find(which); found != page_actions.end()) {
        if (view_ != nullptr && view_->page() != nullptr) {
            view_->page()->triggerAction(found->second);
        }
    } else if (which == "close_window") {
        close();
    } else if (which == "minimize") {
        showMinimized();
    } else if (which == "zoom") {
        isMaximized() ? showNormal() : showMaximized();
    } else if (which == "fullscreen") {
        isFullScreen() ? showNormal() : showFullScreen();
    }
}

void ShellWindow::catch_drops(QObject* target) {
    // Installing the same filter again merely moves it, so a widget reached twice still reports
    // each event once.
    target->installEventFilter(this);
    for (QObject* child : target->children()) {
        if (child->isWidgetType()) {
            catch_drops(child);
        }
    }
}

// Call it before the window is first exposed. A second call before then replaces the earlier
// callback.
void ShellWindow::when_framed(std::function<void(const QMargins&)> framed) {
    framed_ = std::move(framed);
    // The native window exists once the widget is created (shown); its first
    // exposure comes after the window manager has put its frame around it.
    create();
    windowHandle()->installEventFilter(this);
}

bool ShellWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != nullptr && watched == windowHandle()) {
        // An expose event is also sent when a window stops being visible, hence the isExposed
        // test.
        if (event->type() == QEvent::Expose && framed_ && windowHandle()->isExposed()) {
            windowHandle()->removeEventFilter(this);
            // After the exposure is handled: moving the window inside it
            // would come before the first paint.
            QMetaObject::invokeMethod(
                this,
                [this, run = std::move(framed_)] {
                    // The queued call runs later, when the native window may already be gone; the
                    // callback is then skipped.
                    if (windowHandle() != nullptr) {
                        run(windowHandle()->frameMargins());
                    }
                },
                Qt::QueuedConnection);
            // A moved-from function has an unspecified state, so it is emptied explicitly.
            framed_ = nullptr;
        }
        return QWidget::eventFilter(watched, event);
    }
    if (local_) {
        // The view draws into a child widget it makes later; catch its drops too.
        if (event->type() == QEvent::ChildAdded) {
            // Filtering the new child also reports its own later children, so deeper widgets are
            // caught as they appear.
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child != nullptr && child->isWidgetType()) {
                catch_drops(child);
            }
        } else if (handle_drag(event)) {
            // Consuming the event keeps the drag from the view, which might otherwise open the
            // file.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// DragEnter decides for the whole drag and the later events follow dragging_files_, since a leave
// event carries no data to inspect. True means the event was reported and consumed; false leaves
// it to the page.
bool ShellWindow::handle_drag(QEvent* event) {
    // Only drags that carry files or links are ours; a drag inside the page
    // stays the page's.
    WindowEvent e;
    switch (event->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            dragging_files_ = drag->mimeData() != nullptr && drag->mimeData()->hasUrls();
            if (!dragging_files_) {
                return false;
            }
            e.kind = WindowEvent::Kind::DragEnter;
            e.paths = local_paths(drag->mimeData());
            drag->acceptProposedAction();
            break;
        }
        case QEvent::DragMove: {
            if (!dragging_files_) {
                return false;
            }
            e.kind = WindowEvent::Kind::DragOver;
            static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
            break;
        }
        case QEvent::DragLeave:
            if (!dragging_files_) {
                return false;
            }
            dragging_files_ = false;
            e.kind = WindowEvent::Kind::DragLeave;
            event->accept();
            break;
        case QEvent::Drop: {
            if (!dragging_files_) {
                return false;
            }
            dragging_files_ = false;
            auto* drop = static_cast<QDropEvent*>(event);
            e.kind = WindowEvent::Kind::Drop;
            e.paths = local_paths(drop->mimeData());
            drop->acceptProposedAction();
            break;
        }
        default:
            return false;
    }
    sink_(e);
    return true;
}

void ShellWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        // The same event type reports gaining and losing focus, so the current state has to be
        // asked for.
        const bool focused = isActiveWindow();
        WindowEvent e;
        e.kind = WindowEvent::Kind::FocusChanged;
        e.focused = focused;
        sink_(e);
        if (bridge_) {
            emit bridge_->focusChanged(focused);
        }
    }
    QWidget::changeEvent(event);
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window and its page alive, and closing() is not emitted.
    if (hide_on_close_) {
        event->ignore();
        hide();
        return;
    }
    // Emitted before the base class handles the close, while listeners can still read the window.
    emit closing();
    QWidget::closeEvent(event);
}

}  // namespace qv::shell::qt
