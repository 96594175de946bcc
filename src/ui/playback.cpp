// The playback controller: starting entries through the chosen transition, loading them
// with their gain, the next-entry rules, preloading, the per-frame transition and playback
// steps, and listening time. UI thread only; the engine is called directly.
#include "ui/playback.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "backend.h"
#include "dlog.h"
#include "ui/app.h"
#include "util/sat.h"

namespace ui {
namespace {

// Brings a playlist entry to the engine and chooses which one follows. next_track goes through
// start_transition_to, which either plays at once or sets up playback.trans for a fade or
// crossfade. play_index_at and load_track_at do the direct loading, with entry_audio giving whole
// bytes or an open file. After a load, preload_next sends a path to preload_reader on its own
// thread, and take_preload_replies puts the bytes that come back into a single slot, which a
// crossfade consumes. Pausing and seeking are refused while a transition runs.
double to_secs(backend::Duration d) {
    return std::chrono::duration<double>(d).count();
}

backend::Duration from_secs(double s) {
    return util::sat_secs(s);
}

}  // namespace

// Reads until read returns 0 rather than trusting file.size, which is only the first guess for the
// buffer. A 10000-byte file fills the buffer, which then grows to 20000 for the read that finds
// the end, and is cut back to 10000.
util::Result<std::vector<std::uint8_t>> read_whole(const util::OpenFile& file, std::uint64_t max) {
    if (file.size > max) return util::err("fichier trop grand");
    std::vector<std::uint8_t> bytes(static_cast<size_t>(file.size));
    size_t got = 0;
    for (;;) {
        // A full buffer must grow before the next read, because a read of zero bytes would return
        // 0 and pass for the end of the file. The floor of 4096 lets a file of reported size 0
        // start, as doubling 0 would not.
        if (got == bytes.size()) {
            if (bytes.size() > max) return util::err("fichier trop grand");
            bytes.resize(std::max<size_t>(bytes.size() * 2, 4096));
        }
        const ssize_t n = ::read(file.fd.get(), bytes.data() + got, bytes.size() - got);
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::err("lecture impossible");
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // The last buffer may be larger than max, so the bytes really read are checked as well: with a
    // max of 64, the buffer grows from 64 to 4096 and a 65th byte is caught here.
    if (got > max) return util::err("fichier trop grand");
    bytes.resize(got);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& p,
                                                    std::string* error, std::uint64_t max) {
    auto file = util::open_regular(p);
    if (!file) {
        if (error) *error = file.error();
        return std::nullopt;
    }
    auto bytes = read_whole(*file, max);
    if (!bytes) {
        if (error) *error = bytes.error();
        return std::nullopt;
    }
    return std::move(bytes.value());
}

void preload_reader(util::Receiver<std::filesystem::path> requests,
                    util::Sender<PreloadReply> replies, std::uint64_t whole_file_max) {
    while (auto path = requests.recv()) {
        auto t0 = std::chrono::steady_clock::now();
        std::optional<std::vector<uint8_t>> bytes;
        auto file = util::open_regular(*path);
        if (file && file->size > whole_file_max) {
            dlog::info("[preload-thread] {} : {} octets, lu depuis le disque à la lecture",
                       lossy_text(*path), file->size);
            // No reply is sent, so the preload slot keeps what it held.
            continue;
        }
        if (file) {
            // A failure to open or read leaves bytes empty, and the empty reply is still sent.
            if (auto whole = read_whole(*file, whole_file_max)) bytes = std::move(whole.value());
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        dlog::info("[preload-thread] {} : {} octets en {:.0f} ms", lossy_text(*path),
                   bytes ? bytes->size() : 0, ms);
        if (!replies.send({std::move(*path), std::move(bytes)})) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Starting entries

void App::start_transition_to(size_t i) {
    // A request made while a transition is running is dropped, not queued.
    if (i >= playlist.tracks.size() || playback.trans.phase != Phase::Idle) return;
    playlist.radio_relaunch.reset();
    // A radio entry skips the fades whatever the setting, since it has no audio to hand over
    // beforehand.
    if (playlist.tracks[i].source.radio() || settings.transition == TransitionMode::INSTANT) {
        play_index_at(i, effective_volume());
        return;
    }
    Transition t;
    t.phase = Phase::Outgoing;
    t.target = i;
    t.start = now();
    t.from = effective_volume();
    t.to = 0.0f;
    t.secs = settings.fade_secs;
    // A plain fade only records the target here; nothing is loaded yet and the current entry keeps
    // playing while its volume goes down.
    if (settings.transition == TransitionMode::FADE) {
        playback.trans = t;
        return;
    }
    // Crossfade: the incoming entry's bytes come from the preload slot when it holds them.
    const std::string& name = playlist.tracks[i].name;
    std::optional<EntryAudio> audio;
    // The slot is emptied whether or not it matches, so its bytes are used at most once. The match
    // is on the id, since the index may now belong to another entry.
    auto slot = std::move(playback.preload);
    playback.preload.reset();
    if (slot && slot->id == playlist.tracks[i].id) {
        audio = std::move(slot->bytes);
        dlog::info("[xfade] {} : preload utilisé", name);
    } else {
        if (!slot)
            dlog::info("[xfade] {} : aucun preload, fallback bloquant", name);
        else
            dlog::info("[xfade] {} : preload piste {} ≠ {}, fallback bloquant", name, slot->index,
                       i);
        // The file is read on the calling thread, which waits for it.
        auto read = entry_audio(i);
        if (read)
            audio = std::move(read.value());
        else
            dlog::eprintln(fmt::format("Erreur de crossfade {} : {}", name, read.error()));
    }
    bool ok = false;
    if (audio && player) {
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*audio);
        // The gain is worked out before the bytes are moved into the engine, as the tags are
        // probed in them. For an open file the pointer is null and the entry's own tags are used.
        auto gain = resolve_gain(i, bytes);
        auto r = bytes
                     ? player->xfade_start(name, std::move(*bytes))
                     : player->xfade_start_file(name, std::get<util::OpenFile>(std::move(*audio)));
        if (r) {
            ok = true;
            if (gain)
                player->xfade_set_gain(*gain);
            else
                ensure_norm_job(i);
        } else {
            dlog::eprintln(fmt::format("Erreur de crossfade {} : {}", name, r.error()));
            ensure_norm_job(i);
        }
    } else {
        ensure_norm_job(i);
    }
    // The transition starts even when the incoming entry was refused; xfade_ok records the outcome
    // for the steps that follow.
    t.crossfade = true;
    t.xfade_ok = ok;
    playback.trans = t;
}

// Asking for the entry that is already loaded resumes it if paused and otherwise does nothing, so
// it does not restart from the beginning.
void App::play_index_at(size_t i, float v) {
    if (i >= playlist.tracks.size() || !player) return;
    if (playlist.current == i && player->has_track() && !player->is_stopped()) {
        if (player->is_paused()) player->play();
        return;
    }
    if (!load_track_at(i, v)) return;
    // The seek can only follow a successful load. A pending seek for another entry is left in
    // place.
    if (playback.pending_seek && playback.pending_seek->index == i) {
        double s = playback.pending_seek->secs;
        playback.pending_seek.reset();
        player->seek(from_secs(s));
        settings.last_pos = s;
    }
    save_state();
}

// Returns false without touching playlist.current when the audio cannot be read or the engine
// refuses it. For a radio entry, true means only that opening has begun: current stays on the
// previous entry.
bool App::load_track_at(size_t i, float v) {
    if (i >= playlist.tracks.size() || !player) return false;
    // A radio still waiting to open is forgotten as soon as another entry is loaded.
    if (playlist.radio_pending != i) playlist.radio_pending.reset();
    const Track& t = playlist.tracks[i];
    util::Status r;
    if (t.source.radio()) {
        // The previous entry is remembered only if it differs from the radio itself.
        playlist.radio_prev =
            valid(playlist.current) && *playlist.current != i ? playlist.current : std::nullopt;
        playlist.selected = i;
        dlog::info(
            "[ui] webradio : ouverture de « {} » (piste {}, précédente : {}) — affichage inchangé "
            "tant que le flux n'est pas en lecture",
            t.name, i, fmt_opt(playlist.radio_prev));
        start_radio_stream(i);
        return true;
    }
    // The gain is given once the engine took the new entry: a refused load leaves the entry
    // that keeps playing at its own gain. The new chain is heard at it from set_volume on.
    float gain = 1.0f;
    if (const auto* url = t.source.stream()) {
        gain = resolve_gain(i, nullptr).value_or(1.0f);
        r = player->load_stream(*url);
    } else {
        auto audio = entry_audio(i);
        if (!audio) {
            const std::string what = t.source.file() ? lossy_text(*t.source.file()) : t.name;
            dlog::eprintln(fmt::format("Erreur de lecture {}: {}", what, audio.error()));
            dlog::warn("Erreur de lecture {}: {}", what, audio.error());
            return false;
        }
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&audio.value())) {
            gain = resolve_gain(i, bytes).value_or(1.0f);
            r = player->load(t.name, std::move(*bytes));
        } else {
            // Too large to read whole: the entry's own tags give the gain.
            gain = resolve_gain(i, nullptr).value_or(1.0f);
            r = player->load_file(t.name, std::get<util::OpenFile>(std::move(audio.value())));
        }
    }
    if (!r) {
        dlog::eprintln(fmt::format("Erreur de décodage {} : {}", t.name, r.error()));
        return false;
    }
    // From here on the engine holds the new entry, so the gain, current index and play counters
    // move to it together. The gain goes in before set_volume, and preload_next comes after
    // current is set because it picks from it.
    player->set_track_gain(gain);
    playlist.current = i;
    playlist.selected = i;
    player->set_volume(v);
    reset_play();
    // Called even when a gain was found; it returns at once if the loudness is already known.
    ensure_norm_job(i);
    preload_next();
    return true;
}

// Bytes held in memory are copied, because callers move the result into the engine and the
// playlist must keep its own. A file above whole_file_max is handed over open and unread; a stream
// is an error.
util::Result<EntryAudio> App::entry_audio(size_t i) const {
    if (i >= playlist.tracks.size()) return util::err("entrée absente");
    const TrackSource& src = playlist.tracks[i].source;
    if (const auto* m = src.memory()) return EntryAudio(*m);
    const auto* p = src.file();
    if (!p) return util::err("pas un fichier");
    auto file = util::open_regular(*p);
    if (!file) return util::err(file.error());
    if (file->size > playback.whole_file_max) return EntryAudio(std::move(file.value()));
    auto bytes = read_whole(*file, playback.whole_file_max);
    if (!bytes) return util::err(bytes.error());
    return EntryAudio(std::move(bytes.value()));
}

// ---------------------------------------------------------------------------------------------
// Choosing the next entry

std::optional<size_t> App::random_index(std::optional<size_t> base) {
    if (playlist.tracks.empty()) return std::nullopt;
    // A 64-bit linear congruential step, wrapping on overflow. The low bits of such a generator
    // repeat quickly, so the draw uses the upper 32.
    playback.shuffle_state =
        playback.shuffle_state * 6364136223846793005ull + 1442695040888963407ull;
    size_t n = playlist.tracks.size() - (valid(base) ? 1 : 0);
    // The base is the only entry, so it is the only possible answer.
    if (n == 0) return base;
    size_t k = static_cast<size_t>((playback.shuffle_state >> 32) % n);
    // Candidates are every index but the base, in ascending order.
    if (valid(base) && k >= *base) ++k;
    return k;
}

std::optional<size_t> App::next_index() {
    if (playback.shuffle)
        return random_index(valid(playlist.current) ? playlist.current : std::nullopt);
    if (!valid(playlist.current)) return std::nullopt;
    if (*playlist.current + 1 < playlist.tracks.size()) return *playlist.current + 1;
    if (playback.repeat) return playlist.current;
    return std::nullopt;
}

void App::stop_playback() {
    playback.trans = Transition{};
    if (player) player->stop();
    playback.displayed_pos = 0.0f;
    playback.pos_anchor.reset();
}

// Moves on from the current entry or, failing that, from the selected one; with neither, it starts
// at 0. After the last entry it wraps to 0 under repeat and stops otherwise.
void App::next_track() {
    std::optional<size_t> base = valid(playlist.current)    ? playlist.current
                                 : valid(playlist.selected) ? playlist.selected
                                                            : std::nullopt;
    if (playback.shuffle) {
        if (playlist.tracks.empty()) {
            stop_playback();
            return;
        }
        if (auto pick = random_index(base)) start_transition_to(*pick);
        return;
    }
    if (!base) {
        if (!playlist.tracks.empty()) start_transition_to(0);
        return;
    }
    if (*base + 1 < playlist.tracks.size())
        start_transition_to(*base + 1);
    else if (playback.repeat)
        start_transition_to(0);
    else
        stop_playback();
}

void App::preload_next() {
    if (!valid(playlist.current)) return;
    std::optional<size_t> pick;
    if (playback.shuffle)
        pick = random_index(playlist.current);
    else if (*playlist.current + 1 < playlist.tracks.size())
        pick = *playlist.current + 1;
    else if (playback.repeat)
        pick = playlist.current;
    if (!pick) return;
    const auto* p = playlist.tracks[*pick].source.file();
    // Only files are preloaded; streams and in-memory entries are not sent to the reader.
    if (!p || !preload_tx) return;
    (void)preload_tx.send(*p);
    dlog::info("[preload] envoyé : {} (piste {})", lossy_text(*p), *pick);
}

void App::take_preload_replies() {
    while (auto reply = preload_rx.try_recv())
        on_preload_reply(reply->first, std::move(reply->second));
}

void App::on_preload_reply(const std::filesystem::path& path,
                           std::optional<std::vector<std::uint8_t>> bytes) {
    // A failed read leaves the earlier slot untouched.
    if (!bytes) {
        dlog::info("[preload] échec lecture : {}", lossy_text(path));
        return;
    }
    for (size_t i = 0; i < playlist.tracks.size(); ++i) {
        const auto* p = playlist.tracks[i].source.file();
        // The reply carries only a path, so the entry is searched for again in the playlist as it
        // is now. The first entry with that path takes the bytes, and if it was removed they are
        // dropped.
        if (p && *p == path) {
            // The size is taken first because the next line moves the bytes away.
            size_t n = bytes->size();
            playback.preload = PreloadSlot{playlist.tracks[i].id, i, std::move(*bytes)};
            dlog::info("[preload] reçu : {} octets (piste {})", n, i);
            return;
        }
    }
    dlog::info("[preload] path absent de la playlist : {}", lossy_text(path));
}

// ---------------------------------------------------------------------------------------------
// Transport

void App::toggle_pause() {
    if (playback.trans.phase != Phase::Idle || !player || !player->has_track() ||
        player->is_stopped())
        return;
    if (player->is_paused()) {
        player->play();
    } else if (!player->is_empty()) {
        // State is saved on pausing but not on resuming.
        player->pause();
        save_state();
    }
}

void App::pause() {
    if (playback.trans.phase != Phase::Idle || !player || !player->has_track() ||
        player->is_stopped() || player->is_empty())
        return;
    player->pause();
    save_state();
}

void App::seek_by(float delta) {
    if (playback.trans.phase != Phase::Idle || !player || !player->has_track() ||
        player->is_stopped())
        return;
    // The target is held at 0 from below only: 3 seconds in, a step of -10 gives 0.
    float target = std::max(static_cast<float>(to_secs(player->position())) + delta, 0.0f);
    player->seek(from_secs(target));
    // The shown position and its anchor jump at once, so the display does not run on from the old
    // place.
    playback.displayed_pos = target;
    playback.pos_anchor = now();
}

// ---------------------------------------------------------------------------------------------
// Listening time

std::optional<std::string> App::listen_key(size_t i) const {
    // Files count under their library path and radios under their address; other entries have no
    // key, so their time is not attributed.
    if (i >= playlist.tracks.size()) return std::nullopt;
    if (const auto* p = playlist.tracks[i].source.file()) return lossy_text(*p);
    if (const auto* url = playlist.tracks[i].source.radio()) return *url;
    return std::nullopt;
}

void App::flush_listen() {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // values.
    if (!(playback.listen_unflushed > 0.0)) return;
    double s = playback.listen_unflushed;
    // The counter is cleared before the key is checked, so seconds counted without a key are
    // discarded and not credited to the next entry.
    playback.listen_unflushed = 0.0;
    if (!playback.listening_key) return;
    add_listen_secs(*playback.listening_key, s);
}

}  // namespace ui
