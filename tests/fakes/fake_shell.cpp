/*
 * Plays the desktop shell in memory: it records what the application asks for and answers from
 * values a test has set beforehand. State is changed under one recursive mutex, while handlers and
 * callbacks run after it is released, so they may call the shell again or wait for another thread
 * that does. Dialogs and notifications take their answers from queues, one per request, and reply
 * before the call returns. Most window operations are recorded before they are checked, so `calls`
 * also shows attempts that failed.
 */
#include "fakes/fake_shell.h"

namespace qv::testing {

using Lock = std::lock_guard<std::recursive_mutex>;

// Delivers an event as the desktop would, on the caller's thread. The handler is copied out of the
// map because it may close its own window, which erases the entry. Without a handler the event is
// dropped.
void FakeShell::window_event(const std::string& label, const shell::WindowEvent& event) {
    shell::WindowEventHandler handler;
    {
        Lock lock(mutex_);
        const auto it = window_handlers.find(label);
        if (it == window_handlers.end()) {
            return;
        }
        handler = it->second;
    }
    handler(event);
}

std::vector<std::string> FakeShell::take_calls() {
    Lock lock(mutex_);
    auto taken = std::move(calls);
    // A moved-from vector is valid but its content is not specified, so clear() is what makes the
    // next list start empty.
    calls.clear();
    return taken;
}

// Stores the handler and reports the outcome of the binding through `bound` before returning. With
// shortcut_pending set, the report is held back and `shortcut_bound` keeps the callback for later.
// A second registration replaces the first.
void FakeShell::register_global_shortcut(const std::string& shortcut,
                                         std::function<void(shell::KeyState)> handler,
                                         std::function<void(Result<void>)> bound) {
    {
        Lock lock(mutex_);
        calls.push_back("shortcut " + shortcut);
        shortcut_handler = std::move(handler);
        shortcut_bound = std::move(bound);
        if (shortcut_pending) {
            return;
        }
    }
    shortcut_bound(shortcut_failure ? Result<void>(fail(*shortcut_failure)) : Result<void>());
}

// Runs `setup` once and returns without looping. The result is 1 when setup fails and 0 otherwise,
// also when there is no setup.
int FakeShell::run_event_loop() {
    if (setup) {
        const auto ready = setup(*this);
        if (!ready) {
            return 1;
        }
    }
    return 0;
}

Result<std::filesystem::path> FakeShell::app_data_dir() {
    if (data_dir.empty()) {
        return fail("no application data folder");
    }
    return data_dir;
}

Result<std::filesystem::path> FakeShell::resource_dir() {
    if (resources.empty()) {
        return fail("no resource folder");
    }
    return resources;
}

void FakeShell::manage(std::shared_ptr<void> state) {
    Lock lock(mutex_);
    // Shares ownership, so the context lives at least as long as it is managed here. A second call
    // lets go of the earlier one while the lock is held; if this was its last owner, it is
    // destroyed right here, and the recursive mutex lets its destructor still call the shell.
    managed_ = std::move(state);
}

std::shared_ptr<void> FakeShell::managed() const {
    Lock lock(mutex_);
    return managed_;
}

// Goes through the two steps of leaving: ExitRequested, which the handler may stop by setting
// prevent_exit, and then Exit. Only an exit that was not stopped is added to `exits`. The function
// returns to its caller, and the process goes on.
void FakeShell::exit(int code) {
    shell::RunEvent request;
    request.kind = shell::RunEvent::Kind::ExitRequested;
    request.exit_code = code;
    if (run_handler) {
        run_handler(request);
    }
    if (request.prevent_exit) {
        return;
    }
    {
        Lock lock(mutex_);
        exits.push_back(code);
    }
    shell::RunEvent done;
    done.kind = shell::RunEvent::Kind::Exit;
    done.exit_code = code;
    if (run_handler) {
        run_handler(done);
    }
}

void FakeShell::restart() {
    {
        Lock lock(mutex_);
        // Counted before the exit is requested, so a restart that the handler prevents still shows
        // in `restarts` but leaves nothing in `exits`.
        ++restarts;
    }
    exit(0);
}

Result<void> FakeShell::create_window(const shell::WindowSpec& spec) {
    Lock lock(mutex_);
    // Recorded ahead of both checks, so a refused or duplicate creation can be seen in `calls`
    // too.
    calls.push_back("create " + spec.label + " " + spec.url);
    if (fail_create_window) {
        return fail("window creation refused");
    }
    if (open_windows.contains(spec.label)) {
        return fail("a window with the label `" + spec.label + "` already exists");
    }
    // A window that starts hidden is not focused, even when its spec asks for focus.
    open_windows[spec.label] = FakeWindow{spec, spec.visible, spec.visible && spec.focused, false};
    return {};
}

bool FakeShell::window_exists(const std::string& label) {
    Lock lock(mutex_);
    return open_windows.contains(label);
}

std::vector<shell::WindowInfo> FakeShell::windows() {
    Lock lock(mutex_);
    std::vector<shell::WindowInfo> list;
    for (const auto& [label, w] : open_windows) {
        list.push_back({label, w.focused});
    }
    return list;
}

// A hidden window gives false, while an unknown label is an error, so the two can be told apart.
// The question is not recorded in `calls`.
Result<bool> FakeShell::is_visible(const std::string& label) {
    Lock lock(mutex_);
    const auto it = open_windows.find(label);
    if (it == open_windows.end()) {
        return fail("no window " + label);
    }
    return it->second.visible;
}

// Defines one window operation: record it, look the window up, then change its flags through `w`.
// #name turns the method's name into text, so show("main") is recorded as "show main". An unknown
// label is recorded and then fails.
#define FAKE_WINDOW_OP(name, body)                           \
    Result<void> FakeShell::name(const std::string& label) { \
        Lock lock(mutex_);                                   \
        calls.push_back(#name " " + label);                  \
        const auto it = open_windows.find(label);            \
        if (it == open_windows.end()) {                      \
            return fail("no window " + label);               \
        }                                                    \
        FakeWindow& w = it->second;                          \
        body;                                                \
        return {};                                           \
    }

// Each operation touches only the flags it names: show does not focus, and focus neither shows the
// window nor takes the focus from another one. The body of hide is in parentheses because its
// comma would otherwise split the macro's arguments. place_top_right changes nothing and only
// checks the label.
FAKE_WINDOW_OP(show, w.visible = true)
FAKE_WINDOW_OP(hide, (w.visible = false, w.focused = false))
FAKE_WINDOW_OP(focus, w.focused = true)
FAKE_WINDOW_OP(unminimize, w.minimized = false)
FAKE_WINDOW_OP(place_top_right, (void)w)
#undef FAKE_WINDOW_OP

Result<void> FakeShell::close(const std::string& label) {
    shell::WindowEventHandler handler;
    {
        Lock lock(mutex_);
        calls.push_back("close " + label);
        // Removes the window before its handler hears of it, so window_exists() is already false
        // inside the handler and the label can be used again there.
        if (open_windows.erase(label) == 0) {
            return fail("no window " + label);
        }
        const auto it = window_handlers.find(label);
        if (it != window_handlers.end()) {
            // The handler leaves the map together with its window. It hears Destroyed once, and a
            // new window under the same label starts without a handler.
            handler = std::move(it->second);
            window_handlers.erase(it);
        }
    }
    if (handler) {
        shell::WindowEvent event;
        event.kind = shell::WindowEvent::Kind::Destroyed;
        handler(event);
    }
    return {};
}

Result<void> FakeShell::place_under_tray(const std::string& label) {
    Lock lock(mutex_);
    calls.push_back("place_under_tray " + label);
    // Only the tray's position decides the outcome; the label is not looked up, so an unknown one
    // succeeds as well.
    if (!tray_position_known) {
        return fail("no tray position yet");
    }
    return {};
}

Result<void> FakeShell::on_window_event(const std::string& label,
                                        shell::WindowEventHandler handler) {
    Lock lock(mutex_);
    if (!open_windows.contains(label)) {
        return fail("no window " + label);
    }
    // A window has one handler, and a later one replaces it. The window must already be open.
    window_handlers[label] = std::move(handler);
    return {};
}

Result<void> FakeShell::emit_to(const std::string& label, const std::string& event,
                                const nlohmann::json& payload) {
    Lock lock(mutex_);
    calls.push_back("emit " + label + " " + event + " " + payload.dump());
    if (!open_windows.contains(label)) {
        return fail("no window " + label);
    }
    // `emitted` holds only events whose window was open, while `calls` has the failed attempts
    // too.
    emitted.push_back({label, event, payload});
    return {};
}

Result<void> FakeShell::set_activation_policy(shell::ActivationPolicy p) {
    Lock lock(mutex_);
    policy = p;
    return {};
}

Result<void> FakeShell::create_persistent_item(const shell::MenuEntry& item) {
    Lock lock(mutex_);
    // Creating an item again under the same id just resets its text, which lets a fixture set up a
    // fresh context on the same shell. set_item_text fails until the item has been created.
    item_texts[item.id] = item.text;
    return {};
}

Result<void> FakeShell::set_item_text(const std::string& id, const std::string& text) {
    Lock lock(mutex_);
    if (!item_texts.contains(id)) {
        return fail("no item " + id);
    }
    item_texts[id] = text;
    return {};
}

Result<void> FakeShell::create_tray(const shell::TraySpec& spec, shell::TrayEventHandler handler) {
    Lock lock(mutex_);
    tray = spec;
    tray_handler = std::move(handler);
    // The icon and tooltip are copied out of the spec because the setters below replace them,
    // while `tray` keeps what was first asked for.
    tray_icon = spec.png;
    tray_tooltip = spec.tooltip;
    return {};
}

Result<void> FakeShell::set_tray_menu(const std::string&, const std::vector<shell::MenuEntry>& m) {
    Lock lock(mutex_);
    // Keeps every menu in order, so a test can count the updates; the application menu below keeps
    // only the latest.
    tray_menus.push_back(m);
    return {};
}

Result<void> FakeShell::set_tray_icon(const std::string&, const std::vector<std::uint8_t>& png,
                                      bool) {
    Lock lock(mutex_);
    tray_icon = png;
    return {};
}

Result<void> FakeShell::set_tray_tooltip(const std::string&, const std::string& text) {
    Lock lock(mutex_);
    // Counts failed attempts too. On failure the old tooltip stays in place.
    ++tray_tooltip_calls;
    if (tray_tooltip_fails) {
        return fail("no tray icon");
    }
    tray_tooltip = text;
    return {};
}

Result<void> FakeShell::set_app_menu(const std::vector<shell::MenuEntry>& menu) {
    Lock lock(mutex_);
    app_menu = menu;
    return {};
}

Result<void> FakeShell::set_default_app_menu() {
    Lock lock(mutex_);
    app_menu.clear();
    // An emptied menu alone could also come from set_app_menu with an empty list, so the call is
    // recorded to tell them apart.
    calls.push_back("default app menu");
    return {};
}

void FakeShell::pick_files(
    const shell::FileDialogSpec&,
    std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
    // Stays empty when no answer is queued, which `done` receives as a dialog closed without a
    // choice. pick_folder works the same way.
    std::optional<std::vector<std::filesystem::path>> answer;
    {
        Lock lock(mutex_);
        calls.push_back("pick_files");
        if (!file_answers.empty()) {
            answer = file_answers.front();
            file_answers.pop_front();
        }
    }
    done(answer);
}

void FakeShell::pick_folder(const shell::FolderDialogSpec& spec,
                            std::function<void(std::optional<std::filesystem::path>)> done) {
    std::optional<std::filesystem::path> answer;
    {
        Lock lock(mutex_);
        calls.push_back("pick_folder " + spec.title);
        if (!folder_answers.empty()) {
            answer = folder_answers.front();
            folder_answers.pop_front();
        }
    }
    done(answer);
}

void FakeShell::message_dialog(const shell::MessageDialogSpec& spec,
                               std::function<void(bool)> done) {
    // Unlike the file and folder dialogs, an empty queue here means yes. A test that wants a
    // refusal has to queue false.
    bool answer = true;
    {
        Lock lock(mutex_);
        dialogs.push_back(spec);
        if (!dialog_answers.empty()) {
            answer = dialog_answers.front();
            dialog_answers.pop_front();
        }
    }
    done(answer);
}

std::filesystem::path FakeShell::videos_dir() {
    Lock lock(mutex_);
    return videos_folder;
}

Result<void> FakeShell::open_url(const std::string& url) {
    Lock lock(mutex_);
    // Goes to a list of its own, so take_calls() does not return it, unlike open_path and
    // reveal_path.
    opened_urls.push_back(url);
    return {};
}

Result<void> FakeShell::open_path(const std::filesystem::path& path) {
    Lock lock(mutex_);
    calls.push_back("open_path " + path.string());
    return {};
}

Result<void> FakeShell::reveal_path(const std::filesystem::path& path) {
    Lock lock(mutex_);
    calls.push_back("reveal " + path.string());
    return {};
}

Result<void> FakeShell::clipboard_write(const std::string& text) {
    Lock lock(mutex_);
    clipboard.push_back(text);
    return {};
}

void FakeShell::notify(const shell::Notification& notification,
                       std::function<void(shell::NotificationResponse)> responded) {
    std::optional<shell::NotificationResponse> answer;
    {
        Lock lock(mutex_);
        notifications.push_back(notification);
        // Pushed under the same lock as the notification, even when it is empty, so that one index
        // fits both lists. respond_to_notification relies on this.
        notification_callbacks.push_back(responded);
        if (!notification_answers.empty()) {
            answer = notification_answers.front();
            notification_answers.pop_front();
        }
    }
    // Answers at once only if a response was queued. Otherwise the callback waits until
    // respond_to_notification is called.
    if (answer && responded) {
        responded(*answer);
    }
}

void FakeShell::respond_to_notification(std::size_t index, shell::NotificationResponse response) {
    std::function<void(shell::NotificationResponse)> responded;
    {
        Lock lock(mutex_);
        // at() throws for an index without a notification. The callback is copied and stays in the
        // list, so the same notification can be answered more than once.
        responded = notification_callbacks.at(index);
    }
    if (responded) {
        responded(response);
    }
}

Result<void> FakeShell::autostart_enable() {
    Lock lock(mutex_);
    // A set error makes enabling and disabling fail and leaves the flag as it was;
    // autostart_enabled() still reports that flag.
    if (autostart_error) {
        return fail(*autostart_error);
    }
    autostart = true;
    return {};
}

Result<void> FakeShell::autostart_disable() {
    Lock lock(mutex_);
    if (autostart_error) {
        return fail(*autostart_error);
    }
    autostart = false;
    return {};
}

Result<bool> FakeShell::autostart_enabled() {
    Lock lock(mutex_);
    return autostart;
}

}  // namespace qv::testing
