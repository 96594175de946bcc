// The setup window: every global setting, applied and saved at once.
#include <imgui.h>

#include <algorithm>
#include <fmt/format.h>
#include <thread>

#include "backend.h"
#include "build_info.h"
#include "dlog.h"
#include "pools.h"
#include "ui/app.h"
#include "ui/widgets.h"

namespace ui {
namespace {

const ImVec2 kSmall{52, 22};
constexpr size_t kTxColors = 11, kTxEdit = 12, kTxHistMin = 37, kTxLang = 47, kTxFont = 52,
                 kTxTransition = 59, kTxInstant = 60, kTxFade = 61, kTxCrossfade = 62,
                 kTxLength = 63, kTxThread = 87, kTxAnalyzeAll = 88;

void gap() {
    ImGui::Dummy({0, 4});
}

// A row label, centred on the row's 22-point buttons.
void label(const Palette& pal, const char* text, float height = kSmall.y) {
    align_text_to(height);
    ImGui::TextColored(to_vec4(pal.accent_dim), "%s", text);
}

// A label in a box as wide as `widest`, so what follows it keeps its place when it changes.
void fixed_label(const Palette& pal, const std::string& text, const char* widest) {
    const float w = ImGui::CalcTextSize(widest).x;
    const float tw = ImGui::CalcTextSize(text.c_str()).x;
    const float x = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(x + (w - tw) * 0.5f);
    label(pal, text.c_str());
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(x + w);
    ImGui::Dummy(ImVec2(0, 0));
}

bool choice(const Palette& pal, const char* text, bool current, ImVec2 size) {
    return fill_button(text, current ? pal.select : pal.btn, size);
}

}  // namespace

void App::draw_setup() {
    float h = ImGui::GetContentRegionAvail().y;
    ImGui::BeginChild("kavri_setup_scroll", {0, h});
    ImGui::Dummy({280, 0});
    const Palette pal = palette();
    const UiTexts& tx = t();
    show_setup_menu(pal, tx);
    ImGui::EndChild();
}

void App::show_setup_menu(const Palette& pal, const UiTexts& tx) {
    // LANG
    label(pal, tx.c(kTxLang));
    ImGui::SameLine();
    if (choice(pal, "FR##lang", settings.lang == 0, kSmall)) {
        settings.lang = 0;
        save_state();
    }
    ImGui::SameLine();
    if (choice(pal, "EN##lang", settings.lang == 1, kSmall)) {
        settings.lang = 1;
        save_state();
    }
    gap();

    // FONT
    label(pal, tx.c(kTxFont));
    ImGui::SameLine();
    if (ImGui::Button("A−", ImVec2(0, kSmall.y))) {
        settings.ui_scale = std::clamp(settings.ui_scale - 0.1f, 0.8f, 2.0f);
        save_state();
    }
    ImGui::SameLine();
    fixed_label(pal, fmt::format("{:.0f} %", settings.ui_scale * 100.0f), "200 %");
    ImGui::SameLine();
    if (ImGui::Button("A+", ImVec2(0, kSmall.y))) {
        settings.ui_scale = std::clamp(settings.ui_scale + 0.1f, 0.8f, 2.0f);
        save_state();
    }
    gap();

    // COLORS
    label(pal, tx.c(kTxColors));
    ImGui::SameLine();
    if (fill_button(tx.c(kTxEdit), pal.btn, {96, 22})) win(Win::Theme).open = true;
    gap();
    ImGui::Separator();

    // TRANSITION and LENGTH
    label(pal, tx.c(kTxTransition));
    static constexpr size_t kModes[] = {kTxInstant, kTxFade, kTxCrossfade};
    for (uint8_t m = 0; m < 3; ++m) {
        // A window too narrow for the whole row carries the rest onto the next line.
        ImGui::SameLine();
        if (ImGui::GetContentRegionAvail().x < fit_label(tx.c(kModes[m]), {92, 22}).x)
            ImGui::NewLine();
        ImGui::PushID(m);
        if (choice(pal, tx.c(kModes[m]), settings.transition == m, {92, 22})) {
            settings.transition = m;
            save_state();
        }
        ImGui::PopID();
    }
    gap();
    label(pal, tx.c(kTxLength), ImGui::GetFrameHeight());
    ImGui::SameLine();
    ImGui::BeginDisabled(settings.transition == TransitionMode::INSTANT);
    ImGui::SetNextItemWidth(140);
    if (ImGui::SliderFloat("##fade", &settings.fade_secs, 1.0f, 5.0f, "",
                           ImGuiSliderFlags_AlwaysClamp)) {
        save_state();
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    label(pal, fmt::format("{:.1f} s", settings.fade_secs).c_str(), ImGui::GetFrameHeight());
    gap();
    ImGui::Separator();

    // HIST MIN
    label(pal, tx.c(kTxHistMin), ImGui::GetFrameHeight());
    ImGui::SameLine();
    ImGui::SetNextItemWidth(140);
    if (ImGui::SliderFloat("##hist", &settings.history_min_secs, 0.0f, 60.0f, "",
                           ImGuiSliderFlags_AlwaysClamp)) {
        save_state();
    }
    ImGui::SameLine();
    label(pal, fmt::format("{:.0f} s", settings.history_min_secs).c_str(), ImGui::GetFrameHeight());
    gap();
    ImGui::Separator();

    show_setup_norm(pal, tx);
    show_setup_maintenance(pal, tx);
}

void App::show_setup_norm(const Palette& pal, const UiTexts& tx) {
    label(pal, "NORM R128");
    gap();
    if (choice(pal, settings.normalize ? "ON##norm" : "OFF##norm", settings.normalize, kSmall)) {
        settings.normalize = !settings.normalize;
        save_state();
        apply_current_norm();
    }
    ImGui::BeginDisabled(!settings.normalize);
    ImGui::SameLine();
    if (choice(pal, "TRACK", settings.norm_mode == 0, {62, 22})) {
        settings.norm_mode = 0;
        save_state();
        apply_current_norm();
    }
    ImGui::SameLine();
    if (choice(pal, "ALBUM", settings.norm_mode == 1, {62, 22})) {
        settings.norm_mode = 1;
        save_state();
        apply_current_norm();
    }
    gap();
    label(pal, "LUFS", ImGui::GetFrameHeight());
    ImGui::SameLine();
    float target = static_cast<float>(settings.target_lufs);
    ImGui::SetNextItemWidth(140);
    if (ImGui::SliderFloat("##lufs", &target, -24.0f, -10.0f, "", ImGuiSliderFlags_AlwaysClamp)) {
        settings.target_lufs = target;
        save_state();
        apply_current_norm();
    }
    ImGui::SameLine();
    label(pal, fmt::format("{:.0f}", settings.target_lufs).c_str(), ImGui::GetFrameHeight());
    gap();

    label(pal, tx.c(kTxThread), ImGui::GetFrameHeight());
    ImGui::SameLine();
    int upper = static_cast<int>(max_norm_threads());
    int value = std::min<int>(std::max<uint32_t>(settings.norm_threads, 1), upper);
    ImGui::SetNextItemWidth(140);
    if (ImGui::SliderInt("##threads", &value, 1, upper, "", ImGuiSliderFlags_AlwaysClamp)) {
        settings.norm_threads = static_cast<uint32_t>(value);
        unsigned n = std::max(settings.norm_threads, 1u);
        if (norm_pool) norm_pool->set_size(n);
        if (tag_pool) tag_pool->set_size(n);
        if (lib_pool) lib_pool->set_size(n);
        save_state();
    }
    ImGui::SameLine();
    label(pal, fmt::format("×{}", value).c_str(), ImGui::GetFrameHeight());
    gap();
    if (fill_button(tx.c(kTxAnalyzeAll), pal.btn)) {
        for (size_t i = 0; i < playlist.tracks.size(); ++i)
            ensure_norm_job(i);
    }
    ImGui::EndDisabled();
    gap();
    ImGui::Separator();

    bool eq_on = player->eq_enabled();
    if (text_button(eq_on ? "EQ ON" : "EQ OFF", eq_on ? pal.accent : pal.accent_dim)) {
        player->eq_set_enabled(!eq_on);
        settings.eq_enabled = !eq_on;
        save_state();
    }
    ImGui::SameLine();
    if (text_button(settings.eq_visible ? "HIDE EQ" : "SHOW EQ",
                    settings.eq_visible ? pal.accent : pal.accent_dim)) {
        settings.eq_visible = !settings.eq_visible;
        save_state();
    }
    ImGui::Dummy({0, 8});
    ImGui::Separator();
}

void App::show_setup_maintenance(const Palette& pal, const UiTexts& tx) {
    (void)tx;
    label(pal, "Debug");
    gap();
    if (choice(pal, settings.debug_log ? "ON##debug" : "OFF##debug", settings.debug_log, kSmall)) {
        bool next = !settings.debug_log;
        settings.debug_log = next;
        dlog::set_enabled(next);
        dlog::info("[ui] journal de debug {} (kavri_debug.log)", next ? "activé" : "désactivé");
        save_state();
    }
    ImGui::Separator();
    if (ImGui::Button("CLEAR PLAYLIST")) {
        clear_playlist();
        playback.displayed_pos = 0.0f;
        playback.pos_anchor.reset();
        save_state();
    }
    ImGui::Separator();
    ImGui::TextUnformatted(fmt::format("Version : v0.13.0 ({})", build_info::commit).c_str());
}

}  // namespace ui
