// The GPU scenes on the display's GL (under Xvfb: Mesa's llvmpipe, which rasterises on the
// processor): per kind, the processor cost of issuing one scene (building its block, queueing
// it, and the paint callback's buffer write and draw call), and the whole frame time of the
// scene at 320 × 200 pixels, for information; and the processor scenes' texture upload at
// 640 × 360, 1920 × 1080 and 3840 × 2160 points, beside BM_Memcpy of the same bytes in
// scenes_bench. Needs DISPLAY; skipped without one.
#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "copper.h"
#include "host/host.h"
#include "pattern.h"
#include "scene_sizes.h"

namespace {

constexpr int kFrames = 24;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double wall_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Timing {
    std::vector<double> issue_cpu;  // seconds of processor per issued scene
    std::vector<double> frame;      // seconds from the draw call to the finished frame
};

struct Stamp {
    double cpu = 0, wall = 0;
};
Stamp g_before, g_after;

void before_cb(const ImDrawList*, const ImDrawCmd*) {
    g_before = {thread_cpu_s(), wall_s()};
}
void after_cb(const ImDrawList*, const ImDrawCmd*) {
    g_after = {thread_cpu_s(), wall_s()};
}
void finish_cb(const ImDrawList*, const ImDrawCmd* cmd) {
    glFinish();
    auto* t = static_cast<Timing*>(cmd->UserCallbackData);
    t->frame.push_back(wall_s() - g_before.wall);
    t->issue_cpu.back() += g_after.cpu - g_before.cpu;
}

class GpuBench : public host::App {
  public:
    explicit GpuBench(std::array<Timing, pattern::kKindCount>& out) : out_(out) {}
    void logic(host::Frame& f) override { f.request_repaint_after(std::chrono::milliseconds(0)); }
    void ui(host::Frame&) override {
        host::begin_full_panel("bench", ImVec2(0, 0));
        const size_t kind = size_t(frame_ / kFrames);
        if (kind < pattern::kKindCount && set_ && set_->ready(kind)) {
            Timing& t = out_[kind];
            const double c0 = thread_cpu_s();
            ImDrawList* dl = ImGui::GetWindowDrawList();
            cb_.set = set_.get();
            cb_.kind = uint8_t(kind);
            cb_.rect = ImVec4(0, 0, 320, 200);
            pattern::Frame fr{float(frame_) * 0.016f, 0.5f, 320, 200, 0, 0};
            const std::vector<float> params(29, 1.0f);
            switch (kind) {
                case pattern::kQuasar3:
                    cb_.block = pattern::quasar3_block(fr, params, {0.5f, 0.4f, 0.3f, 0.8f});
                    break;
                case pattern::kSeascape3:
                    cb_.block = pattern::seascape3_block(fr, params, 1, 1, 1);
                    break;
                default:
                    cb_.block = pattern::common_block(fr);
            }
            dl->AddCallback(before_cb, nullptr);
            pattern::queue(dl, &cb_);
            dl->AddCallback(after_cb, nullptr);
            dl->AddCallback(finish_cb, &t);
            dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
            t.issue_cpu.push_back(thread_cpu_s() - c0);
        }
        ImGui::End();
        if (++frame_ > int(pattern::kKindCount) * kFrames + 1) {
            set_.reset();
            glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
        }
    }
    std::unique_ptr<pattern::PatternSet> set_;

  private:
    std::array<Timing, pattern::kKindCount>& out_;
    pattern::PatternCallback cb_;
    int frame_ = 0;
};

const std::array<Timing, pattern::kKindCount>* measure() {
    static std::array<Timing, pattern::kKindCount> timings;
    static bool ran = false, ok = false;
    if (ran) return ok ? &timings : nullptr;
    ran = true;
    if (!std::getenv("DISPLAY")) return nullptr;
    host::MainOptions opts;
    opts.title = "Kavri bench scènes";
    opts.inner_size = ImVec2(320, 200);
    opts.min_inner_size = ImVec2(320, 200);
    auto st = host::run(opts, [&](host::Creation&) -> util::Result<std::unique_ptr<host::App>> {
        auto app = std::make_unique<GpuBench>(timings);
        pattern::init(app->set_);
        return std::unique_ptr<host::App>(std::move(app));
    });
    ok = st.ok();
    return ok ? &timings : nullptr;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    // The first frames of a kind include the driver's program warm-up.
    if (v.size() > 4) v.erase(v.begin(), v.begin() + 4);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void BM_GpuIssueCpu(benchmark::State& st) {
    const auto* t = measure();
    if (!t) {
        st.SkipWithError("no display");
        return;
    }
    const Timing& k = (*t)[size_t(st.range(0))];
    for (auto _ : st)
        st.SetIterationTime(median(k.issue_cpu));
    st.SetLabel(std::string(pattern::kKinds[size_t(st.range(0))].key));
}

void BM_GpuFrameLlvmpipe320x200(benchmark::State& st) {
    const auto* t = measure();
    if (!t) {
        st.SkipWithError("no display");
        return;
    }
    const Timing& k = (*t)[size_t(st.range(0))];
    for (auto _ : st)
        st.SetIterationTime(median(k.frame));
    st.SetLabel(std::string(pattern::kKinds[size_t(st.range(0))].key));
}

// The upload of a processor scene's image as the scene window makes it every frame: the
// host's Textures::update of the whole texture (glTexSubImage2D, RGBA8), then glFinish so the
// figure holds the driver's copy. The image is the credits' starfield, the largest a
// processor scene uploads; the texture is made once, as the window makes it for a size. The
// processor time is the whole process's, the driver's threads included.
class UploadBench : public host::App {
  public:
    UploadBench(benchmark::State& st, const copper::Image& img) : st_(st), img_(img) {}
    void logic(host::Frame& f) override { f.request_repaint_after(std::chrono::milliseconds(0)); }
    void ui(host::Frame& f) override {
        host::begin_full_panel("bench", ImVec2(0, 0));
        ImGui::End();
        // A few frames first, so the window is up and drawn.
        if (done_ || ++frame_ < 3) return;
        done_ = true;
        if (const auto* r = glGetString(GL_RENDERER))
            st_.SetLabel(reinterpret_cast<const char*>(r));
        host::Textures& tx = f.main().textures();
        if (ImTextureID tex = tx.create(img_.width, img_.height)) {
            const auto upload = [&] {
                tx.update(tex, img_.width, img_.height, img_.bytes());
                glFinish();
            };
            upload();
            upload();
            for (auto _ : st_)
                upload();
            tx.destroy(tex);
        } else {
            st_.SkipWithError("no texture");
        }
        glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
    }

  private:
    benchmark::State& st_;
    const copper::Image& img_;
    int frame_ = 0;
    bool done_ = false;
};

void BM_SceneTextureUpload(benchmark::State& st) {
    if (!std::getenv("DISPLAY")) {
        st.SkipWithError("no display");
        return;
    }
    const auto [iw, ih] = bench::star_pixels(st.range(0));
    copper::Image img;
    copper::build_starfield(img, iw, ih, 1.6f);
    host::MainOptions opts;
    opts.title = "Kavri bench texture";
    opts.inner_size = ImVec2(320, 200);
    opts.min_inner_size = ImVec2(320, 200);
    auto run = host::run(opts, [&](host::Creation&) -> util::Result<std::unique_ptr<host::App>> {
        return std::unique_ptr<host::App>(std::make_unique<UploadBench>(st, img));
    });
    if (!run) st.SkipWithError(run.error().c_str());
    st.counters["pixels"] = double(iw) * ih;
}

BENCHMARK(BM_SceneTextureUpload)
    ->DenseRange(0, 2)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpuIssueCpu)
    ->DenseRange(0, int(pattern::kKindCount) - 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpuFrameLlvmpipe320x200)
    ->DenseRange(0, int(pattern::kKindCount) - 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
