// Window host costs on a real display (run under Xvfb: xvfb-run -a -s "-screen 0 1280x800x24").
//   BM_HostIdleFrame/N/A: CPU time of one frame (whole process, GL rasteriser threads included)
//     of the main window with a few widgets and N secondary windows open; A = 0: nothing
//     changes between frames (an idle window's periodic repaint), A = 1: a text changes every
//     frame (a playing position), so every frame is drawn.
//   BM_HostIdleLoop: share of one core used over 3 s by a loop nobody asks to repaint.
//   BM_AtlasGrow/N/P: a text brings N characters the atlas lacks (a new script: CJK ideographs,
//     new ones every iteration), with the player's fonts at P % interface size, in a loop that
//     draws continuously; time until a frame draws them, and the longest frame meanwhile (the
//     atlas is built beside the loop; the loop swaps it in and uploads its texture).

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dlog.h"
#include "host/host.h"
#include "ui/main_window.h"

namespace {

using namespace std::chrono_literals;

struct Done {};

double process_cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int g_tick = 0;

void widgets(const char* name) {
    host::begin_full_panel(name, ImVec2(8, 8));
    ImGui::Text("Kavri — lecture ► %d / 04:55", g_tick);
    static float volume = 0.8f;
    ImGui::SliderFloat("volume", &volume, 0.0f, 1.0f);
    ImGui::Button("LECTURE");
    ImGui::SameLine();
    ImGui::Button("PAUSE");
    for (int i = 0; i < 12; ++i)
        ImGui::Text("%02d  Artiste — Titre du morceau %d", i + 1, i);
    ImGui::End();
}

class BenchApp : public host::App {
  public:
    BenchApp(std::function<bool()> frame, int windows, float ppp)
        : frame_(std::move(frame)), windows_(windows), ppp_(ppp) {}
    void logic(host::Frame& f) override { f.set_pixels_per_point(ppp_); }
    void ui(host::Frame& f) override {
        widgets("main");
        for (int i = 0; i < windows_; ++i) {
            host::WindowDesc d;
            d.title = "Kavri bench " + std::to_string(i);
            d.min_inner_size = ImVec2(300, 200);
            f.show_window("Kavri-bench-" + std::to_string(i), d,
                          [](host::Window&) { widgets("secondary"); });
        }
        if (!frame_()) throw Done{};
    }

  private:
    std::function<bool()> frame_;
    int windows_;
    float ppp_;
};

// False when the loop could not start (no display).
bool run_app(const std::function<bool()>& frame, int windows, bool app_fonts = false,
             float ppp = 1.0f) {
    host::MainOptions opts;
    opts.title = "Kavri bench";
    opts.pixels_per_point = ppp;
    if (app_fonts) opts.fonts.fonts = ui::app_fonts();
    try {
        auto st = host::run(opts, [&](host::Creation&) -> util::Result<std::unique_ptr<host::App>> {
            return std::unique_ptr<host::App>(std::make_unique<BenchApp>(frame, windows, ppp));
        });
        if (!st) {
            std::fprintf(stderr, "run: %s\n", st.error().c_str());
            return false;
        }
    } catch (const Done&) {
    }
    return true;
}

void BM_HostIdleFrame(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    int warmup = 10;
    const bool ran = run_app(
        [&] {
            if (warmup > 0) {
                --warmup;
            } else if (!state.KeepRunning()) {
                return false;
            }
            if (state.range(1)) ++g_tick;
            // Ask for the next frame at once, like a window that keeps itself drawn.
            host::wake();
            return true;
        },
        static_cast<int>(state.range(0)));
    if (!ran) state.SkipWithError("the window host could not start");
}
BENCHMARK(BM_HostIdleFrame)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_HostIdleLoop(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        int frames = 0;
        double cpu0 = 0, cpu1 = 0;
        auto wall0 = std::chrono::steady_clock::now(), wall1 = wall0;
        std::thread waker;
        const bool ran = run_app(
            [&] {
                ++frames;
                if (frames == 1) {
                    // Let the first frames settle, then measure while nobody asks for frames.
                    waker = std::thread([&] {
                        std::this_thread::sleep_for(500ms);
                        cpu0 = process_cpu_secs();
                        wall0 = std::chrono::steady_clock::now();
                        std::this_thread::sleep_for(3s);
                        cpu1 = process_cpu_secs();
                        wall1 = std::chrono::steady_clock::now();
                        stop = true;
                        host::wake();
                    });
                }
                return !stop;
            },
            0);
        if (waker.joinable()) waker.join();
        if (!ran) {
            state.SkipWithError("the window host could not start");
            break;
        }
        const double cpu = cpu1 - cpu0;
        const double wall = std::chrono::duration<double>(wall1 - wall0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["frames"] = frames;
    }
}
BENCHMARK(BM_HostIdleLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AtlasGrow(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const float ppp = static_cast<float>(state.range(1)) / 100.0f;
    unsigned next = 0x4E00;  // CJK ideographs, never the same twice
    std::string text;
    unsigned last = 0;  // the last character of the text
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> asked, prev;
    double longest = 0.0;                // the longest frame of all builds, in ms
    std::vector<double> longest_of_run;  // of each build
    int frames = 0, warmup = 5;
    const bool ran = run_app(
        [&] {
            // A window that keeps itself drawn, as one playing a track does.
            host::wake();
            const auto now = Clock::now();
            const double frame_ms =
                prev ? std::chrono::duration<double, std::milli>(now - *prev).count() : 0.0;
            prev = now;
            if (warmup > 0) {
                --warmup;
                return true;
            }
            if (asked) {
                ++frames;
                longest_of_run.back() = std::max(longest_of_run.back(), frame_ms);
                if (!host::has_glyph(0, last)) {
                    ImGui::TextUnformatted(text.c_str());
                    host::want_glyphs(text);
                    return true;
                }
                // The first frame that draws them.
                state.SetIterationTime(std::chrono::duration<double>(now - *asked).count());
                longest = std::max(longest, longest_of_run.back());
                asked.reset();
            }
            if (!state.KeepRunning()) return false;
            text.clear();
            for (int i = 0; i < count; ++i, ++next) {
                // Three-byte UTF-8 form (the ideographs lie between U+0800 and U+FFFF).
                text += static_cast<char>(0xE0 | (next >> 12));
                text += static_cast<char>(0x80 | ((next >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (next & 0x3F));
                last = next;
            }
            ImGui::TextUnformatted(text.c_str());
            host::want_glyphs(text);
            asked = Clock::now();
            longest_of_run.push_back(0.0);
            return true;
        },
        0, true, ppp);
    if (!ran) state.SkipWithError("the window host could not start");
    std::sort(longest_of_run.begin(), longest_of_run.end());
    if (!longest_of_run.empty())
        state.counters["longest_frame_ms_median"] = longest_of_run[longest_of_run.size() / 2];
    state.counters["longest_frame_ms_max"] = longest;
    state.counters["frames_per_build"] =
        longest_of_run.empty() ? 0.0 : double(frames) / double(longest_of_run.size());
}
// Iteration time: from the frame that first shows the characters to the first frame that
// draws them (that text's frames are held until then). longest_frame_ms: the longest time
// between two frames meanwhile, while the loop draws continuously (one iteration's longest,
// median and max over the iterations).
BENCHMARK(BM_AtlasGrow)
    ->Args({40, 100})
    ->Args({40, 150})
    ->Args({400, 100})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
