/*
 * Opens a radio stream on the calling thread while a downloader task fetches its bytes. The task
 * reports the first answer through a Handshake, then pushes the body into the shared queue and
 * reconnects whenever a connection ends. open_stream waits for that handshake, then for enough
 * queued bytes, and only then builds the decoding source that drains the queue. Three shared
 * objects link the two sides afterwards: the queue, whose end stops the task, the connection
 * number, which tells the reader what is stale, and the cancel flag for an opening that gives up.
 */
#include "radio/stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dlog.h"
#include "radio/icy.h"
#include "radio/source.h"
#include "radio/tasks.h"
#include "util/debug_fmt.h"
#include "util/thread_names.h"

namespace radio {

namespace {

std::atomic<std::uint64_t> g_next_stream{1};

// What the first connection tells the opening.
struct Handshake {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;  // everything below is guarded by mu
    long status = 0;
    std::optional<std::uint64_t> metaint;
    std::optional<std::string> error;

    // Only the first call counts. The fields never change once ready is set, which is what lets
    // open_stream read them after it has released mu. A status of 0 with an error means that no
    // answer came.
    void publish(long st, std::optional<std::uint64_t> mi, std::optional<std::string> err) {
        {
            std::lock_guard lock(mu);
            if (ready) return;
            ready = true;
            status = st;
            metaint = mi;
            error = std::move(err);
        }
        cv.notify_all();
    }
};

bool ok_status(long s) {
    return s >= 200 && s <= 299;
}

// Runs on its own task and may outlive the open_stream call that started it, so it holds copies
// and shared pointers, no references to the caller's data.
struct Downloader {
    std::string url;
    SharedQueue queue;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<Handshake> hs;
    StreamConfig cfg;

    // The queue being done covers both a dropped reader and a StreamAbort, as each of them
    // finishes it.
    bool stop_requested() const {
        return cancel->load(std::memory_order_acquire) || queue->done() ||
               SHUTDOWN.load(std::memory_order_acquire);
    }

    // Sleeps in short slices; false when the stream ended meanwhile.
    bool sleep(std::chrono::milliseconds d) const {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (stop_requested()) return false;
            const auto left = until - std::chrono::steady_clock::now();
            // A delay of 250 ms is slept as about 100, 100 and 50, so a stop is noticed within one
            // slice instead of after up to 30 seconds at the default cap.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                left, std::chrono::milliseconds(100)));
        }
        return !stop_requested();
    }

    // Each pass of the loop is one connection. The first one differs: its answer goes to the
    // handshake and its failure to connect is final, while later failures only lengthen the delay
    // before the next attempt.
    void run() {
        std::uint64_t total = 0;
        std::uint64_t conn_bytes = 0;
        std::chrono::milliseconds delay = cfg.delay_base;
        std::string head;
        bool head_tested = false;
        std::uint64_t gen = 0;
        std::optional<std::uint64_t> metaint;
        bool first = true;
        for (;;) {
            bool refused = false;
            bool hls = false;
            bool response_ok = false;
            long status = 0;
            net::StreamHandlers h;
            h.on_response = [&](long st, std::optional<std::uint64_t> mi) {
                status = st;
                if (first) {
                    // Published even for a failing status, because open_stream turns the status
                    // into its error text.
                    hs->publish(st, mi, std::nullopt);
                    if (!ok_status(st)) return false;
                    metaint = mi;
                    response_ok = true;
                    return true;
                }
                if (!ok_status(st)) return false;
                response_ok = true;
                metaint = mi;
                // Bytes of the old connection stay playable until a new one has answered with
                // success. The flush and the new number both come before the first new chunk is
                // pushed, so the flush cannot remove new bytes, and the reader drops what it still
                // holds under the lower number.
                const std::uint64_t dropped = queue->flush();
                generation->store(++gen, std::memory_order_release);
                dlog::info(
                    "[radio] téléch. : reconnexion OK (délai {} ms, ICY interval={}, {} o "
                    "résidus jetés)",
                    delay.count(), util::debug_opt(mi), dropped);
                return true;
            };
            h.on_data = [&](std::span<const std::uint8_t> d) {
                // Gathers the first bytes across pieces, since a piece may be shorter than the
                // 7-character marker: pieces of 3 and 10 bytes are tested together at 13. The
                // subtraction cannot wrap, as head holds fewer than 7 bytes while untested. The
                // test is made once per stream, not per connection.
                if (!head_tested) {
                    const std::size_t n = std::min<std::size_t>(d.size(), 16 - head.size());
                    head.append(reinterpret_cast<const char*>(d.data()), n);
                    if (head.size() >= 7) {
                        head_tested = true;
                        if (head.starts_with("#EXTM3U")) {
                            dlog::info(
                                "[radio] téléch. : le flux est une playlist HLS (m3u8) — non "
                                "supporté");
                            // The handshake has already reported success by now, so the error has
                            // to reach the waiting open_stream through the queue.
                            queue->fail("flux HLS (playlist m3u8) non supporté");
                            hls = true;
                            return false;
                        }
                    }
                }
                total += d.size();
                conn_bytes += d.size();
                // Blocks while the queue is full, which holds the transfer back to the reader's
                // pace.
                if (!queue->push(Chunk{gen, metaint, {d.begin(), d.end()}})) {
                    refused = true;
                    return false;
                }
                return true;
            };
            h.cancelled = [&] { return stop_requested(); };
            const net::StreamEnd end = stream_client(cfg).get(url, h);
            if (first && !end.responded) {
                hs->publish(0, std::nullopt,
                            end.error.value_or(std::string("connexion interrompue")));
                return;
            }
            if (first && !ok_status(status)) return;  // the opening reports it
            if (hls) return;
            // Tested before the general stop so that a cancelled opening, which returns its own
            // error, logs no abandoned reader.
            if (cancel->load(std::memory_order_acquire)) return;  // the opening gave up
            if (refused || stop_requested()) {
                dlog::info("[radio] téléch. : lecteur abandonné ({} o reçus)", total);
                return;
            }
            if (!first && !response_ok) {
                if (!end.responded) {
                    dlog::warn("[radio] téléch. : reconnexion échouée : {} (délai {} ms)",
                               end.error.value_or(std::string("?")), delay.count());
                } else {
                    dlog::warn("[radio] téléch. : reconnexion HTTP {} (délai {} ms)",
                               net::status_text(status), delay.count());
                }
                // next_delay doubles again below, as conn_bytes is still 0: a failed attempt takes
                // 200 ms to 400 here and to 800 there, within the cap.
                delay = std::min(delay * 2, cfg.delay_cap);
                // The old connection is still the ended one: it ends again with 0 bytes.
                dlog::info(
                    "[radio] téléch. : fin de connexion serveur (EOF, {} o, {} o cette "
                    "connex.) — reconnexion",
                    total, conn_bytes);
            } else if (end.error) {
                dlog::info(
                    "[radio] téléch. : erreur réseau ({} o, {} o cette connex.) : {} — "
                    "reconnexion",
                    total, conn_bytes, *end.error);
            } else {
                dlog::info(
                    "[radio] téléch. : fin de connexion serveur (EOF, {} o, {} o cette "
                    "connex.) — reconnexion",
                    total, conn_bytes);
            }
            // Reached after a clean end too, because a live stream is expected to go on.
            delay = next_delay(delay, conn_bytes, cfg);
            if (!sleep(delay)) {
                if (!cancel->load(std::memory_order_acquire)) {
                    dlog::info("[radio] téléch. : lecteur abandonné ({} o reçus)", total);
                }
                return;
            }
            // Cleared only after next_delay has judged the connection that ended.
            conn_bytes = 0;
            first = false;
        }
    }
};

}  // namespace

StreamClient stream_client(const StreamConfig& cfg) {
    return StreamClient(cfg.net);
}

bool is_hls_address(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    std::string path(url.substr(0, cut));
    // Lowers ASCII letters only, whatever the locale. "live.M3U8?id=1" matches, but
    // "play?f=a.m3u8" does not, since the query was cut off first.
    std::transform(path.begin(), path.end(), path.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return path.ends_with(".m3u8");
}

std::chrono::milliseconds next_delay(std::chrono::milliseconds delay,
                                     std::uint64_t connection_bytes, const StreamConfig& cfg) {
    // With the defaults, 8,192 bytes bring any delay back to 200 ms, while 8,191 bytes turn 200
    // into 400 and 20,000 into the cap of 30,000.
    if (connection_bytes >= kGoodConnection) return cfg.delay_base;
    return std::min(delay * 2, cfg.delay_cap);
}

util::Result<OpenedStream> open_stream(const std::string& url, std::uint64_t prefetch,
                                       backend::SharedTitle title, recorder::SharedRecorder rec,
                                       const StreamConfig& cfg) {
    const std::string shown = net::redact(url);
    dlog::info("[radio] ouverture : {} (prefetch {} o)", shown, prefetch);
    if (is_hls_address(url)) {
        dlog::info("[radio] flux HLS (.m3u8) non supporté : {}", shown);
        return util::err("flux HLS (.m3u8) non supporté");
    }
    // The prefetch serves as the capacity, which the queue raises to at least 65,536 bytes.
    auto queue = std::make_shared<BoundedQueue>(prefetch);
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto hs = std::make_shared<Handshake>();
    spawn_task(util::thread_name::kRadioDownload,
               [d = Downloader{url, queue, generation, cancel, hs, cfg}]() mutable { d.run(); });
    {
        std::unique_lock lock(hs->mu);
        // Nothing notifies this condition variable at shut-down, hence the short waits. The start
        // time-out does not run yet.
        while (!hs->ready) {
            if (SHUTDOWN.load(std::memory_order_acquire)) {
                cancel->store(true);
                return util::err("fermeture de l'application");
            }
            hs->cv.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    if (hs->error) return util::err(*hs->error);
    if (!ok_status(hs->status)) {
        return util::err(fmt::format("flux : HTTP {}", net::status_text(hs->status)));
    }
    dlog::info("[radio] flux ouvert : ICY interval={}", util::debug_opt(hs->metaint));

    // A prefetch of 200,000 asks for 32,768 and one of 10,000 for 10,000. The result stays below
    // the smallest queue capacity, so the downloader can reach it without a reader.
    const std::uint64_t need = std::min(prefetch, kStartThreshold);
    if (auto w = queue->wait_filled_timeout(need, cfg.start_timeout); !w) {
        dlog::info("[radio] flux : démarrage échoué — {}", w.error());
        // No StreamBuf exists yet whose destructor would finish the queue, so this flag is what
        // stops the downloader.
        cancel->store(true, std::memory_order_release);
        return util::err(w.error());
    }

    auto forced_end = std::make_shared<std::atomic<bool>>(false);
    auto buf = std::make_unique<StreamBuf>(queue, forced_end, generation);
    // The stream and the returned handle share one title object, so one is made when the caller
    // gives none.
    if (!title) title = std::make_shared<backend::StreamTitle>();
    auto stream = std::make_unique<Stream>(std::move(buf), title);
    const std::uint64_t id = g_next_stream.fetch_add(1);
    util::Result<BuiltSource> built = util::err("");
    try {
        built = build_source(std::move(stream), queue, std::move(rec), id);
    } catch (const std::exception& e) {
        // Ends the downloader, which would otherwise keep filling a queue that nobody reads.
        queue->finish();
        return util::err(fmt::format("construction de la source interrompue : {}", e.what()));
    }
    if (!built) return util::err(fmt::format("detection de format : {}", built.error()));
    // The abort handle shares the reader's queue and forced-end flag, so it can end the stream
    // after the source has been handed on.
    return OpenedStream{std::move(built->source), StreamAbort(queue, forced_end), title, built->ext,
                        id};
}

}  // namespace radio
