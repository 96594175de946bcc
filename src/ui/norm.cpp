// The normalisation gain of each entry: from its ReplayGain tags, else from the loudness the
// library store holds, by the track or the album rule; measurements are queued when it is
// missing and applied when they come back.
#include <sys/stat.h>

#include "backend.h"
#include "dlog.h"
#include "host/host.h"
#include "library.h"
#include "loudness.h"
#include "pools.h"
#include "ui/app.h"
#include "util/file_writer.h"

namespace ui {
namespace {

// A loudness can come from three places here: the entry's tags, the writes still waiting in
// playback.loudness_queued, and the library store. apply_current_norm asks resolve_gain for a gain
// and, when there is none, has ensure_norm_job send the unmeasured entries to the pool. The result
// returns through norm_rx to on_norm_done, which queues the loudness for the store and sets the
// gain on the playing or incoming entry. norm_in_flight holds the ids from the sending of a job to
// its result, so a request for one of them is turned away meanwhile. The writer thread's replies
// clear the queued values.
NormJobMember member_of(const Track& t) {
    NormJobMember m;
    m.id = t.id;
    if (const auto* p = t.source.file()) {
        m.source = *p;
        m.library_path = lossy_text(*p);
        struct stat st {};
        if (::stat(p->c_str(), &st) == 0) {
            m.size = static_cast<uint64_t>(st.st_size);
            // A time before 1970 becomes -1. When stat fails, size and mtime keep the values
            // NormJobMember starts with.
            m.mtime = st.st_mtime >= 0 ? static_cast<int64_t>(st.st_mtime) : -1;
        }
    } else {
        m.source = *t.source.memory();
    }
    return m;
}

}  // namespace

// Looks in the queued writes before the store: queue_loudness returns before its write has run, so
// until then the store would give an older value or none. Entries that are not files have no
// library key and get nothing.
std::optional<loudness::Loudness> App::track_loudness(size_t i) const {
    if (i >= playlist.tracks.size() || !library) return std::nullopt;
    const auto* p = playlist.tracks[i].source.file();
    if (!p) return std::nullopt;
    const std::string key = lossy_text(*p);
    if (auto q = playback.loudness_queued.find(key); q != playback.loudness_queued.end())
        return loudness::Loudness{q->second.integrated, q->second.true_peak};
    auto l = library->get_loudness(key);
    if (!l) return std::nullopt;
    return loudness::Loudness{l->first, l->second};
}

void App::register_orphans(std::vector<std::filesystem::path> paths,
                           std::vector<loudness::TagsMeta> tags) {
    if (!library || paths.empty()) return;
    // Written on the writer thread, before any loudness queued for these files later.
    util::file_writer().call([store = library, paths = std::move(paths), tags = std::move(tags)] {
        (void)store->upsert_orphans(paths, tags);
    });
}

void App::queue_loudness(std::vector<std::pair<std::string, loudness::Loudness>> items) {
    if (!library || items.empty()) return;
    // Each batch has its own number, kept beside every value it queues, so that a reply can be
    // matched to the write that caused it.
    const std::uint64_t write = ++playback.loudness_writes;
    std::vector<std::string> paths;
    paths.reserve(items.size());
    for (const auto& [path, l] : items) {
        playback.loudness_queued[path] = {l.integrated, l.true_peak, write};
        paths.push_back(path);
    }
    // The paths travel apart from the items so that they can be moved into the reply once the
    // write has returned, whatever its outcome.
    util::file_writer().call([store = library, tx = store_reply_tx, write, items = std::move(items),
                              paths = std::move(paths)]() mutable {
        (void)store->set_loudness_many(items);
        tx.send(LoudnessWritten{write, std::move(paths)});
    });
}

// Written or refused, the store now answers for these paths (a later write of a path keeps
// its own queued value).
void App::on_loudness_written(const LoudnessWritten& w) {
    for (const auto& path : w.paths) {
        auto q = playback.loudness_queued.find(path);
        // If a path was queued by write 4 and again by write 5, the reply to 4 leaves the entry
        // alone and the reply to 5 removes it.
        if (q != playback.loudness_queued.end() && q->second.write == w.write)
            playback.loudness_queued.erase(q);
    }
}

// Tags win over measured loudness, and nullopt means that no gain is known yet or that
// normalisation is off. Nothing is queued from here; callers that want a measurement follow up
// with ensure_norm_job.
std::optional<float> App::resolve_gain(size_t i, const std::vector<uint8_t>* bytes) const {
    if (!settings.normalize || i >= playlist.tracks.size()) return std::nullopt;
    const Track& t = playlist.tracks[i];
    std::optional<float> rg_track = t.rg_track, rg_album = t.rg_album;
    // Tags probed from the bytes replace both stored values, even when the probe finds none.
    if (bytes) {
        auto m = loudness::probe_tags(*bytes);
        rg_track = m.rg_track;
        rg_album = m.rg_album;
    }
    auto mode = settings.norm_mode != 0 ? loudness::NormMode::Album : loudness::NormMode::Track;
    std::optional<float> tag = mode == loudness::NormMode::Album ? rg_album : rg_track;
    if (tag) return loudness::db_to_gain(*tag);
    std::vector<std::optional<loudness::Loudness>> stored;
    if (mode == loudness::NormMode::Album) {
        if (!t.album) return std::nullopt;
        for (size_t k = 0; k < playlist.tracks.size(); ++k) {
            if (playlist.tracks[k].album != t.album) continue;
            auto l = track_loudness(k);
            // One unmeasured member is enough to withhold the album gain, since a gain from part
            // of the album would change as the rest came in.
            if (!l) return std::nullopt;
            stored.push_back(l);
        }
    } else {
        stored.push_back(track_loudness(i));
    }
    return loudness::entry_gain(mode, rg_track, rg_album, t.album.has_value(), stored,
                                settings.target_lufs);
}

// Sends one job for whatever entry i still needs. In album mode, an album of 10 entries with 7
// known gives album_len 10, 7 pairs in known and the other 3 as members. Without an album, or in
// track mode, the entry alone is measured.
void App::ensure_norm_job(size_t i) {
    if (i >= playlist.tracks.size() || playback.norm_in_flight.count(playlist.tracks[i].id)) return;
    const Track& t = playlist.tracks[i];
    NormJob job;
    std::vector<size_t> missing;
    if (settings.norm_mode != 0 && t.album) {
        for (size_t k = 0; k < playlist.tracks.size(); ++k) {
            if (playlist.tracks[k].album != t.album) continue;
            ++job.album_len;
            if (auto l = track_loudness(k))
                job.known.emplace_back(l->integrated, l->true_peak);
            else
                missing.push_back(k);
        }
        if (missing.empty()) return;
    } else {
        if (track_loudness(i)) return;
        missing.push_back(i);
    }
    for (size_t k : missing) {
        const auto& src = playlist.tracks[k].source;
        // Entries with neither a file nor bytes in memory, such as streams, cannot be measured and
        // are left out; if nobody remains, no job is sent.
        if (!src.file() && !src.memory()) continue;
        job.members.push_back(member_of(playlist.tracks[k]));
        playback.norm_in_flight.insert(playlist.tracks[k].id);
    }
    if (job.members.empty()) return;
    job.target = t.id;
    job.target_lufs = settings.target_lufs;
    job.album_mode = settings.norm_mode != 0;
    if (!norm_pool || !norm_pool->send(std::move(job))) playback.norm_in_flight.clear();
}

void App::apply_current_norm() {
    if (!valid(playlist.current) || !player) return;
    if (!settings.normalize) {
        player->set_track_gain(1.0f);
        // The volume is set again so that the new gain is heard, but only when idle: during a
        // transition the volume belongs to the transition.
        if (playback.trans.phase == Phase::Idle) player->set_volume(effective_volume());
        return;
    }
    auto bytes = track_bytes(*playlist.current);
    auto gain = resolve_gain(*playlist.current, bytes ? &*bytes : nullptr);
    if (gain) {
        player->set_track_gain(*gain);
        if (playback.trans.phase == Phase::Idle) player->set_volume(effective_volume());
    } else {
        // The gain in use stays as it is until on_norm_done brings the measured one.
        ensure_norm_job(*playlist.current);
    }
}

void App::take_norm_results() {
    while (auto done = norm_rx.try_recv())
        on_norm_done(*done);
}

void App::on_norm_done(const NormDone& d) {
    // The measurements are kept before any early return, so they serve later plays even if
    // normalisation was switched off or the target is no longer playing.
    if (!d.store.empty()) {
        std::vector<std::pair<std::string, loudness::Loudness>> items;
        items.reserve(d.store.size());
        for (const auto& item : d.store)
            items.emplace_back(item.path, item.loudness);
        queue_loudness(std::move(items));
    }
    playlist.measured_ids.insert(d.measured.begin(), d.measured.end());
    for (uint64_t id : d.members)
        playback.norm_in_flight.erase(id);
    playback.norm_in_flight.erase(d.target);
    if (!settings.normalize || !player) return;
    // The target is compared by id because playlist indexes may have shifted since the job was
    // sent. A target that is neither current nor fading in gets no gain now.
    if (valid(playlist.current) && playlist.tracks[*playlist.current].id == d.target) {
        player->set_track_gain(d.gain);
        if (playback.trans.phase == Phase::Idle) player->set_volume(effective_volume());
        dlog::info("[Kavri] normalisation : gain {:.2f} appliqué ({})", d.gain,
                   playlist.tracks[*playlist.current].name);
    } else if (playback.trans.phase == Phase::Outgoing && playback.trans.crossfade &&
               playback.trans.xfade_ok && valid(playback.trans.target) &&
               playlist.tracks[playback.trans.target].id == d.target) {
        player->xfade_set_gain(d.gain);
        dlog::info("[Kavri] normalisation : gain {:.2f} appliqué au crossfade ({})", d.gain,
                   playlist.tracks[playback.trans.target].name);
    }
}

}  // namespace ui
