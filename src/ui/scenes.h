#pragma once
// The scene window's state in ui::App. Saved in the state file: the scene number and the four
// tunable scenes' parameter blocks with their preset slots. For the run only: the panels and
// key menu, the GPU scene set, the music inputs and clocks, the shared "copper" texture and
// the per-frame scratch of the scenes. UI thread only.

#include <imgui.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "copper.h"
#include "pattern.h"
#include "ui/settings.h"
#include "util/row_pool.h"

namespace ui {

using PresetSlots = std::array<std::optional<FloatList>, 3>;

// Defaults of the four tunable scenes' parameter blocks.
inline constexpr std::array<float, 9> kQ3Default{1, 1, 0, 1, 1, 1, 1, 1, 1};
inline constexpr std::array<float, 5> kS2Default{1, 1, 1, 1, 1};
inline constexpr std::array<float, 29> kS3Default{0.5f, 1, 1,    1, 1, 1, 5, 1,       1,      1,
                                                  0.2f, 1, 1,    0, 1, 1, 1, 0.4125f, 0.371f, 1,
                                                  1,    1, 0.5f, 1, 1, 1, 1, 1,       1};
inline constexpr std::array<float, 9> kL2Default{1, 1, 1, 1, 1, 0, 1, 1, 1};

// The clamp of each position of the four blocks, applied when they are restored and when a
// preset slot is applied.
struct Range {
    float lo, hi;
};

inline constexpr float kPi = 3.14159265358979323846f;

inline constexpr std::array<Range, 9> kQ3Ranges{
    {{0, 2}, {0.1f, 3}, {0, 3}, {0, 2}, {0, 2}, {0, 2}, {0.2f, 3}, {0, 2}, {0, 2}}};
inline constexpr std::array<Range, 5> kS2Ranges{{{0, 1}, {0.2f, 3}, {0.2f, 2}, {0, 2}, {0.2f, 3}}};
inline constexpr std::array<Range, 29> kS3Ranges{
    {{0, 1},    {0.2f, 3},   {0, 3},        {0.2f, 2}, {0, 2},   {0.2f, 3}, {0, 24},      {0, 3},
     {0.5f, 2}, {0, 3},      {0, 2},        {0, 2},    {0, 2},   {0, 1},    {0.4f, 2.5f}, {0, 2},
     {0, 3},    {-kPi, kPi}, {0.05f, 1.3f}, {0, 2},    {0, 3},   {0, 1},    {0, 1},       {0.3f, 3},
     {0, 3},    {0, 3},      {0, 3},        {0, 2},    {0.3f, 2}}};
inline constexpr std::array<Range, 9> kL2Ranges{
    {{0, 3}, {0.5f, 2}, {0.2f, 3}, {0, 3}, {0, 3}, {0, 1}, {0, 2}, {0, 3}, {0, 2}}};

struct SceneState {
    // ---- saved
    size_t copper_mode = 0;
    FloatList q3{kQ3Default.begin(), kQ3Default.end()};
    FloatList s2{kS2Default.begin(), kS2Default.end()};
    FloatList s3{kS3Default.begin(), kS3Default.end()};
    FloatList l2{kL2Default.begin(), kL2Default.end()};
    PresetSlots q3_presets, s2_presets, s3_presets, l2_presets;

    // ---- for the run
    bool copper_fullscreen = false;
    bool copper_help = false;
    bool q3_panel_open = false, s2_panel_open = false, s3_panel_open = false, l2_panel_open = false;
    // The GPU scene programs were built after the first frame (pattern::init); without them
    // every GPU scene is drawn by the processor fallback.
    bool gpu_scenes = false;
    bool drawn_once = false;  // a frame was drawn: the next work step builds the programs
    bool gpu_tried = false;
    std::unique_ptr<pattern::PatternSet> patterns;

    copper::MusicInputs music;
    float dt = 0;  // this frame's clock step
    float scene_clock = 0, q3_time = 0, s2_time = 0, l2_time = 0;
    float s3_cam_t = 0, s3_sea_t = 0, s3_time = 0, s3_cloud_t = 0;
    float credits_clock = 0;
    // Advanced every application frame, scene window open or not.
    float copper_phase_a = 0, copper_phase_b = 0;

    // Preset slot selections (not saved).
    std::optional<size_t> q3_preset_sel, s2_preset_sel, s3_preset_sel, l2_preset_sel;

    // The shared "copper" texture and its size in pixels.
    ImTextureID copper_texture = nullptr;
    uint32_t copper_tex_w = 0, copper_tex_h = 0;
    // The processor image of this frame (its buffer reused), and the threads that share the
    // rows of the large ones.
    copper::Image image;
    std::unique_ptr<util::RowPool> row_pool;
    // The GPU scene queued this frame; the paint callback reads it while the window renders.
    pattern::PatternCallback gpu_call;
    // Polyline scratch of the VAGUES spectrum curves, and the texts drawn.
    std::vector<ImVec2> wave, wave_up, wave_down, peaks;
    std::string overlay, subtitle;
};

// Every fixed text the scene window draws (names, overlay, key menu, panel labels,
// credits), for the fonts' glyph set.
std::string scene_glyph_text();

// The overlay line: the scene's name and the hint in grey, at `at` (its top-left corner), over
// a dark backing that reaches kOverlayPadX and kOverlayPadY beyond the text (clear of the SETUP
// toggle below it).
inline constexpr float kOverlayPadX = 4.0f, kOverlayPadY = 1.0f;
inline constexpr ImU32 kOverlayBacking = IM_COL32(0, 0, 0, 170);
void draw_overlay_line(ImDrawList* dl, ImVec2 at, std::string_view text);
std::string panel_glyph_text();

// The panel rectangle of a tunable scene in the window's content rectangle R (points).
struct PanelRect {
    float x0, y0, x1, y1;
    bool contains(ImVec2 p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
};
PanelRect panel_rect(copper::Panel panel, ImVec2 rmin, ImVec2 rmax);
PanelRect toggle_rect(ImVec2 rmin);

}  // namespace ui
