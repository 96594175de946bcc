// Output routing from the settings and the capture source: re-routing after an output or
// VBAN setting changed, the capture source re-applied at start-up, and its supervision in
// the work step.
#include <fmt/format.h>

#include "backend.h"
#include "dlog.h"
#include "recorder/wav.h"
#include "source.h"
#include "ui/app.h"
#include "vban.h"

namespace ui {

// Applies the output and capture settings to the player and clears the capture settings when the
// source cannot be used. Output goes to VBAN when enabled with at least one valid target,
// otherwise to the local device, and a failed switch returns before the volume and the save. The
// capture source is opened once from the settings, then checked from the work step, which removes
// it when its device dies. WAV recording state is read from the player at each call, not kept
// here.
void App::rebuild_player() {
    if (settings.vban_enabled) {
        auto [targets, rejected] = vban::parse_targets(settings.vban_ips, settings.vban_port);
        for (const auto& r : rejected)
            dlog::warn("[vban] adresse invalide ignorée : {}", r);
        if (targets.empty()) {
            dlog::warn("[vban] aucune cible valide — sortie locale conservée");
            (void)player->set_output(nullptr, settings.local_out);
            save_state();
            return;
        }
        vban::VbanConfig cfg;
        cfg.targets = std::move(targets);
        cfg.stream_name = settings.vban_name;
        cfg.sample_rate = settings.vban_sr;
        cfg.port = settings.vban_port;
        if (auto r = player->set_output(&cfg, settings.local_out); !r) {
            dlog::error("[vban] changement de sortie impossible : {}", r.error());
            return;
        }
    } else if (auto r = player->set_output(nullptr, settings.local_out); !r) {
        dlog::error("[out] bascule vers la sortie locale impossible : {}", r.error());
        return;
    }
    player->set_vban_volume(settings.vban_vol);
    save_state();
}

void App::init_capture() {
    auto list = source::list_sources();
    // A failed listing leaves an empty list but does not stop the saved source from being applied
    // below.
    capture.sources = list ? std::move(list.value()) : std::vector<source::SourceInfo>{};
    if (!settings.source_name) return;
    auto r = player->set_source(settings.source_name, settings.source_loopback, settings.source_vol,
                                settings.source_loopback ? settings.source_dest : std::nullopt);
    if (r) {
        capture.source_error.reset();
        return;
    }
    dlog::warn("[src] ré-application impossible : {}", r.error());
    // The refused source is forgotten in memory, while its volume and destination stay; nothing is
    // saved at this point.
    settings.source_name.reset();
    settings.source_loopback = false;
    capture.source_error = r.error();
}

// The result tells logic whether to keep 16 ms frames for a WAV recording. It is read before a
// dead source is removed, so it describes the state on entry.
bool App::supervise_capture() {
    if (!player->source_active()) return false;
    const auto rec = player->wav_rec();
    const bool recording = rec && rec->active();
    if (!player->source_dead()) return recording;
    dlog::warn("[src] device perdu — source retirée");
    if (auto r = player->set_source(std::nullopt, false, settings.source_vol, std::nullopt); !r)
        dlog::warn("[src] ouverture impossible : {}", r.error());
    settings.source_name.reset();
    settings.source_loopback = false;
    save_state();
    return recording;
}

bool App::wav_recording() const {
    const auto rec = player->wav_rec();
    return rec && rec->active();
}

// True means the click was dealt with here, even when the start failed; false leaves it to the
// stream recorder.
bool App::rec_capture_click() {
    const auto rec = player->wav_rec();
    if (rec && rec->active()) {
        rec->stop();
        return true;
    }
    // A running stream recording is stopped by the stream recorder's own click.
    if (recording() || !player->source_active()) return false;
    if (!rec) return true;
    auto path = rec->start(rec_folder(), player->rate(), player->channels());
    if (!path) {
        dlog::error("[rec] démarrage impossible : {}", path.error());
        return true;
    }
    radio.rec_last_title.reset();
    dlog::info("[rec] REC source : {}", path->string());
    return true;
}

}  // namespace ui
