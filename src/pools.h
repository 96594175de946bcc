#pragma once
// The media library's background work: three resizable pools of worker threads (loudness
// for playlist entries, tag probes for restored entries, the library gain scan) and every
// message that crosses between the UI thread and the library's background threads. Jobs go
// in through an unbounded channel the workers take turns on; results come back through a
// channel the work step drains each frame.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "loudness.h"
#include "util/channel.h"
#include "util/result.h"
#include "util/tasks.h"

namespace ui {

// --- messages ---------------------------------------------------------------------------

// Where a member's audio comes from: a file read by the worker, or bytes already in memory.
using NormJobSource = std::variant<std::filesystem::path, std::vector<uint8_t>>;

struct NormJobMember {
    NormJobSource source;
    std::optional<std::string> library_path;  // absent for bytes in memory
    uint64_t id = 0;
    uint64_t size = 0;   // 0 when the file's metadata cannot be read
    int64_t mtime = -1;  // seconds since 1970, −1 when unknown
};

struct NormJob {
    std::vector<NormJobMember> members;
    std::vector<std::pair<double, double>> known;  // (LUFS, true peak) already stored
    uint64_t target = 0;
    double target_lufs = -16.0;
    unsigned album_len = 0;  // 0 in track mode
    bool album_mode = false;
};

struct NormStoreItem {
    std::string path;
    uint64_t size = 0;
    int64_t mtime = -1;
    loudness::Loudness loudness;
};

struct NormDone {
    std::vector<NormStoreItem> store;  // measured members that have a library path
    std::vector<uint64_t> measured;    // ids of the members measured, in member order
    std::vector<uint64_t> members;     // ids of every member
    uint64_t target = 0;
    float gain = 1.0f;
};

struct TagProbeJob {
    std::filesystem::path path;
    uint64_t id = 0;
};

struct TagProbeDone {
    uint64_t id = 0;
    std::optional<double> duration;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::string> album;
    std::optional<float> rg_track;
    std::optional<float> rg_album;
};

struct LibScanDone {
    std::string path;
    std::optional<loudness::Loudness> loudness;  // absent when reading or decoding failed
};

struct FolderScanMsg {
    struct Progress {
        uint64_t done = 0;
        uint64_t total = 0;
    };
    struct Done {
        std::string folder;
        util::Result<uint64_t> result;  // tracks read and written
    };
    std::variant<Progress, Done> msg;
};

struct RefreshMsg {
    struct Progress {
        uint64_t done = 0;
        uint64_t total = 0;
    };
    struct Done {
        util::Status result;
    };
    std::variant<Progress, Done> msg;
};

struct RepairMsg {
    struct Progress {
        uint64_t done = 0;
        uint64_t total = 0;
    };
    struct Done {
        util::Result<std::pair<uint64_t, uint64_t>> result;  // (duplicates, missing) removed
    };
    std::variant<Progress, Done> msg;
};

// Measures every member (streamed from its file or bytes) and computes the target's gain:
// the album rule when every album member is known, else the target's track rule, else 1.0.
// Runs on a normalisation worker; never fails.
NormDone run_norm_job(const NormJob& job);
TagProbeDone run_tag_probe(const TagProbeJob& job);
LibScanDone run_lib_scan(const std::string& path);

// Processors this process may run on; none when unknown.
std::optional<unsigned> processor_count();
// Half the processors, at least 1; 1 when the count is unknown.
unsigned default_norm_threads();
unsigned default_norm_threads(std::optional<unsigned> processors);
// The largest worker count the setup window offers: 3 × the processors, 3 when unknown.
unsigned max_norm_threads(std::optional<unsigned> processors);
unsigned max_norm_threads();

// --- pools ------------------------------------------------------------------------------

// One pool shape for the three pools. Resizing never interrupts a job: growing starts
// threads at once, shrinking lets surplus workers end after their current job. Dropping
// the pool forgets queued jobs, wakes idle workers (they end) and waits for busy ones to
// finish their current job.
template <typename Job, typename Done>
class WorkerPool {
  public:
    using Work = std::function<Done(Job&)>;

    // UI thread. `stoppable` makes workers honour the stop flag.
    WorkerPool(std::string_view thread_name, unsigned n, util::Sender<Done> results, Work work,
               bool stoppable = false);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False only when no receiver remains.
    bool send(Job job) const { return jobs_.send(std::move(job)); }
    // max(n, 1) workers; finished workers are forgotten, new ones started up to n.
    void set_size(unsigned n);
    // Starts one worker; false when the system refuses a thread (the pool keeps the
    // workers it has and tries again at the next resize).
    bool spawn_worker();

    unsigned target() const { return shared_->target.load(); }
    unsigned alive() const { return shared_->alive.load(); }
    // Workers started and not yet finished.
    size_t handle_count() const { return workers_.running(); }

  protected:
    struct Shared {
        std::mutex rx_mu;
        util::Receiver<Job> rx;  // guarded by rx_mu: one worker waits on it at a time
        util::Sender<Done> results;
        Work work;
        std::atomic<unsigned> target{1};
        std::atomic<unsigned> alive{0};
        std::atomic<bool> stop{false};
        bool stoppable = false;
    };
    static void worker_loop(Shared& s);

    std::string name_;
    util::Sender<Job> jobs_;
    util::Receiver<Job> drain_;  // the pool's own end, to drop queued jobs
    std::shared_ptr<Shared> shared_;
    util::Tasks workers_;  // declared last: joined before the rest goes
};

class NormPool : public WorkerPool<NormJob, NormDone> {
  public:
    NormPool(unsigned n, util::Sender<NormDone> results);
};

class TagPool : public WorkerPool<TagProbeJob, TagProbeDone> {
  public:
    TagPool(unsigned n, util::Sender<TagProbeDone> results);
};

// Jobs are library track paths (text).
class LibPool : public WorkerPool<std::string, LibScanDone> {
  public:
    LibPool(unsigned n, util::Sender<LibScanDone> results);
    // With another work function (tests).
    LibPool(unsigned n, util::Sender<LibScanDone> results, Work work);
    // Raises the stop flag (every worker ends after its current file) and drops the queued
    // paths, so a later scan starts clean. Returns how many were dropped.
    size_t stop();
    // Lowers the flag and brings the pool back to its target size.
    void restart();
    bool stopped() const { return shared_->stop.load(); }
};

}  // namespace ui
