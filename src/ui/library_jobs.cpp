// The library window's background jobs: the gain scan on the library-scan pool, and the
// folder scan, refresh and repair on one-off threads, with their intakes in the work step.

#include "ui/app.h"

#include "dlog.h"
#include "host/host.h"
#include "util/thread.h"
#include "util/thread_names.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ui {

namespace {

// Starts the library's long jobs and, in the take functions, drains what they report back into the
// lib state. The gain scan feeds paths to a pool and ends when the results taken reach the number
// queued. The other three jobs each make one store call on their own thread, send progress and
// then one Done message, and their receiver is kept in lib. A running flag is set once a job has
// started and cleared on Done, so the take functions must keep being called for a job to end. A
// finished folder scan asks for a gain scan through scan_due.
constexpr int64_t kMarkEveryMs = 500;
constexpr int64_t kLogEveryMs = 1000;

// Runs a job on a named one-off thread at scan priority. False when no thread could start.
template <typename F>
bool spawn_job(util::Tasks& jobs, std::string_view name, F&& body) {
    // The body is moved into the job, so what it captured (the store pointer, the sender) outlives
    // this call.
    if (jobs.start(name, [body = std::forward<F>(body)]() mutable {
            util::lower_thread_priority();
            body();
        }))
        return true;
    // No error code comes back from start, so the text logged is that of EAGAIN, which POSIX
    // thread creation gives when resources run out.
    dlog::error("[library] {} : fil impossible : {}", name, std::strerror(EAGAIN));
    return false;
}

}  // namespace

// A clock set before 1970 reads as 0. The value follows the system clock and can jump when the
// time is set, so durations here are taken from steady_clock instead.
int64_t wall_clock_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

// --- gain scan --------------------------------------------------------------------------

bool App::start_lib_scan() {
    if (!library || !lib_pool || lib.scan_running) return false;
    lib.scan_stopped = false;
    auto rows = library->list_try(library::Order::Path, {});
    if (!rows) return false;  // busy: the caller may try again
    std::vector<std::string> paths;
    // Rows that already have an integrated loudness are skipped, so starting again after a stop
    // queues what has no stored value yet.
    for (auto& r : *rows)
        if (!r.integrated) paths.push_back(std::move(r.path));
    // Nothing to measure counts as success, so a pending scan_due is cleared. scan_running stays
    // false, as no result would come to end the scan.
    if (paths.empty()) return true;
    lib.scan_running = true;
    // take_lib_scan_results ends the scan when scan_done reaches this total, so each queued path
    // has to yield one result, measured or not.
    lib.scan_total = paths.size();
    lib.scan_done = 0;
    dlog::info("[perf] scan gains : {} pistes en file d'attente", paths.size());
    // An earlier stop_lib_scan may have stopped the pool, so it is restarted before the first path
    // is sent.
    lib_pool->restart();
    for (auto& p : paths)
        (void)lib_pool->send(std::move(p));
    return true;
}

void App::stop_lib_scan() {
    if (!lib_pool || !lib.scan_running) return;
    // Queued paths are dropped too, so the next scan measures each path once.
    lib_pool->stop();
    lib.scan_running = false;
    lib.scan_stopped = true;
    // The intake marks changes only now and then, so gains taken since its last mark may not be
    // shown yet; this mark has the index rebuilt with them.
    lib_change_mark();
    dlog::info("[perf] scan gains : arrêté par l'utilisateur ({} / {})", lib.scan_done,
               lib.scan_total);
}

void App::take_lib_scan_results() {
    if (!lib_pool || !library || !lib_rx) return;
    auto t0 = std::chrono::steady_clock::now();
    uint64_t n = 0;
    std::vector<std::pair<std::string, loudness::Loudness>> batch;
    while (auto done = lib_rx->try_recv()) {
        ++n;
        ++lib.scan_done;
        // A result without a loudness is counted but not written. Were it not counted, one
        // unreadable track would keep the scan from reaching its total.
        if (done->loudness) batch.emplace_back(std::move(done->path), *done->loudness);
    }
    if (n == 0) return;
    queue_loudness(std::move(batch));  // one transaction on the writer thread
    int64_t now_ms = lib.clock_ms();
    // Each mark calls for an index rebuild, so they are spaced out: with the last one at 1000, a
    // call at 1500 does not mark and one at 1501 does.
    if (now_ms - lib.last_mark_ms > kMarkEveryMs) {
        lib.last_mark_ms = now_ms;
        lib_change_mark();
    }
    if (now_ms - lib.last_log_ms > kLogEveryMs) {
        lib.last_log_ms = now_ms;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        dlog::info("[perf] scan : {} gains écrits en {:.1f} ms ({} / {})", n, ms, lib.scan_done,
                   lib.scan_total);
    }
    // The last results are marked whatever the spacing above says, so the final gains do not wait
    // for another change.
    if (lib.scan_done >= lib.scan_total) {
        lib.scan_running = false;
        lib.scan_stopped = false;
        lib_change_mark();
    }
}

// --- folder scan ------------------------------------------------------------------------

void App::start_folder_scan(const std::filesystem::path& folder) {
    if (!library || lib.folder_scan_running) return;
    auto [tx, rx] = inbox<FolderScanMsg>();
    bool ok = spawn_job(
        jobs, util::thread_name::kFolderScan, [store = library, folder, tx = std::move(tx)] {
            auto r = store->add_folder_with(folder, [&](uint64_t done, uint64_t total) {
                (void)tx.send(FolderScanMsg{FolderScanMsg::Progress{done, total}});
            });
            (void)tx.send(FolderScanMsg{FolderScanMsg::Done{lossy_text(folder), std::move(r)}});
        });
    // The state changes only once the thread runs. Otherwise folder_scan_running would stay true
    // with no Done to clear it, and later scans would be refused.
    if (!ok) return;
    lib.folder_scan_rx = std::move(rx);
    lib.folder_scan_running = true;
    lib.folder_scan_progress = {0, 0};
}

void App::take_folder_scan_msgs() {
    if (lib.folder_scan_rx) {
        // One mark serves the whole drain: three progress messages and a successful Done raise
        // lib.gen by one.
        bool mark = false;
        while (auto m = lib.folder_scan_rx->try_recv()) {
            if (auto* p = std::get_if<FolderScanMsg::Progress>(&m->msg)) {
                lib.folder_scan_progress = {p->done, p->total};
                mark = true;
            } else {
                auto& d = std::get<FolderScanMsg::Done>(m->msg);
                lib.folder_scan_running = false;
                if (d.result) {
                    dlog::info("[perf] scan dossier terminé : {} pistes ajoutées depuis {}",
                               *d.result, d.folder);
                    mark = true;
                    // The added tracks may have no gain yet. The request is first tried below, in
                    // this same call.
                    lib.scan_due = true;
                } else {
                    dlog::info("Library : erreur scan dossier : {}", d.result.error());
                }
            }
        }
        if (mark) lib_change_mark();
    }
    // The gain scan a folder scan calls for waits while the store is busy (an index build
    // listing it, for example) rather than being lost.
    if (lib.scan_due && start_lib_scan()) lib.scan_due = false;
    // A busy store is the one refusal worth waiting out. With no store, no pool or a scan already
    // running, the request is dropped.
    if (lib.scan_due && (!library || !lib_pool || lib.scan_running)) lib.scan_due = false;
}

// --- refresh and repair -----------------------------------------------------------------

void App::start_lib_refresh() {
    if (!library || lib.refresh_running) return;
    auto [tx, rx] = inbox<RefreshMsg>();
    bool ok = spawn_job(jobs, util::thread_name::kRefresh, [store = library, tx = std::move(tx)] {
        auto r = store->refresh_with([&](uint64_t done, uint64_t total) {
            (void)tx.send(RefreshMsg{RefreshMsg::Progress{done, total}});
        });
        (void)tx.send(RefreshMsg{RefreshMsg::Done{std::move(r)}});
    });
    if (!ok) return;
    lib.refresh_rx = std::move(rx);
    lib.refresh_running = true;
    lib.refresh_progress = {0, 0};
}

void App::take_refresh_msgs() {
    if (!lib.refresh_rx) return;
    while (auto m = lib.refresh_rx->try_recv()) {
        if (auto* p = std::get_if<RefreshMsg::Progress>(&m->msg)) {
            lib.refresh_progress = {p->done, p->total};
            lib_change_mark();
        } else {
            auto& d = std::get<RefreshMsg::Done>(m->msg);
            // Cleared before the result is looked at, so a refresh that failed can be started
            // again.
            lib.refresh_running = false;
            if (d.result) {
                dlog::info("[perf] refresh : terminé (UI notifiée)");
                lib_change_mark();
            } else {
                dlog::info("Library : erreur refresh : {}", d.result.error());
            }
        }
    }
}

void App::start_lib_repair() {
    // A repair is also refused during a refresh; the toolbar greys its button by the same test.
    if (!library || lib.repair_running || lib.refresh_running) return;
    auto [tx, rx] = inbox<RepairMsg>();
    bool ok = spawn_job(jobs, util::thread_name::kRepair, [store = library, tx = std::move(tx)] {
        auto r = store->repair_with([&](uint64_t done, uint64_t total) {
            (void)tx.send(RepairMsg{RepairMsg::Progress{done, total}});
        });
        (void)tx.send(RepairMsg{RepairMsg::Done{std::move(r)}});
    });
    if (!ok) return;
    lib.repair_rx = std::move(rx);
    lib.repair_running = true;
    lib.repair_progress = {0, 0};
}

void App::take_repair_msgs() {
    if (!lib.repair_rx) return;
    while (auto m = lib.repair_rx->try_recv()) {
        if (auto* p = std::get_if<RepairMsg::Progress>(&m->msg)) {
            // Unlike a refresh, progress marks no change here: the status line reads this pair
            // directly, and the index is marked once the repair has succeeded.
            lib.repair_progress = {p->done, p->total};
        } else {
            auto& d = std::get<RepairMsg::Done>(m->msg);
            lib.repair_running = false;
            if (d.result) {
                dlog::info("[perf] repair : terminé ({} doublons, {} absents) — UI notifiée",
                           d.result->first, d.result->second);
                lib_change_mark();
            } else {
                dlog::info("Library : erreur repair : {}", d.result.error());
            }
        }
    }
}

}  // namespace ui
