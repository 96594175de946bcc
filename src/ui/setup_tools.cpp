// The setup window's lower rows: loudness normalisation and its workers, the equaliser, the
// radio buffer, the web server, the recordings folder, the debug log, CLEAR PLAYLIST and the
// version.
#include <imgui.h>

#include <algorithm>
#include <fmt/format.h>

#include "backend.h"
#include "build_info.h"
#include "dlog.h"
#include "pools.h"
#include "recorder/naming.h"
#include "ui/app.h"
#include "ui/setup_rows.h"
#include "ui/shown_text.h"
#include "util/utf8.h"

namespace ui {

ThreadSlider thread_slider(std::uint32_t norm_threads, std::optional<unsigned> processors) {
    const int upper = static_cast<int>(max_norm_threads(processors));
    // If the upper end is 24, a saved 0 shows as 1 and a saved 40 as 24. std::clamp requires that
    // upper be at least 1.
    const auto shown =
        std::clamp<std::uint32_t>(norm_threads, 1, static_cast<std::uint32_t>(upper));
    return ThreadSlider{upper, static_cast<int>(shown)};
}

namespace {

// Indexes into the UiTexts table, like those of the output rows. The numbers are not contiguous,
// so a new text needs its own place looked up there.
constexpr size_t kTxOn = 83, kTxOff = 84, kTxTrack = 85, kTxAlbum = 86, kTxThread = 87,
                 kTxAnalyzeAll = 88, kTxEqOn = 89, kTxEqOff = 90, kTxHideEq = 91, kTxShowEq = 92,
                 kTxWebSrv = 93, kTxWebSrvOn = 94, kTxBuffer = 143, kTxRecording = 146,
                 kTxChange = 147, kTxDefault = 148, kTxChooseFolder = 149, kTxClearPlaylist = 46,
                 kTxDebug = 56;

}  // namespace

// Stores the count as given but sizes the pools with at least one worker, so 0 stays 0 in the
// settings. One number drives all three pools, and a pool that does not exist is skipped. Saving
// is left to the caller, which does it when the slider is released.
void App::set_norm_threads(std::uint32_t n) {
    settings.norm_threads = n;
    const unsigned size = std::max(n, 1u);
    if (norm_pool) norm_pool->set_size(size);
    if (tag_pool) tag_pool->set_size(size);
    if (lib_pool) lib_pool->set_size(size);
}

void App::toggle_debug_log() {
    const bool next = !settings.debug_log;
    settings.debug_log = next;
    // Switching on pushes the version line first; the "désactivé" line reaches no log.
    dlog::set_enabled(next);
    dlog::info("[ui] journal de debug {} (kavri_debug.log)", next ? "activé" : "désactivé");
    save_state();
}

void App::change_rec_dir() {
    // Made on first use and kept for later calls; a picker that is already set is used as it is.
    if (!files.file_picker) files.file_picker = zenity_picker();
    // The picker is modal: the interface waits for the user's answer.
    auto picked = files.file_picker->pick_folder(std::string(t()[kTxChooseFolder]));
    // Two layers again: an error when the picker failed, then an optional that is empty when no
    // folder was chosen. Both leave the setting untouched.
    if (!picked) {
        dlog::warn("[ui] choix du dossier d'enregistrement impossible : {}", picked.error());
        return;
    }
    if (!picked.value()) return;  // cancelled
    const std::filesystem::path& dir = *picked.value();
    // A path is plain bytes here and need not be valid UTF-8. Such a folder is refused and the
    // former one kept; lossy_utf8 only makes the name printable for the log.
    if (!util::is_utf8(dir.native())) {
        dlog::warn("[ui] dossier d'enregistrement ignoré (nom qui n'est pas du texte) : {}",
                   util::lossy_utf8(dir.native()));
        return;
    }
    settings.rec_dir = dir;
    save_state();
}

std::string App::rec_folder_text() {
    // An empty path counts as no choice, so it shows the default folder too.
    if (settings.rec_dir && !settings.rec_dir->empty())
        return util::lossy_utf8(settings.rec_dir->native());
    // The answer is kept for the following frames, and so is a failure: when no default folder is
    // found, "recordings" is stored and the lookup is not repeated.
    if (!setup.default_folder_text) {
        const auto d = recorder::default_rec_dir();
        setup.default_folder_text = d ? util::lossy_utf8(d->native()) : std::string("recordings");
    }
    return *setup.default_folder_text;
}

void App::show_setup_norm(const Palette& pal, const UiTexts& tx) {
    using namespace rows;
    // 9. NORM R128
    label(pal, "NORM R128");
    gap();

    // 10. The switch (its own id: the debug switch shows the same texts), TRACK and ALBUM.
    if (choice(pal, fmt::format("{}##norm", tx[settings.normalize ? kTxOn : kTxOff]).c_str(),
               settings.normalize, kSwitch)) {
        // Flipped before the rest of the rows are drawn, so they are enabled or greyed out in this
        // same frame.
        settings.normalize = !settings.normalize;
        save_state();
        apply_current_norm();
    }
    mark(setup, "norm.switch");
    // Covers everything down to EndDisabled: modes, target, workers and ANALYZE ALL. The two calls
    // must stay paired on every path, so no early return may be put between them.
    ImGui::BeginDisabled(!settings.normalize);
    static constexpr size_t kModes[] = {kTxTrack, kTxAlbum};
    static constexpr std::string_view kMarks[] = {"norm.track", "norm.album"};
    // m is the index into both arrays and also the stored norm_mode: 0 for track, 1 for album.
    // Reordering the arrays would change what a saved mode means.
    for (uint8_t m = 0; m < 2; ++m) {
        ImGui::SameLine();
        if (choice(pal, tx.c(kModes[m]), settings.norm_mode == m, {62, 22})) {
            settings.norm_mode = m;
            save_state();
            apply_current_norm();
        }
        mark(setup, kMarks[m]);
    }
    gap();

    // 11. LUFS target
    const float fh = ImGui::GetFrameHeight();
    label(pal, "LUFS", fh);
    ImGui::SameLine();
    // Edited through a local copy and written back only on a change, so merely drawing the row
    // does not alter a saved target, even one outside -24 to -10.
    float target = static_cast<float>(settings.target_lufs);
    const SliderEdit lufs = slider("##lufs", &target, -24.0f, -10.0f);
    mark(setup, "norm.lufs");
    if (lufs.changed) {
        settings.target_lufs = target;
        apply_current_norm();
    }
    if (lufs.done) save_state();
    ImGui::SameLine();
    // Rounded for display only: a target of -16.4 reads "-16" but is applied with its fraction.
    label(pal, fmt::format("{:.0f}", settings.target_lufs).c_str(), fh);
    gap();

    // 12. THREAD: the saved count is shown within the range but changed only by the slider.
    label(pal, tx.c(kTxThread), fh);
    ImGui::SameLine();
    auto threads = thread_slider(settings.norm_threads, processor_count());
    const SliderEdit moved = slider("##threads", &threads.value, 1, threads.upper);
    mark(setup, "norm.threads");
    // The pools are resized in each frame where the value moves, while the state is saved once at
    // the end. The next frame reads the new count back from the settings.
    if (moved.changed) set_norm_threads(static_cast<std::uint32_t>(threads.value));
    if (moved.done) save_state();
    ImGui::SameLine();
    label(pal, fmt::format("×{}", threads.value).c_str(), fh);
    gap();

    // 13. ANALYZE ALL
    if (fill_button(tx.c(kTxAnalyzeAll), pal.btn)) {
        // One call per track in the list at the time of the click; tracks added later are not
        // covered by it.
        for (size_t i = 0; i < playlist.tracks.size(); ++i)
            ensure_norm_job(i);
    }
    mark(setup, "norm.analyze");
    ImGui::EndDisabled();
    gap();
    rule();

    // 14. The engine's equaliser and the main window's strip.
    const bool eq_on = player->eq_enabled();
    if (text_button(tx.c(eq_on ? kTxEqOn : kTxEqOff), eq_on ? pal.accent : pal.accent_dim)) {
        // The player's own state decides, and its opposite goes to both the player and the
        // setting. If the two ever differed, a click brings them back in line.
        player->eq_set_enabled(!eq_on);
        settings.eq_enabled = !eq_on;
        save_state();
    }
    mark(setup, "eq.switch");
    ImGui::SameLine();
    if (text_button(tx.c(settings.eq_visible ? kTxHideEq : kTxShowEq),
                    settings.eq_visible ? pal.accent : pal.accent_dim)) {
        // Showing or hiding the strip changes this setting alone; the equaliser goes on working as
        // before.
        settings.eq_visible = !settings.eq_visible;
        save_state();
    }
    mark(setup, "eq.visible");
}

void App::show_setup_tools(const Palette& pal, const UiTexts& tx) {
    using namespace rows;
    const float fh = ImGui::GetFrameHeight();
    // 15. BUFFER: read when a station opens.
    label(pal, tx.c(kTxBuffer), fh);
    ImGui::SameLine();
    // The slider writes the setting while it moves. Only the end of the edit matters here, since
    // there is nothing to apply at once.
    if (slider("##buffer", &settings.radio_buffer_secs, 1.0f, 30.0f).done) save_state();
    mark(setup, "buffer");
    ImGui::SameLine();
    label(pal, fmt::format("{:.0f} s", settings.radio_buffer_secs).c_str(), fh);
    space(8);

    // 16. The web server.
    const bool running = web_mode();
    if (text_button(tx.c(running ? kTxWebSrvOn : kTxWebSrv),
                    running ? pal.accent : pal.accent_dim)) {
        // Acts on the state the button was drawn with, read once above, so the click does what its
        // text announced.
        if (running) {
            stop_websrv();
            save_state();
        } else {
            start_websrv();
        }
    }
    mark(setup, "websrv");
    space(8);
    rule();

    // 17-19. The recordings folder.
    label(pal, tx.c(kTxRecording));
    gap();
    ImGui::PushFont(host::font(kFontSans12));
    // Held in a local because TextUnformatted takes a pointer into it.
    const std::string folder = shown(rec_folder_text());
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.accent_dim));
    // 0 wraps at the right edge of the window, so a long path takes several lines, and the mark
    // below covers them all.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(folder.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    mark(setup, "rec.folder");
    gap();
    // The path above is already drawn by now, so a new folder appears from the next frame on.
    if (ImGui::Button(tx.c(kTxChange))) change_rec_dir();
    mark(setup, "rec.change");
    ImGui::SameLine(0, 4);
    if (ImGui::Button(tx.c(kTxDefault))) {
        // An empty setting makes rec_folder_text show the default folder again.
        settings.rec_dir.reset();
        save_state();
    }
    mark(setup, "rec.default");
    gap();
    rule();

    // 20-21. The debug log.
    label(pal, tx.c(kTxDebug));
    gap();
    if (choice(pal, fmt::format("{}##debug", tx[settings.debug_log ? kTxOn : kTxOff]).c_str(),
               settings.debug_log, kSwitch)) {
        toggle_debug_log();
    }
    mark(setup, "debug.switch");
    rule();

    // 22. CLEAR PLAYLIST
    if (ImGui::Button(tx.c(kTxClearPlaylist))) clear_playlist();
    mark(setup, "clear");
    rule();

    // 23. The version.
    ImGui::TextUnformatted(fmt::format("Version : v0.13.0 ({})", build_info::commit).c_str());
}

}  // namespace ui
