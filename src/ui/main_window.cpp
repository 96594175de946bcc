// The main window: the display panel at the top, the transport panel at the bottom and the
// playlist in between, drawn in that order inside the main window's full-window panel.
//
// ImGui 1.86 has no panels sized by their content: the display and transport panels take the
// height their content measured on the previous frame, and ask for another frame when it
// changed.
#include "ui/main_window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "dlog.h"
#include "ui/app.h"
#include "ui/widgets.h"
#include "util/sat.h"

namespace ui {

namespace {

double ms_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Height of what a child window drew, from its top to the bottom of its last item.
float content_height() {
    return ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y;
}

}  // namespace

std::string fmt_dur(std::uint64_t secs) {
    return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

char* fmt_secs_to(double secs, char* buf, size_t size) {
    const uint64_t s = util::sat_cast<uint64_t>(secs);
    fmt::format_to_n_result<char*> r =
        s < 3600
            ? fmt::format_to_n(buf, size - 1, "{:02}:{:02}", s / 60, s % 60)
            : fmt::format_to_n(buf, size - 1, "{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
    *r.out = '\0';
    return r.out;
}

std::string fmt_secs(double secs) {
    char buf[32];
    char* end = fmt_secs_to(secs, buf, sizeof buf);
    return std::string(buf, end);
}

void fit_stretches(std::span<const Stretch> items, float fixed, float avail, std::span<float> out) {
    float natural = fixed, slack = 0.0f;
    for (const Stretch& it : items) {
        natural += it.natural;
        slack += std::max(0.0f, it.natural - it.smallest);
    }
    const float over = natural - avail;
    const float share = over <= 0.0f || slack <= 0.0f ? 0.0f : std::min(1.0f, over / slack);
    for (size_t k = 0; k < items.size() && k < out.size(); ++k)
        out[k] = items[k].natural - share * std::max(0.0f, items[k].natural - items[k].smallest);
}

std::string eq_band_label(float hz) {
    if (hz >= 1000.0f) return fmt::format("{:.0f}k", hz / 1000.0f);
    return fmt::format("{:.0f}", hz);
}

std::vector<host::FontSpec> app_fonts() {
    return {host::FontSpec{host::Face::Sans, 14.0f}, host::FontSpec{host::Face::Sans, 13.0f},
            host::FontSpec{host::Face::Mono, 14.0f}, host::FontSpec{host::Face::Mono, 13.0f},
            host::FontSpec{host::Face::Sans, 11.0f}, host::FontSpec{host::Face::Sans, 12.0f},
            host::FontSpec{host::Face::Mono, 10.0f}, host::FontSpec{host::Face::Mono, 11.0f},
            host::FontSpec{host::Face::Mono, 12.0f}, host::FontSpec{host::Face::Mono, 26.0f},
            host::FontSpec{host::Face::Bold, 14.0f}, host::FontSpec{host::Face::Bold, 22.0f},
            host::FontSpec{host::Face::Bold, 16.0f}, host::FontSpec{host::Face::Italic, 14.0f}};
}

void App::toggle_window(Win w, std::string_view name, std::string_view how) {
    SecondaryWindow& sw = win(w);
    sw.open = !sw.open;
    if (sw.open) {
        dlog::info("[win] {} : ouverte", name);
        if (w == Win::Radio) {
            radio_ensure_countries();
            reload_favs_if_dirty();
        }
    } else {
        dlog::info("[win] {} : fermée ({})", name, how);
    }
}

void App::draw_main_window() {
    const Palette pal = palette();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // A panel: no margins, square corners, no stroke, its own fill. The style is read when
    // the child begins, so it is restored at once for what the panel holds (tooltips…).
    auto begin_panel = [](const char* id, ImVec2 size, Color32 fill) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, to_vec4(fill));
        const bool drawn = ImGui::BeginChild(
            id, size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
        return drawn;
    };
    main_view.main_relayout = false;
    // A panel squeezed out of sight lays nothing out: it keeps its last measure.
    auto remeasure = [&](float& height, bool drawn, float measured) {
        if (drawn && measured >= 20.0f && std::fabs(measured - height) > 0.5f) {
            height = measured;
            main_view.main_relayout = true;
        }
    };

    fit_main_panels(avail.y);

    auto t = now();
    bool drawn = begin_panel("display", ImVec2(avail.x, main_view.display_height), pal.display_bg);
    show_display_panel();
    const float disp_measured = content_height();
    ImGui::EndChild();
    remeasure(main_view.display_height, drawn, disp_measured);
    auto t2 = now();
    stats.disp_ms += ms_since(t, t2);

    // The transport panel sits at the bottom; the playlist takes what is left between.
    const float shown_display = std::min(main_view.display_height, avail.y);
    const float shown_transport = std::min(main_view.transport_height, avail.y - shown_display);
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + avail.y - shown_transport));
    drawn = begin_panel("transport", ImVec2(avail.x, std::max(shown_transport, 1.0f)), pal.panel);
    show_transport_panel();
    const float transp_measured = content_height();
    ImGui::EndChild();
    remeasure(main_view.transport_height, drawn, transp_measured);
    auto t3 = now();
    stats.transp_ms += ms_since(t2, t3);

    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + shown_display));
    const float center_h = std::max(avail.y - shown_display - shown_transport, 1.0f);
    begin_panel("center", ImVec2(avail.x, center_h), pal.bg);
    show_native_center();
    ImGui::EndChild();
    stats.center_ms += ms_since(t3, now());
}

void App::fit_main_panels(float window_height) {
    MainView& v = main_view;
    const bool eq = settings.eq_visible;
    // The panels' heights without the spectrum and the sliders, from the last frame.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float display_rest = v.display_height - v.spectrum_shown;
    const float transport_rest = v.transport_height - (eq ? v.eq_length : 0.0f);
    const float rows = kMinRowsShown * kPlaylistRowHeight + (kMinRowsShown - 1) * spacing;
    float over = display_rest + transport_rest + v.playlist_header_height + rows +
                 v.spectrum_height + (eq ? kEqLength : 0.0f) - window_height;
    // The spectrum gives way first, then the equaliser sliders, each down to a usable size.
    float spectrum = v.spectrum_height, length = kEqLength;
    if (over > 0) {
        const float give = std::min(over, spectrum - kSpectrumMin);
        spectrum -= give;
        over -= give;
    }
    if (over > 0 && eq) length -= std::min(over, length - kEqMinLength);
    if (std::fabs(spectrum - v.spectrum_shown) > 0.5f || std::fabs(length - v.eq_length) > 0.5f)
        v.main_relayout = true;
    v.spectrum_shown = spectrum;
    v.eq_length = length;
}

void App::show_native_center() {
    show_playlist();
}

}  // namespace ui
