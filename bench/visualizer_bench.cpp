// The visualizer's costs, each beside its reference from the same run:
//   BM_VisFrame/V/W/H: one headless frame (work and drawing steps, no GPU) of the main window
//     with the visualizer open at W × H on view V (-1: the main window alone, the reference;
//     -2: the help window open instead, the cost of any secondary window; 4: SPECTRUM with 512
//     bands; 5: LIVE as under a software rasteriser, its columns painted into an image that is
//     handed to the host as the window's overlay), an engine producing 48 kHz stereo in real time
//     (a frame is 1/60 s of it) and, for LIVE, both scopes full (45 s fed before timing).
//     Counters: allocs_per_frame (operator new calls per frame, leaving out the frames that write
//     the state file), allocs_per_save (those frames, one every 5 s of play), live_bytes (the
//     LIVE state's memory) and image_bytes (view 5: the painted image and its buffers).
//   BM_LowpassInto10min vs BM_SoxLowpass10min: the block filter over 10 minutes of 48 kHz mono,
//     and sox doing the same from a tmpfs file (whole process).
//   BM_LiveFeed: the LIVE feed (drain copy, push, filter, push) per second of 48 kHz audio;
//     the counter x_realtime is seconds of audio per second of processing on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>

#include "../tests/ui/fake_backend.h"
#include "bench_home.h"
#include "alloc_count.h"
#include "host/host.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "visualizer.h"

namespace {

namespace fs = std::filesystem;

// An engine playing a 440 Hz tone plus a little noise at 48 kHz stereo: each frame the tap
// holds 800 new frames.
class RealTimeBackend : public test::FakeBackend {
  public:
    std::uint64_t frames = 0;  // produced so far (frames)
    std::vector<float> second = one_second();
    static std::vector<float> one_second() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-0.05f, 0.05f);
        std::vector<float> v(48000);
        for (std::size_t f = 0; f < v.size(); ++f)
            v[f] = 0.5f * std::sin(float(f) * (2.0f * float(M_PI) * 440.0f / 48000.0f)) + d(rng);
        return v;
    }
    float sample(std::uint64_t f) const { return second[f % 48000]; }
    void advance() { frames += 800; }
    void window_into(std::size_t n, std::vector<float>& out) override {
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            out[k] = frames + k >= n ? sample(frames + k - n) : 0.0f;
    }
    backend::Drain drain_frames_into(std::uint64_t c, std::vector<float>& out) override {
        out.clear();
        const std::uint64_t from = std::max(c, frames > 8192 ? frames - 8192 : 0);
        for (std::uint64_t f = from; f < frames; ++f)
            out.push_back(sample(f));
        return {frames, false};
    }
    std::uint64_t produced() override { return frames * 2; }
    std::uint32_t rate() override { return 48000; }
};

struct Bench {
    bench::TempHome home;
    ui::App app;
    host::Headless h;
    RealTimeBackend* eng;
    ui::Clock::time_point t = ui::Clock::time_point{} + std::chrono::hours(1);

    Bench(int view, ImVec2 size) : h({400, 320}, fonts()) {
        auto e = std::make_unique<RealTimeBackend>();
        eng = e.get();
        e->has = true;
        app.player = std::move(e);
        app.now = [this] { return t; };
        app.main_restore_size = {400, 320};
        if (view == -2) {
            auto& w = app.win(ui::Win::Help);
            w.open = true;
            w.geom.inner_size = ui::window::Vec2{size.x, size.y};
        }
        if (view >= 0) {
            app.settings.vis_mode = static_cast<std::uint8_t>(view == 4 ? 2 : view == 5 ? 3 : view);
            if (view == 4)
                while (app.main_view.spectrum_bands.size() != 512)
                    app.next_band_count();
            auto& w = app.win(ui::Win::Visualizer);
            w.open = true;
            w.geom.inner_size = ui::window::Vec2{size.x, size.y};
        }
        if (view == 5) h.set_software_rendered(true);
        if (view == 3 || view == 5) {
            // Both scopes full: 45 s of the tone.
            for (int k = 0; k < 45 * 60; ++k)
                eng->advance();
            auto& L = app.vis.live;
            for (std::uint64_t f = 0; f < eng->frames; ++f) {
                const float s = eng->sample(f);
                L.live_raw.push(s);
                L.live_lp.push(s);
            }
            L.live_since = eng->frames;
            L.live_cursor = double(L.live_raw.total());
        }
        for (int k = 0; k < 5; ++k)
            frame();
    }
    static host::FontOptions fonts() {
        host::FontOptions f;
        f.fonts = ui::app_fonts();
        return f;
    }
    void frame() {
        eng->advance();
        t += std::chrono::microseconds(16667);
        h.frame([&](host::Frame& f) {
            app.logic(f);
            app.ui(f);
        });
        h.clear_texture_calls();  // the recording host would keep one entry per upload
    }
};

void BM_VisFrame(benchmark::State& state) {
    const int view = static_cast<int>(state.range(0));
    Bench b(view, ImVec2(float(state.range(1)), float(state.range(2))));
    // The state file is written every 5 s while playing; those frames are counted apart.
    std::uint64_t frames = 0, saves = 0, allocs = 0, save_allocs = 0;
    for (auto _ : state) {
        const auto saved = b.app.last_periodic_save;
        const std::uint64_t before = bench::new_calls();
        b.frame();
        const std::uint64_t n = bench::new_calls() - before;
        ++frames;
        if (b.app.last_periodic_save != saved) {
            ++saves;
            save_allocs += n;
        } else {
            allocs += n;
        }
    }
    state.counters["allocs_per_frame"] =
        double(allocs) / double(std::max<std::uint64_t>(frames - saves, 1));
    state.counters["allocs_per_save"] = saves ? double(save_allocs) / double(saves) : 0.0;
    state.counters["live_bytes"] = double(b.app.vis.live.memory());
    state.counters["image_bytes"] = double(b.app.vis.image.memory());
    const auto vis = b.h.window("Kavri-visualizer");
    state.counters["vis_open"] = vis ? 1 : 0;
}
BENCHMARK(BM_VisFrame)
    ->Args({-1, 0, 0})
    ->Args({-2, 480, 420})
    ->Args({0, 480, 420})
    ->Args({1, 480, 420})
    ->Args({4, 480, 420})
    ->Args({3, 480, 420})
    ->Args({3, 1920, 1080})
    ->Args({5, 480, 420})
    ->Args({5, 1920, 1080})
    ->Unit(benchmark::kMillisecond);

std::vector<float> ten_minutes() {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(48000 * 600);
    for (auto& x : v)
        x = d(rng);
    return v;
}

void BM_LowpassInto10min(benchmark::State& state) {
    const auto in = ten_minutes();
    std::vector<float> out;
    for (auto _ : state) {
        visualizer::lowpass_into(in, 500.0f, 48000.0f, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LowpassInto10min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoxLowpass10min(benchmark::State& state) {
    const auto in = ten_minutes();
    const fs::path dir = "/dev/shm";
    const fs::path raw = dir / "kavri-vis-bench-in.raw", out = dir / "kavri-vis-bench-out.raw";
    {
        std::ofstream f(raw, std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * 4));
    }
    const std::string cmd = "sox -r 48000 -c 1 -t f32 " + raw.string() + " -t f32 " + out.string() +
                            " lowpass -2 500 1q";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
    std::error_code ec;
    fs::remove(raw, ec);
    fs::remove(out, ec);
}
BENCHMARK(BM_SoxLowpass10min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveFeed(benchmark::State& state) {
    // One second of tap in 60 drains of 800 frames, through the same steps as the LIVE feed.
    RealTimeBackend eng;
    ui::LiveState L;
    L.live_filter.set_cutoff(500.0f, 48000.0f);
    for (auto _ : state) {
        for (int k = 0; k < 60; ++k) {
            const float* from = eng.second.data() + k * 800;
            L.live_drain_buf.assign(from, from + 800);  // the drain's copy
            for (const float s : L.live_drain_buf) {
                L.live_raw.push(s);
                L.live_lp.push(L.live_filter.process(s));
            }
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveFeed)->Unit(benchmark::kMillisecond);

}  // namespace
