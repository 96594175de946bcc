// One frame of the scene window (headless, with the main window), per processor scene at
// 640 × 360 and at full screen 1920 × 1080 and 3840 × 2160, counting the allocations (operator new)
// made per frame once the scene has settled: its buffers grow only with the window's pixel count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "../tests/ui/fake_backend.h"
#include "bench_home.h"
#include "copper.h"
#include "alloc_count.h"
#include "host/host.h"
#include "ui/app.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;

class Playing : public test::FakeBackend {
  public:
    void window_into(std::size_t n, std::vector<float>& out) override {
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            out[k] = (k % 48 < 24) ? 0.5f : -0.5f;
    }
};

void scene_frame(benchmark::State& st, size_t mode, ImVec2 size) {
    bench::TempHome home;
    ui::App app;
    host::FontOptions fonts;
    fonts.fonts = ui::app_fonts();
    host::Headless h({400, 320}, fonts);
    auto e = std::make_unique<Playing>();
    e->has = true;
    app.player = std::move(e);
    app.scenes.copper_mode = mode;
    app.win(ui::Win::Copper).open = mode < copper::kSceneCount;
    app.win(ui::Win::Copper).geom.inner_size = {size.x, size.y};
    auto frame = [&] {
        h.frame([&](host::Frame& f) {
            app.logic(f);
            app.ui(f);
        });
        // The recording host keeps one entry per upload: its log, not the scene, would grow.
        h.clear_texture_calls();
    };
    for (int k = 0; k < 10; ++k)
        frame();
    const uint64_t n0 = bench::new_calls();
    int64_t frames = 0;
    for (auto _ : st) {
        frame();
        ++frames;
    }
    st.counters["news_per_frame"] =
        double(bench::new_calls() - n0) / double(std::max<int64_t>(frames, 1));
}

void BM_SceneWindowFrame(benchmark::State& st) {
    // The last one: the scene window closed, the main window alone.
    const size_t modes[] = {copper::kVagues,  copper::kDuvezaBars, copper::kChecker4c,
                            copper::kQuasar3, copper::kCredits,    copper::kSceneCount};
    const ImVec2 sizes[] = {{640, 360}, {1920, 1080}, {3840, 2160}};
    scene_frame(st, modes[st.range(0)], sizes[st.range(1)]);
    const size_t m = modes[st.range(0)];
    st.SetLabel(m < copper::kSceneCount ? std::string(copper::kScenes[m].name) : "closed");
}
BENCHMARK(BM_SceneWindowFrame)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
