/*
 * Posts a close request to a window as a client message, using a short-lived display connection
 * and Xlib functions looked up by name, and gives up with false when a lookup or the connection
 * fails.
 */
#include "host/x11_close.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace test {

// libX11 is loaded at run time: the test binary does not link it.
bool send_wm_delete(unsigned long window) {
    // Loaded once and kept open; a failed load is remembered too, so later calls also return
    // false.
    static void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(lib, "XOpenDisplay"));
    auto intern =
        reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(dlsym(lib, "XInternAtom"));
    auto send = reinterpret_cast<Status (*)(Display*, ::Window, Bool, long, XEvent*)>(
        dlsym(lib, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(lib, "XFlush"));
    auto close = reinterpret_cast<int (*)(Display*)>(dlsym(lib, "XCloseDisplay"));
    if (!open || !intern || !send || !flush || !close) return false;
    Display* d = open(nullptr);
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = intern(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(intern(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // Non-zero means the event could be encoded, not that the window acted on it.
    const bool ok = send(d, window, False, NoEventMask, &ev) != 0;
    flush(d);
    close(d);
    return ok;
}

}  // namespace test
