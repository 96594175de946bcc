// Moving the saved state in and out of ui::App: App::save_state, the only writer of
// playlist.json, and the restore step of start-up.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "backend.h"
#include "copper.h"
#include "dlog.h"
#include "pools.h"
#include "ui/app.h"
#include "util/file_writer.h"
#include "util/fs.h"

namespace ui {
namespace {

// Clamps list positions [from, to) into the block when the list reaches `need` values.
void load_positions(std::vector<float>& block, const FloatList& list, std::span<const Range> ranges,
                    size_t need, size_t from, size_t to) {
    if (list.size() < need) return;
    for (size_t k = from; k < to && k < block.size(); ++k)
        block[k] = std::clamp(list[k], ranges[k].lo, ranges[k].hi);
}

// A preset slot of an accepted length, completed to the block's length.
std::optional<FloatList> fill_slot(const std::optional<FloatList>& v, char scene) {
    if (!v) return std::nullopt;
    FloatList s = *v;
    switch (scene) {
        case 'q':
            if (s.size() != 9) return std::nullopt;
            return s;
        case 's':
            if (s.size() != 5) return std::nullopt;
            return s;
        case 'l':
            if (s.size() == 8) s.push_back(1.0f);
            if (s.size() != 9) return std::nullopt;
            return s;
        default:  // SEASCAPE 3
            if (s.size() != 13 && s.size() != 14 && s.size() != 29) return std::nullopt;
            if (s.size() == 13) s.push_back(0.0f);
            for (size_t k = s.size(); k < 29; ++k)
                s.push_back(kS3Default[k]);
            return s;
    }
}

PresetSlots fill_slots(const std::optional<PresetSlots>& p, char scene) {
    PresetSlots out;
    if (!p) return out;
    for (size_t k = 0; k < 3; ++k)
        out[k] = fill_slot((*p)[k], scene);
    return out;
}

}  // namespace

util::Status keep_previous(const std::filesystem::path& state_file,
                           const std::filesystem::path& prev) {
    auto read = util::read_file(state_file);
    if (!read) return util::err(read.error());
    std::string out = std::move(*read);
    // Entries only the older copy holds are added to the new one, so none is lost for good.
    if (auto older = util::read_file(prev)) {
        auto old_state = parse_state(*older);
        auto state = parse_state(out);
        if (old_state && state) {
            std::set<std::string> have(state->tracks.begin(), state->tracks.end());
            bool added = false;
            for (auto& t : old_state->tracks) {
                if (t.empty() || !have.insert(t).second) continue;
                state->tracks.push_back(std::move(t));
                added = true;
            }
            if (added) out = dump_state(*state);
        }
    }
    return util::write_atomic(prev, out);
}

SavedState App::saved_state() const {
    SavedState s;
    // A file name that is not valid UTF-8 is not written (it would not open again); the
    // saved indices skip it.
    std::vector<std::optional<size_t>> written(playlist.tracks.size());
    s.tracks.reserve(playlist.tracks.size());
    for (size_t i = 0; i < playlist.tracks.size(); ++i) {
        const Track& t = playlist.tracks[i];
        if (const auto* p = t.source.file()) {
            auto text = exact_text(*p);
            if (!text) {
                dlog::warn("[state] nom de fichier non UTF-8 non enregistré : {}", lossy_text(*p));
                continue;
            }
            written[i] = s.tracks.size();
            s.tracks.push_back(std::move(*text));
        } else {
            // A station entry with its station data; bytes in memory, stream addresses and a
            // station entry without data are written as the empty text.
            written[i] = s.tracks.size();
            std::string text;
            if (t.source.radio()) {
                if (auto it = radio.meta.find(t.id); it != radio.meta.end()) {
                    text = std::string(radio::kRadioPrefix) + it->second.to_json();
                }
            }
            s.tracks.push_back(std::move(text));
        }
    }
    if (valid(playlist.current)) s.current = written[*playlist.current];
    if (valid(playlist.selected)) s.selected = written[*playlist.selected];
    s.copper_mode = scenes.copper_mode;
    s.copper_v = 3;
    s.q3 = scenes.q3;
    s.q3_presets = scenes.q3_presets;
    s.s2 = scenes.s2;
    s.s2_presets = scenes.s2_presets;
    s.s3 = scenes.s3;
    s.s3_presets = scenes.s3_presets;
    s.l2 = scenes.l2;
    s.l2_presets = scenes.l2_presets;
    // The settings as the application holds them; the equaliser as the engine has it.
    static_cast<Settings&>(s) = settings;
    if (player) {
        s.eq_enabled = player->eq_enabled();
        s.eq_gains = player->eq_gains();
    }
    s.theme = theme;
    return s;
}

void App::save_state() {
    // The web server's list follows the playlist, even when nothing can be written.
    if (web.web_paths) web.web_paths->replace(playlist_paths());
    auto path = playlist_file();
    if (!path) return;
    // The writer creates the folder. The file is set aside or copied at most once a run, with
    // nothing of ours still queued for it.
    std::error_code ec;
    if (state_set_aside || state_keep_prev) util::file_writer().flush();
    if (state_set_aside) {
        // The unreadable file is kept aside (replacing an older one) rather than overwritten.
        auto bad = set_aside_path(*path);
        std::filesystem::rename(*path, bad, ec);
        if (ec && std::filesystem::exists(*path)) {
            dlog::warn("[state] {} ne peut être mis de côté ({}) — état non enregistré",
                       path->string(), ec.message());
            return;
        }
        dlog::warn("[state] fichier d'état illisible conservé sous {}", bad.string());
        state_set_aside = false;
    }
    if (state_keep_prev) {
        auto prev = prev_path(*path);
        if (auto st = keep_previous(*path, prev); !st)
            dlog::warn("[state] copie de {} impossible ({})", prev.string(), st.error());
        state_keep_prev = false;
    }
    std::string json;
    SavedState s = saved_state();
    try {
        json = dump_state(s);
    } catch (const std::exception&) {
        return;
    }
    // The disk's wait is the writer thread's: only the write is timed, and a failed write is
    // left for the next save to mend.
    const size_t bytes = json.size();
    util::file_writer().replace(
        *path, std::move(json),
        [tracks = s.tracks.size(), bytes](const util::Status&,
                                          std::chrono::duration<double, std::milli> took) {
            if (took.count() > 20.0)
                dlog::info("[perf] save_state : {:.1f} ms ({} pistes, {} octets)", took.count(),
                           tracks, bytes);
        });
}

void App::restore_state() {
    auto r = read_state();
    if (r.unreadable) {
        state_set_aside = true;
        dlog::warn("[state] playlist.json illisible ({}) — valeurs par défaut", r.error);
    }
    if (r.state) restore_from(*r.state);
}

void App::restore_from(const SavedState& s) {
    // 1. Playlist entries. Saved indices follow their entry through skipped texts.
    std::vector<std::optional<size_t>> restored(s.tracks.size());
    size_t missing = 0, kept_away = 0;
    playlist.tracks.reserve(playlist.tracks.size() + s.tracks.size());
    for (size_t k = 0; k < s.tracks.size(); ++k) {
        const std::string& text = s.tracks[k];
        if (text.rfind(radio::kRadioPrefix, 0) == 0) {
            // A station entry that does not read is left out without a message.
            auto meta = radio::RadioMeta::from_json(std::string_view(text).substr(6));
            if (!meta) continue;
            Track t;
            t.name = meta->name;
            t.source.kind = TrackSource::Radio{meta->url};
            t.id = playlist.next_track_id++;
            radio.meta[t.id] = std::move(meta.value());
            restored[k] = playlist.tracks.size();
            playlist.tracks.push_back(std::move(t));
            continue;
        }
        if (text.empty()) continue;
        std::filesystem::path p(text);
        std::error_code ec;
        const bool present = std::filesystem::is_regular_file(p, ec);
        // An entry whose folder is away (a disk not plugged in, its mount point empty) stays
        // for when it comes back; one whose folder is there without it is gone.
        const bool away = !present && util::folder_unavailable(p.parent_path());
        if (!present && !away) {
            ++missing;
            continue;
        }
        if (away) ++kept_away;
        Track t;
        t.name = last_component(p.native());
        t.source.kind = TrackSource::File{std::move(p)};
        t.id = playlist.next_track_id++;
        restored[k] = playlist.tracks.size();
        playlist.tracks.push_back(std::move(t));
        if (track_loudness(playlist.tracks.size() - 1))
            playlist.measured_ids.insert(playlist.tracks.back().id);
        if (tag_pool && present)
            (void)tag_pool->send(
                TagProbeJob{*playlist.tracks.back().source.file(), playlist.tracks.back().id});
    }
    playlist_changed();
    if (kept_away > 0)
        dlog::warn("[state] {} entrée(s) conservée(s) : dossier absent ou vide", kept_away);
    if (missing > 0) {
        // The file as read is kept beside the next save, with what the older copy held.
        state_keep_prev = true;
        dlog::warn(
            "[state] {} fichier(s) introuvable(s) ignoré(s) à la restauration — "
            "liste précédente conservée sous playlist.json.prev",
            missing);
    }
    auto map = [&](std::optional<std::uint64_t> v) -> std::optional<size_t> {
        if (!v || *v >= restored.size()) return std::nullopt;
        return restored[*v];
    };
    // 2. Current entry and position.
    playlist.current = map(s.current);
    playlist.selected = map(s.selected);
    settings.last_pos = s.last_pos;
    if (playlist.current) {
        main_view.scroll_request = playlist.current;
        if (s.last_pos > 1.0) playback.pending_seek = PendingSeek{*playlist.current, s.last_pos};
    }
    // 3. Scene number.
    scenes.copper_mode = s.copper_mode ? copper::migrate_mode(*s.copper_mode, s.copper_v) : 0;
    if (scenes.copper_mode >= 19) scenes.copper_mode = 0;
    // 4. Scene blocks.
    if (s.q3) {
        load_positions(scenes.q3, *s.q3, kQ3Ranges, 6, 0, 6);
        load_positions(scenes.q3, *s.q3, kQ3Ranges, 9, 6, 9);
    }
    if (s.s2) load_positions(scenes.s2, *s.s2, kS2Ranges, 5, 0, 5);
    if (s.s3) {
        load_positions(scenes.s3, *s.s3, kS3Ranges, 13, 0, 13);
        load_positions(scenes.s3, *s.s3, kS3Ranges, 14, 13, 14);
        load_positions(scenes.s3, *s.s3, kS3Ranges, 29, 14, 29);
    }
    if (s.l2) {
        load_positions(scenes.l2, *s.l2, kL2Ranges, 8, 0, 8);
        load_positions(scenes.l2, *s.l2, kL2Ranges, 9, 8, 9);
    }
    // 5. Preset slots.
    scenes.q3_presets = fill_slots(s.q3_presets, 'q');
    scenes.s2_presets = fill_slots(s.s2_presets, 's');
    scenes.s3_presets = fill_slots(s.s3_presets, '3');
    scenes.l2_presets = fill_slots(s.l2_presets, 'l');
    // 6. Equaliser and 7. the other settings, each through its rule in the settings table.
    settings = s.restored();
    if (player) {
        player->eq_set_enabled(settings.eq_enabled);
        if (s.eq_gains.size() == player->eq_gains().size()) player->eq_set_all(s.eq_gains);
    }
    setup.vban_ips_text = settings.vban_ips;
    setup.vban_port_text = std::to_string(settings.vban_port);
    setup.vban_name_text = settings.vban_name;
    // 8. Volume to the engine.
    if (player) player->set_volume(effective_volume());
    // 9. Debug log.
    dlog::set_enabled(settings.debug_log);
    // 10. Theme.
    theme = s.theme;
    if (!is_builtin_name(theme.active) &&
        std::none_of(theme.user.begin(), theme.user.end(),
                     [&](const auto& u) { return u.first == theme.active; }))
        theme.active = "phosphore";
}

}  // namespace ui
