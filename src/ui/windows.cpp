/*
 * Opens, shows and hides the application's windows through the shell, and sets the activation
 * policy from the windows that are open. Main, welcome and About are created when first asked for
 * and found again by their label; the popover is created hidden once by create_popover_window, and
 * the other functions here only place, show, focus or hide it. Its event handler and
 * toggle_popover share popover_blur_hide_ms in the context's ui state: the handler records when a
 * loss of focus hid the popover, and a tray click reads that time. Changes of the main window end
 * in recheck_windows, at once when it opens and after a delay when it is destroyed.
 */
#include "ui/windows.h"

#include <thread>

#include "base/clock.h"
#include "base/tasks.h"
#include "context/ctx.h"

namespace qv {
namespace {

using shell::WindowEvent;
using shell::WindowSpec;

// A tray click that arrives right after the popover hid itself on losing
// focus is the same click that took the focus away.
constexpr std::uint64_t kBlurGuardMs = 300;

// A new window gets its section as the URL's fragment: "sync" gives main.html#sync. This works
// only at creation; open_main_window sends a "section" event to a window that is already there.
WindowSpec main_spec(const std::optional<std::string>& section) {
    WindowSpec spec;
    spec.label = "main";
    spec.url = section ? "main.html#" + *section : "main.html";
    spec.title = "Quorvella";
    spec.inner_size = {1180, 760};
    spec.min_inner_size = shell::Size{880, 560};
    spec.center = true;
    spec.overlay_title_bar = true;
    spec.hidden_title = true;
    return spec;
}

WindowSpec welcome_spec() {
    WindowSpec spec;
    spec.label = "welcome";
    spec.url = "welcome.html";
    spec.title = "Welcome to Quorvella";
    spec.inner_size = {560, 640};
    spec.resizable = false;
    spec.maximizable = false;
    spec.center = true;
    spec.overlay_title_bar = true;
    spec.hidden_title = true;
    return spec;
}

WindowSpec about_spec() {
    WindowSpec spec;
    spec.label = "about";
    spec.url = "about.html";
    spec.title = "About Quorvella";
    spec.inner_size = {340, 330};
    spec.resizable = false;
    spec.minimizable = false;
    spec.maximizable = false;
    spec.center = true;
    return spec;
}

bool is_drag_event(const WindowEvent& event) {
    using K = WindowEvent::Kind;
    return event.kind == K::DragEnter || event.kind == K::DragOver || event.kind == K::DragLeave ||
           event.kind == K::Drop;
}

// The label alone decides whether a window is reused; the rest of the spec counts only for a new
// one.
void show_and_focus_or_create(shell::Shell& app, const WindowSpec& spec) {
    if (app.window_exists(spec.label)) {
        (void)app.show(spec.label);
        (void)app.focus(spec.label);
        return;
    }
    if (app.create_window(spec).ok()) {
        (void)app.focus(spec.label);
    }
}

}  // namespace

void on_window_destroyed(shell::Shell& app, const WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::Destroyed) {
        // recheck_windows_later sleeps, so it gets its own thread and the event handler returns at
        // once. The thread is detached and holds app by reference, so the shell has to outlive it.
        std::thread([&app] { recheck_windows_later(app); }).detach();
    }
}

void open_main_window(shell::Shell& app, const std::optional<std::string>& section) {
    if (app.window_exists("popover")) {
        (void)app.hide("popover");
    }
    if (app.window_exists("main")) {
        // The page is already loaded, so the section travels as an event. Without a section the
        // window comes forward with its page as it was.
        if (section) {
            (void)app.emit_to("main", "section", *section);
        }
        (void)app.unminimize("main");
        (void)app.show("main");
        (void)app.focus("main");
        recheck_windows(app);
        return;
    }
    const auto created = app.create_window(main_spec(section));
    if (!created) {
        if (auto ctx = registered_ctx(app)) {
            log(*ctx, "main window: " + created.error());
        }
        return;
    }
    // The handler stays with the shell, so it holds the context weakly and does not keep it alive.
    // When no context is registered, or it is gone, drops are ignored but the destroyed event
    // below is still handled.
    std::weak_ptr<Ctx> weak = registered_ctx(app);
    (void)app.on_window_event("main", [&app, weak](const WindowEvent& event) {
        if (is_drag_event(event)) {
            if (auto ctx = weak.lock()) {
                on_dropped_files(*ctx, "main", event);
            }
        }
        on_window_destroyed(app, event);
    });
    // Has to follow the creation: the policy is worked out from the windows that exist, and the
    // main window makes it Regular.
    recheck_windows(app);
    (void)app.focus("main");
}

void open_welcome_window(shell::Shell& app) {
    show_and_focus_or_create(app, welcome_spec());
}

void open_about_window(shell::Shell& app) {
    show_and_focus_or_create(app, about_spec());
}

void toggle_popover(shell::Shell& app, PopoverMode mode) {
    // The popover is never created here; without one a toggle does nothing.
    if (!app.window_exists("popover")) {
        return;
    }
    if (window_visible(app, "popover")) {
        (void)app.hide("popover");
        return;
    }
    // Only a tray click goes through the blur guard below; other callers get the popover in the
    // top right corner even just after it hid itself.
    if (mode == PopoverMode::Other) {
        (void)app.place_top_right("popover");
    } else {
        std::optional<std::uint64_t> last;
        if (auto ctx = registered_ctx(app)) {
            last = ctx->ui.lock()->popover_blur_hide_ms;
        }
        const std::uint64_t now = process_clock().mono_ms();
        // With a hide at 10000 ms, a click at 10120 is 120 ms later and leaves the popover hidden,
        // while one at 10300 opens it. The first test catches a time earlier than the recorded
        // one, where the unsigned difference would wrap to a huge number and pass the guard.
        if (last && (now < *last || now - *last < kBlurGuardMs)) {
            return;
        }
        if (!app.place_under_tray("popover")) {
            (void)app.place_top_right("popover");
        }
    }
    (void)app.show("popover");
    (void)app.focus("popover");
}

void show_welcome_or_popover(shell::Shell& app) {
    // An open welcome window takes precedence, and the popover is then left as it is.
    if (app.window_exists("welcome")) {
        (void)app.show("welcome");
        (void)app.unminimize("welcome");
        (void)app.focus("welcome");
        return;
    }
    if (!app.window_exists("popover")) {
        return;
    }
    // A visible popover is only focused, since toggle_popover would hide it.
    if (window_visible(app, "popover")) {
        (void)app.focus("popover");
    } else {
        toggle_popover(app, PopoverMode::Other);
    }
}

bool window_visible(shell::Shell& app, const std::string& label) {
    const auto shown = app.is_visible(label);
    return shown.ok() && *shown;
}

bool main_or_editor_open(shell::Shell& app) {
    for (const auto& window : app.windows()) {
        // Editor windows are recognised by their label's prefix. Popover, welcome and About do not
        // count, so with only those open the policy is Accessory.
        if (window.label == "main" || window.label.starts_with("edit-")) {
            return true;
        }
    }
    return false;
}

void recheck_windows(shell::Shell& app) {
    (void)app.set_activation_policy(main_or_editor_open(app) ? shell::ActivationPolicy::Regular
                                                             : shell::ActivationPolicy::Accessory);
}

void recheck_windows_later(shell::Shell& app) {
    // Blocks the calling thread for 150 ms, so it must not be called from an event handler
    // directly; on_window_destroyed gives it a thread.
    process_clock().sleep_ms(150);
    recheck_windows(app);
}

Result<void> create_popover_window(shell::Shell& app, const std::shared_ptr<Ctx>& ctx) {
    WindowSpec spec;
    spec.label = "popover";
    spec.url = "index.html";
    spec.title = "Quorvella";
    spec.inner_size = {360, 580};
    spec.resizable = false;
    // Stays hidden and unfocused until toggle_popover has placed it, so it does not appear at a
    // default position first.
    spec.visible = false;
    spec.focused = false;
    spec.transparent = true;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    auto created = app.create_window(spec);
    if (!created) {
        return created;
    }
    std::weak_ptr<Ctx> weak = ctx;
    (void)app.on_window_event("popover", [&app, weak](const WindowEvent& event) {
        auto ctx = weak.lock();
        if (!ctx) {
            return;
        }
        if (event.kind == WindowEvent::Kind::FocusChanged && !event.focused) {
            // A pinned popover stays open on losing focus, and no hide time is recorded for it.
            // The lock is held only for this test and is released before the popover is hidden.
            if (ctx->ui.lock()->pinned) {
                return;
            }
            (void)app.hide("popover");
            // Recorded only for a hide caused by lost focus. A hide through toggle_popover leaves
            // the time alone, so the guard does not mistake it for one.
            ctx->ui.lock()->popover_blur_hide_ms = process_clock().mono_ms();
        } else if (is_drag_event(event)) {
            on_dropped_files(*ctx, "popover", event);
        }
    });
    return {};
}

void on_dropped_files(Ctx& ctx, const std::string& window, const WindowEvent& event) {
    using K = WindowEvent::Kind;
    switch (event.kind) {
        case K::DragEnter:
        case K::DragOver:
            (void)ctx.app.emit_to(window, "drop-hover", true);
            break;
        case K::DragLeave:
            (void)ctx.app.emit_to(window, "drop-hover", false);
            break;
        // The hover state is cleared before the paths are queued, so it does not stay on while
        // queue_paths runs. The number queued then goes back to the window that took the drop.
        case K::Drop: {
            (void)ctx.app.emit_to(window, "drop-hover", false);
            const std::size_t queued = queue_paths(ctx, event.paths);
            (void)ctx.app.emit_to(window, "dropped", queued);
            break;
        }
        default:
            break;
    }
}

// The section is taken by value and moved into the task, which therefore does not depend on the
// caller's string.
void open_main_window_task(shell::Shell& app, std::optional<std::string> section) {
    spawn_task("open main window",
               [&app, section = std::move(section)] { open_main_window(app, section); });
}

void open_about_window_task(shell::Shell& app) {
    spawn_task("open about window", [&app] { open_about_window(app); });
}

void open_welcome_window_task(shell::Shell& app) {
    spawn_task("open welcome window", [&app] { open_welcome_window(app); });
}

}  // namespace qv
