// A recording shell: every window, event, menu, dialog, notification, opener
// and clipboard call is written down; dialogs and notifications answer from
// a script. Runs everything on the calling thread.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qv::testing {

// Implements shell::Shell with public fields in place of a desktop, so a test can both read what
// the program asked for and play the desktop's side. The inline setters move each handler into a
// field, and the test raises an event by calling that field itself. In the other direction,
// scripted answers and switches are put into the fields before the program makes the call they are
// meant for. Work meant for the main thread runs inside the posting call, so there is no queue to
// drain and a callback can come back into the shell before the outer call has returned. Handler
// fields start empty, and calling an empty std::function throws std::bad_function_call.
class FakeShell : public shell::Shell {
  public:
    struct Emitted {
        std::string label;
        std::string event;
        // Held by value, so an entry keeps what was sent even if the sender changes its own JSON
        // afterwards.
        nlohmann::json payload;
    };
    struct FakeWindow {
        shell::WindowSpec spec;
        bool visible = false;
        bool focused = false;
        bool minimized = false;
    };

    // What happened, in order: "create popover", "show main", "emit main section", ...
    std::vector<std::string> calls;
    std::vector<Emitted> emitted;
    std::map<std::string, FakeWindow> open_windows;
    // Kept apart from open_windows and keyed by label, so there is at most one handler for a
    // label.
    std::map<std::string, shell::WindowEventHandler> window_handlers;
    std::map<std::string, std::string> item_texts;
    // One inner vector is one whole menu; the tray's id is not kept beside it.
    std::vector<std::vector<shell::MenuEntry>> tray_menus;
    std::vector<std::string> opened_urls;
    std::vector<std::string> clipboard;
    std::vector<shell::Notification> notifications;
    // Answered at once from here while it holds answers; else the callback
    // waits in notification_callbacks (same index) until the test responds.
    std::deque<shell::NotificationResponse> notification_answers;
    // Indexes match notifications only while neither vector has entries erased, so leave answered
    // ones in place.
    std::vector<std::function<void(shell::NotificationResponse)>> notification_callbacks;
    // Gives the answer to the notification posted `index`-th.
    void respond_to_notification(std::size_t index, shell::NotificationResponse response);
    std::vector<shell::MessageDialogSpec> dialogs;
    std::deque<bool> dialog_answers;
    // Two kinds of nothing: a nullopt entry is a scripted answer, handed on as the optional that
    // pick_files' callback takes, while an empty deque means no answer has been scripted.
    std::deque<std::optional<std::vector<std::filesystem::path>>> file_answers;
    std::deque<std::optional<std::filesystem::path>> folder_answers;
    // Starts without a value, so a test can tell "never set" from any real policy.
    std::optional<shell::ActivationPolicy> policy;
    std::vector<int> exits;
    int restarts = 0;
    bool autostart = false;
    std::optional<std::string> autostart_error;  // the next switches fail with it
    bool fail_create_window = false;
    bool tray_position_known = false;
    std::filesystem::path data_dir;
    std::filesystem::path resources;  // empty: the folder cannot be resolved
    std::function<Result<void>(Shell&)> setup;
    shell::RunEventHandler run_handler;
    // page_call does not go through this field: it gives its request straight to invoke_handler.
    shell::InvokeHandler invoke;
    std::function<void(std::vector<std::string>, std::string)> second_instance;
    std::function<void(std::vector<std::string>)> open_urls;
    std::vector<std::function<void(const std::string&)>> menu_listeners;

    // Sends a window event to the handler attached to the label.
    void window_event(const std::string& label, const shell::WindowEvent& event);
    // Calls and entries recorded since the last take.
    std::vector<std::string> take_calls();

    // Only stores the step and does not run it; a second call replaces the first.
    void set_setup(std::function<Result<void>(Shell&)> s) override { setup = std::move(s); }
    void set_run_event_handler(shell::RunEventHandler h) override { run_handler = std::move(h); }
    void set_invoke_handler(shell::InvokeHandler h) override { invoke = std::move(h); }
    void set_second_instance_handler(
        std::function<void(std::vector<std::string>, std::string)> h) override {
        second_instance = std::move(h);
    }
    void set_open_urls_handler(std::function<void(std::vector<std::string>)> h) override {
        open_urls = std::move(h);
    }
    // Unlike the handlers above, listeners add up: two calls leave two entries in menu_listeners,
    // in the order they were added, so a menu event has to be given to each of them.
    void add_menu_event_listener(std::function<void(const std::string&)> l) override {
        menu_listeners.push_back(std::move(l));
    }
    void register_global_shortcut(const std::string& shortcut,
                                  std::function<void(shell::KeyState)> handler,
                                  std::function<void(Result<void>)> bound) override;
    std::function<void(shell::KeyState)> shortcut_handler;
    std::optional<std::string> shortcut_failure;  // what binding the shortcut answers at once
    // Set this or shortcut_failure before the shortcut is registered, since without them the
    // answer is given during that call.
    bool shortcut_pending = false;  // no answer at once: the test gives it through shortcut_bound
    std::function<void(Result<void>)> shortcut_bound;

    // Every caller is told it is the first instance, whatever its arguments. A second launch is
    // played by calling second_instance.
    bool acquire_single_instance(const std::vector<std::string>&) override { return true; }
    int run_event_loop() override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> resource_dir() override;
    std::filesystem::path videos_dir() override;
    std::filesystem::path videos_folder;  // what videos_dir answers
    void manage(std::shared_ptr<void> state) override;
    std::shared_ptr<void> managed() const override;

    // True on whichever thread asks, which agrees with the two functions below: the calling thread
    // does the main thread's work.
    bool on_main_thread() const override { return true; }
    // The work has finished when this returns, and an exception from it reaches the poster. A
    // caller holding a plain std::mutex that the work also locks would deadlock here.
    void post_to_main(std::function<void()> work) override { work(); }
    // Answers true only after the work has run, so results it wrote through captured references
    // can be read at once.
    bool run_on_main(std::function<void()> work) override {
        work();
        return true;
    }
    void exit(int code) override;
    void restart() override;

    Result<void> create_window(const shell::WindowSpec& spec) override;
    bool window_exists(const std::string& label) override;
    std::vector<shell::WindowInfo> windows() override;
    Result<bool> is_visible(const std::string& label) override;
    Result<void> show(const std::string& label) override;
    Result<void> hide(const std::string& label) override;
    Result<void> focus(const std::string& label) override;
    Result<void> unminimize(const std::string& label) override;
    Result<void> close(const std::string& label) override;
    Result<void> place_under_tray(const std::string& label) override;
    Result<void> place_top_right(const std::string& label) override;
    Result<void> on_window_event(const std::string& label,
                                 shell::WindowEventHandler handler) override;
    Result<void> emit_to(const std::string& label, const std::string& event,
                         const nlohmann::json& payload) override;
    Result<void> set_activation_policy(shell::ActivationPolicy p) override;

    Result<void> create_persistent_item(const shell::MenuEntry& item) override;
    Result<void> set_item_text(const std::string& id, const std::string& text) override;
    Result<void> create_tray(const shell::TraySpec& spec, shell::TrayEventHandler handler) override;
    bool tray_host_available() override { return tray_host; }
    // Changing this does not call tray_host_appeared. To play a host that turns up late, start
    // with false, let the program register its handler, then set true and call the handler.
    bool tray_host = true;
    void set_tray_host_handler(std::function<void()> h) override {
        tray_host_appeared = std::move(h);
    }
    std::function<void()> tray_host_appeared;
    Result<void> set_tray_menu(const std::string& tray_id,
                               const std::vector<shell::MenuEntry>& menu) override;
    Result<void> set_tray_icon(const std::string& tray_id, const std::vector<std::uint8_t>& png,
                               bool as_template) override;
    Result<void> set_tray_tooltip(const std::string& tray_id, const std::string& text) override;
    Result<void> set_app_menu(const std::vector<shell::MenuEntry>& menu) override;
    Result<void> set_default_app_menu() override;
    std::optional<shell::TraySpec> tray;
    shell::TrayEventHandler tray_handler;
    std::vector<std::uint8_t> tray_icon;
    std::string tray_tooltip;
    int tray_tooltip_calls = 0;
    bool tray_tooltip_fails = false;
    std::vector<shell::MenuEntry> app_menu;

    void pick_files(
        const shell::FileDialogSpec& spec,
        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
    void pick_folder(const shell::FolderDialogSpec& spec,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;
    void message_dialog(const shell::MessageDialogSpec& spec,
                        std::function<void(bool)> done) override;

    Result<void> open_url(const std::string& url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;
    Result<void> clipboard_write(const std::string& text) override;
    void notify(const shell::Notification& notification,
                std::function<void(shell::NotificationResponse)> responded) override;
    Result<void> autostart_enable() override;
    Result<void> autostart_disable() override;
    Result<bool> autostart_enabled() override;

  private:
    // Mutable so that const members such as managed() can lock it, and recursive so that a
    // callback run inside a locked call may enter the shell again on the same thread. The inline
    // setters do not take it, so set handlers before other threads use them.
    mutable std::recursive_mutex mutex_;
    // A shared_ptr<void> still remembers how to delete the original type. Being declared last it
    // is destroyed first, so if this is the last owner, the state's destructor still finds the
    // mutex and the recording fields alive.
    std::shared_ptr<void> managed_;
};

}  // namespace qv::testing
