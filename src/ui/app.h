#pragma once
// ui::App: the one application object. Built on the UI thread by App::create, driven by the
// window host (logic, then ui, every frame) and never touched by another thread. Background
// work reaches it only through the channels below, drained by the work step.
//
// Members are grouped by concern; each group's operations live in their own file under src/ui/.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "host/host.h"
#include "ui/secondary.h"
#include "ui/texts.h"
#include "ui/window.h"
#include "util/channel.h"
#include "util/result.h"

namespace ui {

using Clock = std::chrono::steady_clock;

// Frame statistics of the work and drawing steps, reported every 120 frames.
struct FrameStats {
    uint64_t frames = 0;
    std::optional<Clock::time_point> start;
    double sum_ms = 0, max_ms = 0;
    double logic_ms = 0, ui_ms = 0, lib_ms = 0, playlist_ms = 0;
    uint64_t logic_n = 0, ui_n = 0, lib_n = 0, playlist_n = 0;
    double fade_ms = 0, pos_ms = 0, spec_ms = 0, disp_ms = 0, transp_ms = 0, center_ms = 0,
           copper_ms = 0;
    Clock::time_point last_slow{};
    void reset_accumulators() {
        FrameStats fresh;
        fresh.frames = frames;
        fresh.start = start;
        fresh.last_slow = last_slow;
        *this = fresh;
    }
};

class App : public host::App {
  public:
    App();
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ------------------------------------------------------------------ shell (app.cpp, frame.cpp)
    // Start-up: builds the object and everything it owns, in order.
    static util::Result<std::unique_ptr<App>> create(host::Creation& creation);
    void logic(host::Frame& frame) override;
    void ui(host::Frame& frame) override;
    void on_exit() override;

    // Clock of the frame loop and the playback controller; tests may replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    Clock::time_point start_instant{};
    Clock::time_point splash_deadline{};
    bool geometry_restored = false;
    SplashState splash;
    std::optional<Clock::time_point> prev_draw;
    FrameStats stats;
    std::optional<Clock::time_point> last_periodic_save;
    float displayed_pos = 0.0f;
    std::optional<Clock::time_point> pos_anchor;
    float startup_scale = 1.0f;  // system scale at start, for window geometry
    std::optional<window::VirtualScreen> virtual_screen;

    // Preload reader: requests (paths) out, replies (path, bytes or none) in.
    util::Sender<std::filesystem::path> preload_tx;
    util::Receiver<std::pair<std::filesystem::path, std::optional<std::vector<uint8_t>>>>
        preload_rx;
    // Files chosen in the add-files dialog.
    util::Sender<std::vector<std::filesystem::path>> added_files_tx;
    util::Receiver<std::vector<std::filesystem::path>> added_files_rx;

    // Draws one secondary window's host for this frame.
    void host_window(host::Frame& frame, Win w);
    void sync_main_geometry(host::Window& main);
    void position_display();
    void record_frame_stats(double ms);

    // ------------------------------------------------------------------ window bodies
    void draw_main_window();                         // main_window.cpp
    void draw_window_body(Win w, host::Window& hw);  // bodies.cpp
    void show_splash();                              // splash.cpp
    void draw_help();                                // help.cpp
    void draw_setup();                               // setup.cpp
    ImVec4 accent_colour() const;
    // ------------------------------------------------------------------ engine
    std::unique_ptr<backend::AudioBackend> player;

    // ------------------------------------------------------------------ persisted settings
    // One member per state-file key (playlist and scene blocks are in their own groups).
    float volume = 1.0f;
    uint8_t transition = 0;
    double last_pos = 0.0;
    float fade_secs = 2.0f;
    bool normalize = true;
    double target_lufs = -16.0;
    uint8_t norm_mode = 0;
    uint32_t norm_threads = 0;  // 0: not set yet, resolved when the pools start
    uint8_t lang = 0;
    float ui_scale = 1.0f;
    float history_min_secs = 15.0f;
    bool eq_enabled = true;
    bool eq_visible = true;
    bool vban_enabled = false;
    std::string vban_ips;
    uint16_t vban_port = 6980;
    std::string vban_name = "Kavri";
    uint32_t vban_sr = 48000;
    float vban_vol = 1.0f;
    bool vban_vol_lock = false;
    std::optional<std::string> source_name;
    bool source_loopback = false;
    std::optional<std::string> source_dest;
    float source_vol = 1.0f;
    std::optional<std::string> local_out;
    float radio_buffer_secs = 5.0f;
    uint8_t vis_mode = 0;
    float vis_cutoff = 500.0f;
    float vis_persist_secs = 1.8f;
    float vis_persist_floor = 0.1f;
    float vis_glow = 0.16f;
    std::optional<std::filesystem::path> rec_dir;
    bool debug_log = false;

    // The language table of the current `lang`.
    const UiTexts& t() const { return tr(lang); }
    static const UiTexts& tr(uint8_t lang) { return ui::tr(lang); }

    // ------------------------------------------------------------------ windows
    std::array<SecondaryWindow, static_cast<size_t>(Win::Count)> windows{};
    bool copper_fullscreen = false;
    window::Slots main_geom;
    std::array<float, 2> main_restore_size{400.0f, 320.0f};
    SecondaryWindow& win(Win w) { return windows[static_cast<size_t>(w)]; }
};

}  // namespace ui
