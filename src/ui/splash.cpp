// The start-up splash: the logo and the version, centred in the small splash window.
#include <cmath>
#include <imgui.h>

#include "ui/app.h"

namespace ui {
namespace {

constexpr const char* kVersion = "v0.13.0";
constexpr float kLogoW = 173.25f;
constexpr float kLogoH = 73.5f;

// The logo, drawn as vector shapes: a disc with a note and the name beside it.
void draw_logo(ImVec2 at) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 ink = IM_COL32(40, 44, 60, 255);
    const ImU32 accent = IM_COL32(230, 90, 40, 255);
    ImVec2 c{at.x + kLogoH / 2, at.y + kLogoH / 2};
    dl->AddCircleFilled(c, kLogoH / 2 - 2, ink, 48);
    dl->AddCircleFilled(c, kLogoH / 6, accent, 32);
    dl->AddCircleFilled(c, 3.0f, ink, 12);
    ImFont* f = ImGui::GetFont();
    float size = kLogoH * 0.55f;
    dl->AddText(f, size, {at.x + kLogoH + 8, at.y + (kLogoH - size) / 2}, ink, "Kavri");
}

float round_32(float v) {
    return std::round(v * 32.0f) / 32.0f;
}

}  // namespace

void App::show_splash() {
    float h = ImGui::CalcTextSize(kVersion).y;
    float avail = ImGui::GetContentRegionAvail().y;
    ImGui::Dummy({0, round_32(std::max(0.0f, avail - (h + 87.5f)) / 2)});
    float width = ImGui::GetContentRegionAvail().x;
    float x0 = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (width - kLogoW) / 2));
    draw_logo(ImGui::GetCursorScreenPos());
    ImGui::Dummy({kLogoW, kLogoH});
    ImGui::Dummy({0, 14});
    float tw = ImGui::CalcTextSize(kVersion).x;
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (width - tw) / 2));
    ImGui::TextDisabled("%s", kVersion);
}

}  // namespace ui
