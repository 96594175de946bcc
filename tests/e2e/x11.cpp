/*
 * Reads pixels, window geometry and window properties from the X server through libX11 functions
 * found with dlopen and dlsym, and runs an openbox process for the display. Queries open a
 * short-lived Connection, which holds null when the library or the display cannot be had; they
 * then answer with an empty optional or false. shoot and capture_on_screen work out a rectangle in
 * root coordinates and pass it to capture, which does the reading. WindowManager polls a root
 * window property through the same helpers to learn when openbox is up.
 */
#include "e2e/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <unordered_set>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "e2e/app_process.h"
#include "support.h"

extern char** environ;

namespace test {
namespace {

// The few libX11 functions used here, looked up once.
struct Xlib {
    Display* (*open)(const char*) = nullptr;
    int (*close)(Display*) = nullptr;
    XImage* (*get_image)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long,
                         int) = nullptr;
    int (*destroy_image)(XImage*) = nullptr;
    Atom (*intern)(Display*, const char*, Bool) = nullptr;
    int (*get_property)(Display*, ::Window, Atom, long, long, Bool, Atom, Atom*, int*,
                        unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*free)(void*) = nullptr;
    Status (*send)(Display*, ::Window, Bool, long, XEvent*) = nullptr;
    int (*flush)(Display*) = nullptr;
    Status (*attributes)(Display*, ::Window, XWindowAttributes*) = nullptr;
    Bool (*translate)(Display*, ::Window, ::Window, int, int, int*, int*, ::Window*) = nullptr;
    XErrorHandler (*set_error_handler)(XErrorHandler) = nullptr;

    // Set only when every name looked up in xlib() was found; Connection tests it before it calls
    // open.
    bool ok = false;
};

const Xlib& xlib() {
    static const Xlib x = [] {
        Xlib x;
        void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return x;
        // fn is a reference to one of the pointers above, so the reference is stripped from its
        // type before dlsym's result is cast to it.
        auto get = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        x.ok = get(x.open, "XOpenDisplay") && get(x.close, "XCloseDisplay") &&
               get(x.get_image, "XGetImage") && get(x.intern, "XInternAtom") &&
               get(x.get_property, "XGetWindowProperty") && get(x.free, "XFree") &&
               get(x.send, "XSendEvent") && get(x.flush, "XFlush") &&
               get(x.attributes, "XGetWindowAttributes") &&
               get(x.translate, "XTranslateCoordinates") &&
               get(x.set_error_handler, "XSetErrorHandler");
        // A request on a window that went away fails; the default handler would end the test.
        if (x.ok) x.set_error_handler([](Display*, XErrorEvent*) { return 0; });
        return x;
    }();
    return x;
}

// Holds one display connection for a scope. The null name passed to open selects $DISPLAY. get()
// must be tested for null before the display is used.
class Connection {
  public:
    Connection() : d_(xlib().ok ? xlib().open(nullptr) : nullptr) {}
    ~Connection() {
        if (d_) xlib().close(d_);
    }
    Display* get() const { return d_; }

  private:
    Display* d_;
};

// Reads at most 64 32-bit units of a property of any type. nullopt means the request failed or
// gave no data; a format other than 32 gives an empty vector.
std::optional<std::vector<long>> cardinals(Display* d, ::Window w, const char* name) {
    const Xlib& x = xlib();
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (x.get_property(d, w, x.intern(d, name, False), 0, 64, False, AnyPropertyType, &type,
                       &format, &n, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::vector<long> out;
    if (format == 32) {
        // Xlib returns format 32 items as an array of C long, even where long has 64 bits, so
        // reading them as 32-bit integers would give wrong values.
        const long* v = reinterpret_cast<const long*>(data);
        out.assign(v, v + n);
    }
    x.free(data);
    return out;
}

}  // namespace

size_t Shot::count(std::uint32_t rgb) const {
    return static_cast<size_t>(std::count(px.begin(), px.end(), rgb));
}

// Compares each channel on its own: with tol 4, 0xF5F6FA accepts blue from 0xF6 to 0xFE, whatever
// the other two channels differ by within their own limits.
size_t Shot::count_near(std::uint32_t rgb, int tol) const {
    auto ch = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
    return static_cast<size_t>(std::count_if(px.begin(), px.end(), [&](std::uint32_t c) {
        for (int shift : {0, 8, 16})
            if (std::abs(ch(c, shift) - ch(rgb, shift)) > tol) return false;
        return true;
    }));
}

size_t Shot::colours() const {
    return std::unordered_set<std::uint32_t>(px.begin(), px.end()).size();
}

bool Shot::save_png(const std::filesystem::path& p) const {
    std::vector<unsigned char> rgb;
    rgb.reserve(px.size() * 3);
    // The casts keep the low byte, so 0xE65A28 is stored as E6, 5A, 28, the order the PNG writer
    // expects.
    for (std::uint32_t c : px) {
        rgb.push_back(static_cast<unsigned char>(c >> 16));
        rgb.push_back(static_cast<unsigned char>(c >> 8));
        rgb.push_back(static_cast<unsigned char>(c));
    }
    return stbi_write_png(p.string().c_str(), w, h, 3, rgb.data(), w * 3) != 0;
}

std::optional<Area> client_area(unsigned long window) {
    Connection c;
    if (!c.get()) return std::nullopt;
    XWindowAttributes a{};
    if (!xlib().attributes(c.get(), window, &a)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    // Translates the window's own origin to the root. a.x and a.y would not do: they are relative
    // to the parent, which is the frame once a window manager has reparented the window.
    if (!xlib().translate(c.get(), window, DefaultRootWindow(c.get()), 0, 0, &x, &y, &child))
        return std::nullopt;
    return Area{x, y, a.width, a.height};
}

bool viewable(unsigned long window) {
    Connection c;
    XWindowAttributes a{};
    return c.get() && xlib().attributes(c.get(), window, &a) && a.map_state == IsViewable;
}

std::optional<Shot> capture_on_screen(const Area& a) {
    int sw = 0, sh = 0;
    {
        Connection c;
        if (!c.get()) return std::nullopt;
        sw = DisplayWidth(c.get(), DefaultScreen(c.get()));
        sh = DisplayHeight(c.get(), DefaultScreen(c.get()));
    }
    // Clips the area to the screen: on a screen 1280 wide, x = -10 and w = 400 give x0 = 0, x1 =
    // 390 and a width of 390. An area wholly outside gives a width or height of zero or less,
    // which capture refuses.
    const int x0 = std::max(a.x, 0), y0 = std::max(a.y, 0);
    const int x1 = std::min(a.x + a.w, sw), y1 = std::min(a.y + a.h, sh);
    return capture(x0, y0, x1 - x0, y1 - y0);
}

// Gives nothing when any part of the window lies off the screen, because capture does not clip.
// The pixels come from the root window, so another window on top appears in the picture.
std::optional<Shot> shoot(unsigned long window) {
    auto g = client_area(window);
    if (!g) return std::nullopt;
    return capture(g->x, g->y, g->w, g->h);
}

void keep(const std::optional<Shot>& shot, const std::string& name) {
    const char* dir = std::getenv("KAVRI_SHOTS");
    if (dir && *dir && shot) shot->save_png(std::filesystem::path(dir) / (name + ".png"));
}

std::optional<Shot> capture(int x, int y, int w, int h) {
    Connection c;
    if (!c.get()) return std::nullopt;
    // Only what lies on the screen can be read.
    const int sw = DisplayWidth(c.get(), DefaultScreen(c.get()));
    const int sh = DisplayHeight(c.get(), DefaultScreen(c.get()));
    if (x < 0 || y < 0 || x + w > sw || y + h > sh || w <= 0 || h <= 0) return std::nullopt;
    XImage* img =
        xlib().get_image(c.get(), DefaultRootWindow(c.get()), x, y, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    Shot s;
    s.w = w;
    s.h = h;
    s.px.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    // The mask leaves 24 bits of colour, so that pixels compare equal to 0xRRGGBB constants
    // whatever the bits above hold.
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            s.px[static_cast<size_t>(j * w + i)] =
                static_cast<std::uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFFu;
    // XDestroyImage and XGetPixel are macros that call through pointers stored in the image, so
    // they work without a looked-up symbol.
    XDestroyImage(img);
    return s;
}

WindowManager::WindowManager() {
    // Openbox writes its messages to $XDG_CACHE_HOME/openbox/openbox.log, which every openbox
    // of the user otherwise shares: each gets a folder of its own.
    char dir[] = "/tmp/kavri-openbox.XXXXXX";
    // Here pid_ is still -1 and cache_ empty, so the destructor has nothing to do.
    if (!mkdtemp(dir)) return;
    cache_ = dir;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("XDG_CACHE_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_CACHE_HOME=" + cache_);
    // envp points into the strings of env, so env must be complete before this loop and outlive
    // the spawns: adding a string later could move them.
    std::vector<char*> envp;
    for (auto& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // Under load it has been seen to fail to open the display and end at once, while this
    // process reached it, up to three times in a row: such a start is tried again, after a
    // pause that grows, so that a spell the server takes to recover passes.
    const auto log = std::filesystem::path(cache_) / "openbox" / "openbox.log";
    // The pauses before the second to fifth attempts are 500, 1000, 1500 and 2000 ms.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string bin = "openbox", sm = "--sm-disable";
        char* argv[] = {bin.data(), sm.data(), nullptr};
        if (posix_spawnp(&pid_, "openbox", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // A spawn that fails outright is not tried again; the loop is for an openbox that starts
        // and then ends.
        if (pid_ <= 0) return;
        bool ended = false;
        ok_ = eventually(
            [&] {
                // Looks for an exit before the property. waitpid has reaped the process by then,
                // so pid_ is cleared to keep the destructor from signalling a number the system
                // may have reused. Returning true only stops the wait; ended turns ok_ back to
                // false below.
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    ended = true;
                    pid_ = -1;
                    return true;
                }
                Connection c;
                if (!c.get()) return false;
                // A window manager that follows EWMH sets this property on the root window, so its
                // presence shows that openbox has taken over the display.
                auto v = cardinals(c.get(), DefaultRootWindow(c.get()), "_NET_SUPPORTING_WM_CHECK");
                return v && !v->empty();
            },
            std::chrono::seconds(30));
        if (ended) {
            ok_ = false;
            Connection c;
            std::fprintf(stderr, "openbox ended (this process %s the display): %s\n",
                         c.get() ? "reaches" : "does not reach", read_file(log).c_str());
        }
    }
}

WindowManager::~WindowManager() {
    if (pid_ > 0) {
        // Waits for the exit before the folder is removed, so that openbox no longer writes its
        // log there and leaves no zombie.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!cache_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(cache_, ec);
    }
}

std::optional<std::array<long, 4>> frame_extents(unsigned long window) {
    Connection c;
    if (!c.get()) return std::nullopt;
    auto v = cardinals(c.get(), window, "_NET_FRAME_EXTENTS");
    if (!v || v->size() != 4) return std::nullopt;
    return std::array<long, 4>{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

// Sends the request to the root window, where the window manager listens for it. True means the
// message was sent, not that the window has changed, so a caller must wait for the new size
// itself.
bool set_maximized(unsigned long window, bool on) {
    Connection c;
    if (!c.get()) return false;
    const Xlib& x = xlib();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = x.intern(c.get(), "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = on ? 1 : 0;  // add / remove
    // One message carries both directions, so height and width are maximized or restored together.
    ev.xclient.data.l[1] =
        static_cast<long>(x.intern(c.get(), "_NET_WM_STATE_MAXIMIZED_VERT", False));
    ev.xclient.data.l[2] =
        static_cast<long>(x.intern(c.get(), "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    ev.xclient.data.l[3] = 1;  // a normal application
    const bool ok = x.send(c.get(), DefaultRootWindow(c.get()), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &ev) != 0;
    x.flush(c.get());
    return ok;
}

}  // namespace test
