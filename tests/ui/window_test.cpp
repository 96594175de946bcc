#include "ui/window.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dlog.h"
#include "support.h"

using namespace ui::window;

TEST(WindowFile, ParsesEveryFormAndDropsWhatIsInvalid) {
    struct Case {
        const char* text;
        float scale;
        WindowMap want;
    };
    const Case cases[] = {
        // Version 1 (no "v"): divided by the startup scale.
        {R"({"windows":{"main":{"position":[300,150],"inner_size":[1200,900]}}})",
         1.5f,
         {{"main", {{200, 100}, {800, 600}}}}},
        // Version 2: taken as is, unknown keys inside an entry ignored.
        {R"({"v":2,"windows":{"main":{"position":[300,150],"inner_size":[1200,900],"z":1}}})",
         1.5f,
         {{"main", {{300, 150}, {1200, 900}}}}},
        // Bare state: the main window, validity checked before the division.
        {R"({"position":[10,20],"inner_size":[60,60]})",
         1.5f,
         {{"main", {{10.f / 1.5f, 20.f / 1.5f}, {40, 40}}}}},
        // Too small an entry is dropped, the others stay.
        {R"({"v":2,"windows":{"a":{"position":[0,0],"inner_size":[49,400]},"b":{"position":[1,2],"inner_size":[50,50]}}})",
         1.0f,
         {{"b", {{1, 2}, {50, 50}}}}},
        // An extra top-level key fails the file form and is no bare state either.
        {R"({"v":2,"windows":{"main":{"position":[0,0],"inner_size":[400,320]}},"x":1})", 1.0f, {}},
        // Duplicate key, negative version, trailing text, truncation, BOM, empty.
        {R"({"v":2,"v":2,"windows":{}})", 1.0f, {}},
        {R"({"v":-1,"windows":{}})", 1.0f, {}},
        {R"({"v":2,"windows":{}} x)", 1.0f, {}},
        {R"({"v":2,"windows":{"main":{"position":[0,0],"inner)", 1.0f, {}},
        {"\xEF\xBB\xBF{\"v\":2,\"windows\":{}}", 1.0f, {}},
        {"", 1.0f, {}},
    };
    for (const auto& c : cases) {
        auto got = parse_windows(c.text, c.scale);
        ASSERT_EQ(got.size(), c.want.size()) << c.text;
        for (auto& [k, v] : c.want) {
            ASSERT_TRUE(got.count(k)) << c.text;
            for (int i = 0; i < 2; ++i) {
                EXPECT_FLOAT_EQ(got[k].position[i], v.position[i]) << c.text;
                EXPECT_FLOAT_EQ(got[k].inner_size[i], v.inner_size[i]) << c.text;
            }
        }
    }
    EXPECT_FALSE(valid_window({{NAN, 0}, {400, 400}}));
}

TEST(WindowFile, SaveKeepsOthersInNameOrderAndRepairsABrokenFile) {
    test::TempHome home;
    auto path = home.config() / "window.json";
    test::write_file(path, R"({"windows":{"theme":{"position":[4,4],"inner_size":[380,560]},)"
                           R"("main":{"position":[2,2],"inner_size":[400,320]}}})");
    save_window("setup", {{10, 20}, {340.5f, 620}}, 2.0f);
    EXPECT_EQ(test::read_file(path), R"({
  "v": 2,
  "windows": {
    "main": {
      "position": [
        1.0,
        1.0
      ],
      "inner_size": [
        200.0,
        160.0
      ]
    },
    "setup": {
      "position": [
        10.0,
        20.0
      ],
      "inner_size": [
        340.5,
        620.0
      ]
    },
    "theme": {
      "position": [
        2.0,
        2.0
      ],
      "inner_size": [
        190.0,
        280.0
      ]
    }
  }
})");
    test::write_file(path, "{\"v\":2,\"wind");  // hand-broken
    EXPECT_TRUE(load_windows(1.0f).empty());
    save_window("main", {{0, 0}, {400, 320}}, 1.0f);
    auto map = load_windows(1.0f);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["main"], (WindowState{{0, 0}, {400, 320}}));
}

// A saved geometry no screen can show (the window system aborts on a window of 32,768
// pixels) comes back capped, and within the screens when they are known.
TEST(WindowPlacement, RestoredGeometryFitsTheScreens) {
    const std::optional<Rect> screen = Rect{0, 0, 1920, 1080};
    struct Case {
        const char* name;
        WindowState saved;
        std::optional<Rect> bounds;
        WindowState want;
    };
    const Case cases[] = {
        {"fits already", {{100, 50}, {800, 600}}, screen, {{100, 50}, {800, 600}}},
        {"huge", {{0, 0}, {32767, 40000}}, screen, {{0, 0}, {1904, 1032}}},
        {"huge, far away", {{1e9f, -1e9f}, {32767, 32767}}, screen, {{16, 0}, {1904, 1032}}},
        {"off the right edge", {{5000, 100}, {800, 600}}, screen, {{1120, 100}, {800, 600}}},
        {"no screen known",
         {{-1e9f, 20}, {32767, 300}},
         std::nullopt,
         {{-kMaxExtent, 20}, {kMaxExtent, 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_to_screen(c.saved, c.bounds), c.want);
    }
    // Every entry read is capped, whichever window it is.
    auto map = parse_windows(R"({"v":2,"windows":{"radio":{"position":[40000,-40000],)"
                             R"("inner_size":[32767,99999]}}})",
                             1.0f);
    EXPECT_EQ(map["radio"], (WindowState{{kMaxExtent, -kMaxExtent}, {kMaxExtent, kMaxExtent}}));
}

// A window.json in none of its forms is set aside at start, like an unreadable state file;
// one that reads (even with entries dropped as invalid) stays.
TEST(WindowFile, AnUnusableFileIsSetAside) {
    struct Case {
        const char* text;
        bool set_aside;
    };
    const Case cases[] = {
        {"{\"v\":2,\"wind", true},
        {"[1, 2, 3]", true},
        {"\xEF\xBB\xBF{\"v\":2,\"windows\":{}}", true},  // a byte-order mark
        {R"({"v":2,"windows":{"main":{"position":[0,0],"inner_size":[10,10]}}})", false},
        {R"({"position":[10,20],"inner_size":[800,600]})", false},  // the oldest form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempHome home;
        const auto path = home.config() / "window.json";
        test::write_file(path.string() + ".bad", "older");
        test::write_file(path, c.text);
        EXPECT_EQ(set_aside_unusable(), c.set_aside);
        EXPECT_EQ(std::filesystem::exists(path), !c.set_aside);
        EXPECT_EQ(test::read_file(path.string() + ".bad"), c.set_aside ? c.text : "older");
    }
    test::TempHome home;
    EXPECT_FALSE(set_aside_unusable());  // no file at all
}

TEST(WindowPlacement, FitCoord) {
    struct Case {
        float v, size, min, span, want;
    };
    const Case cases[] = {
        {100, 400, 0, 1920, 100},        // inside
        {-500, 400, 0, 1920, 0},         // off to the left
        {5000, 400, 0, 1920, 1520},      // off to the right
        {50, 2000, 0, 1920, -40},        // larger than the screen: centred
        {50, 1920, -1920, 1920, -1920},  // exactly as large: centred on a left monitor
    };
    for (auto& c : cases)
        EXPECT_FLOAT_EQ(fit_coord(c.v, c.size, c.min, c.span), c.want);
    auto b = screen_bounds(2.0f, 1.0f, VirtualScreen{-1920, 0, 3840, 1080});
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->x, -960);
    EXPECT_FLOAT_EQ(b->w, 1920);
    EXPECT_FALSE(screen_bounds(1.0f, 1.0f, VirtualScreen{0, 0, 0, 0}));
    EXPECT_FALSE(screen_bounds(1.0f, 1.0f, std::nullopt));
}

namespace {
ViewportInfo at(float x, float y, float w, float h, float zoom = 1.0f) {
    ViewportInfo v;
    v.outer = ui::window::Rect{x, y, w, h};
    v.inner = ui::window::Rect{x, y, w, h};
    v.native_ppp = 1.0f;
    v.minimized = false;
    v.fullscreen = false;
    v.monitor_size = Vec2{1920, 1080};
    v.zoom = zoom;
    return v;
}
const VirtualScreen kScreen{0, 0, 1920, 1080};
}  // namespace

TEST(WindowSync, InitThenMovesAboveOnePointAreWritten) {
    test::TempHome home;
    auto path = home.config() / "window.json";
    Slots slots;
    auto cmd = sync_window("setup", at(100, 100, 340, 620), kScreen, 1.0f, slots);
    EXPECT_FALSE(cmd.position || cmd.inner_size);
    EXPECT_FALSE(test::saved_exists(path));  // first sight: recorded, not written
    ASSERT_TRUE(slots.position);
    sync_window("setup", at(101, 100, 340, 620), kScreen, 1.0f, slots);  // exactly 1 point
    EXPECT_FALSE(test::saved_exists(path));
    sync_window("setup", at(101.5f, 100, 340, 620), kScreen, 1.0f, slots);
    ASSERT_TRUE(test::saved_exists(path));
    EXPECT_FLOAT_EQ(load_windows(1.0f)["setup"].position[0], 101.5f);
}

TEST(WindowSync, FullScreenZoomAndOffScreen) {
    test::TempHome home;
    auto path = home.config() / "window.json";
    Slots slots;
    // Borderless window the size of the monitor: never stored.
    sync_window("main", at(0, 0, 1919, 1078), kScreen, 1.0f, slots);
    EXPECT_FALSE(slots.position);
    EXPECT_FLOAT_EQ(*slots.zoom, 1.0f);

    // A zoom change gives the stored geometry in the new zoom: the window keeps its physical
    // size and place (800 x 600 stored, 640 x 480 points at 1.25), and nothing is written.
    struct ZoomCase {
        Slots slots;
        float zoom;
        Vec2 size, position;
    };
    for (const ZoomCase& c : {
             ZoomCase{Slots{Vec2{100, 50}, Vec2{800, 600}, 1.0f}, 1.25f, {640, 480}, {80, 40}},
             ZoomCase{Slots{Vec2{150, 75}, Vec2{1200, 900}, 1.25f}, 1.5f, {800, 600}, {100, 50}},
             ZoomCase{Slots{Vec2{100, 50}, Vec2{800, 600}, 2.0f}, 0.8f, {1000, 750}, {125, 62.5f}},
         }) {
        SCOPED_TRACE(c.zoom);
        slots = c.slots;
        auto cmd = sync_window("main", at(0, 0, 500, 400, c.zoom), kScreen, 1.0f, slots);
        ASSERT_TRUE(cmd.inner_size && cmd.position);
        EXPECT_FLOAT_EQ((*cmd.inner_size)[0], c.size[0]);
        EXPECT_FLOAT_EQ((*cmd.inner_size)[1], c.size[1]);
        EXPECT_FLOAT_EQ((*cmd.position)[0], c.position[0]);
        EXPECT_FLOAT_EQ((*cmd.position)[1], c.position[1]);
        EXPECT_EQ(slots.inner_size, c.slots.inner_size);
        EXPECT_FLOAT_EQ(*slots.zoom, c.zoom);
    }
    EXPECT_FALSE(test::saved_exists(path));
    Commands cmd;

    // Dragged entirely off the screen: moved back at once, written on a later frame.
    slots = Slots{Vec2{100, 50}, Vec2{400, 320}, 1.0f};
    cmd = sync_window("main", at(3000, -900, 400, 320), kScreen, 1.0f, slots);
    ASSERT_TRUE(cmd.position);
    EXPECT_FLOAT_EQ((*cmd.position)[0], 1520);
    EXPECT_FLOAT_EQ((*cmd.position)[1], 0);
    EXPECT_FALSE(test::saved_exists(path));
    sync_window("main", at(1520, 0, 400, 320), kScreen, 1.0f, slots);
    EXPECT_FALSE(test::saved_exists(path));  // the slots already hold the moved place
    sync_window("main", at(1400, 0, 400, 320), kScreen, 1.0f, slots);
    EXPECT_TRUE(test::saved_exists(path));
}

TEST(WindowSync, NoHomeWritesNothing) {
    test::TempHome home;
    unsetenv("HOME");
    Slots slots{Vec2{0, 0}, Vec2{400, 320}, 1.0f};
    sync_window("main", at(200, 200, 400, 320), kScreen, 1.0f, slots);
    EXPECT_FLOAT_EQ((*slots.position)[0], 200);
    EXPECT_TRUE(load_windows(1.0f).empty());
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_FALSE(test::saved_exists(home.config()));
}
