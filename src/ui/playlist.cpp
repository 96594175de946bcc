// The playlist's edits. Every edit keeps the indices held beside the list (current,
// selected, the transition's target, the pending seek, the preload slot and the radio
// indices) on their entries, by id.
#include "ui/playlist.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "backend.h"
#include "dlog.h"
#include "library.h"
#include "loudness.h"
#include "ui/app.h"
#include "util/utf8.h"

namespace ui {

// ---------------------------------------------------------------------------------------------
// Text helpers

bool is_utf8(std::string_view s) {
    return util::is_utf8(s);
}

std::string lossy_text(const std::filesystem::path& p) {
    return util::lossy_utf8(p.native());
}

std::optional<std::string> exact_text(const std::filesystem::path& p) {
    if (!is_utf8(p.native())) return std::nullopt;
    return p.native();
}

std::string last_component(std::string_view path) {
    // Trailing slashes go first, or the last component would come out empty: "/a/b//" gives "b",
    // while "/" alone gives an empty text.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return util::lossy_utf8(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::filesystem::path> dropped_file_paths(
    std::span<const std::filesystem::path> dropped) {
    static constexpr std::string_view kExt[] = {".flac", ".opus", ".mp3", ".wav", ".ogg"};
    std::vector<std::filesystem::path> out;
    for (const auto& p : dropped) {
        // Compared with case, so "a.MP3" is left out. The order of the drop and its repeats are
        // kept.
        std::string ext = p.extension().native();
        if (std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt)) out.push_back(p);
    }
    return out;
}

std::string fmt_opt(std::optional<size_t> v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// ---------------------------------------------------------------------------------------------
// Indices that follow their entry

namespace {

// Remembers the ids behind every index held beside the playlist; after an edit, each index
// becomes the position of its entry, or none when the entry is gone.
class IndexKeeper {
  public:
    // Built before the edit, while the indices still point at their entries. The order of the keep
    // calls is the order in which restore reads ids_: current, selected, radio_prev,
    // radio_pending. The preload needs no slot, as it carries its own id.
    explicit IndexKeeper(App& a) : a_(a) {
        keep(a.playlist.current);
        keep(a.playlist.selected);
        keep(a.playlist.radio_prev);
        keep(a.playlist.radio_pending);
        // Left empty when the target is out of range, and restore then ends the transition.
        if (a.playback.trans.phase != Phase::Idle && a.valid(a.playback.trans.target))
            target_ = a.playlist.tracks[a.playback.trans.target].id;
        if (a.playback.pending_seek && a.valid(a.playback.pending_seek->index))
            seek_ = a.playlist.tracks[a.playback.pending_seek->index].id;
    }

    // `current` and `selected` are handled by the caller when it has its own rule.
    void restore(bool indices = true) {
        std::unordered_map<uint64_t, size_t> pos;
        pos.reserve(a_.playlist.tracks.size());
        for (size_t i = a_.playlist.tracks.size(); i-- > 0;)
            pos[a_.playlist.tracks[i].id] = i;
        auto find = [&](std::optional<uint64_t> id) -> std::optional<size_t> {
            if (!id) return std::nullopt;
            auto it = pos.find(*id);
            if (it == pos.end()) return std::nullopt;
            return it->second;
        };
        // With false, current and selected still hold their old numbers after this call, and the
        // caller must correct them.
        if (indices) {
            a_.playlist.current = find(ids_[0]);
            a_.playlist.selected = find(ids_[1]);
        }
        a_.playlist.radio_prev = find(ids_[2]);
        a_.playlist.radio_pending = find(ids_[3]);
        if (a_.playback.trans.phase != Phase::Idle) {
            if (auto t = find(target_)) {
                a_.playback.trans.target = *t;
            } else {
                // The entry being switched to is gone: the transition ends here.
                a_.playback.trans = Transition{};
                if (a_.player) {
                    a_.player->xfade_cancel();
                    a_.player->set_volume(a_.effective_volume());
                }
            }
        }
        if (a_.playback.pending_seek) {
            if (auto s = find(seek_))
                a_.playback.pending_seek->index = *s;
            else
                a_.playback.pending_seek.reset();
        }
        if (a_.playback.preload) {
            if (auto p = find(a_.playback.preload->id))
                a_.playback.preload->index = *p;
            else
                a_.playback.preload.reset();
        }
    }

    std::optional<uint64_t> id(size_t k) const { return ids_[k]; }

  private:
    void keep(std::optional<size_t> i) {
        // ids_ has four places, one for each keep call in the constructor; another call needs a
        // larger array.
        ids_[n_++] =
            a_.valid(i) ? std::optional<uint64_t>(a_.playlist.tracks[*i].id) : std::nullopt;
    }
    App& a_;
    std::array<std::optional<uint64_t>, 4> ids_{};
    size_t n_ = 0;
    std::optional<uint64_t> target_;
    std::optional<uint64_t> seek_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Edits

void App::playlist_changed() {
    // Without a frame stamp view_indices rebuilds its list at the next call, even within the same
    // frame. An edit that skips this would leave the view with stale indices until the next frame.
    main_view.view_cache_frame.reset();
}

std::optional<size_t> App::index_of_id(uint64_t id) const {
    for (size_t i = 0; i < playlist.tracks.size(); ++i)
        if (playlist.tracks[i].id == id) return i;
    return std::nullopt;
}

loudness::TagsMeta App::file_tags_of(const std::filesystem::path& p) const {
    return loudness::file_tags(p);
}

// Works in passes: refuse unusable paths, read the tags, append the entries, then register the
// files. A path already in the list is added again, as a separate entry with its own id.
void App::push_tracks(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return;
    std::vector<std::filesystem::path> ok;
    ok.reserve(paths.size());
    for (const auto& p : paths) {
        // playlist_paths leaves out such a path, so an entry made from it would be missing there.
        if (!is_utf8(p.native())) {
            dlog::warn("[playlist] nom de fichier non UTF-8 ignoré : {}", lossy_text(p));
            continue;
        }
        // A missing file is kept (its folder may come back); a folder, a FIFO or a device is
        // not a song.
        std::error_code ec;
        // The error_code form does not throw. A path whose status cannot be read counts as not
        // existing and is kept, like a missing one; a symbolic link is judged by what it points
        // to.
        auto st = std::filesystem::status(p, ec);
        if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
            dlog::warn("[playlist] pas un fichier ordinaire, ignoré : {}", lossy_text(p));
            continue;
        }
        ok.push_back(p);
    }
    // The tags are read once and serve both the library registration and the entry.
    std::vector<loudness::TagsMeta> tags;
    tags.reserve(ok.size());
    for (const auto& p : ok)
        tags.push_back(file_tags_of(p));
    std::vector<loudness::TagsMeta> registered = tags;  // the entries take the originals
    for (size_t k = 0; k < ok.size(); ++k) {
        auto& m = tags[k];
        Track t;
        t.duration = m.duration;
        t.album = std::move(m.album);
        t.artist = std::move(m.artist);
        t.title = std::move(m.title);
        t.rg_track = m.rg_track;
        t.rg_album = m.rg_album;
        t.name = last_component(ok[k].native());
        t.source.kind = TrackSource::File{ok[k]};
        t.id = playlist.next_track_id++;
        playlist.tracks.push_back(std::move(t));
        if (track_loudness(playlist.tracks.size() - 1))
            playlist.measured_ids.insert(playlist.tracks.back().id);
    }
    // Queued after the lookups above: made while its commit runs, they would wait for it.
    register_orphans(ok, std::move(registered));
    playlist_changed();
    save_state();
}

void App::handle_dropped_files(const std::vector<std::string>& dropped) {
    std::vector<std::filesystem::path> paths(dropped.begin(), dropped.end());
    push_tracks(dropped_file_paths(paths));
}

// Current and selected follow rules of their own here: removing the current entry ejects it, and
// removing the selected one selects the last row. The other indices go through IndexKeeper, built
// before the erase.
void App::remove_track(size_t i) {
    if (i >= playlist.tracks.size()) return;
    IndexKeeper keep(*this);
    bool was_current = playlist.current == i;
    auto old_selected = playlist.selected;
    radio.meta.erase(playlist.tracks[i].id);
    playlist.tracks.erase(playlist.tracks.begin() + static_cast<std::ptrdiff_t>(i));
    playlist_changed();
    playback.preload.reset();
    keep.restore(false);
    if (was_current) {
        if (player) player->eject();
        playlist.current.reset();
        playback.trans = Transition{};
        playback.displayed_pos = 0.0f;
        playback.pos_anchor.reset();
    } else if (playlist.current && *playlist.current > i) {
        // The entries after i moved down by one: with current at 5, removing 2 makes it 4.
        --*playlist.current;
    }
    // With four entries and row 1 selected, removing it selects row 2, the last of the three left;
    // an emptied list selects none.
    if (old_selected == i)
        playlist.selected = playlist.tracks.empty()
                                ? std::nullopt
                                : std::optional<size_t>(playlist.tracks.size() - 1);
    else if (playlist.selected && *playlist.selected > i)
        --*playlist.selected;
    save_state();
}

// `to` is the entry's final position: [A, B, C, D] from 0 to 2 gives [B, C, A, D]. After the erase
// `to` is at most the new size, so the insert stays in range.
void App::reorder(size_t from, size_t to) {
    if (from >= playlist.tracks.size() || to >= playlist.tracks.size() || from == to) return;
    dlog::info("[reorder] {} -> {} (drag_from={})", from, to, fmt_opt(main_view.drag_from));
    IndexKeeper keep(*this);
    Track t = std::move(playlist.tracks[from]);
    playlist.tracks.erase(playlist.tracks.begin() + static_cast<std::ptrdiff_t>(from));
    playlist.tracks.insert(playlist.tracks.begin() + static_cast<std::ptrdiff_t>(to), std::move(t));
    playlist_changed();
    keep.restore();
    save_state();
}

// Sorts the view's entries among the places the view already occupies; entries outside it do not
// move. With view {1, 3, 4} and 5, 60 and 0 s, place 1 gets the entry from 3, place 3 the one from
// 1, and place 4 keeps its own. `view` must not hold an index twice, as that entry would be moved
// from twice.
void App::sort_playlist_by_listen(const std::vector<size_t>& view) {
    if (view.size() < 2) return;
    std::vector<double> secs(view.size(), 0.0);
    for (size_t k = 0; k < view.size(); ++k) {
        // Checked before a single entry moves, so a stale view leaves the list as it was.
        if (view[k] >= playlist.tracks.size()) return;
        // Entries without a key or a recorded time count as 0 s and sink to the end, in list
        // order.
        if (auto key = listen_key(view[k])) {
            auto it = playback.listen_map.find(*key);
            if (it != playback.listen_map.end()) secs[k] = it->second;
        }
    }
    std::vector<size_t> order(view.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (secs[a] != secs[b]) return secs[a] > secs[b];
        return view[a] < view[b];
    });
    IndexKeeper keep(*this);
    // Two passes through a second vector: assigned in place, an entry could overwrite one that
    // still has to move.
    std::vector<Track> moved(view.size());
    for (size_t k = 0; k < view.size(); ++k)
        moved[k] = std::move(playlist.tracks[view[order[k]]]);
    for (size_t k = 0; k < view.size(); ++k)
        playlist.tracks[view[k]] = std::move(moved[k]);
    // `view` may be the cache itself, as when header_click calls this; the call drops the frame
    // stamp and leaves the cached indices in place.
    playlist_changed();
    keep.restore();
    main_view.scroll_request.reset();
    save_state();
    dlog::info("[playlist] tri par temps d'écoute ({} pistes de la vue courante)", view.size());
}

// The indices are dropped by hand and no IndexKeeper is used, so a new index field must be reset
// here too. next_track_id keeps counting: an id from before the clear cannot match a new entry.
void App::clear_playlist() {
    if (player) player->eject();
    playlist.tracks.clear();
    radio.meta.clear();
    radio.opening.clear();
    playlist_changed();
    playlist.current.reset();
    playlist.selected.reset();
    playlist.radio_prev.reset();
    playlist.radio_pending.reset();
    playback.pending_seek.reset();
    playback.preload.reset();
    playback.trans = Transition{};
    playlist.measured_ids.clear();
    main_view.drag_from.reset();
    main_view.scroll_request.reset();
    playback.displayed_pos = 0.0f;
    playback.pos_anchor.reset();
    save_state();
}

// Memory, stream and radio entries are left out, as are paths that are not valid UTF-8, so
// positions here need not match playlist indices.
std::vector<std::string> App::playlist_paths() const {
    std::vector<std::string> out;
    for (const auto& t : playlist.tracks)
        if (const auto* p = t.source.file())
            if (auto text = exact_text(*p)) out.push_back(std::move(*text));
    return out;
}

// Gives a file's contents or a copy of the bytes in memory; an index out of range, a stream or a
// radio gives none.
std::optional<std::vector<uint8_t>> App::track_bytes(size_t i) const {
    if (i >= playlist.tracks.size()) return std::nullopt;
    const auto& src = playlist.tracks[i].source;
    if (const auto* p = src.file()) return read_bytes(*p, nullptr, playback.whole_file_max);
    if (const auto* m = src.memory()) return *m;
    return std::nullopt;
}

}  // namespace ui
