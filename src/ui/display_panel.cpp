// The display panel: scene toggle, what is loaded, the position slider and time, and the
// spectrum strip with its height divider.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "backend.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/widgets.h"
#include "ui/shown_text.h"
#include "util/sat.h"

namespace ui {

namespace {

constexpr const char* kDash = "—";

// A label in the given colour, formatted into a stack buffer.
template <typename... Args>
void label(Color32 colour, fmt::format_string<Args...> f, Args&&... args) {
    fmt::basic_memory_buffer<char, 256> buf;
    fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
    ImGui::TextUnformatted(buf.data(), buf.data() + buf.size());
    ImGui::PopStyleColor();
}

double secs_of(backend::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

const DisplayTexts& App::display_texts() {
    if (!valid(playlist.current)) {
        main_view.display_cache =
            DisplayTexts{std::nullopt, kDash, kDash, kDash, std::nullopt, std::nullopt};
        return *main_view.display_cache;
    }
    const Track& e = playlist.tracks[*playlist.current];
    if (main_view.display_cache && main_view.display_cache->key == e.id &&
        main_view.display_cache->tag_artist == e.artist &&
        main_view.display_cache->tag_title == e.title)
        return *main_view.display_cache;
    DisplayTexts d;
    d.key = e.id;
    d.tag_artist = e.artist;
    d.tag_title = e.title;
    if (e.title) {
        d.title = *e.title;
    } else {
        std::string stem = lossy_text(std::filesystem::path(e.name).stem());
        d.title = stem.empty() ? e.name : stem;
    }
    d.artist = e.artist ? *e.artist : kDash;
    d.file = e.name;
    main_view.display_cache = std::move(d);
    return *main_view.display_cache;
}

void App::show_display_panel() {
    const Palette pal = palette();

    // Scene window toggle, at the top right; the information block starts beside it, so the
    // first line gives the toggle the room it needs.
    const float full_w = ImGui::GetContentRegionAvail().x;
    const ImVec2 top = ImGui::GetCursorPos();
    SecondaryWindow& scenes = win(Win::Copper);
    const char* toggle = scenes.open ? "DUVEZA ON###duveza" : "DUVEZA###duveza";
    // Placed by the width it takes: "DUVEZA ON" is wider than 64 points in some fonts and
    // interface sizes, and would run past the window's edge.
    const ImVec2 toggle_size = fit_label(toggle, ImVec2(64, 18));
    ImGui::SetCursorPos(ImVec2(std::max(0.0f, full_w - toggle_size.x), top.y));
    if (fill_button(toggle, scenes.open ? pal.select : pal.btn, toggle_size))
        scenes.open = !scenes.open;
    const float toggle_bottom = ImGui::GetItemRectMax().y;
    main_view.display_first_line_right = ImGui::GetItemRectMin().x - 8.0f;

    ImGui::SetCursorPos(ImVec2(top.x + 16.0f, top.y + 2.0f));
    ImGui::BeginGroup();
    show_display();
    ImGui::EndGroup();
    if (ImGui::GetCursorScreenPos().y < toggle_bottom + 4.0f) ImGui::Dummy(ImVec2(0, 4));
    ImGui::SetCursorPosX(top.x);

    // Spectrum: a click cycles the band count.
    const float w = std::max(ImGui::GetContentRegionAvail().x, 50.0f);
    const float h = std::max(main_view.spectrum_shown, kSpectrumMin);
    if (ImGui::InvisibleButton("##spectrum", ImVec2(w, h))) next_band_count();
    {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const size_t n = main_view.spectrum_bands.size();
        if (n > 0) {
            const float H = b.y - a.y;
            const float bw = (b.x - a.x) / static_cast<float>(n);
            const float gap = std::min(0.2f * bw, 1.5f);
            const float bar = std::max(bw - gap, 0.0f);
            const float step = gap + bar;
            const ImU32 accent = to_u32(pal.accent), dim = to_u32(pal.accent_dim);
            for (size_t i = 0; i < n; ++i) {
                const float x0 = a.x + static_cast<float>(i) * step, x1 = x0 + bar;
                const float v = main_view.spectrum_bands[i];
                dl->AddRectFilled(ImVec2(x0, b.y - std::max(v * H, 1.0f)), ImVec2(x1, b.y), accent);
                const float pk =
                    i < main_view.spectrum_peaks.size() ? main_view.spectrum_peaks[i] : 0.0f;
                dl->AddRectFilled(ImVec2(x0, b.y - pk * H), ImVec2(x1, b.y - pk * H + 1.0f), dim);
            }
        }
    }

    // Divider: dragging it changes the spectrum's height.
    ImGui::InvisibleButton("##divider", ImVec2(w, 8));
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f))
        main_view.spectrum_height =
            std::clamp(main_view.spectrum_height + ImGui::GetIO().MouseDelta.y, 16.0f, 240.0f);
    {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        const float mid = (a.y + b.y) * 0.5f;
        const ImU32 c = IM_COL32(90, 90, 120, 255);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddLine(ImVec2(a.x, mid), ImVec2(b.x, mid), c, 1.0f);
        const float cx = (a.x + b.x) * 0.5f;
        dl->AddRectFilled(ImVec2(cx - 4, mid - 1), ImVec2(cx + 4, mid + 1), c);
    }
    ImGui::Dummy(ImVec2(0, 4));
}

void App::show_display() {
    const Palette pal = palette();
    ImGui::PushFont(host::font(kFontLabel));
    const DisplayTexts& d = display_texts();
    std::string buf[3];  // only right-to-left texts take them

    // The first line stops short of the scene toggle beside it.
    const ImVec2 first = ImGui::GetCursorScreenPos();
    ImGui::PushClipRect(
        ImVec2(first.x, first.y - 2.0f),
        ImVec2(std::max(first.x, main_view.display_first_line_right), first.y + 40.0f), true);
    label(pal.accent, "Artist : {}", shown(d.artist, buf[0]));
    ImGui::PopClipRect();
    label(pal.accent, "Titre  : {}", shown(d.title, buf[1]));
    label(pal.accent_dim, "File   : {}", shown(d.file, buf[2]));
    // A station entry with its data: name, tags, codec, country and the live title.
    if (valid(playlist.current) && playlist.tracks[*playlist.current].source.radio()) {
        auto it = radio.meta.find(playlist.tracks[*playlist.current].id);
        if (it != radio.meta.end()) {
            const radio::RadioMeta& m = it->second;
            label(pal.accent, "Station : {}", shown(m.name));
            if (!m.tags.empty()) label(pal.accent_dim, "Tags    : {}", shown(m.tags));
            label(
                pal.accent_dim, "Codec   : {}",
                m.codec.empty() ? std::string("?") : fmt::format("{} {} kbps", m.codec, m.bitrate));
            if (!m.country.empty()) label(pal.accent_dim, "Pays    : {}", m.country);
            if (auto live = player->icy_title()) label(pal.accent, "Live    : {}", shown(*live));
        }
    }

    // A store that failed at start: one line each, until clicked.
    for (size_t k = 0; k < store_notices.size(); ++k) {
        const std::string& text = settings.lang == 0 ? store_notices[k].fr : store_notices[k].en;
        host::want_glyphs(text);
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.danger));
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopStyleColor();
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
            store_notices.erase(store_notices.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
    }

    // The position and the duration are the shown entry's. Without one (the end of the
    // playlist leaves the engine its ended entry) they read as with nothing loaded, like the
    // lines above.
    const bool shown = valid(playlist.current);
    const auto dur = shown ? player->duration() : std::nullopt;
    const double dsecs = dur ? secs_of(*dur) : 0.0;
    float p = shown ? playback.displayed_pos : 0.0f;
    if (dsecs > 0) p = std::min(p, static_cast<float>(dsecs));
    const bool has = player->has_track(), stopped = player->is_stopped();
    const bool stream = player->is_stream();
    const bool enabled = shown && has && !stopped && !stream && playback.trans.phase == Phase::Idle;

    // The time stands beside the slider (the slider draws no value of its own); a panel too
    // narrow for both at full width shortens the slider.
    fmt::basic_memory_buffer<char, 64> time;
    if (stream)
        fmt::format_to(std::back_inserter(time), "[{}] {}", t()[144],
                       fmt_dur(util::sat_cast<uint64_t>(p)));
    else
        fmt::format_to(std::back_inserter(time), "{} / {}", fmt_dur(util::sat_cast<uint64_t>(p)),
                       fmt_dur(util::sat_cast<uint64_t>(dsecs)));
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float time_w = ImGui::CalcTextSize(time.data(), time.data() + time.size()).x;
    const float slider_w =
        std::clamp(ImGui::GetContentRegionAvail().x - time_w - spacing - 4.0f, 80.0f, 300.0f);

    ImGui::BeginDisabled(!enabled);
    ImGui::PushItemWidth(slider_w);
    float v = p;
    const float top = std::max({static_cast<float>(dsecs), p, 1.0f});
    if (ImGui::SliderFloat("##position", &v, 0.0f, top, "")) {
        v = std::max(v, 0.0f);
        player->seek(util::sat_secs(v));
        playback.displayed_pos = v;
        if (has && !stopped && !player->is_paused())
            playback.pos_anchor = now();
        else
            playback.pos_anchor.reset();
    }
    ImGui::PopItemWidth();
    ImGui::EndDisabled();

    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.accent_dim));
    ImGui::TextUnformatted(time.data(), time.data() + time.size());
    ImGui::PopStyleColor();
    if (player->output_lost()) {
        label(pal.accent, "{}",
              settings.lang == 1 ? "Audio output lost: reconnecting…"
                                 : "Sortie audio perdue : reconnexion…");
    }
    ImGui::PopFont();
}

}  // namespace ui
