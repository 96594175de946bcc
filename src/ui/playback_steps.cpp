// The controller's per-frame steps: the volume transition (drawing step) and the playback
// step (work step: end of entry, automatic advance, early crossfade, listening time, history).
#include <algorithm>

#include <fmt/format.h>

#include "dlog.h"
#include "ui/app.h"

namespace ui {
namespace {

double secs_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double to_secs(backend::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

void App::transition_step() {
    if (trans.phase == Phase::Idle || !player) return;
    double t = std::min(secs_between(trans.start, now()) / std::max(trans.secs, 0.1f), 1.0);
    if (t < 1.0) {
        float v = trans.from + static_cast<float>(t) * (trans.to - trans.from);
        if (trans.crossfade && trans.xfade_ok && !trans.fade_in)
            player->xfade_set_volume(std::max(trans.from - v, 0.0f));
        player->set_volume(v);
        return;
    }
    Transition done = trans;
    trans = Transition{};
    if (done.fade_in) {
        player->set_volume(done.to);
        return;
    }
    if (done.crossfade && done.xfade_ok && !player->xfade_is_empty()) {
        current = done.target;
        selected = done.target;
        player->xfade_finish();
        player->set_volume(effective_volume());
        if (pending_seek && pending_seek->index == done.target) {
            double s = pending_seek->secs;
            pending_seek.reset();
            player->seek(
                std::chrono::duration_cast<backend::Duration>(std::chrono::duration<double>(s)));
        }
        reset_play();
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
    trans = t;
}

void App::reset_play() {
    displayed_pos = 0.0f;
    pos_anchor.reset();
    flush_listen();
    listening_key.reset();
    play_clock = 0.0;
    history_written = false;
    last_tick.reset();
}

void App::playback_step() {
    if (!player) return;
    bool ended = player->tick();
    auto t = now();
    double dt = last_tick ? std::max(secs_between(*last_tick, t), 0.0) : 0.0;
    last_tick = t;
    play_clock += dt;
    bool cur = valid(current);
    if (cur && (tracks[*current].source.file() || tracks[*current].source.radio())) {
        auto key = listen_key(*current);
        if (!listening_key || listening_key != key) {
            flush_listen();
            listening_key = key;
        }
        listen_unflushed += dt;
        if (!last_flush || secs_between(*last_flush, t) >= 30.0) {
            flush_listen();
            last_flush = t;
        }
    }
    if (!history_written && play_clock >= history_min_secs && cur) {
        if (const auto* p = tracks[*current].source.file()) {
            std::string path = lossy_text(*p);
            if (record_history(path)) {
                history_written = true;
                hist_dirty = true;
                dlog::info("[history] enregistré : {}", path);
            }
        }
    }
    if (ended) {
        on_entry_ended();
        return;
    }
    // Early crossfade: the next entry starts fading in before this one ends.
    if (transition == TransitionMode::CROSSFADE && trans.phase == Phase::Idle && fade_secs > 0) {
        if (auto d = player->duration()) {
            double remaining = to_secs(*d) - to_secs(player->position());
            if (remaining > 0 && remaining <= fade_secs) {
                if (auto next = next_index()) {
                    dlog::info("[xfade] démarrage précoce : piste {} (reste {:.1f}s)", *next,
                               remaining);
                    start_transition_to(*next);
                }
            }
        }
    }
}

void App::on_entry_ended() {
    if (valid(current) && tracks[*current].source.radio()) {
        dlog::info("[radio] flux coupé — reconnexion à {}", tracks[*current].name);
        start_radio_stream(*current);
        return;
    }
    dlog::info("[auto] avance après fin de piste (piste {})",
               fmt_opt(valid(current) ? current : std::nullopt));
    if (trans.phase == Phase::Idle || trans.fade_in) {
        trans = Transition{};
        auto next = next_index();
        if (!next) {
            current.reset();
            selected.reset();
            displayed_pos = 0.0f;
            pos_anchor.reset();
            save_state();
            return;
        }
        player->stop();
        if (transition == TransitionMode::CROSSFADE) {
            start_transition_to(*next);
        } else if (transition == TransitionMode::FADE) {
            play_index_at(*next, 0.0f);
            begin_fade_in(*next, fade_secs);
        } else {
            play_index_at(*next, effective_volume());
        }
        return;
    }
    if (trans.crossfade && trans.xfade_ok) {
        if (trans.phase == Phase::Outgoing) {
            current = trans.target;
            selected = trans.target;
        }
        trans = Transition{};
        player->xfade_finish();
        player->set_volume(effective_volume());
        preload_next();
        reset_play();
        save_state();
        return;
    }
    Transition was = trans;
    trans = Transition{};
    if (was.phase == Phase::Outgoing) {
        play_index_at(was.target, 0.0f);
        begin_fade_in(was.target, fade_secs);
    }
}

void App::start_radio_stream(size_t i) {
    // Station streams are opened by the radio subsystem, which is not in the program yet.
    dlog::warn("[radio] ouverture impossible : « {} » (webradio indisponible)", tracks[i].name);
    if (radio_pending == i) radio_pending.reset();
}

bool App::record_history(const std::string& path) {
    return history && history->record(path).ok();
}

bool App::add_listen_secs(const std::string& key, double secs) {
    return listen && listen->add_secs(key, secs).ok();
}

}  // namespace ui
