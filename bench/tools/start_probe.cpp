// Times a start of the player as a person sees it: launches the program given on the command
// line, then watches its top-level window "Kavri" on the X display and prints, in seconds
// after the launch, when the window was first mapped, when the splash was first drawn (its
// panel's colour in the window's margin) and when the main view was first drawn (a window
// larger than the splash, its centre neither black nor the splash's colour). Stops the
// program after that.
//   kavri_start_probe PROGRAM [ARGS…]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::optional<Window> find_named(Display* d, Window w, const char* name) {
    char* got = nullptr;
    if (XFetchName(d, w, &got) && got) {
        const bool same = std::strcmp(got, name) == 0;
        XFree(got);
        if (same) return w;
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i)
        found = find_named(d, kids[i], name);
    if (kids) XFree(kids);
    return found;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGS…]\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    auto secs = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::optional<double> mapped, splash, main_view;
    std::optional<Window> win;
    while (secs() < 30.0 && !main_view) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        if (!win) win = find_named(d, DefaultRootWindow(d), "Kavri");
        XWindowAttributes a{};
        if (win && XGetWindowAttributes(d, *win, &a) && a.map_state == IsViewable) {
            if (!mapped) mapped = secs();
            // The splash's panel shows in its margin (the logo is at the centre); the main
            // view's playlist at the centre.
            XImage* corner = XGetImage(d, *win, 6, 6, 1, 1, AllPlanes, ZPixmap);
            XImage* img = XGetImage(d, *win, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
            if (corner && img) {
                const unsigned long c = XGetPixel(corner, 0, 0);
                const unsigned long p = XGetPixel(img, 0, 0);
                const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                const bool is_splash = c == 0xF5F6FAul || (r == 245 && g == 246 && b == 250);
                if (is_splash && !splash) splash = secs();
                // The splash window is 221 × 150 points (332 × 225 pixels at 150 %).
                if (!is_splash && (r | g | b) != 0 && a.width > 340 && splash) main_view = secs();
            }
            if (corner) XDestroyImage(corner);
            if (img) XDestroyImage(img);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    XCloseDisplay(d);
    auto show = [](std::optional<double> v) { return v ? std::to_string(*v) : std::string("-"); };
    std::printf("mapped %s splash %s main %s\n", show(mapped).c_str(), show(splash).c_str(),
                show(main_view).c_str());
    return splash && main_view ? 0 : 1;
}
