/*
 * Runs the application's windows, launch arguments, calls onto the main thread and the end of the
 * run on top of Qt's event loop. Windows are kept by label and reached on the main thread: callers
 * elsewhere go through on_main, which queues the work, waits for it and gives a fallback once the
 * loop has closed. Requests to end, from exit, restart, the last closed window or a signal, meet
 * in deliver_exit_request, where the run handler can refuse. Order matters:
 * acquire_single_instance stores the arguments first, run_event_loop then makes the services, runs
 * the setup step, fires Ready and handles the stored arguments.
 */
#include "qt/qt_shell.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenuBar>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <cstdlib>

#include "base/home_folder.h"
#include "base/tasks.h"
#include "qt/editor_profile.h"
#include "qt/page_bridge.h"
#include "qt/page_scheme.h"
#include "qt/qt_menus.h"
#include "qt/qt_notifications.h"
#include "qt/shell_window.h"
#include "qt/window_place.h"
#include "updates/install_layout.h"

namespace qv::shell::qt {
namespace {

// At file scope because a signal handler is given no object to work with. The handler writes to
// end 1 and the notifier on the main thread reads end 0; both are -1 until install_signal_handlers
// makes the pair.
int signal_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed: no Qt, no
// allocation, no lock. One byte is enough to wake the loop, which does the real work.
void on_terminate_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
}

// Searching backwards from position 0 can only match at index 0, so this is a prefix test:
// "quorvella:x" passes, "--open=quorvella:x" doesn't. Case counts.
bool is_deep_link(const std::string& arg) {
    return arg.rfind("quorvella:", 0) == 0;
}

}  // namespace

// One caller blocked in run_on_main. `done` ends its wait and `ran` tells whether the work was
// carried out; close_main_calls sets `done` alone, so the caller then gets false. Both flags are
// guarded by calls_mutex_. It is held by shared pointer, so the condition variable lives until the
// last of the caller and the queued work lets go.
struct QtShell::PendingCall {
    bool done = false;
    bool ran = false;
    std::condition_variable cv;
};

// Must run on the main thread with the QApplication already made: the thread id taken here is the
// one on_main_thread compares with. window_state_ gets a function, not a path, because the data
// folder is known only after use_data_dir.
QtShell::QtShell(const AppContext& context)
    : context_(context),
      main_thread_(std::this_thread::get_id()),
      window_state_([this] { return data_dir_for_window_state(); }),
      program_path_(QCoreApplication::applicationFilePath()) {
    // Otherwise Qt would leave the loop by itself with the last window, and the run handler's
    // prevent_exit would come to nothing.
    qApp->setQuitOnLastWindowClosed(false);
    const WindowIcon& icon = context_.window_icon;
    // The buffer must hold exactly four bytes a pixel, so 32 by 32 needs 4096. QImage takes the
    // sizes on faith and would read past a shorter buffer; on a mismatch the icon is left unset.
    if (icon.width > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        // This image only borrows the context's bytes; the copy() below makes one that owns its
        // pixels.
        const QImage image(icon.rgba.data(), icon.width, icon.height, icon.width * 4,
                           QImage::Format_RGBA8888);
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    }
    // The main and editor windows keep their place when the application ends
    // with them open.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        for (const auto& [label, w] : windows_) {
            if (w) {
                window_state_.save(label, *w);
            }
        }
    });
    // The shell asks by itself when the last window closes; the handler decides.
    connect(qApp, &QGuiApplication::lastWindowClosed, this,
            [this] { deliver_exit_request(std::nullopt); });
    single_instance_.set_handler([this](std::vector<std::string> args, std::string cwd) {
        (void)cwd;
        // `true` marks the arguments as those of a later launch, so without a deep link they go to
        // the second-instance handler.
        handle_launch_args(args, true);
    });
}

QtShell::~QtShell() {
    // Also needed when the loop never ran: a caller on another thread may still be waiting for it.
    close_main_calls();
    // Pages go before the profiles they were made with, quietly: nothing
    // that hears of a destroyed window may outlive the shell.
    window_handlers_.clear();
    // The map is emptied before the first deletion, so code run by a window's end can't look up
    // another one that is about to go. The two profiles made in start_desktop_services are
    // children of this object and go later, in the QObject destructor.
    const auto windows = std::move(windows_);
    windows_.clear();
    for (const auto& [label, w] : windows) {
        if (w) {
            // Cuts the closing and destroyed connections made in create_window; their lambdas
            // would otherwise run against a shell that is being taken down.
            QObject::disconnect(w.data(), nullptr, this, nullptr);
            delete w.data();
        }
    }
}

// Kept until the loop's first turn, so it has to be set before run_event_loop.
void QtShell::set_setup(std::function<Result<void>(Shell&)> setup) {
    setup_ = std::move(setup);
}
void QtShell::set_run_event_handler(RunEventHandler handler) {
    run_handler_ = std::move(handler);
}
void QtShell::set_invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
}
void QtShell::set_second_instance_handler(
    std::function<void(std::vector<std::string>, std::string)> handler) {
    second_instance_handler_ = std::move(handler);
}
void QtShell::set_open_urls_handler(std::function<void(std::vector<std::string>)> handler) {
    open_urls_handler_ = std::move(handler);
}
// The interface offers no way to remove a listener, so whatever it captures must live as long as
// the shell.
void QtShell::add_menu_event_listener(std::function<void(const std::string&)> listener) {
    menu_listeners_.push_back(std::move(listener));
}

void QtShell::register_global_shortcut(const std::string& shortcut,
                                       std::function<void(KeyState)> handler,
                                       std::function<void(Result<void>)> bound) {
    shortcut_.bind(shortcut, std::move(handler), std::move(bound));
}

// The arguments are kept for run_event_loop, which handles them after the setup step. Without this
// call first, a deep link given to the first launch would be lost.
bool QtShell::acquire_single_instance(const std::vector<std::string>& args) {
    launch_args_ = args;
    return single_instance_.acquire(args);
}

// Serves the first launch and later ones. Deep links win: with {"app", "quorvella:a"} only the
// link is handed on, even for a second launch, and the second-instance handler isn't called. Links
// are dropped when no handler is set, and a first launch without links does nothing here.
void QtShell::handle_launch_args(const std::vector<std::string>& args, bool second_launch) {
    // Deep links arrive as arguments on Linux; a launch without one is a
    // plain second launch.
    std::vector<std::string> urls;
    for (const auto& arg : args) {
        if (is_deep_link(arg)) {
            urls.push_back(arg);
        }
    }
    if (!urls.empty()) {
        if (open_urls_handler_) {
            open_urls_handler_(urls);
        }
    } else if (second_launch && second_instance_handler_) {
        // The handler may block on window operations; keep the loop free.
        auto handler = second_instance_handler_;
        // Where no thread can start, spawn_task says so; the launch is lost,
        // never the running instance.
        (void)spawn_task("second launch",
                         [handler, args] { handler(args, QDir::currentPath().toStdString()); });
    }
}

// Only the instance that goes on gets here: a second launch has handed over
// before the page engine, the session bus or any window is touched.
void QtShell::start_desktop_services() {
    // Off the record: nothing a local page keeps outlives the run. Remote
    // pages use the editor's own profile once the data folder is known.
    page_profile_ = new QWebEngineProfile(this);
    // Only this profile is given the page scheme here; remote_profile_ has no handler for it.
    page_profile_->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(this));
    // Stands in for the editor's profile as long as no data folder is set; remote_page_profile
    // chooses between them.
    remote_profile_ = new QWebEngineProfile(this);
    notifications_ = new NotificationCenter(this);
}

int QtShell::run_event_loop() {
    start_desktop_services();
    install_signal_handlers();
    // The zero timer puts the setup step into the loop's first turn. Run before exec(), an exit
    // asked for during setup would have no effect, since Qt ignores exit() while no loop is
    // running.
    QTimer::singleShot(0, this, [this] {
        if (setup_) {
            const auto ready = setup_(*this);
            if (!ready) {
                std::fprintf(stderr, "error while running the setup step: %s\n",
                             ready.error().c_str());
                std::fflush(stderr);
                // _Exit runs no destructors or atexit handlers and need not flush streams, hence
                // the fflush above.
                std::_Exit(1);
            }
        }
        RunEvent event;
        event.kind = RunEvent::Kind::Ready;
        fire(event);
        // Comes after setup and Ready, so a deep link reaches a handler that the setup step has
        // registered.
        handle_launch_args(launch_args_, false);
    });
    const int code = qApp->exec();
    // Comes before the Exit event: a handler that joins a worker thread would hang if that worker
    // were still waiting in run_on_main.
    close_main_calls();
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.exit_code = code;
    fire(exit_event);
    if (restart_requested_) {
        // Must come before the new process starts, or that one would find this instance still in
        // place and hand its launch over to it.
        single_instance_.release();
        // A copy of the per-user install restarts through its launcher, so
        // an update installed meanwhile is the version that starts.
        QString program = program_path_;
        if (const auto data = app_data_dir()) {
            program = QString::fromStdString(
                restart_program(program_path_.toStdString(), *data).string());
        }
        if (!QProcess::startDetached(program, {})) {
            std::fprintf(stderr, "restart: cannot start %s\n", program.toLocal8Bit().constData());
        }
    }
    return code;
}

Result<std::filesystem::path> QtShell::app_data_dir() {
    return default_data_dir();
}

// Installed, the program lies in PREFIX/bin and what it ships in
// PREFIX/share/quorvella; run from the build folder, that folder holds both.
Result<std::filesystem::path> QtShell::resource_dir() {
    // The link names the running binary whatever the working directory or argv[0] says.
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail("can't find the program: " + ec.message());
    }
    const std::filesystem::path bin = program.parent_path();
    const std::filesystem::path shared = bin.parent_path() / "share" / "quorvella";
    // A program at /usr/bin/x gives /usr/share/quorvella if that is a folder, else /usr/bin. An
    // error in the test counts as "no" and also leads to the program's own folder.
    if (std::filesystem::is_directory(shared, ec)) {
        return shared;
    }
    return bin;
}

void QtShell::manage(std::shared_ptr<void> state) {
    std::lock_guard lock(managed_mutex_);
    managed_ = std::move(state);
}

// Returns a shared copy, so the state stays alive for this caller even if manage replaces it
// meanwhile. The mutex covers the pointer, not the object behind it.
std::shared_ptr<void> QtShell::managed() const {
    std::lock_guard lock(managed_mutex_);
    return managed_;
}

bool QtShell::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

// Queued even when called on the main thread, so `work` never runs inside the caller. Nothing
// reports whether it ran.
void QtShell::post_to_main(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// Returns once `work` has finished, or false if the loop closed first. On the main thread it runs
// in place, since waiting there for its own queue would deadlock. Callers on other threads must
// not hold a lock that `work` or the main thread may need.
bool QtShell::run_on_main(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return true;
    }
    auto call = std::make_shared<PendingCall>();
    {
        // The test and the insert share one lock, so close_main_calls either finds this call in
        // the set or has already set loop_closed_. With a gap between them a call could slip in
        // after the close and wait forever.
        std::lock_guard lock(calls_mutex_);
        if (loop_closed_) {
            return false;
        }
        pending_calls_.insert(call);
    }
    QMetaObject::invokeMethod(
        this,
        [this, call, work = std::move(work)] {
            // Runs before the mutex is taken, so long work doesn't keep other threads from
            // queueing their calls.
            work();
            std::lock_guard lock(calls_mutex_);
            call->ran = true;
            call->done = true;
            pending_calls_.erase(call);
            call->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(calls_mutex_);
    // The predicate also covers work that finished before this thread began to wait; that
    // notification would otherwise be missed.
    call->cv.wait(lock, [&] { return call->done; });
    return call->ran;
}

void QtShell::close_main_calls() {
    // Whoever waits for the main thread now would wait forever: let them go.
    std::lock_guard lock(calls_mutex_);
    loop_closed_ = true;
    for (const auto& call : pending_calls_) {
        call->done = true;
        call->cv.notify_all();
    }
    // Each waiter holds its own shared pointer, so clearing the set frees nothing still in use.
    pending_calls_.clear();
}

// The event goes in by reference because the answer comes back in it: deliver_exit_request reads
// prevent_exit afterwards.
void QtShell::fire(RunEvent& event) {
    if (run_handler_) {
        run_handler_(event);
    }
}

// No code means that the last window closed; a code means that exit, restart or a signal asked.
// The handler sees the difference, and without a code the application ends with 0. Main thread
// only.
void QtShell::deliver_exit_request(std::optional<int> code) {
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    fire(event);
    if (!event.prevent_exit) {
        qApp->exit(code.value_or(0));
    }
}

// Returns before the run handler has been asked, so the application may well go on afterwards.
void QtShell::exit(int code) {
    post_to_main([this, code] { deliver_exit_request(code); });
}

void QtShell::restart() {
    post_to_main([this] {
        // Set before the request, because a granted one ends the loop and run_event_loop reads the
        // flag right after.
        restart_requested_ = true;
        deliver_exit_request(0);
    });
}

void QtShell::install_signal_handlers() {
    // SIGTERM and SIGINT end the application the way Quit does.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) {
        // Without the pair no handler is installed, and both signals keep the action they had, by
        // default ending the process at once.
        return;
    }
    signal_notifier_ = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
    connect(signal_notifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // Takes one byte for one signal. If more are waiting, the socket stays readable and the
        // notifier fires again.
        [[maybe_unused]] const auto n = ::read(signal_pipe[0], &byte, 1);
        deliver_exit_request(0);
    });
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    // Lets many system calls that a signal cuts off carry on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// ---- windows ---------------------------------------------------------------

ShellWindow* QtShell::window(const std::string& label) {
    // Main thread only, as the map has no lock. The answer is null both for an unknown label and
    // for an entry whose window is already deleted.
    const auto it = windows_.find(label);
    return it != windows_.end() ? it->second.data() : nullptr;
}

void QtShell::attach_app_menu(ShellWindow& window, const std::string& label) {
    if (app_menu_.empty()) {
        return;
    }
    const auto dispatch = [this](const std::string& id) { dispatch_menu_event(id); };
    // A guarded pointer: an action triggered after the window has gone does nothing.
    QPointer<ShellWindow> target(&window);
    const auto standard = [target](const std::string& which) {
        if (target) {
            target->standard_action(which);
        }
    };
    // Linux has no global menu bar: the main and editor windows show one, the
    // others take the same items as window shortcuts, so routing works everywhere.
    const bool with_bar = label == "main" || label.starts_with("edit-");
    auto* bar = with_bar ? new QMenuBar(&window) : nullptr;
    for (const MenuEntry& entry : app_menu_) {
        // Only submenus can head a menu bar, so loose entries at the top level are skipped.
        if (entry.kind != MenuEntry::Kind::Submenu) {
            continue;
        }
        QMenu* menu =
            bar != nullptr ? bar->addMenu(QString::fromStdString(entry.text)) : new QMenu(&window);
        (void)fill_menu(*menu, entry.items, persistent_items_, dispatch, standard);
        if (bar == nullptr) {
            // A shortcut needs a widget that holds its action. This menu is never put on show, so
            // the window takes the actions itself.
            window.addActions(menu->actions());
        }
    }
    if (bar != nullptr) {
        window.set_menu_bar(bar);
    }
}

Result<void> QtShell::create_window(const WindowSpec& spec) {
    // Local pages come from the asset table; remote ones only over the web.
    const QUrl given(QString::fromStdString(spec.url));
    const bool remote = given.scheme() == "http" || given.scheme() == "https";
    if (!remote && !given.scheme().isEmpty()) {
        return fail("`" + spec.url + "` is neither a page of the application nor a web address");
    }
    if (remote && (!given.isValid() || given.host().isEmpty())) {
        return fail("not a web address: " + spec.url);
    }
    return on_main<Result<void>>(
        [this, &spec, &given, remote]() -> Result<void> {
            // Tested in the same main-thread task that registers the window, so two threads asking
            // for one label can't both pass.
            if (window(spec.label) != nullptr) {
                return fail("a window with the label `" + spec.label + "` already exists");
            }
            // The lambdas below outlive this call while `spec` is the caller's, so they capture
            // this copy.
            const std::string label = spec.label;
            PageSetup setup;
            setup.local = !remote;
            setup.profile = remote ? remote_page_profile() : page_profile_;
            setup.url = remote ? given : page_url(spec.url);
            setup.open_outside = [this](const QUrl& url) {
                (void)open_url(url.toString(QUrl::FullyEncoded).toStdString());
            };
            // Only local pages are given a way to the invoke handler. `dispatch` answers false
            // when none is set.
            if (!remote) {
                setup.dispatch = [this](InvokeRequest request) {
                    return invoke_handler_ && invoke_handler_(std::move(request));
                };
                setup.capability = &context_.capability;
            }
            // The handler is looked up at each event, so on_window_event can set or replace it
            // after the window is made.
            auto* made = new ShellWindow(spec, setup, [this, label](const WindowEvent& event) {
                const auto handler = window_handlers_.find(label);
                if (handler != window_handlers_.end() && handler->second) {
                    handler->second(event);
                }
            });
            // The popover lives from the setup step to the end: closing it
            // only hides it, or nothing could show it again.
            if (label == "popover") {
                made->hide_on_close();
            }
            windows_[label] = made;
            attach_app_menu(*made, label);
            connect(made, &ShellWindow::closing, this,
                    [this, made, label] { window_state_.save(label, *made); });
            connect(made, &QObject::destroyed, this, [this, label] {
                windows_.erase(label);
                const auto handler = window_handlers_.find(label);
                if (handler != window_handlers_.end()) {
                    // Taken out of the map before it runs: the handler may make a new window with
                    // this label and register for it, and erasing afterwards would remove that new
                    // entry. The label is free by then too.
                    auto run = std::move(handler->second);
                    window_handlers_.erase(handler);
                    WindowEvent event;
                    event.kind = WindowEvent::Kind::Destroyed;
                    if (run) {
                        run(event);
                    }
                }
            });
            // The popover is placed each time it is shown.
            if (label != "popover") {
                place_new_window(*made, spec.center, window_state_, frame_guess_);
            }
            if (spec.visible) {
                made->show();
                if (spec.focused) {
                    made->raise();
                    made->activateWindow();
                }
            }
            return {};
        },
        fail("the application is shutting down"));
}

// Made on demand because the data folder comes only with the setup step. A remote window opened
// before that uses remote_profile_ and stays with it; later ones get the editor's.
QWebEngineProfile* QtShell::remote_page_profile() {
    if (editor_profile_ == nullptr && data_dir_) {
        editor_profile_ = new EditorProfile(
            *data_dir_,
            [this](QWebEnginePage* page) -> ShellWindow* {
                // Finds the window by the page its view shows now; null when no open window shows
                // it.
                for (const auto& [label, w] : windows_) {
                    if (w && w->view() != nullptr && w->view()->page() == page) {
                        return w.data();
                    }
                }
                return nullptr;
            },
            this);
    }
    return editor_profile_ != nullptr ? editor_profile_->profile() : remote_profile_;
}

std::filesystem::path QtShell::videos_dir() {
    // Qt reads the XDG folder relative to HOME alone; without one it would
    // answer a folder under "/".
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
        if (!movies.isEmpty()) {
            return std::filesystem::path(QFile::encodeName(movies).toStdString());
        }
    }
    // home_dir may still fail, and then the empty path makes this the relative "Videos".
    return home_dir().value_or(std::filesystem::path()) / "Videos";
}

std::optional<std::filesystem::path> QtShell::data_dir_for_window_state() {
    return data_dir_;
}

// Has no lock, so call it on the main thread, and before the first remote window, which needs the
// folder for its profile.
void QtShell::use_data_dir(const std::filesystem::path& dir) {
    data_dir_ = dir;
}

// False also when the application is shutting down; the two cases can't be told apart here.
bool QtShell::window_exists(const std::string& label) {
    return on_main<bool>([this, &label] { return window(label) != nullptr; }, false);
}

std::vector<WindowInfo> QtShell::windows() {
    return on_main<std::vector<WindowInfo>>(
        [this] {
            std::vector<WindowInfo> list;
            for (const auto& [label, w] : windows_) {
                if (w) {
                    list.push_back({label, w->isActiveWindow()});
                }
            }
            return list;
        },
        {});
}

Result<bool> QtShell::is_visible(const std::string& label) {
    return on_main<Result<bool>>(
        [this, &label]() -> Result<bool> {
            auto* w = window(label);
            if (w == nullptr) {
                return fail("no window `" + label + "`");
            }
            return w->isVisible();
        },
        fail("the application is shutting down"));
}

// Each use defines one operation: it finds the window on the main thread and runs `body` with `w`
// in scope. `body` sits inside the lambda, so it may return a failure of its own, as
// place_top_right does.
#define QV_WINDOW_OP(name, body)                              \
    Result<void> QtShell::name(const std::string& label) {    \
        return on_main<Result<void>>(                         \
            [this, &label]() -> Result<void> {                \
                ShellWindow* w = window(label);               \
                if (w == nullptr) {                           \
                    return fail("no window `" + label + "`"); \
                }                                             \
                body;                                         \
                return {};                                    \
            },                                                \
            fail("the application is shutting down"));        \
    }

// `focus` wraps its two calls in parentheses so that they count as one expression. The window
// manager may decline to activate a window, and success is reported all the same. `unminimize`
// clears a single state bit, so a maximized window stays maximized.
QV_WINDOW_OP(show, w->show())
QV_WINDOW_OP(hide, w->hide())
QV_WINDOW_OP(focus, (w->raise(), w->activateWindow()))
QV_WINDOW_OP(unminimize, w->setWindowState(w->windowState() & ~Qt::WindowMinimized))
QV_WINDOW_OP(close, w->close())
QV_WINDOW_OP(place_top_right, {
    QScreen* screen = tray_screen();
    if (screen == nullptr) {
        return fail("no screen");
    }
    const QRect area = screen->availableGeometry();
    const int margin = 8;
    w->move(area.right() + 1 - w->width() - margin, area.top() + margin);
})
#undef QV_WINDOW_OP

QScreen* QtShell::tray_screen() const {
    // Falls back to the primary screen when the icon's position is unknown or lies on no screen.
    // Null is left for a desktop without a screen, which place_top_right reports.
    if (const auto tray = tray_geometry()) {
        if (QScreen* screen = QGuiApplication::screenAt(tray->center())) {
            return screen;
        }
    }
    return QGuiApplication::primaryScreen();
}

Result<void> QtShell::place_under_tray(const std::string& label) {
    return on_main<Result<void>>(
        [this, &label]() -> Result<void> {
            ShellWindow* w = window(label);
            if (w == nullptr) {
                return fail("no window `" + label + "`");
            }
            const auto tray = tray_geometry();
            QScreen* screen = tray ? QGuiApplication::screenAt(tray->center()) : nullptr;
            if (!tray || screen == nullptr) {
                return fail("no tray icon position is known");
            }
            // Centred under the icon on a top panel, above it on a bottom
            // one, and kept on the screen either way.
            const QRect area = screen->availableGeometry();
            // QRect's right() and bottom() are the last pixels inside, hence each + 1. A 24-pixel
            // icon at (1800, 0) has its centre at x 1811 and bottom 23, so a window 300 wide gets
            // x 1661 and y 30; on an area from 0 to 1919 the clamp then moves x to 1620.
            const int gap = 6;
            int x = tray->center().x() - w->width() / 2;
            int y = tray->center().y() < screen->geometry().center().y()
                        ? tray->bottom() + 1 + gap
                        : tray->top() - gap - w->height();
            // std::clamp needs a lower bound no greater than the upper. For a window 1400 wide on
            // an area of 1280 from 0 the upper bound would be -120; max lifts it to 0, so the
            // window starts at the left edge and overhangs on the right.
            x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - w->width()));
            y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - w->height()));
            w->move(x, y);
            return {};
        },
        fail("the application is shutting down"));
}

// One handler per label: a second call replaces the first. The window must exist already, so this
// comes after create_window, and the entry goes when the window is destroyed.
Result<void> QtShell::on_window_event(const std::string& label, WindowEventHandler handler) {
    return on_main<Result<void>>(
        [this, &label, &handler]() -> Result<void> {
            if (window(label) == nullptr) {
                return fail("no window `" + label + "`");
            }
            window_handlers_[label] = std::move(handler);
            return {};
        },
        fail("the application is shutting down"));
}

// The payload is turned into text on the calling thread, leaving the main thread only the lookup
// and the signal. Success means that the signal was emitted, not that the page listened.
Result<void> QtShell::emit_to(const std::string& label, const std::string& event,
                              const nlohmann::json& payload) {
    const QString name = QString::fromStdString(event);
    const QString json = QString::fromStdString(page_json(payload));
    return on_main<Result<void>>(
        [this, &label, &name, &json]() -> Result<void> {
            ShellWindow* w = window(label);
            if (w == nullptr) {
                return fail("no window `" + label + "`");
            }
            if (w->bridge() == nullptr) {
                return fail("the window `" + label + "` shows no page of the application");
            }
            emit w->bridge()->pageEvent(name, json);
            return {};
        },
        fail("the application is shutting down"));
}

Result<void> QtShell::set_activation_policy(ActivationPolicy policy) {
    // Linux has no Dock: there is nothing to switch.
    (void)policy;
    return {};
}

}  // namespace qv::shell::qt
