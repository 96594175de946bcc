/*
 * Runs background jobs on resizable sets of threads and posts each result to a channel. `send`
 * queues a job; a worker takes it in `worker_loop`, runs the pool's work function and sends what
 * it returns. Workers share one `Shared` block, whose `alive` and `target` counts decide who
 * leaves after a shrink. Ending a pool follows an order: queue emptied, channel closed, workers
 * joined.
 */
#include "pools.h"

#include "dlog.h"
#include "util/thread.h"
#include "util/thread_names.h"

#include <cerrno>
#include <cstring>

#include <system_error>

namespace ui {

// --- work -------------------------------------------------------------------------------

NormDone run_norm_job(const NormJob& job) {
    NormDone done;
    done.target = job.target;
    std::vector<std::pair<uint64_t, loudness::Loudness>> measured;
    for (const auto& m : job.members) {
        // Recorded before measuring, so a failed member is in `members` but not in `measured`.
        done.members.push_back(m.id);
        std::optional<loudness::Loudness> l;
        if (const auto* path = std::get_if<std::filesystem::path>(&m.source)) {
            l = loudness::measure_file(*path);
        } else {
            l = loudness::measure_bytes(std::get<std::vector<uint8_t>>(m.source));
        }
        if (!l) continue;  // unreadable, undecodable or silent: no measurement
        if (m.library_path) done.store.push_back({*m.library_path, m.size, m.mtime, *l});
        measured.emplace_back(m.id, *l);
        done.measured.push_back(m.id);
    }
    if (job.album_mode) {
        std::vector<loudness::Loudness> album;
        for (const auto& [li, tp] : job.known)
            album.push_back({li, tp});
        for (const auto& [id, l] : measured)
            album.push_back(l);
        // The album rule needs a value for the whole album: with `album_len` 12 and 9 known, 3
        // members must be measured. If one fails the sum is 11, and the target falls back to its
        // own measured loudness, or to 1.0 without one.
        if (album.size() == job.album_len) {
            done.gain = album.empty()
                            ? 1.0f
                            : loudness::album_gain_of(album, job.target_lufs).value_or(1.0f);
            return done;
        }
    }
    for (const auto& [id, l] : measured) {
        if (id == job.target) {
            done.gain = loudness::track_gain(l, job.target_lufs);
            break;
        }
    }
    return done;
}

TagProbeDone run_tag_probe(const TagProbeJob& job) {
    auto t = loudness::file_tags(job.path);
    return {job.id,     t.duration, std::move(t.artist), std::move(t.title), std::move(t.album),
            t.rg_track, t.rg_album};
}

LibScanDone run_lib_scan(const std::string& path) {
    return {path, loudness::measure_file(std::filesystem::path(path))};
}

std::optional<unsigned> processor_count() {
    return util::processor_count();
}

unsigned default_norm_threads(std::optional<unsigned> processors) {
    if (!processors) return 1;
    return std::max(1u, *processors / 2);
}

unsigned default_norm_threads() {
    return default_norm_threads(processor_count());
}

unsigned max_norm_threads(std::optional<unsigned> processors) {
    return processors && *processors > 0 ? 3 * *processors : 3;
}

unsigned max_norm_threads() {
    return max_norm_threads(processor_count());
}

// --- pools ------------------------------------------------------------------------------

template <typename Job, typename Done>
WorkerPool<Job, Done>::WorkerPool(std::string_view thread_name, unsigned n,
                                  util::Sender<Done> results, Work work, bool stoppable)
    : name_(thread_name), shared_(std::make_shared<Shared>()) {
    auto [tx, rx] = util::channel<Job>();
    jobs_ = std::move(tx);
    // A second receiver on the same queue lets the pool discard jobs without taking `rx_mu`, which
    // an idle worker holds while it waits.
    drain_ = rx;
    shared_->rx = std::move(rx);
    shared_->results = std::move(results);
    shared_->work = std::move(work);
    shared_->stoppable = stoppable;
    set_size(n);
}

template <typename Job, typename Done>
WorkerPool<Job, Done>::~WorkerPool() {
    // Emptied first, so that queued jobs do not prolong the join below.
    while (drain_.try_recv()) {
    }
    jobs_.reset();  // idle workers wake to a closed channel and end
    shared_->stop.store(true);
    workers_.join();  // busy ones after their current job
}

template <typename Job, typename Done>
void WorkerPool<Job, Done>::set_size(unsigned n) {
    n = std::max(n, 1u);
    // Set before any thread starts: a new worker compares `alive` with `target` and could leave at
    // once against an older, lower value.
    shared_->target.exchange(n);
    while (workers_.running() < n) {
        if (!spawn_worker()) break;
    }
}

template <typename Job, typename Done>
bool WorkerPool<Job, Done>::spawn_worker() {
    if (workers_.start(name_, [s = shared_] { worker_loop(*s); })) return true;
    dlog::warn("[pool] {} : thread impossible à démarrer : {}", name_, std::strerror(EAGAIN));
    return false;
}

template <typename Job, typename Done>
void WorkerPool<Job, Done>::worker_loop(Shared& s) {
    s.alive.fetch_add(1);
    struct Leave {
        std::atomic<unsigned>& alive;
        bool counted = true;
        ~Leave() {
            if (counted) alive.fetch_sub(1);
        }
    } leave{s.alive};
    for (;;) {
        if (s.stoppable && s.stop.load()) return;
        if (s.alive.load() > s.target.load()) {
            // Several workers may see the surplus together, so each takes itself off first and
            // checks the value it replaced. With 4 alive and a target of 2, those that replace 4
            // and 3 leave; one that replaces 2 puts itself back.
            unsigned before = s.alive.fetch_sub(1);
            if (before > s.target.load()) {
                leave.counted = false;  // already taken off
                return;
            }
            s.alive.fetch_add(1);  // another worker ended first
        }
        std::optional<Job> job;
        {
            // The lock covers the wait, not the work, so jobs run in parallel.
            std::lock_guard lk(s.rx_mu);
            job = s.rx.recv();
        }
        if (!job) return;  // the pool is gone
        (void)s.results.send(s.work(*job));
    }
}

// The member definitions are in this file, so a new job type needs its own line here.
template class WorkerPool<NormJob, NormDone>;
template class WorkerPool<TagProbeJob, TagProbeDone>;
template class WorkerPool<std::string, LibScanDone>;

NormPool::NormPool(unsigned n, util::Sender<NormDone> results)
    : WorkerPool(util::thread_name::kNormPool, n, std::move(results),
                 [](NormJob& job) { return run_norm_job(job); }) {}

TagPool::TagPool(unsigned n, util::Sender<TagProbeDone> results)
    : WorkerPool(util::thread_name::kTagPool, n, std::move(results),
                 [](TagProbeJob& job) { return run_tag_probe(job); }) {}

LibPool::LibPool(unsigned n, util::Sender<LibScanDone> results)
    : LibPool(n, std::move(results), [](std::string& path) { return run_lib_scan(path); }) {}

LibPool::LibPool(unsigned n, util::Sender<LibScanDone> results, Work work)
    : WorkerPool(util::thread_name::kLibScanPool, n, std::move(results), std::move(work), true) {}

size_t LibPool::stop() {
    // Raised first, so a worker that finishes a file meanwhile ends instead of taking another
    // path.
    shared_->stop.store(true);
    size_t dropped = 0;
    while (drain_.try_recv())
        ++dropped;
    return dropped;
}

void LibPool::restart() {
    // Lowered before workers start, or they would end on their first check.
    shared_->stop.store(false);
    set_size(target());
}

}  // namespace ui
