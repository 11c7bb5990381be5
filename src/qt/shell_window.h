// One native window of the application, addressed by its label, holding one
// web view: a local page of the asset table with the page object, or a
// remote page (the editor) with neither channel nor scripts.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <string>

#include "qt/page_bridge.h"
#include "shell/shell.h"

class QVBoxLayout;
class QWebEngineProfile;
class QWebEngineView;

namespace qv {
class PageCapability;
}

namespace qv::shell::qt {

struct PageSetup {
    QWebEngineProfile* profile = nullptr;
    QUrl url;
    bool local = false;
    // Local pages: where their command calls go, and what shell commands they may use.
    std::function<bool(InvokeRequest)> dispatch;
    const PageCapability* capability = nullptr;
    // Addresses a page may not open in its window but the browser may.
    std::function<void(const QUrl&)> open_outside;
};

class ShellWindow : public QWidget {
    Q_OBJECT
  public:
    ShellWindow(const WindowSpec& spec, const PageSetup& setup,
                std::function<void(const WindowEvent&)> sink);

    const std::string& label() const { return label_; }
    // Null for remote pages: they have no page object.
    PageBridge* bridge() const { return bridge_; }
    QWebEngineView* view() const { return view_; }
    // Main and editor windows carry the application menu bar above the page.
    void set_menu_bar(QWidget* bar);

    // A standard menu item: "undo", "redo", "cut", "copy", "paste" and
    // "select_all" act on the page; "close_window", "minimize", "zoom" and
    // "fullscreen" on the window.
    void standard_action(const std::string& which);

    // Remote pages: how the page's downloads are written (empty for none).
    const auto& download_begin() const { return download_begin_; }
    const auto& download_end() const { return download_end_; }

    // A window kept for the whole run: a close request (Close Window, the
    // window manager's close) hides it instead of destroying it.
    void hide_on_close() { hide_on_close_ = true; }

    // Runs once, soon after the window is first shown and framed, with the
    // frame the window manager drew (title bar and edges).
    void when_framed(std::function<void(const QMargins&)> framed);

  signals:
    // Just before the window goes away, while its geometry is still there.
    void closing();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void catch_drops(QObject* target);
    bool handle_drag(QEvent* event);

    std::string label_;
    std::function<void(const WindowEvent&)> sink_;
    QVBoxLayout* layout_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QPointer<PageBridge> bridge_;
    bool local_ = false;
    bool dragging_files_ = false;
    bool hide_on_close_ = false;
    std::function<void(const QMargins&)> framed_;
    decltype(WindowSpec::download_begin) download_begin_;
    decltype(WindowSpec::download_end) download_end_;
};

}  // namespace qv::shell::qt
