/*
 * Connects a local page's script to the native commands. The embedded script holds a promise for
 * each call and sends it through the web channel to `invoke`, which checks the page, parses the
 * arguments and hands the request to `dispatch_` with a responder. An answer given during the
 * dispatch returns with the call itself, a later one as a signal carrying the call id, and the
 * script settles the promise by that id either way. Dragging and maximizing skip the dispatch and
 * ask the capability instead.
 */
#include "qt/page_bridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QWebEnginePage>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <mutex>
#include <utility>

#include "app_context/page_capability.h"
#include "qt/page_scheme.h"

namespace qv::shell::qt {
namespace {

// Installed before any page script runs. Calls made before the channel is
// up wait for it; the object is frozen so a page script cannot swap it.
constexpr char kPageObject[] = R"js(
(() => {
  if (window.__QUORVELLA__) return;
  const LABEL = %1;
  let bridge = null;
  const waiting = [];
  const calls = new Map();
  const listeners = new Map();
  const focusHandlers = new Set();
  let nextCall = 1;
  const withBridge = (work) => (bridge ? work(bridge) : waiting.push(work));
  const settle = (id, ok, json) => {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    let value = null;
    try { value = JSON.parse(json); } catch (_) { value = json; }
    (ok ? call.resolve : call.reject)(value);
  };
  const deliver = (handler, value) => {
    try { handler(value); } catch (e) { setTimeout(() => { throw e; }); }
  };
  const subscribe = (set, handler) => {
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  };
  const connect = () => {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.quorvellaPage;
      bridge.answered.connect(settle);
      bridge.pageEvent.connect((name, json) => {
        let payload = null;
        try { payload = JSON.parse(json); } catch (_) { payload = json; }
        for (const handler of Array.from(listeners.get(name) || [])) {
          deliver(handler, { event: name, payload });
        }
      });
      bridge.focusChanged.connect((focused) => {
        for (const handler of Array.from(focusHandlers)) deliver(handler, { payload: focused });
      });
      for (const work of waiting.splice(0)) work(bridge);
    });
  };
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let json;
    try { json = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
    const id = String(nextCall++);
    calls.set(id, { resolve, reject });
    // A command answered at once comes back with the call itself: [ok, json].
    withBridge((b) => b.invoke(id, String(command), json, (now) => {
      if (Array.isArray(now) && now.length === 2) settle(id, now[0], now[1]);
    }));
  });
  const listenTo = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    return subscribe(listeners.get(name), handler);
  };
  const api = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen: listenTo }),
    window: Object.freeze({
      label: LABEL,
      listen: listenTo,
      onFocusChanged: (handler) => subscribe(focusHandlers, handler),
      startDragging: () => withBridge((b) => b.startDragging()),
      toggleMaximize: () => withBridge((b) => b.toggleMaximize()),
    }),
  });
  Object.defineProperty(window, '__QUORVELLA__', { value: api, writable: false, configurable: false });
  connect();
})();
)js";

// Read from Qt's built-in resources. Its text goes in front of the page object, whose `connect`
// constructs a QWebChannel.
QString web_channel_library() {
    QFile file(":/qtwebchannel/qwebchannel.js");
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Shared between `invoke` and the request, so it can outlive the call. It has two phases: while
// `at_once_open_` holds, an answer is stored for the reply; after that it goes out as a signal.
class BridgeResponder final : public Responder {
  public:
    BridgeResponder(PageBridge* bridge, QString call_id)
        : bridge_(bridge), call_id_(std::move(call_id)) {}

    void resolve(const nlohmann::json& value) override { send(true, page_json(value)); }
    void resolve_text(const std::string& json_text) override { send(true, json_text); }
    void reject(const std::string& text) override { send(false, page_json(text)); }

    // The answer given while the call was still being dispatched, for the
    // call's own reply; from now on answers go out as the `answered` signal.
    QJsonArray take_answer_given_at_once() {
        // Closing and taking happen under one lock, so an answer from another thread is either
        // taken here or finds the phase closed and is queued, never both and never neither. An
        // empty array tells the page to wait.
        std::lock_guard lock(at_once_mutex_);
        at_once_open_ = false;
        return std::exchange(at_once_, {});
    }

  private:
    // A synchronous command (the page's once-a-second snapshot among them)
    // answers before the dispatch returns: that answer rides on the reply to
    // the call, one message and no queued event. Asynchronous commands answer
    // later from their own threads; the page hears those on the main thread,
    // once, and not at all when the window is gone.
    void send(bool ok, const std::string& value_json) {
        // The first answer wins. A command that resolves and then throws makes `invoke` reject as
        // well, and that second answer ends here.
        if (answered_.exchange(true)) {
            return;
        }
        {
            std::lock_guard lock(at_once_mutex_);
            if (at_once_open_) {
                // Resolving with 5 during the dispatch stores [true, "5"]; the page takes the pair
                // apart and parses the text.
                at_once_ = QJsonArray{ok, QString::fromStdString(value_json)};
                return;
            }
        }
        QPointer<PageBridge> bridge = bridge_;
        const QString id = call_id_;
        const QString json = QString::fromStdString(value_json);
        // Posted to the application object, which does not go away with the page. The pointer is
        // tested inside the queued call because the window may close between posting and running.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [bridge, id, ok, json] {
                if (bridge) {
                    emit bridge->answered(id, ok, json);
                }
            },
            Qt::QueuedConnection);
    }

    QPointer<PageBridge> bridge_;
    QString call_id_;
    std::atomic<bool> answered_{false};
    std::mutex at_once_mutex_;
    bool at_once_open_ = true;
    QJsonArray at_once_;
};

}  // namespace

std::string page_json(const nlohmann::json& value) {
    // An indent of -1 keeps the text on one line; `replace` puts U+FFFD where bytes are not valid
    // UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The page is the QObject parent, so the bridge is deleted with it. `capability_` is not owned and
// must outlive the bridge.
PageBridge::PageBridge(std::string label, QWebEnginePage* page, QWidget* window,
                       std::function<bool(InvokeRequest)> dispatch,
                       const PageCapability* capability)
    : QObject(page),
      label_(std::move(label)),
      page_(page),
      window_(window),
      dispatch_(std::move(dispatch)),
      capability_(capability) {}

QString PageBridge::page_object_script() const {
    // The label goes in as a JSON string, quotes and escapes included, so a label main makes the
    // script read `const LABEL = "main";`.
    const QString label = QString::fromStdString(page_json(nlohmann::json(label_)));
    return web_channel_library() + "\n" + QString::fromUtf8(kPageObject).arg(label);
}

QJsonArray PageBridge::refuse(const std::string& text) {
    // The same shape as an answer given at once, so the page rejects the promise without a
    // separate path.
    return QJsonArray{false, QString::fromStdString(page_json(text))};
}

bool PageBridge::allowed(std::string_view command) const {
    // Without a capability nothing is allowed.
    return capability_ != nullptr && capability_->allows(label_, command);
}

QJsonArray PageBridge::invoke(const QString& call_id, const QString& command,
                              const QString& args_json) {
    const std::string name = command.toStdString();
    // The channel exists only in local pages; a page that somehow left the
    // page scheme still gets no command.
    if (!page_ || !is_page_url(page_->url())) {
        return refuse("this page may not call `" + name + "`");
    }
    // The `false` turns parse errors into a discarded value instead of an exception. Valid JSON
    // that is no object, such as [1], is refused too.
    auto args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        return refuse("invalid arguments for command " + name + ": expected a JSON object");
    }
    InvokeRequest request;
    request.window = label_;
    request.command = name;
    request.args = std::move(args);
    // Kept in a local as well, since the request is moved away and the rejections and the final
    // take still need it.
    auto responder = std::make_shared<BridgeResponder>(this, call_id);
    request.responder = responder;
    try {
        // A missing dispatcher and one that returns false both count as an unknown command. The
        // rejection runs through the responder and so rides on this same reply.
        if (!dispatch_ || !dispatch_(std::move(request))) {
            responder->reject("command " + name + " not found");
        }
    } catch (const std::exception& e) {
        responder->reject(std::string("command ") + name + " failed: " + e.what());
    }
    return responder->take_answer_given_at_once();
}

void PageBridge::startDragging() {
    if (!allowed(kStartDragging) || !window_) {
        return;
    }
    // The native handle is null until the window has been created on the platform.
    if (QWindow* handle = window_->windowHandle()) {
        handle->startSystemMove();
    }
}

void PageBridge::toggleMaximize() {
    if (!allowed(kToggleMaximize) || !window_) {
        return;
    }
    if (window_->isMaximized()) {
        window_->showNormal();
    } else if (window_->maximumSize() != window_->minimumSize()) {
        window_->showMaximized();
    }
}

}  // namespace qv::shell::qt
