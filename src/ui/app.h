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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "ui/secondary.h"
#include "ui/texts.h"
#include "ui/window.h"
#include "util/channel.h"
#include "util/result.h"

namespace ui {

using Clock = std::chrono::steady_clock;

class App {
public:
    ~App();

    // ------------------------------------------------------------------ shell (app.cpp, frame.cpp)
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
