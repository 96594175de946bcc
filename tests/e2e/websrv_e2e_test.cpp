// The web server as a user meets it, through the built program under a window manager on an
// X server of the test's own: the splash shows the logo picture; SETUP → WebSrv with port 4780
// taken turns the main window into the panel on the next free port, whose link hands that
// address to the browser (a stand-in xdg-open) and where curl gets the playlist; WebSrv OFF
// closes the port and brings the setup window back.
//
// Where to click comes from the same windows drawn headless at the same sizes (the layout is
// the program's own, so the places follow it when rows move).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "e2e/app_process.h"
#include "e2e/x11.h"
#include "library.h"
#include "support.h"
#include "websrv/http.h"
#include "ui/drawn.h"
#include "ui/screen.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kLogoOrange = 0xE65A28, kLogoInk = 0x282C3C;

// Points in the windows at interface size 100 % (one point is one pixel).
struct Places {
    ImVec2 setup;   // SETUP in the main window's header
    ImVec2 websrv;  // the setup window's web-server button
    ImVec2 link;    // the panel's address
    ImVec2 off;     // the panel's WebSrv OFF
};

std::optional<Places> places() {
    test::Screen s(2, {400, 320});
    Places p;
    const auto setup = test::drawn_centre(s.main(), "SETUP");
    if (!setup) return std::nullopt;
    p.setup = *setup;
    s.click(p.setup);
    s.frame();
    host::Window* w = s.h.window("Kavri-setup");
    const auto button = s.app.setup.rect("websrv");
    if (!w || !button) return std::nullopt;
    // The program opens the window at 340 × 620: the button must be within it unscrolled.
    if (button->max.y > 620) return std::nullopt;
    p.websrv = test::Screen::centre(*button);
    auto lib = library::Library::open_at(s.rig.home.path() / "library.sqlite");
    if (!lib) return std::nullopt;
    s.app.library = *lib;
    if (!s.app.start_websrv()) return std::nullopt;
    s.frame();
    p.link = test::Screen::centre(s.app.web.link);
    p.off = test::Screen::centre(s.app.web.off_button);
    s.app.stop_websrv();
    return p;
}

bool port_free(std::uint16_t port) {
    const int fd = webtest::listen_on(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// curl's answer for /api/playlist at the port: the status and the body.
std::pair<int, std::string> curl_playlist(std::uint16_t port) {
    std::string out;
    test::run({"curl", "-s", "-m", "5", "-w", "\n%{http_code}",
               "http://127.0.0.1:" + std::to_string(port) + "/api/playlist"},
              &out);
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// A click at a point of a window's client area (xdotool's own window offsets are off by the
// window manager's frame). The window is given the focus first: the toolkit reads the pointer
// only in a focused window.
void click(unsigned long window, ImVec2 at) {
    const auto g = test::client_area(window);
    if (!g) return;
    test::run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
    test::run({"xdotool", "mousemove", std::to_string(g->x + std::lround(at.x)),
               std::to_string(g->y + std::lround(at.y))});
    test::usleep_ms(200);
    test::run({"xdotool", "click", "1"});
}

// The window's picture, once two captures 300 ms apart agree (it has stopped changing).
std::optional<test::Shot> steady(unsigned long window, std::chrono::milliseconds limit) {
    std::optional<test::Shot> last;
    test::eventually(
        [&] {
            auto a = test::shoot(window);
            test::usleep_ms(300);
            last = test::shoot(window);
            return a && last && *a == *last && last->colours() > 2;
        },
        limit);
    return last;
}

}  // namespace

TEST(WebServerE2E, SplashLogoThenSetupWebSrvPanelOnTheNextFreePortAndOff) {
    const auto at = places();
    ASSERT_TRUE(at) << "the headless twin did not find SETUP, WebSrv or the panel";

    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    test::WindowManager wm;
    ASSERT_TRUE(wm.ok()) << "openbox did not start";
    test::TempHome home;
    test::TempDir bin;
    const auto opened = bin.path() / "opened.txt";
    test::write_file(bin.path() / "xdg-open",
                     "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
    ::chmod((bin.path() / "xdg-open").c_str(), 0755);
    // A track under this test's own folder, so that no other server's playlist passes for ours.
    const auto track = home.path() / "tone.flac";
    std::filesystem::copy_file(
        test::fixture("sine440_3s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"}),
        track);
    test::write_file(home.config() / "playlist.json",
                     nlohmann::json{{"tracks", {track.string()}}}.dump());

    // Another program holds 4780 for the whole test (another test's server may hold it for a
    // moment: wait for it to go, so that it cannot come free under the program).
    int held = -1;
    test::eventually([&] { return (held = webtest::listen_on(4780)) >= 0; }, 60s);
    ASSERT_GE(held, 0) << "port 4780 stayed taken";
    const bool next_free = port_free(4781);

    test::AppProcess app(home.path(), bin.path().string());
    auto main = test::find_window("Kavri", 60s);
    ASSERT_TRUE(main) << test::read_file(app.stderr_path());

    // The splash: the logo picture's orange label and dark disc on the light panel. It lasts
    // 2 s from the start, so a machine too loaded to show it drawn at its size is only noted.
    std::optional<test::Shot> splash;
    bool drawn = false, logo = false;
    test::eventually(
        [&] {
            auto g = test::client_area(*main);
            if (g && g->w == 400 && g->h == 320 && drawn) return true;  // over
            if (!g || std::abs(g->w - 221) > 2 || std::abs(g->h - 150) > 2) return false;
            auto shot = test::capture(g->x, g->y, g->w, g->h);
            // The light panel drawn (a window not yet drawn shows black).
            if (!shot || shot->count_near(0xF5F6FA, 4) < size_t(shot->w * shot->h / 3))
                return false;
            drawn = true;
            splash = shot;
            logo = shot->count_near(kLogoOrange, 30) > 150 && shot->count_near(kLogoInk, 30) > 1000;
            return logo;
        },
        60s);
    if (drawn) {
        EXPECT_TRUE(logo) << "no logo picture seen on the splash";
    } else {
        std::printf("the splash was not seen drawn at its size (machine too busy)\n");
    }
    test::keep(splash, "websrv_splash");

    ASSERT_TRUE(test::wait_size(*main, 400, 320, 60s));
    ASSERT_TRUE(steady(*main, 60s));

    std::optional<unsigned long> setup;
    for (int k = 0; k < 3 && !setup; ++k) {
        click(*main, at->setup);
        setup = test::find_window("Kavri — Setup", 60s);
    }
    ASSERT_TRUE(setup) << "SETUP did not open the setup window";
    ASSERT_TRUE(test::wait_size(*setup, 340, 620, 60s));
    test::keep(steady(*setup, 60s), "websrv_setup");

    // WebSrv: the main window turns into the panel, and the setup window goes with the rest.
    click(*setup, at->websrv);
    auto clicked = std::chrono::steady_clock::now();
    const bool panel_shown = test::eventually(
        [&] {
            if (!test::find_window("Kavri — Setup", 0ms)) return true;
            // A click the loaded machine lost is given again while the setup window shows.
            if (std::chrono::steady_clock::now() - clicked > 8s) {
                click(*setup, at->websrv);
                clicked = std::chrono::steady_clock::now();
            }
            return false;
        },
        60s);
    if (!panel_shown) {
        test::keep(test::shoot(*main), "failed_main");
        test::keep(test::shoot(*setup), "failed_setup");
        std::string where;
        test::run({"xdotool", "getmouselocation"}, &where);
        const auto g = test::client_area(*setup);
        ADD_FAILURE() << "pointer " << where << " setup window at "
                      << (g ? std::to_string(g->x) + "," + std::to_string(g->y) : "?")
                      << " button at " << at->websrv.x << "," << at->websrv.y << "\n"
                      << test::read_file(app.stderr_path());
    }
    ASSERT_TRUE(panel_shown) << "WebSrv did not turn the main window into the panel";
    test::keep(steady(*main, 60s), "websrv_panel");

    // The link hands the address it shows to the browser: the first free port past 4780.
    std::string url;
    clicked = std::chrono::steady_clock::now() - 1h;
    EXPECT_TRUE(test::eventually(
        [&] {
            if (std::chrono::steady_clock::now() - clicked > 8s) {
                click(*main, at->link);
                clicked = std::chrono::steady_clock::now();
            }
            const std::string asked = test::read_file(opened);
            url = asked.substr(0, asked.find('\n'));
            return !url.empty();
        },
        60s))
        << "the link opened nothing";
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const int port = std::atoi(url.c_str() + prefix.size());
    // 4781 unless another test's server took it meanwhile (the suite runs tests side by side).
    EXPECT_GT(port, 4780) << url;
    EXPECT_LE(port, 4879) << url;
    if (port != 4781)
        std::printf("the server took %d: 4781 was %s\n", port,
                    next_free ? "taken after the check" : "already taken");
    // curl gets this program's playlist there.
    const auto [status, body] = curl_playlist(static_cast<std::uint16_t>(port));
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find(track.string()), std::string::npos) << body;

    // WebSrv OFF: the port closes, the player and its setup window come back.
    clicked = std::chrono::steady_clock::now() - 1h;
    EXPECT_TRUE(test::eventually(
        [&] {
            if (curl_playlist(static_cast<std::uint16_t>(port)).first == 0) return true;
            // Still serving: the panel still shows, so a lost click may be given again.
            if (std::chrono::steady_clock::now() - clicked > 8s) {
                click(*main, at->off);
                clicked = std::chrono::steady_clock::now();
            }
            return false;
        },
        60s))
        << "the port stayed open after WebSrv OFF";
    EXPECT_TRUE(test::find_window("Kavri — Setup", 60s)) << "the setup window did not come back";
    if (held >= 0) ::close(held);
}
