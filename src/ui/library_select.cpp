// The library window's selection and sending tracks to the playlist.

#include "ui/app.h"

#include "dlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace ui {

// Keeps the selection as a set of paths with an anchor for shift ranges, and turns it into
// playlist entries. The set has no order of its own, so the order of a range or of the tracks sent
// comes from the visible list passed in. Both ways of sending go through push_lib_tracks, which
// appends to the playlist with whatever tags the store can give at once, and then decide what to
// play.
void App::lib_apply_click(size_t index, const std::string& path,
                          const std::vector<std::string>& visible, bool ctrl, bool shift) {
    if (shift && lib.anchor) {
        auto it = std::find(visible.begin(), visible.end(), *lib.anchor);
        if (it != visible.end() && index < visible.size()) {
            size_t j = static_cast<size_t>(it - visible.begin());
            lib.sel.clear();
            // The anchor stays put, so further shift clicks turn around it: with the anchor at 5,
            // clicks at 8 and then 3 select 5 to 8, then 3 to 5.
            for (size_t k = std::min(j, index); k <= std::max(j, index); ++k)
                lib.sel.insert(visible[k]);
            return;
        }
    }
    if (ctrl) {
        // A toggle leaves the anchor alone, so a later shift click still starts from the earlier
        // one.
        if (!lib.sel.erase(path)) lib.sel.insert(path);
        return;
    }
    lib.sel = {path};
    lib.anchor = path;
}

void App::lib_select_all() {
    const auto& visible = lib_view_tracks();
    lib.sel = std::unordered_set<std::string>(visible.begin(), visible.end());
    lib.anchor = visible.empty() ? std::nullopt : std::optional<std::string>(visible.front());
}

void App::send_selected_to_player(const std::vector<std::string>& visible) {
    if (lib.sel.empty()) return;
    std::vector<std::string> paths;
    for (const auto& p : visible)
        if (lib.sel.contains(p)) paths.push_back(p);
    // None of the selected tracks is in view, so they are sent in the set's own, unspecified
    // order.
    if (paths.empty()) paths.assign(lib.sel.begin(), lib.sel.end());
    push_lib_tracks(paths);
    const std::filesystem::path first = paths.front();
    // Searched from the end because the tracks were just appended: if the file was already in the
    // playlist, its new copy is played.
    for (size_t i = playlist.tracks.size(); i-- > 0;) {
        const auto* f = playlist.tracks[i].source.file();
        if (f && *f == first) {
            play_index_at(i, effective_volume());
            return;
        }
    }
}

void App::send_one_queued(const std::string& path) {
    push_lib_tracks({path});
    // A loaded track that is not stopped is left alone, and the new one waits at the end of the
    // playlist.
    if (valid(playlist.current) && player && player->has_track() && !player->is_stopped()) return;
    if (!playlist.tracks.empty()) play_index_at(playlist.tracks.size() - 1, effective_volume());
}

void App::push_lib_tracks(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<bool> measured;
    std::optional<std::vector<std::optional<loudness::TagsMeta>>> stored;
    // When this gives nothing, the tracks are still added, without tags or duration.
    if (library) stored = library->get_tags_many_try(paths, &measured);
    for (size_t k = 0; k < paths.size(); ++k) {
        const std::filesystem::path p = paths[k];
        Track t;
        t.name = last_component(p.native());
        if (t.name.empty()) t.name = lossy_text(p);
        if (stored && (*stored)[k]) {
            auto& m = *(*stored)[k];
            t.duration = m.duration;
            t.artist = std::move(m.artist);
            t.title = std::move(m.title);
            t.album = std::move(m.album);
            t.rg_track = m.rg_track;
            t.rg_album = m.rg_album;
        }
        t.source.kind = TrackSource::File{p};
        t.id = playlist.next_track_id++;
        if (stored && k < measured.size() && measured[k]) playlist.measured_ids.insert(t.id);
        // The id and this test are taken before t is moved into the playlist. The probe job
        // carries the id rather than a position.
        bool probe = !t.duration && tag_pool;
        uint64_t id = t.id;
        playlist.tracks.push_back(std::move(t));
        if (probe) (void)tag_pool->send(TagProbeJob{p, id});
    }
    save_state();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    dlog::info("[perf] push_lib_tracks : {} pistes en {:.1f} ms", paths.size(), ms);
}

}  // namespace ui
