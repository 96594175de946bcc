// The start-up splash: the logo and the version, centred in the small splash window.
#include <algorithm>
#include <cmath>
#include <imgui.h>

#include "ui/app.h"
#include "ui/logo.h"

namespace ui {
namespace {

constexpr const char* kVersion = "v0.13.0";
constexpr float kLogoW = 173.25f;  // an eighth of the picture's pixels
constexpr float kLogoH = 73.5f;
constexpr float kLogoGap = 14.0f;

float round_32(float v) {
    return std::round(v * 32.0f) / 32.0f;
}

// Pixels per point of the frame being drawn (the current context's).
float frame_ppp() {
    const float s = ImGui::GetIO().DisplayFramebufferScale.x;
    return s > 0 ? s : 1.0f;
}

}  // namespace

void App::prepare_logo(host::Window& main) {
    if (!splash_logo.decoded) {
        splash_logo.picture = decode_png(logo_png());
        splash_logo.decoded = true;
    }
    const Image& img = splash_logo.picture;
    if (img.w <= 0 || img.h <= 0) return;
    // The picture is reduced here to the pixels it covers on screen (the textures sample the
    // nearest pixel), so it is drawn one texture pixel per screen pixel at any interface size.
    const float ppp = frame_ppp();
    const int w = std::max(1, static_cast<int>(std::floor(kLogoW * ppp + 1e-3f)));
    const int h = std::max(1, static_cast<int>(std::floor(kLogoH * ppp + 1e-3f)));
    if (splash_logo.tex && splash_logo.px_w == w && splash_logo.px_h == h) return;
    host::Textures& textures = main.textures();
    if (splash_logo.tex) textures.destroy(splash_logo.tex);
    splash_logo.tex = nullptr;
    const ImTextureID tex = textures.create(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (!tex) return;
    const Image small = shrink(img, w, h);
    textures.update(tex, static_cast<uint32_t>(w), static_cast<uint32_t>(h), small.rgba.data());
    splash_logo.tex = tex;
    splash_logo.px_w = w;
    splash_logo.px_h = h;
}

void App::release_logo(host::Window& main) {
    if (splash_logo.tex) main.textures().destroy(splash_logo.tex);
    splash_logo = SplashLogo{};
}

void App::show_splash() {
    const ImVec2 top = ImGui::GetCursorPos();
    const float text_h = ImGui::CalcTextSize(kVersion).y;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float space = round_32(std::max(0.0f, avail.y - (text_h + kLogoH + kLogoGap)) / 2);

    // At most 173.25 × 73.5 points, the ratio kept; the texture's own size when it fits, so
    // that its pixels land on screen pixels.
    const float ppp = frame_ppp();
    ImVec2 size{kLogoW, kLogoH};
    if (splash_logo.tex) size = {splash_logo.px_w / ppp, splash_logo.px_h / ppp};
    if (avail.x < size.x)
        size = {std::max(0.0f, avail.x), std::max(0.0f, avail.x) * kLogoH / kLogoW};
    ImGui::SetCursorPos({top.x + std::max(0.0f, (avail.x - size.x) / 2), top.y + space});
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos({std::round(at.x * ppp) / ppp, std::round(at.y * ppp) / ppp});
    if (splash_logo.tex)
        ImGui::Image(splash_logo.tex, size);
    else
        ImGui::Dummy(size);

    const float tw = ImGui::CalcTextSize(kVersion).x;
    ImGui::SetCursorPos(
        {top.x + std::max(0.0f, (avail.x - tw) / 2), top.y + space + size.y + kLogoGap});
    ImGui::TextDisabled("%s", kVersion);
}

}  // namespace ui
