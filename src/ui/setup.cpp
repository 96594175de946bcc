// The setup window: every global setting, applied and saved at once. This file holds the
// window's frame, the order of its rows and the general rows (language, size, colours,
// transition, length, history threshold); setup_output.cpp and setup_tools.cpp the others.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "backend.h"
#include "ui/app.h"
#include "ui/setup_rows.h"

namespace ui {

float step_ui_scale(float scale, int dir) {
    // Whole tenths, so that ten clicks up and ten down come back to the same value.
    const float tenths = std::round(scale * 10.0f) + static_cast<float>(dir);
    return std::clamp(tenths / 10.0f, 0.8f, 2.0f);
}

namespace {

constexpr size_t kTxColors = 11, kTxEdit = 12, kTxHistMin = 37, kTxLang = 47, kTxFr = 48,
                 kTxEn = 49, kTxSmaller = 50, kTxLarger = 51, kTxFont = 52, kTxTransition = 59,
                 kTxInstant = 60, kTxFade = 61, kTxCrossfade = 62, kTxLength = 63;

// A label in a box as wide as `widest`, so what follows it keeps its place when it changes.
void fixed_label(const Palette& pal, const std::string& text, const char* widest) {
    const float w = ImGui::CalcTextSize(widest).x;
    const float tw = ImGui::CalcTextSize(text.c_str()).x;
    const float x = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(x + (w - tw) * 0.5f);
    rows::label(pal, text.c_str());
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(x + w);
    ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace

void App::draw_setup() {
    const float h = ImGui::GetContentRegionAvail().y;
    setup.rects.clear();
    ImGui::BeginChild("kavri_setup_scroll", {0, h});
    ImGui::Dummy({280, 0});
    const Palette pal = palette();
    const UiTexts& tx = t();
    show_setup_menu(pal, tx);
    ImGui::EndChild();
}

void App::show_setup_menu(const Palette& pal, const UiTexts& tx) {
    show_setup_general(pal, tx);  // rows 1-6
    show_setup_output(pal, tx);   // rows 7-8
    show_setup_norm(pal, tx);     // rows 9-14
    show_setup_tools(pal, tx);    // rows 15-23
}

void App::show_setup_general(const Palette& pal, const UiTexts& tx) {
    using namespace rows;
    // 1. LANG: every click sets and saves, also on the current language.
    label(pal, tx.c(kTxLang));
    ImGui::SameLine();
    if (choice(pal, fmt::format("{}##lang", tx[kTxFr]).c_str(), settings.lang == 0, kSwitch)) {
        settings.lang = 0;
        save_state();
    }
    mark(setup, "lang.fr");
    ImGui::SameLine();
    if (choice(pal, fmt::format("{}##lang", tx[kTxEn]).c_str(), settings.lang == 1, kSwitch)) {
        settings.lang = 1;
        save_state();
    }
    mark(setup, "lang.en");
    gap();

    // 2. FONT
    label(pal, tx.c(kTxFont));
    ImGui::SameLine();
    if (ImGui::Button(tx.c(kTxSmaller), ImVec2(0, kSwitch.y))) {
        settings.ui_scale = step_ui_scale(settings.ui_scale, -1);
        save_state();
    }
    mark(setup, "font.smaller");
    ImGui::SameLine();
    fixed_label(pal, fmt::format("{:.0f} %", settings.ui_scale * 100.0f), "200 %");
    ImGui::SameLine();
    if (ImGui::Button(tx.c(kTxLarger), ImVec2(0, kSwitch.y))) {
        settings.ui_scale = step_ui_scale(settings.ui_scale, +1);
        save_state();
    }
    mark(setup, "font.larger");
    gap();

    // 3. COLORS: opens the theme editor; nothing to save.
    label(pal, tx.c(kTxColors));
    ImGui::SameLine();
    if (fill_button(tx.c(kTxEdit), pal.btn, {96, 22})) win(Win::Theme).open = true;
    mark(setup, "colors.edit");
    gap();
    rule();

    // 4. TRANSITION
    label(pal, tx.c(kTxTransition));
    static constexpr size_t kModes[] = {kTxInstant, kTxFade, kTxCrossfade};
    static constexpr std::string_view kMarks[] = {"transition.0", "transition.1", "transition.2"};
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
        mark(setup, kMarks[m]);
    }
    gap();

    // 5. LENGTH: disabled (value still shown) with INSTANT.
    const float fh = ImGui::GetFrameHeight();
    label(pal, tx.c(kTxLength), fh);
    ImGui::SameLine();
    ImGui::BeginDisabled(settings.transition == TransitionMode::INSTANT);
    if (slider("##fade", &settings.fade_secs, 1.0f, 5.0f).done) save_state();
    mark(setup, "length");
    ImGui::EndDisabled();
    ImGui::SameLine();
    label(pal, fmt::format("{:.1f} s", settings.fade_secs).c_str(), fh);
    gap();
    rule();

    // 6. HIST MIN
    label(pal, tx.c(kTxHistMin), fh);
    ImGui::SameLine();
    if (slider("##hist", &settings.history_min_secs, 0.0f, 60.0f).done) save_state();
    mark(setup, "histmin");
    ImGui::SameLine();
    label(pal, fmt::format("{:.0f} s", settings.history_min_secs).c_str(), fh);
    gap();
    rule();
}

}  // namespace ui
