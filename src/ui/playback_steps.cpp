// The controller's per-frame steps: the volume transition (drawing step) and the playback
// step (work step: end of entry, automatic advance, early crossfade, listening time, history).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend.h"
#include "dlog.h"
#include "history.h"
#include "listen.h"
#include "ui/app.h"
#include "util/file_writer.h"
#include "util/sat.h"

namespace ui {
namespace {

double secs_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double to_secs(backend::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

// Moves the volume in a straight line by elapsed time, then settles the transition: a fade-in just
// ends, a working crossfade hands over to the incoming entry, and the other cases load the target
// and fade it in. From 0.8 to 0 over 4 s, one second in gives t = 0.25 and v = 0.6.
void App::transition_step() {
    if (playback.trans.phase == Phase::Idle || !player) return;
    // The 0.1 s floor avoids a division by zero; the cap makes a late frame land on the end of the
    // ramp.
    double t = std::min(
        secs_between(playback.trans.start, now()) / std::max(playback.trans.secs, 0.1f), 1.0);
    if (t < 1.0) {
        float v =
            playback.trans.from + static_cast<float>(t) * (playback.trans.to - playback.trans.from);
        // The incoming side gets what the outgoing one has lost so far, 0.8 - 0.6 = 0.2 in the
        // example above. The clamp holds it at zero if the ramp rises instead.
        if (playback.trans.crossfade && playback.trans.xfade_ok && !playback.trans.fade_in)
            player->xfade_set_volume(std::max(playback.trans.from - v, 0.0f));
        player->set_volume(v);
        return;
    }
    // Copied and cleared before the calls below, since begin_fade_in installs a new transition
    // that a later reset would wipe.
    Transition done = playback.trans;
    playback.trans = Transition{};
    if (done.fade_in) {
        player->set_volume(done.to);
        return;
    }
    if (done.crossfade && done.xfade_ok && !player->xfade_is_empty()) {
        playlist.current = done.target;
        playlist.selected = done.target;
        player->xfade_finish();
        player->set_volume(effective_volume());
        const auto seek = playback.pending_seek;
        if (seek && seek->index == done.target) {
            playback.pending_seek.reset();
            player->seek(util::sat_secs(seek->secs));
        }
        // reset_play zeroes last_pos, so the sought position is written after it and before
        // save_state: a seek to 42 s is saved as 42, not 0. That is why `seek` is a copy that
        // outlives the reset of pending_seek.
        reset_play();
        if (seek && seek->index == done.target) settings.last_pos = seek->secs;
        save_state();
        return;
    }
    // A fade-out, or a crossfade that failed or whose incoming entry ended: load the target
    // and fade it in.
    play_index_at(done.target, 0.0f);
    player->set_volume(0.0f);
    begin_fade_in(done.target, done.secs);
    save_state();
}

void App::begin_fade_in(size_t target, float secs) {
    Transition t;
    t.phase = Phase::Incoming;
    t.target = target;
    t.start = now();
    t.from = 0.0f;
    t.to = effective_volume();
    t.secs = secs;
    t.fade_in = true;
    playback.trans = t;
}

void App::reset_play() {
    // The saved position is the new entry's from now on: its start, until it is read again.
    settings.last_pos = 0.0;
    playback.displayed_pos = 0.0f;
    playback.pos_anchor.reset();
    // Flushed while listening_key still holds the old entry's key, to which the gathered seconds
    // belong.
    flush_listen();
    playback.listening_key.reset();
    playback.play_clock = 0.0;
    playback.history_written = false;
    // The serial tells this play's replies from late ones: take_store_replies does not let a
    // failed history write with an older number touch the new play.
    ++playback.play_serial;
    // Without a last tick the next step counts zero seconds, so the time spent switching is not
    // taken as listening.
    playback.last_tick.reset();
}

void App::playback_step() {
    if (!player) return;
    bool ended = player->tick();
    auto t = now();
    double dt = playback.last_tick ? std::max(secs_between(*playback.last_tick, t), 0.0) : 0.0;
    playback.last_tick = t;
    playback.play_clock += dt;
    bool cur = valid(playlist.current);
    if (cur && (playlist.tracks[*playlist.current].source.file() ||
                playlist.tracks[*playlist.current].source.radio())) {
        // The key of the entry still listened to is not made again every step: a path that
        // equals the key is valid UTF-8, and so its own text.
        const TrackSource& src = playlist.tracks[*playlist.current].source;
        const std::optional<std::string>& held = playback.listening_key;
        const bool same = held && ((src.file() && src.file()->native() == *held) ||
                                   (src.radio() && *src.radio() == *held));
        if (!same) {
            auto key = listen_key(*playlist.current);
            // A source whose bytes differ from its key text fails the quick test at each step; the
            // rebuilt key then equals the held one and nothing is flushed.
            if (!held || held != key) {
                flush_listen();
                playback.listening_key = key;
            }
        }
        playback.listen_unflushed += dt;
        if (!playback.last_flush || secs_between(*playback.last_flush, t) >= 30.0) {
            flush_listen();
            playback.last_flush = t;
        }
    }
    if (!playback.history_written && playback.play_clock >= settings.history_min_secs && cur) {
        if (const auto* p = playlist.tracks[*playlist.current].source.file()) {
            // The flag goes up when the write is queued, so the next steps do not queue it again;
            // take_store_replies lowers it if the write fails.
            if (record_history(lossy_text(*p))) playback.history_written = true;
        }
    }
    // Handled after the time accounts above, so the entry's last slice is counted. The return
    // keeps the crossfade test from acting on the entry that follows.
    if (ended) {
        on_entry_ended();
        return;
    }
    // Early crossfade: the next entry starts fading in before this one ends.
    if (settings.transition == TransitionMode::CROSSFADE && playback.trans.phase == Phase::Idle &&
        settings.fade_secs > 0) {
        if (auto d = player->duration()) {
            double remaining = to_secs(*d) - to_secs(player->position());
            // With a fade of 5 s, a 200 s entry starts its crossfade at 195 s. The idle test above
            // keeps a second one from starting while a transition runs.
            if (remaining > 0 && remaining <= settings.fade_secs) {
                if (auto next = next_index()) {
                    dlog::info("[xfade] démarrage précoce : piste {} (reste {:.1f}s)", *next,
                               remaining);
                    start_transition_to(*next);
                }
            }
        }
    }
}

// Takes the time to the nearest of three moments, the entry's end, the early crossfade and the
// history threshold, and clamps it to 16-250 ms. With 5.1 s left and a 5 s fade, the crossfade is
// 0.1 s away and the wait is 100 ms.
std::chrono::milliseconds App::hidden_play_wait() const {
    using std::chrono::milliseconds;
    // Often enough for what has no time of its own: the workers' replies (tags, loudness,
    // preloaded bytes, radio events) and a stream's watchdog, which counts in seconds.
    constexpr milliseconds kLongest{250};
    constexpr milliseconds kShortest{16};
    if (!player || player->is_stream()) return kLongest;
    // Seconds until the next moment the playback step acts on.
    double next = std::chrono::duration<double>(kLongest).count();
    const auto d = player->duration();
    if (d) {
        const double remaining = to_secs(*d) - to_secs(player->position());
        // The end of the entry, then every step until the engine reports it.
        next = std::min(next, std::max(remaining, 0.0));
        const double xfade = remaining - settings.fade_secs;
        if (settings.transition == TransitionMode::CROSSFADE && settings.fade_secs > 0 &&
            playback.trans.phase == Phase::Idle && xfade > 0)
            next = std::min(next, xfade);
    }
    const double to_history = settings.history_min_secs - playback.play_clock;
    if (!playback.history_written && history && to_history > 0) next = std::min(next, to_history);
    const auto ms = milliseconds(std::llround(next * 1000.0));
    return std::clamp(ms, kShortest, kLongest);
}

// A radio entry reconnects to itself. Otherwise the transition decides: with none, or a fade-in,
// the next entry is chosen here; a working crossfade is cut short; a fade-out jumps to its target.
void App::on_entry_ended() {
    if (valid(playlist.current) && playlist.tracks[*playlist.current].source.radio()) {
        dlog::info("[radio] flux coupé — reconnexion à {}",
                   playlist.tracks[*playlist.current].name);
        start_radio_stream(*playlist.current);
        return;
    }
    dlog::info("[auto] avance après fin de piste (piste {})",
               fmt_opt(valid(playlist.current) ? playlist.current : std::nullopt));
    if (playback.trans.phase == Phase::Idle || playback.trans.fade_in) {
        playback.trans = Transition{};
        auto next = next_index();
        if (!next) {
            playlist.current.reset();
            playlist.selected.reset();
            playback.displayed_pos = 0.0f;
            playback.pos_anchor.reset();
            save_state();
            return;
        }
        player->stop();
        if (settings.transition == TransitionMode::CROSSFADE) {
            start_transition_to(*next);
        } else if (settings.transition == TransitionMode::FADE) {
            play_index_at(*next, 0.0f);
            begin_fade_in(*next, settings.fade_secs);
        } else {
            play_index_at(*next, effective_volume());
        }
        return;
    }
    // The incoming entry is already sounding beside the old one, so it takes over at once at the
    // full level and the rest of the ramp is dropped.
    if (playback.trans.crossfade && playback.trans.xfade_ok) {
        if (playback.trans.phase == Phase::Outgoing) {
            playlist.current = playback.trans.target;
            playlist.selected = playback.trans.target;
        }
        playback.trans = Transition{};
        player->xfade_finish();
        player->set_volume(effective_volume());
        preload_next();
        reset_play();
        save_state();
        return;
    }
    // Left here are a plain fade-out and a crossfade that failed; if still outgoing, both load the
    // target now and fade it in.
    Transition was = playback.trans;
    playback.trans = Transition{};
    if (was.phase == Phase::Outgoing) {
        play_index_at(was.target, 0.0f);
        begin_fade_in(was.target, settings.fade_secs);
    }
}

// Returns whether the write was queued; its outcome comes back later as a StoreDone. The time is
// taken before queueing, so a slow writer does not shift it.
bool App::record_history(const std::string& path) {
    if (!history) return false;
    const int64_t when = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    util::file_writer().call(
        [store = history, tx = store_tx, path, when, play = playback.play_serial] {
            const bool ok = store->record_at(path, when).ok();
            tx.send(StoreDone{StoreDone::Kind::History, path, 0.0, play, ok});
        });
    return true;
}

// The seconds travel in the reply, and take_store_replies adds them to listen_map after a
// successful write, so the map follows the store.
bool App::add_listen_secs(const std::string& key, double secs) {
    if (!listen) return false;
    util::file_writer().call([store = listen, tx = store_tx, key, secs] {
        const bool ok = store->add_secs(key, secs).ok();
        tx.send(StoreDone{StoreDone::Kind::Listen, key, secs, 0, ok});
    });
    return true;
}

void App::take_store_replies() {
    while (auto done = store_rx.try_recv()) {
        if (done->kind == StoreDone::Kind::Listen) {
            // A store failure drops the seconds.
            if (done->ok) playback.listen_map[done->key] += done->secs;
            continue;
        }
        // A failure lowers history_written just for the play that queued it: queued under serial 7
        // and answered under 8, it is ignored, since the flag now belongs to another play.
        if (done->ok) {
            playback.hist_dirty = true;
            dlog::info("[history] enregistré : {}", done->key);
        } else if (done->play == playback.play_serial) {
            playback.history_written = false;  // tried again on the next step
        }
    }
    while (auto reply = store_reply_rx.try_recv()) {
        // The last branch takes whatever type is not named before it, so a type added to the
        // variant without its own branch would go to on_loudness_written.
        std::visit(
            [this](auto&& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, FavWritten>) {
                    on_fav_written(r);
                } else if constexpr (std::is_same_v<T, FavsRead>) {
                    on_favs_read(std::move(r));
                } else if constexpr (std::is_same_v<T, HistForgotten>) {
                    on_hist_forgotten(r);
                } else {
                    on_loudness_written(r);
                }
            },
            std::move(*reply));
    }
}

}  // namespace ui
