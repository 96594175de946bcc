// Every way a secondary window comes up gives it the place and size kept for it: the user
// moves and resizes the window, it goes away (closed by its close button, hidden by web-server
// mode, or a new run), and it comes back through the way under test.
#include <gtest/gtest.h>

#include <functional>

#include "library.h"
#include "ui/screen.h"
#include "ui/secondary.h"
#include "ui/window.h"

namespace {

using test::Screen;
using ui::Win;

// How the window goes away before it comes back.
enum class Away { CloseButton, WebServer, Restart };

// A screen whose main window is large enough for the setup window's rows.
struct LifeScreen : Screen {
    LifeScreen() : Screen(3, {600, 500}) {}

    host::Window* window(Win w) { return h.window(ui::spec_of(w).id); }
    void frames(int n) {
        for (int k = 0; k < n; ++k)
            frame();
    }
    // The window manager reports the window at pos with a client area of size (points).
    void user_places(Win w, ImVec2 pos, ImVec2 size) {
        host::ViewportInfo info;
        info.outer_rect = host::Rect{pos, {pos.x + size.x, pos.y + size.y}};
        info.inner_rect = info.outer_rect;
        info.native_pixels_per_point = 1.0f;
        info.minimized = false;
        info.full_screen = false;
        h.set_info(*window(w), info);
        frames(2);
    }
    // A click on a widget of the setup window, by its name.
    void click_setup(std::string_view name) {
        const auto r = app.setup.rect(name);
        ASSERT_TRUE(r) << name;
        host::Window* setup = window(Win::Setup);
        ASSERT_NE(setup, nullptr);
        h.mouse_move(*setup, centre(*r));
        frame();
        h.mouse_button(*setup, 0, true);
        frame();
        h.mouse_button(*setup, 0, false);
        frame();
    }
    std::optional<ui::window::WindowState> saved(Win w) {
        auto map = ui::window::load_windows(1.0f);
        auto it = map.find(std::string(ui::spec_of(w).key));
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
};

// The ways a window is opened.
void button(LifeScreen& s, Win w) {
    const size_t text = w == Win::Library ? 33 : w == Win::History ? 34 : w == Win::Setup ? 0 : 2;
    s.app.header_click(text);  // what the playlist header's button does
}
void duveza(LifeScreen& s, Win) {
    s.app.win(Win::Copper).open = true;  // what the display panel's toggle does
}
void f2(LifeScreen& s, Win) {
    s.key(host::Key::F2);
}
void edit(LifeScreen& s, Win) {
    if (!s.window(Win::Setup)) {
        s.app.win(Win::Setup).open = true;
        s.frames(2);
    }
    s.click_setup("colors.edit");
}

TEST(WindowLifecycle, EveryWayAWindowComesUpGivesItsKeptGeometry) {
    struct Case {
        const char* name;
        Win win;
        std::function<void(LifeScreen&, Win)> open;
        Away away;
        float zoom_back = 1.0f;  // the interface size when it comes back
        bool kept = true;        // false: a new run gives the default size, system's place
    };
    const std::vector<Case> cases = {
        {"library, LIBRARY button", Win::Library, button, Away::CloseButton},
        {"history, HISTORY button", Win::History, button, Away::CloseButton},
        {"setup, SETUP button", Win::Setup, button, Away::CloseButton},
        {"visualizer, VISUALIZER button", Win::Visualizer, button, Away::CloseButton},
        {"scene window, DUVEZA", Win::Copper, duveza, Away::CloseButton},
        {"help, F2", Win::Help, f2, Away::CloseButton},
        {"theme editor, EDIT", Win::Theme, edit, Away::CloseButton},
        {"theme editor, EDIT, at 150 %", Win::Theme, edit, Away::CloseButton, 1.5f},
        {"setup, SETUP button, at 125 %", Win::Setup, button, Away::CloseButton, 1.25f},
        {"scene window after WebSrv OFF", Win::Copper, duveza, Away::WebServer},
        {"setup after WebSrv OFF", Win::Setup, button, Away::WebServer},
        {"visualizer after WebSrv OFF", Win::Visualizer, button, Away::WebServer},
        {"theme editor after WebSrv OFF", Win::Theme, edit, Away::WebServer},
        {"library after a restart", Win::Library, button, Away::Restart},
        {"scene window after a restart, at 150 %", Win::Copper, duveza, Away::Restart, 1.5f},
        {"setup after a restart", Win::Setup, button, Away::Restart, 1.0f, false},
    };
    const ImVec2 pos{130, 70}, size{520, 610};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LifeScreen s;
        c.open(s, c.win);
        s.frames(2);
        ASSERT_NE(s.window(c.win), nullptr);
        s.user_places(c.win, pos, size);
        const ui::window::WindowState kept{{pos.x, pos.y}, {size.x, size.y}};
        ASSERT_EQ(s.saved(c.win), kept);

        switch (c.away) {
            case Away::CloseButton:
                s.h.request_close(*s.window(c.win));
                s.frames(2);
                ASSERT_FALSE(s.app.win(c.win).open);
                break;
            case Away::WebServer: {
                auto lib = library::Library::open_at(s.rig.home.path() / "library.sqlite");
                ASSERT_TRUE(lib) << lib.error();
                s.app.library = *lib;
                ASSERT_TRUE(s.app.start_websrv());
                s.frames(2);
                ASSERT_EQ(s.window(c.win), nullptr);
                break;
            }
            case Away::Restart:
                s.app.windows = {};
                s.frames(2);
                ASSERT_EQ(s.window(c.win), nullptr);
                ui::restore_saved_geometry(ui::window::load_windows(1.0f), s.app.windows);
                break;
        }
        s.app.settings.ui_scale = c.zoom_back;
        s.frames(2);
        if (c.away == Away::WebServer) {
            s.click(Screen::centre(s.app.web.off_button));  // WebSrv OFF
            ASSERT_FALSE(s.app.web_mode());
        } else {
            c.open(s, c.win);
        }
        s.frames(3);

        host::Window* w = s.window(c.win);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->info().inner_rect && w->info().outer_rect);
        const host::Rect in = *w->info().inner_rect, out = *w->info().outer_rect;
        const float z = c.zoom_back;
        if (c.kept) {
            // The kept place and physical size: points at this zoom.
            EXPECT_FLOAT_EQ(in.width(), size.x / z);
            EXPECT_FLOAT_EQ(in.height(), size.y / z);
            EXPECT_FLOAT_EQ(out.min.x, pos.x / z);
            EXPECT_FLOAT_EQ(out.min.y, pos.y / z);
        } else {
            const ui::window::Vec2 d = ui::spec_of(c.win).default_size;
            EXPECT_FLOAT_EQ(in.width(), d[0]);
            EXPECT_FLOAT_EQ(in.height(), d[1]);
        }
        // Coming back writes nothing over what the window file keeps.
        EXPECT_EQ(s.saved(c.win), kept);
    }
}

}  // namespace

namespace {

std::optional<ImVec2> last(const std::vector<host::Command>& cmds, host::Command::Kind kind) {
    std::optional<ImVec2> v;
    for (const auto& c : cmds)
        if (c.kind == kind) v = c.vec;
    return v;
}

}  // namespace

// The main window keeps its physical size when the interface size changes, and its smallest
// size is 400 x 320 at zoom 1: at zoom z, 400 / z x 320 / z points. A window 600 x 480 at
// zoom 1 comes up after the splash, then changes zoom while open.
TEST(InterfaceSize, MainWindowKeepsItsPhysicalSizeAndSmallestSize) {
    using Kind = host::Command::Kind;
    struct Case {
        float start, then;
    };
    for (const Case& c :
         {Case{1.0f, 1.5f}, Case{1.5f, 1.0f}, Case{1.25f, 2.0f}, Case{2.0f, 0.8f}}) {
        SCOPED_TRACE(testing::Message() << c.start << " then " << c.then);
        Screen s(3, {600, 480});
        s.app.geometry_restored = false;
        s.app.settings.ui_scale = c.start;
        s.frame();
        auto cmds = s.h.commands(s.main());
        auto min = last(cmds, Kind::MinInnerSize), size = last(cmds, Kind::InnerSize);
        ASSERT_TRUE(min && size);
        EXPECT_FLOAT_EQ(min->x, 400 / c.start);
        EXPECT_FLOAT_EQ(min->y, 320 / c.start);
        EXPECT_FLOAT_EQ(size->x, 600 / c.start);
        EXPECT_FLOAT_EQ(size->y, 480 / c.start);
        s.frame();
        s.frame();

        s.app.settings.ui_scale = c.then;
        s.frame();
        cmds = s.h.commands(s.main());
        min = last(cmds, Kind::MinInnerSize);
        size = last(cmds, Kind::InnerSize);
        ASSERT_TRUE(min && size);
        EXPECT_FLOAT_EQ(min->x, 400 / c.then);
        EXPECT_FLOAT_EQ(min->y, 320 / c.then);
        EXPECT_FLOAT_EQ(size->x, 600 / c.then);
        EXPECT_FLOAT_EQ(size->y, 480 / c.then);
    }
}
