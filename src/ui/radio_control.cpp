// Internet radio on the UI thread: start-up and exit, the radio events of the work step,
// opening a station's stream, the stream watchdog and rollback, the recorder follow-up and
// REC, the favourites, and the directory requests of the radio window.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "dlog.h"
#include "host/host.h"
#include "net/http.h"
#include "radio/tasks.h"
#include "recorder/naming.h"
#include "ui/app.h"
#include "ui/store_open.h"
#include "util/debug_fmt.h"
#include "util/file_writer.h"
#include "util/tasks.h"
#include "util/thread_names.h"

namespace ui {

// The directory's requests, two at a time.
struct RadioRuntime {
    // Searches, the country list and play reports share these two workers. Stream openings go
    // through radio::spawn_task instead, so they do not take a place in this queue.
    util::JobQueue pool{util::thread_name::kDirectory, 2};
};

// Defined here because the header only forward-declares RadioRuntime, and delete needs the
// complete type. The pool is shut down before the object that owns it goes away.
void RadioRuntimeDeleter::operator()(RadioRuntime* r) const noexcept {
    if (!r) return;
    r->pool.shutdown(false);
    delete r;
}

namespace {
constexpr auto kWatchdogSecs = 5;
constexpr auto kRelaunchWindow = std::chrono::seconds(60);
constexpr const char* kNoRuntime = "runtime asynchrone indisponible";
}  // namespace

// Must run before the first request: each task captures its own copy of events_tx, while events_rx
// stays on the UI side and is drained by take_radio_events.
void App::radio_init() {
    auto [tx, rx] = inbox<radio::RadioEvent>();
    radio.events_tx = std::move(tx);
    radio.events_rx = std::move(rx);
    try {
        // Starting threads can throw. The exception stops here and runtime stays null, which the
        // functions that start radio work test before using the pool or opening a stream.
        radio.runtime.reset(new RadioRuntime);
    } catch (const std::exception& e) {
        dlog::error("[radio] runtime asynchrone indisponible : {}", e.what());
    }
}

// On failure favstore stays null, and the favourites functions then return without doing anything;
// the rest of the radio keeps working.
void App::radio_open_favorites() {
    auto store = open_store(
        "radio.sqlite", [] { return radio::FavStore::open(); }, store_notices);
    if (store) {
        radio.favstore = std::move(store.value());
    } else {
        dlog::eprintln("Webradio : ouverture des favorites impossible : " + store.error());
    }
}

// Reads the list directly on the calling thread, unlike read_favs, which queues the read. A failed
// read leaves the favourites as they were.
void App::radio_first_values() {
    if (radio.favstore)
        if (auto l = radio.favstore->list()) set_favs(std::move(l.value()));
    radio.query_country = "FR";
    radio.tab_search = false;
}

void App::radio_exit() {
    // Comes first so that running directory requests can see the shut-down before the pool is
    // destroyed at the end.
    radio::shutdown();
    if (player) player->stop();
    if (radio.stream) {
        radio.stream->abort();
        radio.stream.reset();
    }
    // Directory requests see the shut-down within a second and are abandoned.
    radio.runtime.reset();
}

std::filesystem::path App::rec_folder() const {
    if (settings.rec_dir) return recorder::rec_folder(settings.rec_dir->string());
    return recorder::rec_folder(std::nullopt);
}

// ---------------------------------------------------------------- events

void App::take_radio_events() {
    // Takes what is queued at this moment without waiting, so a work step with no radio event
    // costs one failed receive.
    while (auto ev = radio.events_rx.try_recv()) {
        std::visit(
            [this](auto&& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, radio::StreamEvent>) {
                    on_stream_event(std::move(e));
                } else if constexpr (std::is_same_v<T, radio::SearchEvent>) {
                    on_search_event(std::move(e));
                } else {
                    // Last alternative of the variant: a new event type needs its own branch
                    // above, otherwise it is passed to the countries handler.
                    on_countries_event(std::move(e));
                }
            },
            std::move(*ev));
    }
}

// An index past the end, or an entry without station data such as a local file, is ignored, so
// callers need not check for either.
void App::set_radio_status(size_t i, radio::RadioStatus s) {
    if (i >= playlist.tracks.size()) return;
    if (auto it = radio.meta.find(playlist.tracks[i].id); it != radio.meta.end())
        it->second.status = s;
}

// Finishes on the UI thread what start_radio_stream began. Only when the opening and then
// load_source both succeed does the entry become current; a failed opening marks it Broken and
// leaves the engine untouched, a failed decoding also goes through radio_rollback.
void App::on_stream_event(radio::StreamEvent ev) {
    // Done before any early return: an id left in the set would make start_radio_stream ignore
    // every later click on that station.
    radio.opening.erase(ev.id);
    // The task carries the track id and not the index, since entries may be moved or removed while
    // the connection is being made.
    const auto idx = index_of_id(ev.id);
    if (!idx) {
        dlog::warn("[ui] événement flux : piste inconnue (id {}) — jeté", ev.id);
        return;  // the payload is dropped here, which closes an opened stream
    }
    const size_t i = *idx;
    const auto pending = playlist.radio_pending;
    playlist.radio_pending.reset();
    if (pending != i) {
        dlog::info("[ui] événement flux jeté : « {} » (piste {}) — pending={}",
                   playlist.tracks[i].name, i, fmt_opt(pending));
        return;
    }
    const std::string name = playlist.tracks[i].name;
    if (!ev.result) {
        const std::string& e = ev.result.error();
        dlog::error("[radio] ouverture du flux impossible ({}) : {}", name, e);
        set_radio_status(i, radio::RadioStatus::Broken);
        playlist.radio_prev.reset();
        radio.error = fmt::format("Flux « {} » injoignable : {}", name, e);
        save_state();
        return;
    }
    radio::OpenedStream opened = std::move(ev.result.value());
    radio.stream = opened.abort;
    auto loaded = player->load_source(name, std::move(opened.source), opened.title);
    if (!loaded) {
        const std::string& e = loaded.error();
        dlog::error("[radio] décodage impossible {} : {}", name, e);
        set_radio_status(i, radio::RadioStatus::Broken);
        // The relaunch argument is false: if there is a previous entry, it becomes current again
        // without being reopened, as it is taken to be still playing.
        radio_rollback(name, false);
        // Set after the rollback so that this message, with the decoder's own error, is the one
        // left to show.
        radio.error = fmt::format("Flux « {} » illisible : {}", name, e);
        save_state();
        return;
    }
    playlist.current = i;
    playlist.selected = i;
    main_view.scroll_request = i;
    // A relaunched station that is accepted again keeps its relaunch window open (see
    // radio_rollback): a station that accepts connections and then falls silent is given up
    // once the window is over instead of being reopened for ever.
    radio.accepted_at = now();
    player->set_volume(effective_volume());
    reset_play();
    // The recorder now follows this stream; a running recording moves to a new file.
    radio.recorder->follow(opened.stream_id, opened.ext);
    if (radio.recorder->active()) {
        const auto icy = player->icy_title();
        // A station that has sent no title yet gives its playlist name to the new recording.
        const std::string title = icy ? *icy : name;
        if (auto r = radio.recorder->rotate(rec_folder(), title, false); !r) {
            dlog::warn("[rec] rotation impossible : {}", r.error());
        }
        // Stores the stream's title and not the fallback name. With the same title,
        // recorder_follow_up sees no change and does not rotate again at once; with none, the
        // first title to arrive starts a new file.
        radio.rec_last_title = player->icy_title();
    }
    dlog::info("[radio] flux en lecture : {}", name);
    set_radio_status(i, radio::RadioStatus::Working);
    save_state();
}

// ---------------------------------------------------------------- opening

void App::start_radio_stream(size_t i) {
    if (i >= playlist.tracks.size() || !playlist.tracks[i].source.radio()) return;
    const Track& t = playlist.tracks[i];
    if (radio.opening.count(t.id)) {
        dlog::info("[ui] webradio : « {} » déjà en cours d'ouverture — clic ignoré", t.name);
        return;
    }
    radio.opening.insert(t.id);
    playlist.radio_pending = i;
    // Stays empty when the station has no data or no known bitrate; prefetch_bytes accepts that
    // case.
    std::optional<std::uint32_t> kbps;
    if (auto it = radio.meta.find(t.id); it != radio.meta.end()) kbps = it->second.bitrate;
    const std::uint64_t prefetch = radio::prefetch_bytes(kbps, settings.radio_buffer_secs);
    const std::string url = *t.source.radio();
    dlog::info("[ui] webradio : ouverture de « {} » (piste {}, {}, prefetch {} o)", t.name, i,
               net::redact(url), prefetch);
    auto title = std::make_shared<backend::StreamTitle>();
    if (!radio.runtime) {
        radio.opening.erase(t.id);
        dlog::error("[radio] runtime asynchrone indisponible — flux « {} » non démarré", t.name);
        return;
    }
    // The task captures copies and never `this`, because it runs off the UI thread while the
    // playlist and the state may change. The event is sent on failure too, which is what releases
    // the id in radio.opening.
    radio::spawn_task(util::thread_name::kTuneIn,
                      [tx = radio.events_tx, rec = radio.recorder, url, prefetch, title, id = t.id,
                       cfg = radio.stream_config]() mutable {
                          auto r = radio::open_stream(url, prefetch, title, rec, cfg);
                          tx.send(radio::StreamEvent{id, std::move(r)});
                      });
}

// Plays a station from the directory or the favourites, reusing the entry with the same stream URL
// if there is one. Two stations sharing a URL therefore share one entry, which keeps the name it
// was first given.
void App::play_radio(const radio::Station& s) {
    const std::string& url = s.play_url();
    std::optional<size_t> idx;
    for (size_t k = 0; k < playlist.tracks.size(); ++k) {
        if (const auto* u = playlist.tracks[k].source.radio(); u && *u == url) {
            idx = k;
            break;
        }
    }
    if (!idx) {
        Track t;
        t.name = s.name;
        t.source.kind = TrackSource::Radio{url};
        t.id = playlist.next_track_id++;
        // Keyed by the new id and written before t is moved into the playlist, so the entry has
        // its station data, bitrate included, when the opening starts.
        radio.meta[t.id] = radio::RadioMeta::from_station(s);
        playlist.tracks.push_back(std::move(t));
        idx = playlist.tracks.size() - 1;
        playlist_changed();
    }
    if (radio.runtime) {
        // The play report sends no event back, so its outcome has no effect on playback.
        radio.runtime->pool.post(
            [cfg = radio.directory, uuid = s.stationuuid] { radio::report_play(cfg, uuid); });
    }
    main_view.scroll_request = *idx;
    start_transition_to(*idx);
    save_state();
}

// ---------------------------------------------------------------- watchdog and rollback

void App::stream_watchdog() {
    if (!player->is_stream() || !radio.stream) return;
    const std::uint64_t queue_silence = radio.stream->silent_secs();
    const std::uint64_t decoder_silence = player->stream_silent_secs();
    if (queue_silence < kWatchdogSecs && decoder_silence < kWatchdogSecs) return;
    // Copied before the rollback, which may change the current entry; the messages must still name
    // the station that failed.
    const std::string name =
        valid(playlist.current) ? playlist.tracks[*playlist.current].name : std::string("?");
    radio.recorder->mark_error();
    if (decoder_silence < kWatchdogSecs) {
        dlog::warn(
            "[radio] flux « {} » sec : aucune donnée depuis {} s (tampon vide) — retour arrière",
            name, queue_silence);
        radio.failure = fmt::format("aucune donnée depuis {} s", queue_silence);
    } else {
        dlog::warn(
            "[radio] flux « {} » : décodeur en panne (aucun échantillon depuis {} s) — EOF forcé "
            "+ retour arrière",
            name, decoder_silence);
        radio.failure =
            fmt::format("décodeur en panne (aucun échantillon depuis {} s)", decoder_silence);
    }
    radio.stream->hard_eof();
    // With no stream held, the test at the top returns early, so one failure is handled once until
    // another stream is accepted.
    radio.stream.reset();
    if (valid(playlist.current)) set_radio_status(*playlist.current, radio::RadioStatus::Broken);
    // radio.failure must be filled in before this call: the rollback shows it when it gives up,
    // then clears it.
    radio_rollback(name, true);
    save_state();
}

// Indexes the playlist without a check, so the caller must pass a valid position; radio_rollback
// tests both of its candidates with valid() first.
void App::reopen(size_t i) {
    if (playlist.tracks[i].source.radio()) {
        start_radio_stream(i);
    } else {
        load_track_at(i, effective_volume());
    }
}

// Chooses what follows a failed stream: the previous entry if there is one, else the same entry
// again while the window is open, else a stop. Example: a first failure at 15 s opens the window;
// the station is accepted at 16 s and fails at 21 s, so it is reopened within the same window. If
// such failures go on past 75 s, playback stops. Had it played from 16 s to 80 s, a new window
// would open at 80 s.
void App::radio_rollback(const std::string& failed_name, bool relaunch) {
    // A stream that played a whole window since it was last accepted was not dying: its
    // failure opens a new window.
    if (playlist.radio_relaunch && radio.accepted_at &&
        now() - *radio.accepted_at >= kRelaunchWindow) {
        playlist.radio_relaunch.reset();
    }
    const bool expired =
        playlist.radio_relaunch && now() - *playlist.radio_relaunch >= kRelaunchWindow;
    if (valid(playlist.radio_prev)) {
        const size_t p = *playlist.radio_prev;
        playlist.current = p;
        playlist.selected = p;
        main_view.scroll_request = p;
        dlog::info("[ui] retour arrière : « {} » → « {} » (audio {})", failed_name,
                   playlist.tracks[p].name, relaunch ? "relancé" : "toujours en lecture");
        if (relaunch) reopen(p);
    } else if (valid(playlist.current) && !expired) {
        // The start of the window is set by the first failure only. Moving it at each relaunch
        // would keep it from ever expiring.
        if (!playlist.radio_relaunch) {
            playlist.radio_relaunch = now();
            radio.accepted_at.reset();  // only an acceptance within the window counts below
        }
        player->stop();
        reopen(*playlist.current);
        dlog::info(
            "[ui] retour arrière : « {} » → relance de la même piste (pas de piste précédente, "
            "fenêtre 60 s)",
            failed_name);
    } else {
        player->stop();
        playlist.radio_relaunch.reset();
        if (!radio.failure.empty()) {
            radio.error = fmt::format("Flux « {} » injoignable : {}", failed_name, radio.failure);
        }
        dlog::info(
            "[ui] retour arrière : « {} » → arrêt (pas de piste précédente, fenêtre de relance "
            "dépassée)",
            failed_name);
    }
    // The previous entry serves for one rollback. If it fails in turn, the next call works on the
    // current entry and its relaunch window.
    playlist.radio_prev.reset();
    radio.failure.clear();
}

// ---------------------------------------------------------------- recording

bool App::recorder_follow_up() {
    if (player->is_stream() && radio.recorder->active()) {
        const auto t = player->icy_title();
        if (!t) {
            // Forgetting the title makes the next one count as new: "A", then none, then "A" again
            // gives a new file for the second "A".
            radio.rec_last_title.reset();
        } else if (t != radio.rec_last_title) {
            if (auto r = radio.recorder->rotate(rec_folder(), *t, true); !r) {
                dlog::warn("[rec] rotation impossible : {}", r.error());
            }
            // Updated even when the rotation failed, so the attempt and its warning are not
            // repeated at each call for the same title.
            radio.rec_last_title = t;
        }
        return true;
    }
    if (!player->is_stream() && radio.recorder->active()) {
        dlog::info("[rec] auto-stop : sortie du mode radio");
        radio.recorder->stop();
        radio.rec_last_title.reset();
    }
    return false;
}

bool App::recording() const {
    return radio.recorder && radio.recorder->active();
}

// Acts as a toggle: it stops a running recording whatever is playing, and starts one only on a
// stream.
void App::rec_click() {
    if (recording()) {
        radio.recorder->stop();
        radio.rec_last_title.reset();
        return;
    }
    // A capture source is recorded by the engine's WAV recorder (rec_capture_click).
    if (player->source_active() || !player->is_stream()) return;
    const auto title = player->icy_title();
    auto r = radio.recorder->start(rec_folder(), title);
    if (!r) {
        dlog::error("[rec] démarrage impossible : {}", r.error());
        return;
    }
    // Remembers the title the file was started with, so that recorder_follow_up does not rotate it
    // straight away.
    radio.rec_last_title = title;
    dlog::info("[rec] REC : {}", r->string());
}

// ---------------------------------------------------------------- favourites

bool App::is_radio_fav(std::string_view uuid) const {
    return radio.fav_ids.find(uuid) != radio.fav_ids.end();
}

// Rebuilds the id set together with the list. Replacing one without the other would make the stars
// disagree with the favourites shown.
void App::set_favs(std::vector<radio::Station> favs) {
    radio.favs = std::move(favs);
    radio.fav_ids.clear();
    for (const auto& s : radio.favs)
        radio.fav_ids.insert(s.stationuuid);
}

// Brings the list and the id set in line with one reported write. The station must not be an
// element of radio.favs: erase_if would move or destroy it before it is used again below.
void App::apply_fav(const radio::Station& s, bool add) {
    // Removing first also covers an add of a station already listed, which is replaced and not
    // duplicated.
    std::erase_if(radio.favs,
                  [&](const radio::Station& f) { return f.stationuuid == s.stationuuid; });
    if (add) {
        radio.favs.push_back(s);
        radio.fav_ids.insert(s.stationuuid);
        radio::sort_by_lower_name(radio.favs);
    } else {
        radio.fav_ids.erase(s.stationuuid);
    }
}

// The store decides whether the click adds or removes, on the writer thread behind the
// writes already queued, so that two quick clicks add then remove; the list follows when the
// write is reported.
void App::toggle_fav(const radio::Station& s) {
    if (!radio.favstore) return;
    // The station is captured by value, since the job runs later on another thread, when the
    // caller's reference may no longer be valid.
    util::file_writer().call([store = radio.favstore, tx = store_reply_tx, s] {
        const bool add = !store->is_fav(s.stationuuid);
        util::Status st = add ? store->add(s) : store->remove(s.stationuuid);
        tx.send(FavWritten{s, add, st ? std::nullopt : std::optional(st.error())});
    });
    radio.favs_dirty = true;
}

void App::on_fav_written(const FavWritten& w) {
    if (w.error) {
        dlog::warn("[radio] favorite non enregistrée : {} ({})", w.station.name, *w.error);
        // Set again because a reload since the click may have cleared the mark; the list is then
        // read back from the store at the next opening.
        radio.favs_dirty = true;
        return;
    }
    apply_fav(w.station, w.add);
    if (w.add)
        dlog::info("[radio] favorite ajoutée : {}", w.station.name);
    else
        dlog::info("[radio] favorite retirée : {}", w.station.name);
}

void App::reload_favs_if_dirty() {
    if (!radio.favs_dirty) return;
    read_favs();
    // Cleared once the read is asked for, not when it is done. Writes reported later reach the
    // list through on_fav_written.
    radio.favs_dirty = false;
}

void App::read_favs() {
    // A read already queued comes after every write reported so far.
    if (!radio.favstore || radio.favs_reading) return;
    radio.favs_reading = true;
    // Reads and writes share one queue and one reply channel, so their replies arrive in the order
    // of the jobs: a list read before a write cannot arrive after that write's report and undo it.
    util::file_writer().call([store = radio.favstore, tx = store_reply_tx] {
        auto l = store->list();
        tx.send(FavsRead{l ? std::optional(std::move(l.value())) : std::nullopt});
    });
}

void App::on_favs_read(FavsRead r) {
    // Reset even when the read failed, otherwise read_favs would refuse every later request.
    radio.favs_reading = false;
    if (!r.favs) return;  // a failed read keeps the list
    set_favs(std::move(*r.favs));
}

// Stars a playlist entry. The store identifies favourites by station id, so an entry without one
// first gets a local id made from its URL, saved with the state so that it is kept.
void App::star_entry(size_t i) {
    if (i >= playlist.tracks.size()) return;
    auto it = radio.meta.find(playlist.tracks[i].id);
    if (it == radio.meta.end()) return;
    if (it->second.uuid.empty()) {
        const std::string* url = playlist.tracks[i].source.radio();
        it->second.uuid = radio::local_uuid(url ? *url : it->second.url);
        dlog::info("[radio] uuid local attribué à « {} » : {}", it->second.name, it->second.uuid);
        save_state();
    }
    toggle_fav(it->second.to_station());
}

// ---------------------------------------------------------------- directory requests

void App::radio_search(bool more) {
    if (radio.search_busy) return;
    radio.error.reset();
    if (!more) {
        radio.results.clear();
        radio.search_offset = 0;
        radio.search_more = false;
    }
    radio.search_busy = true;
    // One counter numbers both searches and country requests, so no two requests carry the same
    // number.
    const std::uint64_t gen = ++radio.request_counter;
    radio.search_pending = gen;
    radio::SearchParams p;
    p.name = radio.query_name;
    p.tag = radio.query_tag;
    p.countrycode = radio.query_country;
    p.codec = radio.query_codec;
    // Zero means that no minimum was asked for, and the field is left unset.
    if (radio.query_bitrate != 0) p.bitrate_min = radio.query_bitrate;
    p.offset = radio.search_offset;
    // Has to stay equal to the 50 tested in on_search_event, which tells a full page from the last
    // one.
    p.limit = 50;
    if (!radio.runtime) {
        radio.search_busy = false;
        radio.search_pending.reset();
        radio.error = kNoRuntime;
        return;
    }
    radio.runtime->pool.post([tx = radio.events_tx, cfg = radio.directory, p, gen] {
        tx.send(radio::SearchEvent{gen, radio::search_with_retry(cfg, p)});
    });
}

void App::on_search_event(radio::SearchEvent ev) {
    // An empty optional differs from any value, so an answer nobody is waiting for is dropped by
    // the same test.
    if (radio.search_pending != ev.generation) return;
    radio.search_pending.reset();
    radio.search_busy = false;
    if (!ev.result) {
        dlog::warn("[radio] recherche impossible : {}", ev.result.error());
        // Results and offset are left alone, so asking for more again requests the same page.
        radio.error = ev.result.error();
        return;
    }
    auto& page = ev.result.value();
    const size_t n = page.size();
    for (auto& s : page)
        radio.results.push_back(std::move(s));
    radio.search_offset += n;
    // A full page suggests there is more. Pages of 50 and 12 give offset 62 and end the list; with
    // exactly 100 stations, a third request returns nothing and ends it.
    radio.search_more = n == 50;
    dlog::info("[radio] recherche : +{} stations (cache {})", n, radio.results.size());
}

// Can be called repeatedly: it does nothing once the list is loaded or while a request is pending.
// After a failure both are empty again, so the next call makes a new request.
void App::radio_ensure_countries() {
    if (!radio.countries.empty() || radio.countries_pending) return;
    const std::uint64_t id = ++radio.request_counter;
    radio.countries_pending = id;
    if (!radio.runtime) {
        radio.countries_pending.reset();
        radio.error = kNoRuntime;
        return;
    }
    radio.runtime->pool.post([tx = radio.events_tx, cfg = radio.directory, id] {
        tx.send(radio::CountriesEvent{id, radio::countries_with_retry(cfg)});
    });
}

void App::on_countries_event(radio::CountriesEvent ev) {
    if (radio.countries_pending != ev.id) return;
    radio.countries_pending.reset();
    if (!ev.result) {
        dlog::warn("[radio] catalogue pays impossible : {}", ev.result.error());
        radio.error = ev.result.error();
        return;
    }
    dlog::info("[radio] catalogue pays : {} entrées", ev.result->size());
    radio.countries = std::move(ev.result.value());
}

}  // namespace ui
