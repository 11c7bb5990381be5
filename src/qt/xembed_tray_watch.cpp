/*
 * Finds out whether a tray owns the X screen's tray selection and reports when a new one announces
 * itself. present() asks the X server directly at each call, while an instance filters the
 * application's native events and emits appeared(). Off X11 there is no display, so no filter is
 * installed and present() is false.
 */
#include "qt/xembed_tray_watch.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace qv::shell::qt {
namespace {

Display* x11_display() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->display() : nullptr;
}

QByteArray selection_name(Display* display) {
    // On screen 0 this gives _NET_SYSTEM_TRAY_S0.
    return "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
}

}  // namespace

XEmbedTrayWatch::XEmbedTrayWatch(QObject* parent) : QObject(parent) {
    Display* display = x11_display();
    if (display == nullptr) {
        return;
    }
    // Qt listens for structure changes on the root window already, which is
    // how MANAGER messages are sent.
    manager_ = XInternAtom(display, "MANAGER", False);
    // False for only_if_exists creates the atom when needed, so it can be compared even if no tray
    // has run yet.
    selection_ = XInternAtom(display, selection_name(display).constData(), False);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

XEmbedTrayWatch::~XEmbedTrayWatch() {
    // The filter was installed only if manager_ was set, and the application object may be gone
    // before the watch.
    if (manager_ != 0 && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool XEmbedTrayWatch::present() {
    Display* display = x11_display();
    if (display == nullptr) {
        return false;
    }
    const Atom selection = XInternAtom(display, selection_name(display).constData(), False);
    return XGetSelectionOwner(display, selection) != None;
}

bool XEmbedTrayWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr* result) {
    (void)result;
    if (manager_ == 0 || type != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as MANAGER messages are: 161 & 0x7f is 33,
    // the client message code.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) {
        return false;
    }
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    // A MANAGER message carries the selection taken in its second data word, so those for other
    // selections are ignored.
    if (client->format == 32 && client->type == manager_ && client->data.data32[1] == selection_) {
        // Qt's own tray code sees the message too; the icon is made after.
        QTimer::singleShot(0, this, &XEmbedTrayWatch::appeared);
    }
    return false;
}

}  // namespace qv::shell::qt
