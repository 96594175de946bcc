/*
 * Starts the application, brings back the last session and shuts it down. create builds the App in
 * a fixed order: audio output, message channels and the threads that use them, start-up values and
 * window geometry, then the stores and restored settings, and last the saved position and the
 * pools sized from those settings. Background work reports through inbox pairs whose receiving
 * ends stay in App. Failing to get an audio output or the preload thread ends creation with an
 * error, while a store that cannot be opened is logged and left out. on_exit stops the web server
 * first and flushes files last.
 */
#include "ui/app.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "audio/mixer.h"
#include "backend.h"
#include "dlog.h"
#include "history.h"
#include "library.h"
#include "listen.h"
#include "player/player.h"
#include "pools.h"
#include "source.h"
#include "util/file_writer.h"
#include "util/fs.h"
#include "util/thread.h"
#include "util/thread_names.h"
#include "vban.h"
#include "util/sat.h"

namespace ui {
namespace {

// Chooses and opens the audio output: VBAN when enabled with a valid target and the sender
// starts; else the saved local device; else the default device.
util::Result<std::unique_ptr<backend::AudioBackend>> open_output() {
    // st points into `read`, so `read` must outlive each use of it; a missing state leaves it
    // null, which the tests below allow for.
    auto read = read_state();
    const SavedState* st = read.state ? &*read.state : nullptr;
    if (st && st->vban_enabled) {
        auto [targets, rejected] = vban::parse_targets(st->vban_ips, st->vban_port);
        for (auto& r : rejected)
            dlog::warn("[vban] adresse invalide ignorée : {}", r);
        if (targets.empty()) {
            dlog::warn("[vban] aucune adresse de destination valide — sortie locale");
        } else {
            vban::VbanConfig cfg;
            cfg.targets = std::move(targets);
            cfg.stream_name = first_chars(st->vban_name, 16);
            // Two rates are possible: 44,100 if saved exactly so, and 48,000 for any other value.
            cfg.sample_rate = st->vban_sr == 44100 ? 44100 : 48000;
            cfg.port = st->vban_port;
            auto p = player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, &cfg,
                                               std::nullopt);
            if (p) return std::unique_ptr<backend::AudioBackend>(std::move(p.value()));
            dlog::warn("[vban] init impossible ({}) — sortie locale utilisée", p.error());
        }
    }
    std::optional<std::string> saved = st && !st->vban_enabled ? st->local_out : std::nullopt;
    if (saved) {
        auto p = player::Player::new_out(saved);
        if (p) return std::unique_ptr<backend::AudioBackend>(std::move(p.value()));
        dlog::warn("[out] sortie « {} » indisponible ({}) — sortie par défaut", *saved, p.error());
    }
    auto p = player::Player::new_out(std::nullopt);
    if (!p) return util::err("Impossible d'initialiser l'audio: " + p.error());
    return std::unique_ptr<backend::AudioBackend>(std::move(p.value()));
}

// Both branches give a non-zero seed. The nanoseconds within the current second have their low bit
// set: 1,234 becomes 1,235 and 0 becomes 1.
uint64_t shuffle_seed() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0x9E3779B97F4A7C15ull;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
    return static_cast<uint64_t>(ns) | 1u;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

App::App() {
    auto [tx, rx] = inbox<StoreDone>();
    store_tx = std::move(tx);
    store_rx = std::move(rx);
    auto [reply_tx, reply_rx] = inbox<StoreReply>();
    store_reply_tx = std::move(reply_tx);
    store_reply_rx = std::move(reply_rx);
}
App::~App() {
    // The jobs are joined once the members they read from are gone; a scan must not hold
    // that up.
    if (library) library->abandon_scans();
}

util::Result<std::unique_ptr<App>> App::create(host::Creation& creation,
                                               radio::DirectoryConfig directory) {
    (void)creation;
    auto app = std::make_unique<App>();
    App& a = *app;
    a.startup_scale = host::system_scale();
    if (auto vs = host::virtual_screen())
        a.virtual_screen = window::VirtualScreen{vs->min.x, vs->min.y, vs->width(), vs->height()};

    // Output, then the device inventory.
    auto out = open_output();
    // Without an output there is no player, and the later steps use a.player unchecked.
    if (!out) return util::err(out.error());
    a.player = std::move(out.value());
    source::log_device_inventory();

    // The spectrum's transform (the scenes' programs come after the first frame).
    a.plan_spectrum();

    {
        // The sending end stays in App because start_pools makes the pool that uses it only once
        // the thread count is known.
        auto [tx, rx] = inbox<NormDone>();
        a.norm_tx = std::move(tx);
        a.norm_rx = std::move(rx);
    }
    {
        auto [tx, rx] = inbox<TagProbeDone>();
        // Started with the default thread count, as the saved one is not known yet; start_pools
        // resizes it.
        a.tag_pool = std::make_unique<TagPool>(default_norm_threads(), std::move(tx));
        a.tag_rx = std::move(rx);
    }
    a.radio.directory = std::move(directory);
    a.radio_init();
    {
        auto [tx, rx] = inbox<std::vector<std::filesystem::path>>();
        a.added_files_tx = std::move(tx);
        a.added_files_rx = std::move(rx);
    }
    a.radio_open_favorites();
    {
        // Paths go to the preload thread through one channel and replies return through the other.
        // The thread's job owns its two ends; App takes the opposite ones only once the thread has
        // started.
        auto [req_tx, req_rx] = util::channel<std::filesystem::path>();
        auto [rep_tx, rep_rx] = inbox<PreloadReply>();
        if (!a.jobs.start(util::thread_name::kPreload,
                          [rx = std::move(req_rx), tx = std::move(rep_tx)]() mutable {
                              preload_reader(std::move(rx), std::move(tx), kWholeFileMax);
                          }))
            return util::err(std::string("Impossible d'initialiser l'audio: ") +
                             std::strerror(EAGAIN));
        a.preload_tx = std::move(req_tx);
        a.preload_rx = std::move(rep_rx);
    }

    // First-start values.
    a.playback.shuffle_state = shuffle_seed();
    a.radio_first_values();
    a.start_instant = a.now();
    a.splash_deadline = a.start_instant + std::chrono::seconds(2);
    a.stats.last_slow = a.start_instant;

    auto saved = window::load_windows(a.startup_scale);
    auto restore = [&](std::string_view key, window::Slots& slots) {
        if (auto it = saved.find(std::string(key)); it != saved.end()) {
            slots.position = it->second.position;
            slots.inner_size = it->second.inner_size;
        }
    };
    // The main window's entry is corrected in `saved` itself before restore copies it, so
    // main_geom and main_restore_size get the fitted geometry, not the raw saved one.
    if (auto it = saved.find("main"); it != saved.end())
        it->second = window::fit_to_screen(
            it->second, window::screen_bounds(a.startup_scale, a.startup_scale, a.virtual_screen));
    restore("main", a.main_geom);
    if (a.main_geom.inner_size) a.main_restore_size = *a.main_geom.inner_size;
    restore_saved_geometry(saved, a.windows);

    // Order matters from here on: start_pools tests `library` and reads settings.norm_threads, so
    // the stores and the state come first, and the volume below needs the restored settings.
    a.open_stores();
    a.restore_state();
    a.init_capture();
    // The sender starts at full volume; the saved one applies once the settings are back.
    if (a.player->is_vban()) a.player->set_vban_volume(a.settings.vban_vol);
    a.apply_theme();

    a.resume_saved_position();
    a.start_pools();
    return app;
}

// The three stores open independently; one failing does not stop the others. t0 restarts for each,
// so every log line times its own store.
void App::open_stores() {
    auto t0 = std::chrono::steady_clock::now();
    if (auto lib = open_store(
            "library.sqlite", [] { return library::Library::open(); }, store_notices)) {
        library = std::move(lib.value());
        auto n = library->count();
        dlog::info("[perf] base SQLite ouverte : {} pistes en {:.0f} ms", n ? n->total : 0,
                   ms_since(t0));
    } else {
        dlog::eprintln("Library : ouverture impossible : " + lib.error());
    }
    t0 = std::chrono::steady_clock::now();
    if (auto h = open_store(
            "history.sqlite", [] { return history::History::open(); }, store_notices)) {
        history = std::move(h.value());
        auto n = history->count();
        dlog::info("[perf] base history ouverte : {} morceaux en {:.0f} ms", n ? *n : 0,
                   ms_since(t0));
    } else {
        dlog::eprintln("History : ouverture impossible : " + h.error());
    }
    t0 = std::chrono::steady_clock::now();
    if (auto l = open_store(
            "listen.sqlite", [] { return listening::Listen::open(); }, store_notices)) {
        listen = std::move(l.value());
        auto m = listen->map();
        // If the map cannot be read, the store stays open and listen_map keeps its present
        // content.
        if (m) playback.listen_map = std::move(m.value());
        dlog::info("[perf] base listen ouverte : {} pistes en {:.0f} ms",
                   playback.listen_map.size(), ms_since(t0));
    } else {
        dlog::eprintln("Listen : ouverture impossible : " + l.error());
    }
}

// Loads the saved track at volume 0 and pauses it at the saved second, so nothing is heard at
// start-up; the normal volume returns on both paths. pending_seek is cleared first and put back if
// the load fails, so the position is not lost.
void App::resume_saved_position() {
    auto ps = playback.pending_seek;
    if (!ps) return;
    playback.pending_seek.reset();
    player->set_volume(0.0f);
    if (load_track_at(ps->index, 0.0f)) {
        player->seek(util::sat_secs(ps->secs));
        player->pause();
        settings.last_pos = ps->secs;
    } else {
        playback.pending_seek = ps;
    }
    player->set_volume(effective_volume());
}

void App::start_pools() {
    // 0 means no choice was made: the default replaces it and is written back to settings, so
    // later readers see the real count.
    unsigned m = settings.norm_threads != 0 ? settings.norm_threads : default_norm_threads();
    settings.norm_threads = m;
    norm_pool = std::make_unique<NormPool>(m, norm_tx);
    tag_pool->set_size(m);
    // Without a library there is nothing to scan into, so no scan pool is made.
    if (library) {
        auto [tx, rx] = inbox<LibScanDone>();
        lib_pool = std::make_unique<LibPool>(m, std::move(tx));
        lib_rx = std::move(rx);
    }
}

void App::on_exit() {
    // A server still running, or still sending a stream after its stop, is stopped now; its
    // threads get about a second to end before the program does.
    web.websrv.reset();
    // The wait is bounded and its failure only logged, so a stuck connection cannot keep the rest
    // of the exit from running.
    if (!websrv::shutdown_all(std::chrono::seconds(1)))
        dlog::warn("[web] serveur encore actif à la fermeture");
    dlog::info("[Kavri] fermeture : arrêt du player et du flux webradio");
    // These two steps come ahead of the file flush, so any file writes they queue are still
    // covered by it.
    flush_listen();
    radio_exit();
    // The last state asked for is on disk before the program ends.
    util::file_writer().flush();
}

}  // namespace ui
