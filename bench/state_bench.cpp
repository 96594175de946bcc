// State file benchmarks: App::save_state of a 10,000-entry playlist (build, serialise and the
// atomic write with its flush), and the start-up read and restore of that file (10,000 files
// checked on disk). HOME points at a temporary folder for the run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ui/app.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 10000;

struct BenchHome {
    fs::path dir;
    std::vector<fs::path> files;
    BenchHome() {
        std::string tmpl = (fs::temp_directory_path() / "kavri-state-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        setenv("HOME", dir.c_str(), 1);
        unsetenv("USERPROFILE");
        fs::create_directories(dir / "music");
        for (int k = 0; k < kEntries; ++k) {
            auto p = dir / "music" /
                     ("Artiste " + std::to_string(k / 12) + " - Titre de la piste " +
                      std::to_string(k) + ".flac");
            std::ofstream(p) << "x";
            files.push_back(p);
        }
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

BenchHome& home() {
    static BenchHome h;
    return h;
}

void fill(ui::App& app) {
    for (const auto& p : home().files) {
        ui::Track t;
        t.name = p.filename().string();
        t.source.kind = ui::TrackSource::File{p};
        t.id = app.playlist.next_track_id++;
        app.playlist.tracks.push_back(std::move(t));
    }
    app.playlist.current = 5000;
    app.playlist.selected = 5001;
}

void BM_save_state_10k(benchmark::State& state) {
    ui::App app;
    fill(app);
    for (auto _ : state)
        app.save_state();
}
BENCHMARK(BM_save_state_10k)->Unit(benchmark::kMillisecond);

// The part of save_state before the write: gathering the record and serialising it.
void BM_state_json_10k(benchmark::State& state) {
    ui::App app;
    fill(app);
    for (auto _ : state)
        benchmark::DoNotOptimize(ui::dump_state(app.saved_state()));
}
BENCHMARK(BM_state_json_10k)->Unit(benchmark::kMillisecond);

void BM_restore_state_10k(benchmark::State& state) {
    {
        ui::App app;
        fill(app);
        app.save_state();
    }
    for (auto _ : state) {
        ui::App app;
        app.restore_state();
        benchmark::DoNotOptimize(app.playlist.tracks.size());
    }
}
BENCHMARK(BM_restore_state_10k)->Unit(benchmark::kMillisecond);

}  // namespace
