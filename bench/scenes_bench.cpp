// The processor scenes beside their floors, at 640 × 360, 1920 × 1080 and 3840 × 2160
// points: VAGUES and the GPU fallback (which compute their sines four cells at a time with
// copper::sine) beside a bare loop of the same number of sinf calls (3 and 4 per cell), the
// credits starfield beside a memset and a memcpy of its bytes, and a memcpy of those bytes
// alone, the floor of their texture upload. VAGUES and the fallback also run with their rows
// split over the scene window's row threads (wall-clock time). The upload itself
// (BM_SceneTextureUpload), the GPU scenes' issue cost and their llvmpipe frame times are
// measured by scenes_gpu_bench, which needs a display.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "copper.h"
#include "scene_sizes.h"
#include "util/row_pool.h"
#include "util/thread.h"

namespace {

using bench::kSceneSizes;
using bench::star_pixels;

// Cells of the 3-point scenes in a window of size index i.
std::pair<uint32_t, uint32_t> sine_cells(int64_t i) {
    const auto in = copper::inset(0, 0, kSceneSizes[i].w, kSceneSizes[i].h);
    return {copper::cells(in.w, 3), copper::cells(in.h, 3)};
}

void BM_Vagues(benchmark::State& st) {
    auto [cols, rows] = sine_cells(st.range(0));
    copper::Image img;
    float a = 0.1f;
    for (auto _ : st) {
        copper::build_vagues(img, cols, rows, a, 0.3f);
        a += 0.0015f;
        benchmark::DoNotOptimize(img.px.data());
    }
    st.counters["cells"] = double(cols) * rows;
}

void BM_Fallback(benchmark::State& st) {
    auto [cols, rows] = sine_cells(st.range(0));
    copper::Image img;
    float a = 0.1f;
    for (auto _ : st) {
        copper::build_sines(img, cols, rows, a, 0.5f, 0.3f);
        a += 0.0015f;
        benchmark::DoNotOptimize(img.px.data());
    }
}

// The same scenes with their rows split as the scene window splits them (the UI thread and
// up to three row threads), timed on the wall clock: the UI thread's time per frame.
util::RowPool& rows_pool() {
    static util::RowPool pool(std::min(util::processor_count().value_or(1), 4u) - 1, "bench-rows");
    return pool;
}

void BM_VaguesRows(benchmark::State& st) {
    auto [cols, rows] = sine_cells(st.range(0));
    copper::Image img;
    float a = 0.1f;
    for (auto _ : st) {
        copper::build_vagues(img, cols, rows, a, 0.3f, &rows_pool());
        a += 0.0015f;
        benchmark::DoNotOptimize(img.px.data());
    }
    st.counters["helpers"] = rows_pool().helpers();
}

void BM_FallbackRows(benchmark::State& st) {
    auto [cols, rows] = sine_cells(st.range(0));
    copper::Image img;
    float a = 0.1f;
    for (auto _ : st) {
        copper::build_sines(img, cols, rows, a, 0.5f, 0.3f, &rows_pool());
        a += 0.0015f;
        benchmark::DoNotOptimize(img.px.data());
    }
    st.counters["helpers"] = rows_pool().helpers();
}

// The floor: n sinf calls per cell over the same cells, each result kept.
template <int N>
void BM_SinfFloor(benchmark::State& st) {
    auto [cols, rows] = sine_cells(st.range(0));
    std::vector<float> out(size_t(cols) * rows);
    float a = 0.1f;
    for (auto _ : st) {
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < cols; ++x) {
                float s = 0;
                for (int k = 0; k < N; ++k)
                    s += std::sin(a + 0.055f * float(x) + 0.031f * float(y) + float(k));
                out[size_t(y) * cols + x] = s;
            }
        a += 0.0015f;
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Starfield(benchmark::State& st) {
    auto [iw, ih] = star_pixels(st.range(0));
    copper::Image img;
    float clock = 0;
    for (auto _ : st) {
        copper::build_starfield(img, iw, ih, clock);
        clock += 0.016f;
        benchmark::DoNotOptimize(img.px.data());
    }
    st.counters["pixels"] = double(iw) * ih;
}

// The floor of the starfield: clearing and copying its bytes.
void BM_MemsetMemcpy(benchmark::State& st) {
    auto [iw, ih] = star_pixels(st.range(0));
    std::vector<uint8_t> a(size_t(iw) * ih * 4), b(a.size());
    for (auto _ : st) {
        std::memset(a.data(), 0, a.size());
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
}

// The floor of the texture upload (BM_SceneTextureUpload): copying the same bytes once.
void BM_Memcpy(benchmark::State& st) {
    auto [iw, ih] = star_pixels(st.range(0));
    std::vector<uint8_t> a(size_t(iw) * ih * 4, 1), b(a.size());
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
}

void BM_DuvezaChecker(benchmark::State& st) {
    const bench::SceneSize s = kSceneSizes[st.range(0)];
    copper::Image img;
    for (auto _ : st) {
        copper::build_duveza(img, copper::cells(s.h, 14), 0.3f);
        copper::build_checker(img, copper::cells(s.w, 8), copper::cells(s.h, 8), 0.3f);
        benchmark::DoNotOptimize(img.px.data());
    }
}

#define SIZES DenseRange(0, 2)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Vagues)->SIZES;
BENCHMARK(BM_SinfFloor<3>)->SIZES;
BENCHMARK(BM_Fallback)->SIZES;
BENCHMARK(BM_SinfFloor<4>)->SIZES;
BENCHMARK(BM_VaguesRows)->SIZES->UseRealTime();
BENCHMARK(BM_FallbackRows)->SIZES->UseRealTime();
BENCHMARK(BM_Starfield)->SIZES;
BENCHMARK(BM_MemsetMemcpy)->SIZES;
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_DuvezaChecker)->SIZES;

}  // namespace
