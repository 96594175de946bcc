// The radio window: the MY STATIONS and SEARCH tabs.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "host/host.h"
#include "ui/app.h"
#include "ui/radio_window.h"
#include "ui/widgets.h"
#include "ui/shown_text.h"

namespace ui {

namespace {

const ImVec4 kLightGrey(220 / 255.0f, 220 / 255.0f, 220 / 255.0f, 1.0f);

// The font's ascent as drawn now (interface size included).
float drawn_ascent() {
    const ImFont* f = ImGui::GetFont();
    // Font metrics are stored for the font's own size, so the ascent is scaled to the size in use:
    // 12 at font size 16, drawn at 20, gives 15. A font size of zero gives 0 instead of a division
    // by zero.
    return f->FontSize > 0 ? f->Ascent * ImGui::GetFontSize() / f->FontSize : 0.0f;
}

// A small label (11 points) in `color`, on the baseline of the text before it on the line:
// drawn from the same top, the smaller font would stand higher.
void small_label(const std::string& text, Color32 color) {
    // Measured before the small font is pushed: afterwards drawn_ascent would read that font, and
    // the difference below would be zero.
    const float line_ascent = drawn_ascent();
    ImGui::PushFont(host::font(4));
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(color));
    ImGui::AlignTextToFramePadding();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, line_ascent - drawn_ascent()));
    std::string buf;
    const std::string_view v = shown(text, buf);
    ImGui::TextUnformatted(v.data(), v.data() + v.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// The station's name as frameless clickable text; true when clicked.
bool name_link(const radio::Station& s, bool playing, const Palette& pal, size_t row) {
    std::string label = playing ? "► " + shown(s.name) : shown(s.name);
    label += "##n" + std::to_string(row);
    ImGui::PushStyleColor(ImGuiCol_Text, playing ? to_vec4(pal.accent) : kLightGrey);
    // Measured without the hidden ## part and given to Selectable as its size. With a zero width
    // it would fill the rest of the line, and the detail label is to follow beside it.
    const ImVec2 size = ImGui::CalcTextSize(label.c_str(), nullptr, true);
    const bool clicked = ImGui::Selectable(label.c_str(), false, 0, size);
    ImGui::PopStyleColor();
    return clicked;
}

bool star_button(bool fav, const Palette& pal, size_t row) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(pal.btn));
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(fav ? pal.accent : pal.accent_dim));
    const std::string id = std::string(fav ? "★" : "☆") + "##s" + std::to_string(row);
    const bool clicked = ImGui::Button(id.c_str(), ImVec2(24, 20));
    ImGui::PopStyleColor(2);
    return clicked;
}

}  // namespace

// Trims, drops a single plus, then adds up decimal digits. One other character makes the whole
// text 0, so "128k" and "++5" give 0 while "+128" gives 128.
std::uint32_t parse_bitrate(std::string_view text) {
    const auto b = text.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return 0;
    text = text.substr(b, text.find_last_not_of(" \t\n\r\f\v") - b + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    // Ten characters hold the largest accepted value, 4294967295, and keep the 64-bit sum from
    // overflowing. Leading zeros count too: 0000000128 is 128, but with one more zero the text
    // gives 0.
    if (text.empty() || text.size() > 10) return 0;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(v);
}

std::string fav_detail(const radio::Station& s) {
    if (!s.codec.empty()) return fmt::format("{} {}k", s.codec, s.bitrate);
    if (s.bitrate != 0) return fmt::format("? {}k", s.bitrate);
    return {};
}

// Unlike fav_detail, a zero bitrate is left out even beside a codec: FR, MP3 and 128 give "FR MP3
// 128k", and with 0 "FR MP3". The space before the codec is dropped when there is no country.
std::string result_detail(const radio::Station& s) {
    std::string out = s.country;
    if (!s.codec.empty()) out += (s.country.empty() ? "" : " ") + s.codec;
    if (s.bitrate != 0) out += fmt::format(" {}k", s.bitrate);
    return out;
}

std::string search_status(const UiTexts& tx, bool searching, size_t held, bool more) {
    if (searching) return fmt::format("{} ({} {})", tx.c(139), held, tx.c(140));
    if (held == 0) return {};
    std::string s = fmt::format("{} {}", held, tx.c(140));
    if (!more) s += fmt::format(" — {}", tx.c(141));
    return s;
}

void App::draw_radio() {
    const Palette pal = palette();
    const UiTexts& tx = t();
    ImGui::PushID("radio_tabs");
    for (int k = 0; k < 2; ++k) {
        const bool active = radio.tab_search == (k == 1);
        ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(active ? pal.select : pal.btn));
        ImGui::PushStyleColor(ImGuiCol_Text, active ? ImVec4(1, 1, 1, 1) : to_vec4(pal.accent));
        // A click takes effect within the frame: the page drawn below is already the new tab's,
        // while this button still has the colours picked before the click.
        if (ImGui::Button(tx.c(k == 0 ? 131 : 132), ImVec2(130, 22))) radio.tab_search = k == 1;
        ImGui::PopStyleColor(2);
        if (k == 0) ImGui::SameLine();
    }
    ImGui::PopID();
    ImGui::Separator();
    if (radio.tab_search) {
        show_radio_search(pal, tx);
    } else {
        show_radio_favs(pal, tx);
    }
}

// The station behind the current track is found through radio.meta, keyed by track id. No valid
// current track, or a track without an entry there, gives nullopt, and then no row is marked as
// playing.
std::optional<std::string> App::playing_uuid() const {
    if (!valid(playlist.current)) return std::nullopt;
    auto it = radio.meta.find(playlist.tracks[*playlist.current].id);
    if (it == radio.meta.end()) return std::nullopt;
    return it->second.uuid;
}

void App::show_radio_favs(const Palette& pal, const UiTexts& tx) {
    if (radio.favs.empty()) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::TextDisabled("%s", tx.c(142));
        return;
    }
    const auto playing = playing_uuid();
    // Clicks are only noted in the loop and carried out after it: toggle_fav and play_radio could
    // change the list that the loop and the reference `s` are still using.
    std::optional<size_t> toggle, play;
    ImGui::BeginChild("kavri_radio_favs");
    for (size_t i = 0; i < radio.favs.size(); ++i) {
        const radio::Station& s = radio.favs[i];
        if (star_button(true, pal, i)) toggle = i;
        ImGui::SameLine();
        if (name_link(s, playing && *playing == s.stationuuid, pal, i)) play = i;
        if (auto d = fav_detail(s); !d.empty()) {
            ImGui::SameLine();
            small_label(d, pal.accent_dim);
        }
    }
    ImGui::EndChild();
    if (toggle) {
        // Passes a copy, since a reference into radio.favs would not survive the removal of its
        // own entry.
        const radio::Station s = radio.favs[*toggle];
        toggle_fav(s);
        if (play && *play >= radio.favs.size()) play.reset();
    }
    if (play) {
        const radio::Station s = radio.favs[*play];
        play_radio(s);
    }
}

void App::show_radio_search(const Palette& pal, const UiTexts& tx) {
    // The window system's key codes index the toolkit's key state.
    const bool enter = ImGui::IsKeyPressed(static_cast<int>(host::Key::Enter)) ||
                       ImGui::IsKeyPressed(static_cast<int>(host::Key::KpEnter));
    // Each row wraps: an item goes on the line of the previous one when it fits beside it.
    auto next = [](float width) {
        // In screen coordinates: an item ending at 200, a gap of 8 and a width of 150 need a line
        // reaching to 358. The content region's edge is relative to the window, hence the window
        // position added to it.
        const float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width;
        if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x)
            ImGui::SameLine();
    };
    auto label = [&](size_t text, float next_width) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(to_vec4(pal.accent_dim), "%s", tx.c(text));
        next(next_width);
    };
    // Country.
    label(134, 150);
    // Falls back to the stored code when the list has no such country, for instance while it is
    // empty.
    std::string country = radio.query_country;
    for (const auto& c : radio.countries) {
        if (c.iso_3166_1 == radio.query_country) {
            country = shown(c.name);
            break;
        }
    }
    ImGui::SetNextItemWidth(150);
    if (ImGui::BeginCombo("##country", country.c_str())) {
        for (size_t i = 0; i < radio.countries.size(); ++i) {
            const auto& c = radio.countries[i];
            const std::string item = fmt::format("{} ({})##c{}", shown(c.name), c.stationcount, i);
            if (ImGui::Selectable(item.c_str(), c.iso_3166_1 == radio.query_country)) {
                radio.query_country = c.iso_3166_1;
            }
        }
        ImGui::EndCombo();
    }
    // Tags.
    label(133, 300);
    ImGui::SetNextItemWidth(300);
    // Typed text is edited in logical order (the field cannot take reordered runs); its
    // characters still reach the fonts.
    host::want_glyphs(radio.query_tag);
    ImGui::InputText("##tag", &radio.query_tag);
    // Codec and minimum bitrate.
    label(135, 110);
    ImGui::SetNextItemWidth(110);
    host::want_glyphs(radio.query_codec);
    ImGui::InputTextWithHint("##codec", "mp3…", &radio.query_codec);
    next(ImGui::CalcTextSize(tx.c(136)).x);
    label(136, 50);
    ImGui::SetNextItemWidth(50);
    ImGui::InputTextWithHint("##bitrate", "0", &radio.query_bitrate_text);
    // Typing does not change query_bitrate until the field is left. Enter is included so that the
    // radio_search call further down in the same frame already has the new value.
    if (ImGui::IsItemDeactivated() || enter)
        radio.query_bitrate = parse_bitrate(radio.query_bitrate_text);
    // Name and SEARCH.
    host::want_glyphs(radio.query_name);
    ImGui::InputTextWithHint("##name", tx.c(137), &radio.query_name);
    next(ImGui::CalcTextSize(tx.c(137)).x + 2 * ImGui::GetStyle().FramePadding.x);
    const bool search = ImGui::Button(tx.c(137));
    if (enter || search) radio_search(false);

    if (radio.error) {
        ImGui::PushFont(host::font(5));
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.danger));
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(own_text(settings.lang, *radio.error).c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
    if (auto st = search_status(tx, radio.search_busy, radio.results.size(), radio.search_more);
        !st.empty()) {
        ImGui::TextDisabled("%s", st.c_str());
    }

    const auto playing = playing_uuid();
    std::optional<size_t> toggle, play;
    // Fixed row pitch: with a spacing of 4 each row takes 28 points, so 5 results need 140. The
    // list stops growing at 280, ten such rows, and scrolls from there.
    const float row_h = 24.0f;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float content = radio.results.size() * (row_h + spacing);
    ImGui::BeginChild("kavri_radio_results", ImVec2(0, std::min(280.0f, content)));
    ImGuiListClipper clipper;
    // The clipper submits only the visible rows and works out their positions from this height, so
    // each row must advance by exactly this much.
    clipper.Begin(static_cast<int>(radio.results.size()), row_h + spacing);
    while (clipper.Step()) {
        for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
            const size_t i = static_cast<size_t>(k);
            const radio::Station& s = radio.results[i];
            const float y0 = ImGui::GetCursorPosY();
            if (star_button(is_radio_fav(s.stationuuid), pal, i)) toggle = i;
            ImGui::SameLine();
            if (name_link(s, playing && *playing == s.stationuuid, pal, i)) play = i;
            if (auto d = result_detail(s); !d.empty()) {
                ImGui::SameLine();
                small_label(d, pal.accent_dim);
            }
            ImGui::SameLine();
            small_label(fmt::format("▲ {}", s.votes), pal.accent_dim);
            // Puts the next row one pitch below this one's top, whatever height the star, name and
            // labels took.
            ImGui::SetCursorPosY(y0 + row_h + spacing);
        }
    }
    clipper.End();
    ImGui::EndChild();
    // Tested left to right, so the button is drawn only when more results exist and no search
    // runs.
    if (radio.search_more && !radio.search_busy && ImGui::Button(tx.c(138))) radio_search(true);
    if (toggle) toggle_fav(radio.results[*toggle]);
    if (play) play_radio(radio.results[*play]);
}

}  // namespace ui
