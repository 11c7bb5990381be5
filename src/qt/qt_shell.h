// The shell on Qt 6 and the Linux desktop.
#pragma once

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app_context/app_context.h"
#include "qt/global_shortcut.h"
#include "qt/single_instance.h"
#include "qt/window_state.h"
#include "shell/shell.h"

class QAction;
class QApplication;
class QScreen;
class QSocketNotifier;
class QWebEngineProfile;
class QWidget;

namespace qv::shell::qt {

class EditorProfile;
class NotificationCenter;
class PageSchemeHandler;
class ShellWindow;

// Carries out the Shell interface as one QObject living on the main thread. Window operations may
// be called from other threads and block until the main thread has done them; exit, restart and
// post_to_main return at once. Handlers are stored without a lock, so set them before
// run_event_loop. QObject has to stay the first base, as moc requires.
class QtShell final : public QObject, public Shell {
    Q_OBJECT
  public:
    explicit QtShell(const AppContext& context);
    ~QtShell() override;

    void set_setup(std::function<Result<void>(Shell&)> setup) override;
    void set_run_event_handler(RunEventHandler handler) override;
    void set_invoke_handler(InvokeHandler handler) override;
    void set_second_instance_handler(
        std::function<void(std::vector<std::string>, std::string)> handler) override;
    void set_open_urls_handler(std::function<void(std::vector<std::string>)> handler) override;
    void add_menu_event_listener(std::function<void(const std::string&)> listener) override;
    void register_global_shortcut(const std::string& shortcut,
                                  std::function<void(KeyState)> handler,
                                  std::function<void(Result<void>)> bound) override;
    bool acquire_single_instance(const std::vector<std::string>& args) override;
    // Blocks until the loop ends, then returns its exit code. By then the Exit event has been
    // fired and, for a restart, the new process has been started or its failure printed.
    int run_event_loop() override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> resource_dir() override;
    std::filesystem::path videos_dir() override;
    void use_data_dir(const std::filesystem::path& dir) override;
    void manage(std::shared_ptr<void> state) override;
    std::shared_ptr<void> managed() const override;

    bool on_main_thread() const override;
    void post_to_main(std::function<void()> work) override;
    // A false answer means that `work` was not run, so nothing it would have filled in may be
    // used. A call made on the main thread runs in place and answers true even after the loop has
    // closed.
    bool run_on_main(std::function<void()> work) override;
    void exit(int code) override;
    void restart() override;

    Result<void> create_window(const WindowSpec& spec) override;
    bool window_exists(const std::string& label) override;
    std::vector<WindowInfo> windows() override;
    Result<bool> is_visible(const std::string& label) override;
    Result<void> show(const std::string& label) override;
    Result<void> hide(const std::string& label) override;
    Result<void> focus(const std::string& label) override;
    Result<void> unminimize(const std::string& label) override;
    Result<void> close(const std::string& label) override;
    Result<void> place_under_tray(const std::string& label) override;
    Result<void> place_top_right(const std::string& label) override;
    Result<void> on_window_event(const std::string& label, WindowEventHandler handler) override;
    Result<void> emit_to(const std::string& label, const std::string& event,
                         const nlohmann::json& payload) override;
    Result<void> set_activation_policy(ActivationPolicy policy) override;

    Result<void> create_persistent_item(const MenuEntry& item) override;
    Result<void> set_item_text(const std::string& id, const std::string& text) override;
    Result<void> create_tray(const TraySpec& spec, TrayEventHandler handler) override;
    bool tray_host_available() override;
    void set_tray_host_handler(std::function<void()> handler) override;
    Result<void> set_tray_menu(const std::string& tray_id,
                               const std::vector<MenuEntry>& menu) override;
    Result<void> set_tray_icon(const std::string& tray_id, const std::vector<std::uint8_t>& png,
                               bool as_template) override;
    Result<void> set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
    Result<void> set_app_menu(const std::vector<MenuEntry>& menu) override;
    Result<void> set_default_app_menu() override;

    void pick_files(
        const FileDialogSpec& spec,
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
    void pick_folder(const FolderDialogSpec& spec,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;
    void message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> done) override;

    Result<void> open_url(const std::string& url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;
    Result<void> clipboard_write(const std::string& text) override;
    void notify(const Notification& notification,
                std::function<void(NotificationResponse)> responded) override;
    Result<void> autostart_enable() override;
    Result<void> autostart_disable() override;
    Result<bool> autostart_enabled() override;

    // Where the tray icon is on screen, when the tray host tells.
    std::optional<QRect> tray_geometry() const;
    // The application menu bar's entries (empty for the default menu).
    const std::vector<MenuEntry>& app_menu() const { return app_menu_; }
    // Hands a menu item's id to every menu-event listener.
    void dispatch_menu_event(const std::string& id);

  private:
    struct PendingCall;

    // Runs `work` on the main thread and hands back its result.
    template <typename T>
    T on_main(const std::function<T()>& work, T if_gone);

    // Has to run before the first create_window, which takes its profiles from here.
    void start_desktop_services();
    void deliver_exit_request(std::optional<int> code);
    void attach_app_menu(ShellWindow& window, const std::string& label);
    void fire(RunEvent& event);
    void close_main_calls();
    void install_signal_handlers();
    void handle_launch_args(const std::vector<std::string>& args, bool second_launch);
    // Use the pointer within the current main-thread task and don't keep it: once control is back
    // in the loop the window may be deleted.
    ShellWindow* window(const std::string& label);
    QScreen* tray_screen() const;
    void tray_host_appeared();
    std::optional<std::filesystem::path> data_dir_for_window_state();

    // A reference, so the context must outlive the shell; windows with local pages are also handed
    // the address of its capability.
    const AppContext& context_;
    // Fixed at construction and not changed afterwards, so other threads can read it without a
    // lock.
    std::thread::id main_thread_;
    std::function<Result<void>(Shell&)> setup_;
    RunEventHandler run_handler_;
    InvokeHandler invoke_handler_;
    std::function<void(std::vector<std::string>, std::string)> second_instance_handler_;
    std::function<void(std::vector<std::string>)> open_urls_handler_;
    std::vector<std::function<void(const std::string&)>> menu_listeners_;
    std::function<void()> tray_host_handler_;
    std::vector<std::string> launch_args_;

    // Guards managed_ alone; mutable so that the const managed() can lock it.
    mutable std::mutex managed_mutex_;
    std::shared_ptr<void> managed_;

    // Guards loop_closed_, pending_calls_ and the flags inside each PendingCall. It is not held
    // while queued work runs.
    std::mutex calls_mutex_;
    // Set by close_main_calls. From then on run_on_main turns away other threads instead of
    // queueing work that no loop would take.
    bool loop_closed_ = false;
    // Calls that are queued or running. A finished one removes itself; close_main_calls wakes and
    // drops the rest.
    std::set<std::shared_ptr<PendingCall>> pending_calls_;

    SingleInstance single_instance_;
    GlobalShortcut shortcut_;
    // Main thread only. A QPointer doesn't own its window and turns null when the window is
    // deleted, so test each entry before use; the destructor deletes the windows that are left.
    std::map<std::string, QPointer<ShellWindow>> windows_;
    // Local pages and remote pages never share cookies, storage or handlers.
    QWebEngineProfile* page_profile_ = nullptr;
    // For remote pages while no data folder is known. Made without a storage name, it is off the
    // record.
    QWebEngineProfile* remote_profile_ = nullptr;
    // The editor's own, in the data folder: made with the first editor window.
    EditorProfile* editor_profile_ = nullptr;
    QWebEngineProfile* remote_page_profile();
    std::optional<std::filesystem::path> data_dir_;  // set by the setup step, main thread
    // Declared after data_dir_, which its callback reads, so the folder is initialised before it
    // and destroyed after it.
    WindowStateStore window_state_;
    // The window manager's frame around our windows, as last measured: the
    // guess a new window is placed with before it is shown.
    QMargins frame_guess_;
    // By label, one handler each. The destroyed signal takes an entry out and then calls it a last
    // time; the destructor clears the map first, so no handler hears of windows deleted there.
    std::map<std::string, WindowEventHandler> window_handlers_;
    std::map<std::string, QAction*> persistent_items_;
    std::vector<MenuEntry> app_menu_;
    // Stays null when the socket pair can't be made; otherwise a child of this object.
    QSocketNotifier* signal_notifier_ = nullptr;
    // Null until run_event_loop has started the desktop services.
    NotificationCenter* notifications_ = nullptr;
    // Read once the loop has ended, on the main thread like the write in restart.
    bool restart_requested_ = false;
    // Taken at start: once an update has replaced the program file, Qt can no
    // longer tell where it was.
    QString program_path_;
};

// `work` writes `answer` on the main thread and this thread reads it after run_on_main has
// returned true; the mutex taken there orders the two, so no other lock is needed. A failure
// returned by `work` is an answer like any other and is passed on: `if_gone` is only for work that
// didn't run. The optional spares T a default constructor.
template <typename T>
T QtShell::on_main(const std::function<T()>& work, T if_gone) {
    std::optional<T> answer;
    if (!run_on_main([&] { answer = work(); }) || !answer) {
        return if_gone;
    }
    return std::move(*answer);
}

}  // namespace qv::shell::qt
