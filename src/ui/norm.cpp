// The normalisation gain of each entry: from its ReplayGain tags, else from the loudness the
// library store holds, by the track or the album rule; measurements are queued when it is
// missing and applied when they come back.
#include <span>

#include "dlog.h"
#include "ui/app.h"

namespace ui {

std::optional<loudness::Loudness> App::track_loudness(size_t i) const {
    if (i >= tracks.size() || !tracks[i].source.file()) return std::nullopt;
    // The library store is not part of the object yet: without a store nothing is stored.
    return std::nullopt;
}

void App::register_orphans(const std::vector<std::filesystem::path>& paths,
                           const std::vector<loudness::TagsMeta>& tags) {
    // Without a library store there is nothing to register.
    (void)paths;
    (void)tags;
}

std::optional<float> App::resolve_gain(size_t i, const std::vector<uint8_t>* bytes) const {
    if (!normalize || i >= tracks.size()) return std::nullopt;
    const Track& t = tracks[i];
    std::optional<float> rg_track = t.rg_track, rg_album = t.rg_album;
    if (bytes) {
        auto m = loudness::probe_tags(*bytes);
        rg_track = m.rg_track;
        rg_album = m.rg_album;
    }
    auto mode = norm_mode != 0 ? loudness::NormMode::Album : loudness::NormMode::Track;
    std::optional<float> tag = mode == loudness::NormMode::Album ? rg_album : rg_track;
    if (tag) return loudness::db_to_gain(*tag);
    std::vector<std::optional<loudness::Loudness>> stored;
    if (mode == loudness::NormMode::Album) {
        if (!t.album) return std::nullopt;
        for (size_t k = 0; k < tracks.size(); ++k) {
            if (tracks[k].album != t.album) continue;
            auto l = track_loudness(k);
            if (!l) return std::nullopt;
            stored.push_back(l);
        }
    } else {
        stored.push_back(track_loudness(i));
    }
    return loudness::entry_gain(mode, rg_track, rg_album, t.album.has_value(), stored, target_lufs);
}

void App::ensure_norm_job(size_t i) {
    if (i >= tracks.size() || norm_in_flight.count(tracks[i].id)) return;
    const Track& t = tracks[i];
    std::vector<size_t> missing;
    if (norm_mode != 0 && t.album) {
        for (size_t k = 0; k < tracks.size(); ++k)
            if (tracks[k].album == t.album && !track_loudness(k)) missing.push_back(k);
    } else if (!track_loudness(i)) {
        missing.push_back(i);
    }
    std::erase_if(missing,
                  [&](size_t k) { return tracks[k].source.stream() || tracks[k].source.radio(); });
    if (missing.empty()) return;
    // The normalisation pool is not part of the object yet: without a pool the job is
    // dropped and nothing stays in flight.
    norm_in_flight.clear();
}

void App::apply_current_norm() {
    if (!valid(current) || !player) return;
    if (!normalize) {
        player->set_track_gain(1.0f);
        if (trans.phase == Phase::Idle) player->set_volume(effective_volume());
        return;
    }
    auto bytes = track_bytes(*current);
    auto gain = resolve_gain(*current, bytes ? &*bytes : nullptr);
    if (gain) {
        player->set_track_gain(*gain);
        if (trans.phase == Phase::Idle) player->set_volume(effective_volume());
    } else {
        ensure_norm_job(*current);
    }
}

}  // namespace ui
