// The transport panel: transport buttons, the volume slider and the equaliser strip.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "backend.h"
#include "dlog.h"
#include "ui/app.h"
#include "recorder/wav.h"
#include "ui/main_window.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// A button with both its fill and its text colour.
bool toggle_button(const char* label, bool on, const Palette& pal, ImVec2 size) {
    // The colours follow the state before this frame's click; the caller flips the flag
    // afterwards, so the new look appears on the next frame.
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(on ? pal.select : pal.btn));
    ImGui::PushStyleColor(ImGuiCol_Text, on ? ImVec4(1, 1, 1, 1) : to_vec4(pal.accent));
    bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor(2);
    return clicked;
}

}  // namespace

// Steps back from the current track, or from the selected one when there is no valid current
// track. The first track has nothing before it and is started again: 3 leads to 2, 0 to 0.
void App::transport_previous() {
    if (playlist.tracks.empty()) return;
    size_t target = 0;
    if (valid(playlist.current))
        target = *playlist.current > 0 ? *playlist.current - 1 : 0;
    else if (valid(playlist.selected))
        target = *playlist.selected > 0 ? *playlist.selected - 1 : 0;
    start_transition_to(target);
}

void App::transport_play() {
    if (playlist.tracks.empty()) return;
    // Here the selection comes before the current track, the reverse of transport_previous: PLAY
    // starts what the user has picked.
    const size_t target = valid(playlist.selected)  ? *playlist.selected
                          : valid(playlist.current) ? *playlist.current
                                                    : 0;
    // Resumes in place only if the player still holds a track and the target is the current one; a
    // stopped or empty player, or another target, goes through a transition.
    if (player->has_track() && !player->is_stopped() && !player->is_empty() &&
        playlist.current == target)
        player->play();
    else
        start_transition_to(target);
}

void App::transport_stop(bool eject) {
    // Drops a transition under way before the player is stopped, so that it cannot carry on
    // afterwards.
    playback.trans = Transition{};
    if (playlist.radio_pending) {
        // A web radio still being opened is forgotten as well, so STOP also cancels a station that
        // has not begun to play.
        playlist.radio_pending.reset();
        if (eject)
            dlog::info("[ui] éjection : ouverture webradio en cours annulée");
        else
            dlog::info("[ui] stop : ouverture webradio en cours annulée");
    }
    if (eject)
        player->eject();
    else
        player->stop();
    playback.pos_anchor.reset();
    playback.displayed_pos = 0.0f;
    // Ejecting also forgets the current track and a waiting seek. A plain stop keeps the current
    // track, so PLAY can start it again.
    if (eject) {
        playlist.current.reset();
        playback.pending_seek.reset();
    }
    save_state();
}

void App::show_transport_panel() {
    ImGui::Dummy(ImVec2(0, 2));
    // With the equaliser shown and room beside its sliders, the volume row sits there: a
    // window at its smallest size then keeps room for the playlist.
    const float vol_label = ImGui::CalcTextSize(t().c(55)).x;
    // The 16 is the item spacing show_eq puts before the volume group, the 4 the gap show_volume
    // leaves after its label; they must change together.
    const float beside = eq_strip_width() + 16.0f + vol_label + 4.0f + kVolumeMinWidth;
    const bool volume_beside = settings.eq_visible && ImGui::GetContentRegionAvail().x >= beside;
    // The volume row is drawn in exactly one place: under the buttons, or beside the equaliser
    // when that is shown and wide enough.
    show_transport(!volume_beside);
    if (settings.eq_visible) show_eq(volume_beside);
    ImGui::Dummy(ImVec2(0, 2));
}

float App::eq_strip_width() const {
    // Each band takes a gap of 16 and a slider of 20, the sizes used in show_eq: ten bands need
    // 360 points after the "EQ" label.
    const float bands = static_cast<float>(player->eq_band_count());
    return ImGui::CalcTextSize("EQ").x + bands * (16.0f + 20.0f);
}

void App::show_volume(float width) {
    const Palette pal = palette();
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.accent_dim));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(t().c(55));
    ImGui::PopStyleColor();
    ImGui::SameLine(0, 4);
    // The volume is locked during a transition, and while VBAN is enabled with its volume lock
    // set.
    const bool vol_ok =
        playback.trans.phase == Phase::Idle && !(settings.vban_enabled && settings.vban_vol_lock);
    ImGui::BeginDisabled(!vol_ok);
    // A width of 0 leaves the slider at ImGui's default width.
    if (width > 0) ImGui::SetNextItemWidth(width);
    if (ImGui::SliderFloat("##volume", &settings.volume, 0.0f, 1.0f, "%.2f")) {
        // ImGui lets a value be typed into a slider with Ctrl+click, and that value may lie
        // outside the range.
        settings.volume = std::clamp(settings.volume, 0.0f, 1.0f);
        player->set_volume(effective_volume());
    }
    // The engine follows a drag frame by frame; the file is written once, when it ends.
    if (ImGui::IsItemDeactivatedAfterEdit()) save_state();
    ImGui::EndDisabled();
}

void App::show_transport(bool with_volume) {
    const Palette pal = palette();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 tall(0, 26);
    // Recording: the capture source's WAV recorder while a capture source plays, else the
    // stream recorder.
    const bool wav_rec = wav_recording();
    const bool recording = this->recording() || wav_rec;
    // The clock follows the recorder chosen above; 3661 seconds show as 01:01:01.
    const auto elapsed = wav_rec ? player->wav_rec()->elapsed() : radio.recorder->elapsed();
    const uint64_t rec_secs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // One byte is held back from the formatter, so the terminating NUL always has room at the end
    // it returns.
    char clock[32];
    *fmt::format_to_n(clock, sizeof clock - 1, "{:02}:{:02}:{:02}", rec_secs / 3600,
                      (rec_secs % 3600) / 60, rec_secs % 60)
         .out = '\0';
    const char* vban_mark = player->is_vban() ? "[vban]" : nullptr;

    // The buttons' set widths, the gap before REC and the spacing give way (down to each
    // label with a little padding) when the window is too narrow for the whole row, so that
    // the recording clock and the VBAN mark stay whole.
    struct Item {
        const char* label;
        float width;
    };
    static constexpr std::array<Item, 9> kItems{{{"|<", 34},
                                                 {"PLAY", 46},
                                                 {"PAUSE", 56},
                                                 {"STOP", 46},
                                                 {">|", 34},
                                                 {"EJ", 34},
                                                 {"SHUF", 46},
                                                 {"RPT", 40},
                                                 {"REC", 0}}};
    constexpr float kSpacing = 3.0f, kTightSpacing = 1.0f, kGap = 8.0f, kTightPad = 2.0f;
    // Nine buttons and the clock have nine gaps between them; the VBAN mark adds a tenth.
    const size_t gaps = kItems.size() + (vban_mark ? 1 : 0);
    // Everything that may shrink: entries 0 to 8 are the buttons, then the extra gap before REC,
    // then all the spacings as one total. Each holds its natural width and its minimum.
    std::array<Stretch, kItems.size() + 2> stretch;
    for (size_t k = 0; k < kItems.size(); ++k) {
        const float label = ImGui::CalcTextSize(kItems[k].label).x;
        // REC has no set width and takes that of its label with the normal padding on both sides.
        const float natural =
            kItems[k].width > 0 ? kItems[k].width : label + 2 * style.FramePadding.x;
        // The minimum is capped at the natural width, so an entry cannot be asked to grow when it
        // should shrink.
        stretch[k] = {natural, std::min(natural, label + 2 * kTightPad)};
    }
    stretch[kItems.size()] = {kGap, 0.0f};
    stretch[kItems.size() + 1] = {kSpacing * static_cast<float>(gaps),
                                  kTightSpacing * static_cast<float>(gaps)};
    // The row ends 4 points short of the window's edge.
    float fixed = ImGui::CalcTextSize(clock).x + 4.0f;
    if (vban_mark) fixed += ImGui::CalcTextSize(vban_mark).x;
    std::array<float, kItems.size() + 2> widths;
    fit_stretches(stretch, fixed, ImGui::GetContentRegionAvail().x, widths);
    // The last entry is the sum of the spacings, so it is shared out again: nine gaps get 27
    // points at full width and 9 at the tightest.
    const float spacing = widths.back() / static_cast<float>(gaps);
    auto width = [&](size_t k) { return ImVec2(widths[k], tall.y); };

    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, style.ItemSpacing.y));
    // Labels are centred in their buttons; a tight button keeps its label whole.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(std::min(style.FramePadding.x, kTightPad), style.FramePadding.y));
    if (ImGui::Button("|<", width(0))) transport_previous();
    ImGui::SameLine();
    if (ImGui::Button("PLAY", width(1))) transport_play();
    ImGui::SameLine();
    if (ImGui::Button("PAUSE", width(2))) pause();
    ImGui::SameLine();
    if (ImGui::Button("STOP", width(3))) transport_stop(false);
    ImGui::SameLine();
    if (ImGui::Button(">|", width(4))) next_track();
    ImGui::SameLine();
    if (ImGui::Button("EJ", width(5))) transport_stop(true);
    ImGui::SameLine();
    if (toggle_button("SHUF", playback.shuffle, pal, width(6)))
        playback.shuffle = !playback.shuffle;
    ImGui::SameLine();
    if (toggle_button("RPT", playback.repeat, pal, width(7))) playback.repeat = !playback.repeat;
    // The fitted extra gap sets REC apart from the playback buttons.
    ImGui::SameLine(0, spacing + widths[kItems.size()]);

    const bool can_record = player->is_stream() || player->source_active();
    ImGui::BeginDisabled(!can_record);
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(recording ? pal.danger : pal.btn));
    ImGui::PushStyleColor(ImGuiCol_Text, recording ? ImVec4(1, 1, 1, 1) : to_vec4(pal.accent));
    // The click is kept and handled after the colours and the disabled state are closed, so the
    // handlers run outside both.
    const bool rec_clicked = ImGui::Button("REC", width(8));
    ImGui::PopStyleColor(2);
    ImGui::EndDisabled();
    // rec_capture_click gets the click first; rec_click runs only when it returns false.
    if (rec_clicked && !rec_capture_click()) rec_click();
    ImGui::SameLine();
    align_text_to(tall.y);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(recording ? pal.danger : pal.accent_dim));
    ImGui::TextUnformatted(clock);
    ImGui::PopStyleColor();
    if (vban_mark) {
        const float tw = ImGui::CalcTextSize(vban_mark).x;
        ImGui::SameLine();
        // Pushes the mark to the right edge, less the 4 points counted in the fixed width, but
        // never to the left of the cursor, so it cannot cover the clock.
        ImGui::SetCursorPosX(
            std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - tw - 4.0f));
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.accent_dim));
        ImGui::TextUnformatted(vban_mark);
        ImGui::PopStyleColor();
    }

    // Popped before the volume row, which keeps the normal spacing and padding.
    ImGui::PopStyleVar(2);
    if (with_volume) show_volume(0.0f);
}

void App::show_eq(bool with_volume) {
    const Palette pal = palette();
    // A member buffer refilled from the player each frame, so the sliders show the player's gains
    // and the storage is reused.
    std::vector<float>& gains = main_view.eq_gains;
    player->eq_gains_into(gains);
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    // Stays in force for the sliders, the volume group and the frequency row, so that the labels
    // fall under their sliders.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(16, spacing.y));

    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.accent_dim));
    ImGui::TextUnformatted("EQ");
    ImGui::PopStyleColor();
    const float label_w = ImGui::GetItemRectSize().x;
    bool save = false;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool dbl = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    for (size_t b = 0; b < gains.size(); ++b) {
        ImGui::SameLine();
        ImGui::PushID(static_cast<int>(b));
        // A copy for the slider to change; gains[b] keeps the old value for the comparison below.
        float g = gains[b];
        bool moved =
            ImGui::VSliderFloat("##band", ImVec2(20, main_view.eq_length), &g, -12.0f, 12.0f, "");
        const ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
        // A double click counts up to 4 points outside the slider. Neighbours are 16 points apart,
        // so these margins do not meet and one click resets a single band.
        const bool near =
            mouse.x >= a.x - 4 && mouse.x <= z.x + 4 && mouse.y >= a.y - 4 && mouse.y <= z.y + 4;
        // Only the band that moved is sent: the others keep their filter state (no click).
        if (dbl && near) {
            if (gains[b] != 0.0f) player->eq_set_gain(b, 0.0f);
            gains[b] = 0.0f;
            save = true;
            // The second press would drag the band to the pointer for as long as it is held:
            // the slider lets go of it, so the band stays at 0 dB until the next press.
            if (ImGui::IsItemActive()) ImGui::ClearActiveID();
        } else if (moved && g != gains[b]) {
            player->eq_set_gain(b, g);
            gains[b] = g;
        }
        // The player hears a drag as it moves; the state is saved when the drag ends.
        if (ImGui::IsItemDeactivatedAfterEdit()) save = true;
        ImGui::PopID();
    }
    if (with_volume) {
        ImGui::SameLine();
        // Grouped so that label and slider follow the bands as one item. The slider takes what is
        // left after its label and gaps, but at least the minimum width that show_transport_panel
        // tested for.
        ImGui::BeginGroup();
        show_volume(
            std::max(ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(t().c(55)).x - 8.0f,
                     kVolumeMinWidth));
        ImGui::EndGroup();
    }

    // An empty item as wide as the "EQ" text starts the frequency row in line with the sliders
    // above.
    ImGui::Dummy(ImVec2(label_w, 1));
    for (size_t b = 0; b < gains.size(); ++b) {
        ImGui::SameLine();
        auto f = player->eq_band_freq(b);
        std::string text = eq_band_label(f.value_or(0.0f));
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // Reserves a fixed cell and draws the text into it by hand, so a wide label cannot shift
        // the next ones: a text 26 points wide starts 3 points left of its cell of 20.
        ImGui::Dummy(ImVec2(20, 14));
        const ImVec2 ts = ImGui::CalcTextSize(text.c_str());
        ImGui::GetWindowDrawList()->AddText(
            ImVec2(pos.x + (20 - ts.x) * 0.5f, pos.y + (14 - ts.y) * 0.5f),
            ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
    }
    ImGui::PopStyleVar();
    // One save covers all the bands that were reset or released in this frame.
    if (save) save_state();
}

}  // namespace ui
