// The window's thread and the stores' commits: how long the calls that change a favourite,
// register 50 files added to the playlist and take a loudness result keep the calling thread
// (wall time of the call alone; the writes it queued are waited for afterwards, untimed).
// With argument 1 another thread writes and syncs 32 MiB files on the same disk meanwhile,
// as a busy disk does. The stores live in a temporary HOME under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/ui/fake_backend.h"
#include "bench_home.h"
#include "library.h"
#include "loudness.h"
#include "pools.h"
#include "radio/favorites.h"
#include "ui/app.h"
#include "util/file_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes and syncs 32 MiB at a time until stopped.
class BusyDisk {
  public:
    explicit BusyDisk(fs::path file) : file_(std::move(file)) {
        thread_ = std::thread([this] {
            std::vector<char> block(1 << 20, 'x');
            while (!stop_) {
                int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0) return;
                for (int k = 0; k < 32 && !stop_; ++k)
                    if (::write(fd, block.data(), block.size()) < 0) break;
                ::fsync(fd);
                ::close(fd);
            }
        });
    }
    ~BusyDisk() {
        stop_ = true;
        thread_.join();
    }

  private:
    fs::path file_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct StoreBench {
    bench::TempHome home;
    ui::App app;
    std::unique_ptr<BusyDisk> busy;
    double max_ms = 0;

    explicit StoreBench(const benchmark::State& state) {
        app.player = std::make_unique<test::FakeBackend>();
        auto fav = radio::FavStore::open_at(home.dir / "radio.sqlite");
        auto lib = library::Library::open_at(home.dir / "library.sqlite");
        if (!fav || !lib) std::abort();
        app.radio.favstore = std::move(fav.value());
        app.library = std::move(lib.value());
        if (state.range(0) != 0) busy = std::make_unique<BusyDisk>(home.dir / "busy.bin");
    }
    // Times one call on this thread, then waits (untimed) for the writes it queued.
    template <typename F>
    void timed(benchmark::State& state, F&& call) {
        const auto t0 = Clock::now();
        call();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(secs);
        max_ms = std::max(max_ms, secs * 1e3);
        util::file_writer().flush();
        app.take_store_replies();
    }
    void report(benchmark::State& state) { state.counters["max_ms"] = max_ms; }
};

void BM_ToggleFavourite(benchmark::State& state) {
    StoreBench b(state);
    radio::Station s;
    s.stationuuid = "9617a958-0601-11e8-ae97-52543be04c10";
    s.name = "FIP";
    s.url = "http://127.0.0.1:9/fip";
    for (auto _ : state)
        b.timed(state, [&] { b.app.toggle_fav(s); });
    b.report(state);
}
BENCHMARK(BM_ToggleFavourite)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RegisterOrphans50(benchmark::State& state) {
    StoreBench b(state);
    const std::vector<loudness::TagsMeta> tags(50);
    size_t n = 0;
    for (auto _ : state) {
        std::vector<fs::path> paths;
        for (int k = 0; k < 50; ++k)
            paths.push_back(b.home.dir / "music" / ("t" + std::to_string(n++) + ".mp3"));
        b.timed(state, [&] { b.app.register_orphans(paths, tags); });
    }
    b.report(state);
}
BENCHMARK(BM_RegisterOrphans50)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_NormResult(benchmark::State& state) {
    StoreBench b(state);
    const std::string path = (b.home.dir / "music" / "a.mp3").string();
    b.app.register_orphans({path}, {loudness::TagsMeta{}});
    util::file_writer().flush();
    int k = 0;
    for (auto _ : state) {
        ui::NormDone d;
        d.store.push_back({path, 0, -1, loudness::Loudness{-14.0 - (k++ % 7), -1.0}});
        b.timed(state, [&] { b.app.on_norm_done(d); });
    }
    b.report(state);
}
BENCHMARK(BM_NormResult)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
