// The application shell as the core sees it: windows by label, events to a
// window, the tray icon and menus, dialogs, the opener, clipboard,
// notifications, open at login, the global shortcut, single instance, deep
// links, run events and main-thread calls. Plain C++ only; the Qt
// implementation lives in shell/qt, the recording fake in tests/.
//
// Window, tray and menu operations may be called from any thread: the
// implementation carries them to the main thread itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv::shell {

// ---- windows ---------------------------------------------------------------

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct WindowSpec {
    std::string label;
    std::string url;  // a page of the asset table ("main.html#lessons") or an absolute URL
    std::string title;
    Size inner_size;
    std::optional<Size> min_inner_size;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focused = true;
    bool center = false;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool overlay_title_bar = false;  // page runs under a transparent title bar
    bool hidden_title = false;
    // Remote pages only: asked before each navigation; false keeps the page.
    std::function<bool(const std::string& url)> navigation_allowed;
    // Remote pages only: a download the page starts. `download_begin` gets
    // the file name the page suggests and answers the file to write it to
    // (nothing refuses the download); `download_end` hears, with the same
    // two, whether the file is complete. The shell writes nowhere else.
    std::function<std::optional<std::filesystem::path>(const std::string& suggested_name)>
        download_begin;
    std::function<void(const std::filesystem::path& written, const std::string& suggested_name,
                       bool complete)>
        download_end;
};

struct WindowEvent {
    enum class Kind { FocusChanged, Destroyed, DragEnter, DragOver, DragLeave, Drop };
    Kind kind = Kind::FocusChanged;
    bool focused = false;                      // FocusChanged
    std::vector<std::filesystem::path> paths;  // DragEnter, Drop
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

struct WindowInfo {
    std::string label;
    std::optional<bool> focused;  // absent when it cannot be read
};

enum class ActivationPolicy { Regular = 0, Accessory = 1 };

// ---- menus -----------------------------------------------------------------

struct MenuEntry {
    enum class Kind { Item, Check, Separator, Submenu, Predefined, Persistent };
    Kind kind = Kind::Item;
    std::string id;    // Persistent: the id given to create_persistent_item
    std::string text;  // Predefined: "undo", "redo", "cut", "copy", "paste", "select_all",
                       // "close_window", "minimize", "zoom", "fullscreen"
    bool enabled = true;
    bool checked = false;
    std::string accelerator;       // "CmdOrCtrl+Q", "Alt+Cmd+L", empty for none
    std::vector<MenuEntry> items;  // Submenu
};

inline MenuEntry menu_item(std::string id, std::string text, std::string accelerator = {},
                           bool enabled = true) {
    MenuEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.accelerator = std::move(accelerator);
    entry.enabled = enabled;
    return entry;
}

inline MenuEntry menu_separator() {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::Separator;
    return entry;
}

// ---- tray ------------------------------------------------------------------

struct TraySpec {
    std::string id;
    std::vector<std::uint8_t> png;  // the icon picture
    bool icon_as_template = true;   // a template picture where the desktop tints one
    std::string tooltip;
    bool show_menu_on_left_click = false;
};

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Down, Up };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};
using TrayEventHandler = std::function<void(const TrayEvent&)>;

// ---- dialogs ---------------------------------------------------------------

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; matched in any case
};

struct FileDialogSpec {
    std::string title;
    std::vector<FileFilter> filters;
    bool multiple = false;
    std::optional<std::filesystem::path> directory;
};

struct FolderDialogSpec {
    std::string title;
    std::optional<std::filesystem::path> directory;
};

struct MessageDialogSpec {
    std::string title;
    std::string message;
    std::string ok_label;  // the default button
    std::string cancel_label;
};

// ---- notifications ---------------------------------------------------------

struct Notification {
    std::string app_id;
    std::string title;
    std::string subtitle;
    std::string body;
    bool sound = false;
};

enum class NotificationResponse { Clicked, ActionButton, Closed, None, Error };

// ---- commands from pages ---------------------------------------------------

class Responder {
  public:
    virtual ~Responder() = default;
    virtual void resolve(const nlohmann::json& value) = 0;
    virtual void reject(const std::string& text) = 0;
    // Answers with JSON text as written, so a record keeps its member order.
    // Responders that only take values get it parsed.
    virtual void resolve_text(const std::string& json_text) {
        resolve(nlohmann::json::parse(json_text, nullptr, false));
    }
};

struct InvokeRequest {
    std::string window;  // label of the calling window
    std::string command;
    nlohmann::json args;  // an object
    std::shared_ptr<Responder> responder;
};

// Answers true when it took the command; false leaves it to the shell, which
// rejects the call as unknown.
using InvokeHandler = std::function<bool(InvokeRequest)>;

// ---- run events ------------------------------------------------------------

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit, Reopen };
    Kind kind = Kind::Ready;
    std::optional<int> exit_code;  // ExitRequested: absent when the shell asks by itself
    bool prevent_exit = false;     // ExitRequested: set by the handler to keep running
};
using RunEventHandler = std::function<void(RunEvent&)>;

enum class KeyState { Pressed, Released };

// ---- the shell -------------------------------------------------------------

class Shell {
  public:
    virtual ~Shell() = default;

    // Start-up wiring, all before run_event_loop.
    virtual void set_setup(std::function<Result<void>(Shell&)> setup) = 0;
    virtual void set_run_event_handler(RunEventHandler handler) = 0;
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Called on a worker thread when the application is launched again.
    virtual void set_second_instance_handler(
        std::function<void(std::vector<std::string> args, std::string cwd)> handler) = 0;
    // Called on the main thread with the URLs the application is opened with.
    virtual void set_open_urls_handler(std::function<void(std::vector<std::string>)> handler) = 0;
    virtual void add_menu_event_listener(std::function<void(const std::string& id)> listener) = 0;
    // Failure to register is not fatal. `bound` is called once, on the main
    // thread, with whether the shortcut works: within this call where that is
    // known at once, later where the desktop answers first.
    virtual void register_global_shortcut(const std::string& shortcut,
                                          std::function<void(KeyState)> handler,
                                          std::function<void(Result<void>)> bound) = 0;

    // Single instance: false when another instance runs; this launch has then
    // handed over its arguments and must end with status 0.
    virtual bool acquire_single_instance(const std::vector<std::string>& args) = 0;

    // Runs the event loop: calls the setup once, then passes run events. Its
    // answer is the exit status.
    virtual int run_event_loop() = 0;

    // The folder for application data (the caller appends nothing).
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    // The user's videos folder (it may not exist yet).
    virtual std::filesystem::path videos_dir() = 0;
    // The data folder the application settled on at setup; the shell keeps
    // its own files (window state) there.
    virtual void use_data_dir(const std::filesystem::path& dir) { (void)dir; }
    // The folder of what the application ships beside itself (the engine
    // helper among it).
    virtual Result<std::filesystem::path> resource_dir() = 0;

    // Managed state: one shared object the commands and handlers reach.
    virtual void manage(std::shared_ptr<void> state) = 0;
    virtual std::shared_ptr<void> managed() const = 0;

    // Main thread.
    virtual bool on_main_thread() const = 0;
    virtual void post_to_main(std::function<void()> work) = 0;
    // Runs `work` on the main thread and waits for it (at once on the main
    // thread). False when the loop has ended or ends before it ran.
    virtual bool run_on_main(std::function<void()> work) = 0;

    // Exit and restart: both go through ExitRequested with a code, then Exit.
    virtual void exit(int code) = 0;
    virtual void restart() = 0;

    // Windows.
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual bool window_exists(const std::string& label) = 0;
    virtual std::vector<WindowInfo> windows() = 0;
    virtual Result<bool> is_visible(const std::string& label) = 0;
    virtual Result<void> show(const std::string& label) = 0;
    virtual Result<void> hide(const std::string& label) = 0;
    virtual Result<void> focus(const std::string& label) = 0;
    virtual Result<void> unminimize(const std::string& label) = 0;
    virtual Result<void> close(const std::string& label) = 0;
    virtual Result<void> place_under_tray(const std::string& label) = 0;
    virtual Result<void> place_top_right(const std::string& label) = 0;
    virtual Result<void> on_window_event(const std::string& label, WindowEventHandler handler) = 0;
    virtual Result<void> emit_to(const std::string& label, const std::string& event,
                                 const nlohmann::json& payload) = 0;
    virtual Result<void> set_activation_policy(ActivationPolicy policy) = 0;

    // Tray icon and menus.
    virtual Result<void> create_persistent_item(const MenuEntry& item) = 0;
    virtual Result<void> set_item_text(const std::string& id, const std::string& text) = 0;
    virtual Result<void> create_tray(const TraySpec& spec, TrayEventHandler handler) = 0;
    // False when no tray host runs (the icon then shows once one starts).
    virtual bool tray_host_available() = 0;
    // Called on the main thread each time a tray host takes the icon after
    // it was made (one that starts later, or answers late).
    virtual void set_tray_host_handler(std::function<void()> handler) = 0;
    virtual Result<void> set_tray_menu(const std::string& tray_id,
                                       const std::vector<MenuEntry>& menu) = 0;
    virtual Result<void> set_tray_icon(const std::string& tray_id,
                                       const std::vector<std::uint8_t>& png, bool as_template) = 0;
    virtual Result<void> set_tray_tooltip(const std::string& tray_id, const std::string& text) = 0;
    virtual Result<void> set_app_menu(const std::vector<MenuEntry>& menu) = 0;
    virtual Result<void> set_default_app_menu() = 0;

    // Dialogs answer through their callbacks, on the main thread.
    virtual void pick_files(
        const FileDialogSpec& spec,
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
    virtual void pick_folder(const FolderDialogSpec& spec,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    virtual void message_dialog(const MessageDialogSpec& spec,
                                std::function<void(bool ok_pressed)> done) = 0;

    // Opener, clipboard, notifications, open at login.
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;
    virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;
    virtual Result<void> clipboard_write(const std::string& text) = 0;
    // Posts and returns at once; `responded` is called once, on any thread,
    // when the user clicks or closes it, or with Error when it could not be
    // posted. Nothing waits for the answer.
    virtual void notify(const Notification& notification,
                        std::function<void(NotificationResponse)> responded) = 0;
    virtual Result<void> autostart_enable() = 0;
    virtual Result<void> autostart_disable() = 0;
    virtual Result<bool> autostart_enabled() = 0;
};

}  // namespace qv::shell
