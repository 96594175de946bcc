// The visualizer tried as a new user would: the built program under a window manager on an X
// server of the test's own and the private PulseAudio daemon. A tone plays, VISUALIZER opens
// "Kavri — Visualizer" on its LIVE view, the tone's traces scroll across it, and Space pauses:
// the picture then stands still.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "e2e/tone_desktop.h"
#include "support.h"
#include "ui/screen.h"

using namespace std::chrono_literals;

namespace {

// Answers every picker as cancelled.
class NoPicker final : public ui::FilePicker {
  public:
    util::Result<std::vector<std::filesystem::path>> pick_files(const std::string&) override {
        return std::vector<std::filesystem::path>{};
    }
    util::Result<std::optional<std::filesystem::path>> pick_folder(const std::string&) override {
        return std::optional<std::filesystem::path>{};
    }
};

// Where the VISUALIZER button lies in a main window of this size: the same layout drawn
// headless, each header button tried until one opens the visualizer. ADD is among them: its
// picker must not open zenity on the test's display.
std::optional<ImVec2> visualizer_button(int w, int h, std::uint8_t lang) {
    test::Screen s(1, ImVec2(float(w), float(h)));
    s.app.files.file_picker = std::make_shared<NoPicker>();
    s.app.settings.lang = lang;
    s.frame();
    const auto rects = s.app.main_view.header_rects;
    for (const host::Rect& r : rects) {
        s.click(test::Screen::centre(r));
        if (s.app.win(ui::Win::Visualizer).open) return test::Screen::centre(r);
        s.app.win(ui::Win::Visualizer).open = false;
    }
    return std::nullopt;
}

// Pixels of the palette's accent (the phosphor theme's green traces), within a tolerance.
size_t accent_pixels(const test::Shot& s) {
    size_t n = 0;
    for (std::uint32_t p : s.px) {
        const int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        if (g > 120 && g > r + 40 && g > b + 40) ++n;
    }
    return n;
}

}  // namespace

TEST(VisualizerEndToEnd, LiveShowsTheToneAndStandsStillWhenPaused) {
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    const std::uint8_t lang = 1;
    test::ToneDesktop desk({{"lang", lang}, {"vis_mode", 3}}, true);
    ASSERT_EQ(desk.error(), "");
    const auto main = desk.main_window();
    auto g = test::client_area(main);
    ASSERT_TRUE(g);
    const auto button = visualizer_button(g->w, g->h, lang);
    ASSERT_TRUE(button) << "no VISUALIZER button in a " << g->w << " x " << g->h << " window";
    const std::string wid = desk.main_id();
    test::run({"xdotool", "key", "--window", wid, "Return"});

    test::run({"xdotool", "mousemove", "--window", wid, std::to_string(int(button->x)),
               std::to_string(int(button->y)), "click", "1"});
    auto vis = test::find_window("Kavri — Visualizer", 60s);
    ASSERT_TRUE(vis) << "the visualizer window did not open";
    test::run_for(60s, {"xdotool", "windowmove", "--sync", std::to_string(*vis), "460", "40"});

    // The tone's traces scroll in: the picture holds the accent colour and changes.
    std::optional<test::Shot> live, later;
    EXPECT_TRUE(test::eventually(
        [&] {
            live = test::shoot(*vis);
            test::usleep_ms(300);
            later = test::shoot(*vis);
            return live && later && accent_pixels(*later) > 2000 && !(*live == *later);
        },
        60s))
        << "no moving trace in the LIVE view";
    test::keep(later, "visualizer_live");

    // Paused: once the cursor has met the newest sample, nothing moves.
    test::run({"xdotool", "key", "--window", wid, "space"});
    std::optional<test::Shot> a, b;
    EXPECT_TRUE(test::eventually(
        [&] {
            a = test::shoot(*vis);
            test::usleep_ms(500);
            b = test::shoot(*vis);
            return a && b && *a == *b;
        },
        60s))
        << "the LIVE view still moves after Space";
    ASSERT_TRUE(b);
    EXPECT_GT(accent_pixels(*b), 2000u) << "the traces went away on pause";
    test::keep(b, "visualizer_paused");
}
