// One main-window frame (work step and drawing step, no GPU) with 10,000 playlist entries, and
// the same frame when the playlist filter changes (the view is rebuilt over every entry).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "../tests/ui/fake_backend.h"
#include "host/host.h"
#include "ui/app.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;

// A temporary HOME for the state file the frames may save.
struct BenchHome {
    fs::path dir;
    BenchHome() {
        std::string tmpl = (fs::temp_directory_path() / "kavri-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data())) dir = tmpl;
        setenv("HOME", dir.c_str(), 1);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// An engine playing a tone, so the spectrum is computed every frame.
class PlayingBackend : public test::FakeBackend {
  public:
    void window_into(std::size_t n, std::vector<float>& out) override {
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            out[k] = (k % 48 < 24) ? 0.5f : -0.5f;
    }
};

struct Bench {
    BenchHome home;
    ui::App app;
    host::Headless h;

    Bench() : h({800, 900}, fonts()) {
        auto e = std::make_unique<PlayingBackend>();
        e->has = true;
        app.player = std::move(e);
        app.main_restore_size = {800, 900};
        for (size_t i = 0; i < 10000; ++i) {
            ui::Track t;
            t.name =
                "Artiste " + std::to_string(i % 97) + " - Morceau " + std::to_string(i) + ".flac";
            t.duration = 180.0 + double(i % 300);
            if (i % 3 == 0)
                t.source.kind = ui::TrackSource::Radio{"http://127.0.0.1/" + std::to_string(i)};
            else
                t.source.kind = ui::TrackSource::File{"/music/" + t.name};
            t.id = app.playlist.next_track_id++;
            app.playlist.tracks.push_back(std::move(t));
        }
        app.playlist.current = 5000;
        app.playlist.selected = 5000;
        app.main_view.scroll_request = 5000;
        for (int k = 0; k < 3; ++k)
            frame();
    }
    static host::FontOptions fonts() {
        host::FontOptions f;
        f.fonts = ui::app_fonts();
        return f;
    }
    void frame() {
        h.frame([&](host::Frame& f) {
            app.logic(f);
            app.ui(f);
        });
    }
};

void BM_MainWindowFrame10k(benchmark::State& state) {
    Bench b;
    for (auto _ : state)
        b.frame();
    state.counters["rows_drawn"] = double(b.app.main_view.row_rects.size());
}
BENCHMARK(BM_MainWindowFrame10k)->Unit(benchmark::kMillisecond);

void BM_MainWindowFrameFilterChange10k(benchmark::State& state) {
    Bench b;
    uint8_t f = 0;
    for (auto _ : state) {
        f = static_cast<uint8_t>((f + 1) % 3);
        b.app.set_playlist_filter(f);
        b.frame();
    }
    state.counters["view"] = double(b.app.main_view.view_cache.size());
}
BENCHMARK(BM_MainWindowFrameFilterChange10k)->Unit(benchmark::kMillisecond);

}  // namespace
