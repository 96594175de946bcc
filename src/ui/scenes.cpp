// The scene window: the scene list stepped by clicks, the function keys, the music inputs,
// the processor and GPU scenes, the credits page, the overlay line and the key menu.
// Its texts are fixed French texts, the same in both languages.
#include "ui/scenes.h"

#include <algorithm>
#include <cmath>

#include "backend.h"
#include "dlog.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/widgets.h"
#include "util/row_pool.h"
#include "util/sat.h"
#include "util/thread.h"
#include "util/thread_names.h"

namespace ui {
namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

struct KeyRow {
    const char* key;
    const char* text;
};
// Shown by draw_copper and answered by copper_shortcuts, apart from the click row, which
// draw_copper handles itself. A changed key needs both places. The box has room for eight lines:
// the last starts at 30 + 16 × 7 = 142 of its 168 points.
constexpr std::array<KeyRow, 8> kKeyMenu{{
    {"F1", "PLEIN ÉCRAN"},
    {"F2", "CETTE AIDE"},
    {"F3 / F4", "ARRIÈRE / AVANT"},
    {"F5", "PLAY / PAUSE"},
    {"F6", "STOP"},
    {"F7 / F8", "MORCEAU PRÉC. / SUIV."},
    {"CLIC G / D", "MODE SUIV. / PRÉC."},
    {"ESC", "FERMER LE MENU"},
}};
constexpr const char* kHint = "clic G = suiv · clic D = préc";
constexpr const char* kHintFull = "clic G = suiv · clic D = préc · F1";

// Texts drawn with an explicit font and size in points.
void text_at(ImDrawList* dl, size_t font, float size, ImVec2 pos, ImU32 col, std::string_view s) {
    dl->AddText(host::font(font), size, pos, col, s.data(), s.data() + s.size());
}

}  // namespace

void draw_overlay_line(ImDrawList* dl, ImVec2 at, std::string_view text) {
    ImFont* font = host::font(kFontMono11);
    const ImVec2 ext =
        font->CalcTextSizeA(11.0f, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    // A dark backing keeps the grey text readable over the brightest scene.
    dl->AddRectFilled(ImVec2(at.x - kOverlayPadX, at.y - kOverlayPadY),
                      ImVec2(at.x + ext.x + kOverlayPadX, at.y + ext.y + kOverlayPadY),
                      kOverlayBacking, 3.0f);
    dl->AddText(font, 11.0f, at, IM_COL32(160, 160, 180, 255), text.data(),
                text.data() + text.size());
}

// Collects the characters of the scene window's fixed texts: names, key menu, hint, buttons, panel
// labels and credits. A new fixed text with other characters has to be added here to be covered.
std::string scene_glyph_text() {
    std::string all;
    for (const auto& s : copper::kScenes)
        all.append(s.name);
    for (const auto& r : kKeyMenu)
        all.append(r.key).append(r.text);
    all.append(kHintFull).append("AIDE SETUP FERMER");
    all.append(panel_glyph_text());
    for (const auto& c : copper::credits())
        all.append(c.title).append(c.sub1).append(c.sub2);
    return all;
}

// One source for the place of the SETUP button: draw_scene_setup draws it there and draw_copper
// tests clicks against it. With the window's corner at (100, 50) it spans (106, 76) to (178, 94).
PanelRect toggle_rect(ImVec2 rmin) {
    return {rmin.x + 6, rmin.y + 26, rmin.x + 78, rmin.y + 44};
}

// Hangs 6 points below the toggle and ends at least 8 above the window's bottom. In a window under
// 58 points high the bottom comes out above the top, which draw_scene_setup takes as no room.
PanelRect panel_rect(copper::Panel panel, ImVec2 rmin, ImVec2 rmax) {
    PanelRect r{rmin.x + 6, rmin.y + 50, rmin.x + 192, 0};
    switch (panel) {
        case copper::Panel::Luminescence2:
            r.y1 = std::min(r.y0 + 540, rmax.y - 8);
            break;
        case copper::Panel::Seascape3:
            r.x1 = std::min(rmin.x + 326, rmax.x - 4);
            // The narrow layout stacks everything in one column and needs more height. A window
            // 200 wide gives a panel of 190 and two columns; one 150 wide gives 140 and a single
            // column.
            r.y1 = std::min(r.y0 + (r.x1 - r.x0 >= 172 ? 700.0f : 1250.0f), rmax.y - 8);
            break;
        default:
            r.y1 = std::min(r.y0 + 470, rmax.y - 8);
            break;
    }
    return r;
}

// Returns a pointer into `scenes`, so writing through it opens or closes the panel. Callers have
// to test for null, the answer for a scene without a panel.
bool* App::panel_flag(copper::Panel p) {
    switch (p) {
        case copper::Panel::Quasar3:
            return &scenes.q3_panel_open;
        case copper::Panel::Seascape2:
            return &scenes.s2_panel_open;
        case copper::Panel::Seascape3:
            return &scenes.s3_panel_open;
        case copper::Panel::Luminescence2:
            return &scenes.l2_panel_open;
        case copper::Panel::None:
            break;
    }
    return nullptr;
}

// Moves the two shared phases by the spectrum's energy. draw_copper does not call this, so the
// images built from these phases stand still unless it is run besides the drawing.
void App::advance_scene_phases() {
    const copper::Levels l = copper::levels(main_view.spectrum_bands);
    copper::advance_phases(scenes.copper_phase_a, scenes.copper_phase_b, l.energy);
}

void App::copper_shortcuts(host::Window& w) {
    if (w.widget_has_focus()) return;
    const auto& events = w.events();
    // Goes through all events of the frame, so two presses between frames act twice. With
    // `repeats` a held key keeps acting, as for the seeks on F3 and F4; toggles ignore repeats, or
    // holding F1 would flip full screen back and forth.
    auto each = [&](host::Key key, bool repeats, auto&& action) {
        for (const host::InputEvent& e : events) {
            if (e.kind != host::InputEvent::Kind::Key || e.key != key) continue;
            if (e.action == host::KeyAction::Press ||
                (repeats && e.action == host::KeyAction::Repeat))
                action();
        }
    };
    each(host::Key::F1, false, [&] {
        scenes.copper_fullscreen = !scenes.copper_fullscreen;
        w.set_full_screen(scenes.copper_fullscreen);
    });
    each(host::Key::F2, false, [&] { scenes.copper_help = !scenes.copper_help; });
    each(host::Key::F3, true, [&] { seek_by(-10.0f); });
    each(host::Key::F4, true, [&] { seek_by(+10.0f); });
    each(host::Key::F5, false, [&] {
        // Pause and resume need a track that is loaded and under way; in any other state F5 starts
        // playback through transport_play.
        if (player->has_track() && !player->is_stopped() && !player->is_empty()) {
            if (player->is_paused())
                player->play();
            else
                pause();
        } else {
            transport_play();
        }
    });
    each(host::Key::F6, false, [&] { transport_stop(false); });
    each(host::Key::F7, false, [&] { transport_previous(); });
    each(host::Key::F8, false, [&] { next_track(); });
    each(host::Key::Escape, false, [&] {
        scenes.q3_panel_open = scenes.s2_panel_open = scenes.s3_panel_open = false;
        scenes.l2_panel_open = false;
        scenes.copper_help = false;
    });
}

ImTextureID App::copper_tex(host::Window& w, uint32_t width, uint32_t height) {
    // One texture serves all the processor images and is replaced when the image size changes. The
    // old one is destroyed first, as its handle is about to be overwritten. A null result from an
    // earlier create is tried again on the next call.
    if (!scenes.copper_texture || scenes.copper_tex_w != width || scenes.copper_tex_h != height) {
        host::Textures& tx = w.textures();
        if (scenes.copper_texture) tx.destroy(scenes.copper_texture);
        scenes.copper_texture = tx.create(width, height);
        scenes.copper_tex_w = width;
        scenes.copper_tex_h = height;
    }
    return scenes.copper_texture;
}

// Uploads the frame's image and draws it from `at` over its size times `cell` points.
void App::draw_copper_image(host::Window& w, ImDrawList* dl, ImVec2 at, ImVec2 size) {
    const copper::Image& img = scenes.image;
    if (img.width == 0 || img.height == 0) return;
    ImTextureID tex = copper_tex(w, img.width, img.height);
    if (!tex) return;
    w.textures().update(tex, img.width, img.height, img.bytes());
    dl->AddImage(tex, at, ImVec2(at.x + size.x, at.y + size.y));
}

// The row threads of the large processor images, started the first time one is drawn: up to
// three besides the UI thread, none on a single processor.
util::RowPool* App::scene_rows(uint32_t cols, uint32_t rows) {
    // Small images return before the pool is made, so they start no threads. The product is taken
    // in 64 bits so that large sizes cannot wrap.
    if (uint64_t(cols) * rows < copper::kPoolCells) return nullptr;
    if (!scenes.row_pool) {
        const unsigned n = util::processor_count().value_or(1);
        // Eight processors give 3 helpers, two give 1 and one gives 0; an unknown count is taken
        // as one.
        scenes.row_pool =
            std::make_unique<util::RowPool>(std::min(n, 4u) - 1, util::thread_name::kSceneRows);
    }
    return scenes.row_pool->helpers() > 0 ? scenes.row_pool.get() : nullptr;
}

void App::copper_sines(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, float a,
                       float energy, float s) {
    const auto in = copper::inset(rmin.x, rmin.y, rmax.x - rmin.x, rmax.y - rmin.y);
    // Too small an inset draws nothing; the negated form also stops NaN before it is turned into
    // cell counts.
    if (!(in.w >= 8 && in.h >= 8)) return;
    const uint32_t cols = copper::cells(in.w, 3), rows = copper::cells(in.h, 3);
    copper::build_sines(scenes.image, cols, rows, a, energy, s, scene_rows(cols, rows));
    draw_copper_image(w, dl, {in.x, in.y}, {3.0f * cols, 3.0f * rows});
}

void App::copper_waves(ImDrawList* dl, const copper::Inset& in) {
    const size_t n = main_view.spectrum_bands.size();
    // At least 2, so that a single band does not divide by zero below. With 5 bands over 400
    // points the samples stand 100 apart, the first and last on the inset's edges.
    const float k = float(std::max<size_t>(n, 2));
    const float base = in.y + in.h - 3.0f, scale = 0.9f * in.h;
    scenes.wave.clear();
    scenes.wave_up.clear();
    scenes.wave_down.clear();
    scenes.peaks.clear();
    for (size_t i = 0; i < n; ++i) {
        const float x = in.x + float(i) * in.w / (k - 1);
        // Bands grow upward from a base 3 points above the bottom: in an inset 100 high, a band of
        // 0.5 lies 97 − 45 = 52 points below the top.
        const float y = base - scale * main_view.spectrum_bands[i];
        const float peak = i < main_view.spectrum_peaks.size() ? main_view.spectrum_peaks[i] : 0.0f;
        scenes.wave.emplace_back(x, y);
        scenes.wave_up.emplace_back(x, y - 2.5f);
        scenes.wave_down.emplace_back(x, y + 2.5f);
        scenes.peaks.emplace_back(x, base - scale * peak);
    }
    auto line = [&](const std::vector<ImVec2>& pts, ImU32 col, float width) {
        dl->AddPolyline(pts.data(), int(pts.size()), col, ImDrawFlags_None, width);
    };
    line(scenes.peaks, to_u32(palette().accent_dim), 1.0f);
    line(scenes.wave, IM_COL32(255, 255, 255, 255), 5.0f);
    line(scenes.wave_up, IM_COL32(0, 0, 0, 255), 1.0f);
    line(scenes.wave_down, IM_COL32(0, 0, 0, 255), 1.0f);
}

void App::copper_gpu(ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, float energy, size_t kind) {
    const float W = rmax.x - rmin.x, H = rmax.y - rmin.y;
    if (!(W > 0 && H > 0)) return;
    // Scenes without a clock of their own share this one. It moves after the size test, so a
    // window without area holds it still.
    scenes.scene_clock += copper::energy_step(scenes.dt, 1.0f, energy);
    queue_gpu(dl, rmin, rmax, kind,
              pattern::common_block(scene_frame(rmin, rmax, scenes.scene_clock, energy)));
}

pattern::Frame App::scene_frame(ImVec2 rmin, ImVec2 rmax, float time, float energy) const {
    // Turns points into pixels, with the horizontal scale used for both axes. At a scale of 2, a
    // rectangle from 100 to 500 in a viewport starting at 0 becomes 800 wide, at 200. Subtracting
    // the viewport's position makes the offset relative to the window, not the desktop.
    const float ppp = ImGui::GetIO().DisplayFramebufferScale.x;
    const ImVec2 origin = ImGui::GetMainViewport()->Pos;
    return {time,
            energy,
            (rmax.x - rmin.x) * ppp,
            (rmax.y - rmin.y) * ppp,
            (rmin.x - origin.x) * ppp,
            (rmin.y - origin.y) * ppp};
}

void App::queue_gpu(ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, size_t kind,
                    const pattern::Block& block) {
    // The address of this struct is handed on, so it lives in `scenes` instead of on the stack and
    // has to stay unchanged until the draw list is rendered. A second queue_gpu in the same frame
    // would overwrite the first.
    pattern::PatternCallback& cb = scenes.gpu_call;
    cb.set = scenes.patterns.get();
    cb.kind = static_cast<uint8_t>(kind);
    cb.rect = ImVec4(rmin.x, rmin.y, rmax.x, rmax.y);
    cb.block = block;
    pattern::queue(dl, &cb);
}

// A GPU scene: queued when its program was built, else the processor fallback (which moves
// no clock).
void App::draw_gpu_scene(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, size_t kind,
                         float energy) {
    if (!scenes.gpu_scenes || !scenes.patterns || !scenes.patterns->ready(kind)) {
        copper_sines(w, dl, rmin, rmax, scenes.copper_phase_a, energy,
                     std::sin(kTwoPi * scenes.copper_phase_b));
        return;
    }
    const float W = rmax.x - rmin.x, H = rmax.y - rmin.y;
    if (!(W > 0 && H > 0)) return;
    const float dt = scenes.dt;
    const pattern::Music m{scenes.music.smooth_bass, scenes.music.smooth_mid,
                           scenes.music.smooth_treble, scenes.music.kick};
    switch (kind) {
        case pattern::kQuasar3:
            // The clock is advanced by a scaled step rather than multiplied by the speed, so
            // moving the slider changes the pace without a jump. Index 6 has to stay the VITESSE
            // row of kQ3Motion.
            scenes.q3_time += copper::energy_step(dt, scenes.q3[6], energy);
            queue_gpu(dl, rmin, rmax, kind,
                      pattern::quasar3_block(scene_frame(rmin, rmax, scenes.q3_time, energy),
                                             scenes.q3, m));
            break;
        case pattern::kSeascape2:
            scenes.s2_time += copper::energy_step(dt, scenes.s2[1], energy);
            queue_gpu(dl, rmin, rmax, kind,
                      pattern::seascape2_block(scene_frame(rmin, rmax, scenes.s2_time, energy),
                                               scenes.s2));
            break;
        case pattern::kLuminescence2:
            scenes.l2_time += copper::energy_step(dt, scenes.l2[0], energy);
            queue_gpu(dl, rmin, rmax, kind,
                      pattern::luminescence2_block(scene_frame(rmin, rmax, scenes.l2_time, energy),
                                                   scenes.l2, m));
            break;
        case pattern::kSeascape3:
            // Camera, water, jellyfish and clouds each have a clock, fed by sliders 2, 1, 9 and 24
            // of the panel. Only the water's step takes the energy; the others follow plain time.
            scenes.s3_cam_t += dt * scenes.s3[2];
            scenes.s3_sea_t += copper::energy_step(dt, scenes.s3[1], energy);
            scenes.s3_time += dt * scenes.s3[9];
            scenes.s3_cloud_t += dt * scenes.s3[24];
            queue_gpu(
                dl, rmin, rmax, kind,
                pattern::seascape3_block(scene_frame(rmin, rmax, scenes.s3_time, energy), scenes.s3,
                                         scenes.s3_cam_t, scenes.s3_sea_t, scenes.s3_cloud_t));
            break;
        default:
            copper_gpu(dl, rmin, rmax, energy, kind);
            break;
    }
}

void App::draw_vagues(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax) {
    const auto in = copper::inset(rmin.x, rmin.y, rmax.x - rmin.x, rmax.y - rmin.y);
    if (!(in.w >= 8 && in.h >= 8)) return;
    const uint32_t cols = copper::cells(in.w, 3), rows = copper::cells(in.h, 3);
    copper::build_vagues(scenes.image, cols, rows, scenes.copper_phase_a, scenes.copper_phase_b,
                         scene_rows(cols, rows));
    draw_copper_image(w, dl, {in.x, in.y}, {3.0f * cols, 3.0f * rows});
    copper_waves(dl, in);
}

void App::draw_duveza(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax) {
    const float W = rmax.x - rmin.x, H = rmax.y - rmin.y;
    if (!(W > 0 && H > 0)) return;
    const uint32_t rows = copper::cells(H, 14);
    copper::build_duveza(scenes.image, rows, scenes.copper_phase_b);
    draw_copper_image(w, dl, rmin, {W, 14.0f * rows});
    // Without a spectrum the beam is placed as for a silent first band.
    const float band0 = main_view.spectrum_bands.empty() ? 0.0f : main_view.spectrum_bands[0];
    const float y = copper::duveza_beam_y(rmin.y, H, band0, scenes.copper_phase_a);
    dl->AddRectFilled(ImVec2(rmin.x, y), ImVec2(rmax.x, y + 2), IM_COL32(255, 255, 255, 255));
}

void App::draw_checker(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax) {
    const float W = rmax.x - rmin.x, H = rmax.y - rmin.y;
    if (!(W > 0 && H > 0)) return;
    const uint32_t cols = copper::cells(W, 8), rows = copper::cells(H, 8);
    copper::build_checker(scenes.image, cols, rows, scenes.copper_phase_b);
    draw_copper_image(w, dl, rmin, {8.0f * cols, 8.0f * rows});
}

void App::draw_credits(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax) {
    const auto in = copper::inset(rmin.x, rmin.y, rmax.x - rmin.x, rmax.y - rmin.y);
    if (!(in.w >= 8 && in.h >= 8)) return;
    const uint32_t iw = util::sat_cast<uint32_t>(copper::nearest(in.w));
    const uint32_t ih = util::sat_cast<uint32_t>(copper::nearest(in.h));
    // Moves only while the page is drawn, so the credits resume where they were left. Starfield
    // and scroll both read it.
    scenes.credits_clock += scenes.dt;
    copper::build_starfield(scenes.image, iw, ih, scenes.credits_clock);
    draw_copper_image(w, dl, {in.x, in.y}, {float(iw), float(ih)});
    const float s = copper::credits_scroll(scenes.credits_clock, in.h);
    const float cx = in.x + in.w / 2, top = in.y, bottom = in.y + in.h;
    ImFont* title_font = host::font(kFontMono26);
    ImFont* sub_font = host::font(kFontMono12);
    const auto& rows = copper::credits();
    const ImVec4 page(in.x, top, in.x + float(iw), top + float(ih));
    for (size_t i = 0; i < rows.size(); ++i) {
        const float y = copper::credit_row_y(i, bottom, s);
        // The margin of 60 keeps a row until its subtitle, 30 points under the title, has also
        // passed the top edge.
        if (y < top - 60 || y > bottom + 60) continue;
        const copper::Credit& c = rows[i];
        // Cut at the starfield's edges: the page scrolls inside it.
        auto centred = [&](ImFont* f, float size, float cy, ImU32 col, std::string_view t) {
            const ImVec2 ext = f->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
            dl->AddText(f, size, ImVec2(cx - ext.x / 2, cy - ext.y / 2), col, t.data(),
                        t.data() + t.size(), 0.0f, &page);
        };
        centred(title_font, 26.0f, y, IM_COL32(255, 255, 255, 255), c.title);
        scenes.subtitle.assign(c.sub1);
        if (!c.sub2.empty()) scenes.subtitle.append("  ·  ").append(c.sub2);
        centred(sub_font, 12.0f, y + 30, IM_COL32(170, 170, 190, 255), scenes.subtitle);
    }
}

// Works on the scene that was current when the frame began: `drawn` is fixed before clicks are
// acted on, and drawing, overlay and panel all use it. The order of the steps carries data: music
// levels come before the scene that reads them, and what is added later to this draw list lies on
// top.
void App::draw_copper(host::Window& w) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 rmin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 rmax(rmin.x + std::max(avail.x, 0.0f), rmin.y + std::max(avail.y, 0.0f));
    const ImGuiIO& io = ImGui::GetIO();

    // 1. Input of the frame: a click is a press and release without a drag.
    auto clicked = [&](int b) {
        // Both sides are squares: with a threshold of 6, a move of 5 points gives 25 < 36 and
        // still counts as a click.
        return io.MouseReleased[b] &&
               io.MouseDragMaxDistanceSqr[b] < io.MouseDragThreshold * io.MouseDragThreshold;
    };
    const bool left = clicked(ImGuiMouseButton_Left), right = clicked(ImGuiMouseButton_Right);
    // The pointer counts only over the window (not while another window covers it).
    const bool over = ImGui::IsMousePosValid(&io.MousePos) && io.MousePos.x >= rmin.x &&
                      io.MousePos.y >= rmin.y && io.MousePos.x < rmax.x && io.MousePos.y < rmax.y;
    const std::optional<ImVec2> pointer = over ? std::optional<ImVec2>(io.MousePos) : std::nullopt;
    const size_t drawn = scenes.copper_mode;
    const copper::Scene& scene = copper::scene(drawn);

    // 2. Scene change; the new scene shows from the next frame.
    if (left || right) {
        bool ignored = false;
        // A click on the toggle or inside an open panel belongs to the setup controls, drawn in
        // step 6, and must not change the scene as well. While the key menu is open, clicks do not
        // change the scene either.
        if (pointer && scene.panel != copper::Panel::None) {
            if (toggle_rect(rmin).contains(*pointer)) ignored = true;
            const bool* open = panel_flag(scene.panel);
            if (open && *open && panel_rect(scene.panel, rmin, rmax).contains(*pointer))
                ignored = true;
        }
        if (scenes.copper_help) ignored = true;
        if (!ignored) {
            // Wraps at both ends. The count is added before 1 is subtracted because the index is
            // unsigned: with 10 scenes, say, 0 goes back to 9.
            scenes.copper_mode =
                left ? (scenes.copper_mode + 1) % copper::kSceneCount
                     : (scenes.copper_mode + copper::kSceneCount - 1) % copper::kSceneCount;
            save_state();
        }
    }

    // 3. Music inputs.
    scenes.dt = copper::frame_dt(io.DeltaTime);
    const copper::Levels levels = copper::levels(main_view.spectrum_bands);
    scenes.music.update(levels, scenes.dt);

    // 4. The scene.
    switch (drawn < copper::kSceneCount ? drawn : copper::kVagues) {
        // A scene index out of range is drawn as this one.
        case copper::kVagues:
            draw_vagues(w, dl, rmin, rmax);
            break;
        case copper::kDuvezaBars:
            draw_duveza(w, dl, rmin, rmax);
            break;
        case copper::kChecker4c:
            draw_checker(w, dl, rmin, rmax);
            break;
        case copper::kCredits:
            draw_credits(w, dl, rmin, rmax);
            break;
        default:
            draw_gpu_scene(w, dl, rmin, rmax, size_t(scene.gpu_kind), levels.energy);
            break;
    }

    // 5. The overlay line.
    scenes.overlay.assign(scene.name);
    scenes.overlay.append("  ·  ").append(scenes.copper_fullscreen ? kHintFull : kHint);
    draw_overlay_line(dl, ImVec2(rmin.x + 6, rmin.y + 12), scenes.overlay);

    // 6. The setup toggle and panel of a tunable scene.
    if (scene.panel != copper::Panel::None) draw_scene_setup(scene.panel, rmin, rmax, pointer);

    // 7. The key menu, over everything.
    if (scenes.copper_help) {
        const ImVec2 c((rmin.x + rmax.x) / 2, (rmin.y + rmax.y) / 2);
        const ImVec2 b0(c.x - 150, c.y - 84), b1(c.x + 150, c.y + 84);
        dl->AddRectFilled(b0, b1, IM_COL32(80, 80, 85, 200), 6.0f);
        text_at(dl, kFontMono13, 13.0f, ImVec2(b0.x + 14, b0.y + 8), IM_COL32(255, 255, 255, 255),
                "AIDE");
        for (size_t i = 0; i < kKeyMenu.size(); ++i) {
            const float y = b0.y + 30 + 16 * float(i);
            text_at(dl, kFontMono11, 11.0f, ImVec2(b0.x + 14, y), IM_COL32(255, 210, 90, 255),
                    kKeyMenu[i].key);
            text_at(dl, kFontMono11, 11.0f, ImVec2(b0.x + 110, y), IM_COL32(255, 255, 255, 255),
                    kKeyMenu[i].text);
        }
    }
}

}  // namespace ui
