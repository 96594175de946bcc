// The GPU scenes on a real GL 3.3 context (the test's Xvfb and Mesa's software renderer):
// every program builds with the block offsets of its layout, the paint callback keeps to its
// rectangle and contract, a broken program is left out, each scene moves, textures hold what
// was uploaded.
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/app_process.h"
#include "host/host.h"
#include "host/x11_close.h"
#include "pattern.h"
#include "support.h"

using host::Frame;

namespace {

// The byte offsets of each layout, by member name.
using Offsets = std::map<std::string, int>;
// The last common member starts at 16 and is a two-float vector, so a scene's own members begin at
// byte 24.
const Offsets kCommon{{"time", 0}, {"energy", 4}, {"res", 8}, {"origin", 16}};

// The base comes in by value, so the shared common table is not altered. A name already present
// would keep its base offset, since insert does not overwrite.
Offsets with(Offsets base, std::initializer_list<std::pair<const std::string, int>> more) {
    base.insert(more);
    return base;
}

// The offsets written out by hand, against which the driver's answers are compared. A member added
// to a shader block or moved within it has to be changed here too.
Offsets layout_of(size_t kind) {
    switch (kind) {
        case pattern::kSeascape2:
            return with(kCommon, {{"day", 24}, {"height", 28}, {"shine", 32}, {"bright", 36}});
        case pattern::kSeascape3:
            // Members are single floats, 4 bytes apart, except cam_orbit: it runs from 72 to 80,
            // the room of two floats, and starts on a multiple of 8 as std140 asks of a vec2.
            return with(kCommon, {{"day", 24},          {"height", 28},       {"shine", 32},
                                  {"bright", 36},       {"cam_t", 40},        {"sea_t", 44},
                                  {"jelly_n", 48},      {"jelly_glow", 52},   {"jelly_size", 56},
                                  {"jelly_r", 60},      {"jelly_g", 64},      {"jelly_b", 68},
                                  {"cam_orbit", 72},    {"moon_size", 80},    {"moon_bright", 84},
                                  {"moon_halo", 88},    {"moon_az", 92},      {"moon_el", 96},
                                  {"star_dens", 100},   {"star_bright", 104}, {"star_twinkle", 108},
                                  {"cloud_cover", 112}, {"cloud_t", 116},     {"cloud_scale", 120},
                                  {"milky", 124},       {"meteor", 128},      {"haze", 132},
                                  {"sky_bright", 136}});
        case pattern::kLuminescence2:
            return with(kCommon, {{"zoom", 24},
                                  {"bright", 28},
                                  {"glow", 32},
                                  {"pal_speed", 36},
                                  {"pal_shift", 40},
                                  {"react", 44},
                                  {"punch", 48},
                                  {"swell", 52},
                                  {"bass", 56},
                                  {"mid", 60},
                                  {"treble", 64}});
        case pattern::kQuasar3:
            return with(kCommon, {{"bass", 24},
                                  {"mid", 28},
                                  {"treble", 32},
                                  {"react", 36},
                                  {"bright", 40},
                                  {"zoom", 44},
                                  {"tint_r", 48},
                                  {"tint_g", 52},
                                  {"tint_b", 56},
                                  {"punch", 60},
                                  {"hue", 64}});
        default:
            return kCommon;
    }
}

// Reads back the framebuffer pixels of a rectangle in points (after what was drawn before).
struct Readback {
    // Left, top, right and bottom edges, not a position and a size.
    ImVec4 rect{};
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // RGBA, rows from the top
    bool done = false;
};

Readback read_of(ImVec4 rect) {
    Readback r;
    r.rect = rect;
    return r;
}

// Runs while the draw list is being rendered, well after AddCallback returned, so the Readback it
// points to must still be alive then. It sees the pixels of whatever was queued before it in the
// list.
void read_cb(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* r = static_cast<Readback*>(cmd->UserCallbackData);
    const ImDrawData* dd = ImGui::GetDrawData();
    const float s = dd->FramebufferScale.x;
    // GL counts rows from the bottom of the framebuffer, so the full height is needed to turn a
    // top edge into a GL row.
    const int fb_h = static_cast<int>(std::lround(dd->DisplaySize.y * dd->FramebufferScale.y));
    const int x0 = static_cast<int>(std::lround(r->rect.x * s));
    const int y0 = static_cast<int>(std::lround(r->rect.y * s));
    // Both edges are rounded and then subtracted, which keeps the size in step with the pixel
    // grid. For the rectangle 36, 26, 144, 94 at 1.5 the left edge is 54 and the right 216, so w
    // is 162; top 39 and bottom 141 give h 102.
    r->w = static_cast<int>(std::lround(r->rect.z * s)) - x0;
    r->h = static_cast<int>(std::lround(r->rect.w * s)) - y0;
    std::vector<uint8_t> up(size_t(r->w) * r->h * 4);
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The lower edge of the rectangle is the first GL row. In a framebuffer 320 high, with y0 at
    // 26 and h at 68, that is row 226.
    glReadPixels(x0, fb_h - y0 - r->h, r->w, r->h, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
    r->px.resize(up.size());
    // GL delivers the lowest row first; copying in reverse makes row 0 the top one, as pixel()
    // expects.
    for (int y = 0; y < r->h; ++y)
        std::copy_n(up.data() + size_t(r->h - 1 - y) * r->w * 4, size_t(r->w) * 4,
                    r->px.data() + size_t(y) * r->w * 4);
    r->done = true;
}

// Returns the four RGBA bytes at x, y from the top left. There is no range check, so callers stay
// within w and h.
const uint8_t* pixel(const Readback& r, int x, int y) {
    return r.px.data() + (size_t(y) * r.w + x) * 4;
}

// The test-only program: the local position over the rectangle's size, as red and green.
constexpr std::string_view kProbe = R"(
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float pad;
};
vec3 scene(vec2 local) { return vec3(local / res, 0.25); }
)";

// Runs steps one per frame of the main window until each returns true, then closes.
class ScriptApp : public host::App {
  public:
    using Step = std::function<bool(Frame&, int)>;
    ScriptApp(std::vector<Step> steps, std::string title)
        : steps_(std::move(steps)), title_(std::move(title)) {}
    // Asks for another frame in 5 ms, so the steps advance without any input events.
    void logic(Frame& f) override { f.request_repaint_after(std::chrono::milliseconds(5)); }
    void ui(Frame& f) override {
        host::begin_full_panel("main", ImVec2(0, 0), IM_COL32(10, 20, 30, 255));
        // A step gets the number of its own frame, starting at 0, and is called again on the next
        // frame until it returns true. The following step then starts on a later frame with its
        // count at 0, never in the same one.
        if (step_ < steps_.size() && steps_[step_](f, frame_++)) {
            ++step_;
            frame_ = 0;
        }
        ImGui::End();
        // A step still unfinished after 300 frames fails the test, and the remaining steps are
        // skipped so that the window closes instead of running for ever.
        if (frame_ > 300) {
            ADD_FAILURE() << "step " << step_ << " timed out";
            step_ = steps_.size();
        }
        // Closing takes some frames during which ui() still runs; the flag makes sure the request
        // is sent once.
        if (step_ >= steps_.size() && !closing_) {
            closing_ = true;
            std::string out;
            // Finds the window by its exact title, the pattern being anchored at both ends, and
            // reads its id as text. Empty output is replaced by 0 because stoul throws on an empty
            // string.
            test::run({"xdotool", "search", "--name", "^" + title_ + "$"}, &out);
            test::send_wm_delete(std::stoul(out.empty() ? "0" : out));
        }
    }

  private:
    std::vector<Step> steps_;
    std::string title_;
    size_t step_ = 0;
    int frame_ = 0;
    bool closing_ = false;
};

// Fills a callback record as the application would: the rectangle stays in points while the
// uniform block gets pixels. The rectangle 40, 30, 140, 90 at 1.5 gives a size of 150 × 90 and an
// origin of 60, 45.
pattern::PatternCallback scene_cb(pattern::PatternSet* set, uint8_t kind, ImVec4 rect, float ppp,
                                  float time, float energy) {
    pattern::PatternCallback cb;
    cb.set = set;
    cb.kind = kind;
    cb.rect = rect;
    pattern::Frame f{time,         energy,      (rect.z - rect.x) * ppp, (rect.w - rect.y) * ppp,
                     rect.x * ppp, rect.y * ppp};
    // Scene settings all at 1, one vector per kind that takes some; the lengths have to suit the
    // block builder each is passed to.
    std::vector<float> q3(9, 1.0f), s2(5, 1.0f), l2(9, 1.0f), s3(29, 1.0f);
    s3[0] = 0.0f;  // night, with the jellyfish
    const pattern::Music m{0.5f, 0.4f, 0.3f, 0.8f};
    switch (kind) {
        case pattern::kSeascape2:
            cb.block = pattern::seascape2_block(f, s2);
            break;
        case pattern::kSeascape3:
            cb.block = pattern::seascape3_block(f, s3, time, time, time);
            break;
        case pattern::kLuminescence2:
            cb.block = pattern::luminescence2_block(f, l2, m);
            break;
        case pattern::kQuasar3:
            cb.block = pattern::quasar3_block(f, q3, m);
            break;
        default:
            cb.block = pattern::common_block(f);
    }
    return cb;
}

TEST(PatternGl, ProgramsContractFallbackScenesAndTextures) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    // The process id keeps the title unique, since the window is later looked up by it.
    const std::string title = "Kavri scènes GL " + std::to_string(getpid());
    host::MainOptions opts;
    opts.title = title;
    opts.inner_size = ImVec2(400, 320);

    // Declared out here because the steps hold references to them, but built inside the creation
    // callback below, where GL calls are possible.
    std::unique_ptr<pattern::PatternSet> set, probe, broken;
    bool gpu = false;
    // Frame-lived records (the callbacks keep pointers to them).
    std::vector<pattern::PatternCallback> cbs;
    std::vector<Readback> reads;
    // Room reserved up front, because the draw list keeps the addresses of elements. A push_back
    // that reallocated would leave the earlier callbacks pointing at freed memory. Calling clear()
    // keeps the capacity.
    cbs.reserve(64);
    reads.reserve(64);

    std::vector<ScriptApp::Step> steps;
    // The contract at 1 and 1.5 pixels per point: corners, outside untouched, a later ImGui
    // rectangle still drawn, a 1-pixel-high scene transparent black.
    for (float ppp : {1.0f, 1.5f}) {
        // The scale is captured by value since the loop variable is gone by the time the step
        // runs. The references are to locals of the test, which outlive host::run.
        steps.push_back([&, ppp](Frame& f, int n) {
            if (n == 0) {
                // The new scale is set on one frame and the drawing waits for the next, so that
                // the whole frame is laid out with it.
                f.set_pixels_per_point(ppp);
                return false;
            }
            if (n == 1) {
                cbs.clear();
                reads.clear();
                ImDrawList* dl = ImGui::GetWindowDrawList();
                const ImVec4 r{40, 30, 140, 90};
                cbs.push_back(scene_cb(probe.get(), 0, r, ppp, 0, 0));
                pattern::queue(dl, &cbs.back());
                // A thin scene: res.y of 1 pixel.
                cbs.push_back(
                    scene_cb(probe.get(), 0, ImVec4{40, 120, 140, 120 + 1 / ppp}, ppp, 0, 0));
                pattern::queue(dl, &cbs.back());
                // Covers the lower right 20 × 20 points of the scene, and is queued after it. It
                // comes out right only if the paint callback leaves ImGui's drawing state usable.
                dl->AddRectFilled(ImVec2(120, 70), ImVec2(140, 90), IM_COL32(255, 0, 255, 255));
                // Four points more than the scene on every side, so the pixels just outside it can
                // be checked as well.
                reads.push_back(read_of(ImVec4{36, 26, 144, 94}));
                dl->AddCallback(read_cb, &reads.back());
                reads.push_back(read_of(ImVec4{40, 120, 140, 120 + 1 / ppp}));
                dl->AddCallback(read_cb, &reads.back());
                // The readback changes GL state of its own, so ImGui's is set again for whatever
                // follows in the list.
                dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
                return false;
            }
            if (n < 3 || !reads[0].done) return n > 20;
            const Readback& r = reads[0];
            // Takes the margin off again: at 1.5 it is 6 pixels, and 162 × 102 becomes the scene's
            // 150 × 90.
            const int m = static_cast<int>(std::lround(4 * ppp));  // the margin read around
            const int w = r.w - 2 * m, h = r.h - 2 * m;
            // The expected values are fractions of 255, so a few levels are allowed for rounding.
            auto near = [](int v, double want) { return std::abs(v - want) <= 3.0; };
            const uint8_t* tl = pixel(r, m, m);
            // The probe colours a pixel by its centre, half a pixel in from the edge. With a scene
            // of 100 × 60 the top-left corner is red 0.5 / 100 and green 59.5 / 60, about 1 and
            // 253. Green is high at the top because local y grows upwards.
            EXPECT_TRUE(near(tl[0], 255 * 0.5 / w) && near(tl[1], 255 * (h - 0.5) / h))
                << "top-left " << int(tl[0]) << "," << int(tl[1]) << " at " << ppp;
            const uint8_t* bl = pixel(r, m, m + h - 1);
            EXPECT_TRUE(near(bl[0], 0) && near(bl[1], 255 * 0.5 / h)) << "bottom-left";
            const uint8_t* tr = pixel(r, m + w - 1, m);
            EXPECT_TRUE(near(tr[0], 255 * (w - 0.5) / w) && near(tr[1], 255 * (h - 0.5) / h))
                << "top-right";
            // The fourth corner lies under the magenta rectangle, so it shows that colour and not
            // the probe's.
            const uint8_t* under = pixel(r, m + w - 1, m + h - 1);
            EXPECT_EQ(under[0], 255);
            EXPECT_EQ(under[1], 0);
            EXPECT_EQ(under[2], 255) << "ImGui drawing after the callback";
            // One pixel beyond each of the four edges. These must keep the panel's background of
            // 10, 20, 30, which a viewport or clip one pixel too large would paint over.
            for (auto [x, y] :
                 {std::pair{m - 1, m + 5}, {m + 5, m - 1}, {m + w, m + 5}, {m + 5, m + h}}) {
                const uint8_t* o = pixel(r, x, y);
                EXPECT_EQ(o[0], 10) << "outside " << x << "," << y;
                EXPECT_EQ(o[1], 20);
                EXPECT_EQ(o[2], 30);
            }
            const Readback& thin = reads[1];
            EXPECT_TRUE(thin.done);
            if (!thin.done) return true;
            // The panel behind is 10, 20, 30, so a sum of zero means the scene's black replaced
            // it. Blending with an alpha of 0 would have left the panel's colour.
            const uint8_t* t = pixel(thin, thin.w / 2, 0);
            EXPECT_EQ(t[0] + t[1] + t[2], 0) << "res.y ≤ 1 gives transparent black";
            // Back to one pixel per point, which the later steps count on for their sizes.
            f.set_pixels_per_point(1.0f);
            return true;
        });
    }
    // Each scene at 96 × 54 pixels: not constant, and different a little later.
    std::map<size_t, std::vector<uint8_t>> first;
    // Three frames per kind: phase 0 draws at time 3.0, phase 1 stores that image and draws at
    // 4.5, phase 2 compares the two. Frame 7, for instance, is kind 2 in phase 1.
    steps.push_back([&](Frame&, int n) {
        const size_t kind = size_t(n / 3);
        const int phase = n % 3;
        if (kind >= pattern::kKindCount) return true;
        if (!set->ready(kind)) {
            ADD_FAILURE() << "kind " << kind << " not built";
            // A kind without a program draws nothing, yet its three frames still pass so that the
            // numbering holds for the next one. If it is the last kind, the step ends here.
            return n % 3 == 2 && kind + 1 >= pattern::kKindCount;
        }
        // Must come before the clear() below, which throws away the image that the previous frame
        // read.
        if (phase == 1 && !reads.empty() && reads[0].done) first[kind] = reads[0].px;
        if (phase == 0 || phase == 1) {
            cbs.clear();
            reads.clear();
            const ImVec4 r{20, 20, 116, 74};
            const float time = phase == 0 ? 3.0f : 4.5f;
            cbs.push_back(scene_cb(set.get(), uint8_t(kind), r, 1.0f, time, 0.5f));
            ImDrawList* dl = ImGui::GetWindowDrawList();
            pattern::queue(dl, &cbs.back());
            reads.push_back(read_of(r));
            dl->AddCallback(read_cb, &reads.back());
            dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
        }
        if (phase == 2 && !reads.empty() && reads[0].done) {
            const auto& a = first[kind];
            const auto& b = reads[0].px;
            // Packs red, green and blue into one number to count the distinct colours among the
            // 5,184 pixels; alpha is left out.
            std::set<uint32_t> colours;
            for (size_t k = 0; k + 3 < a.size(); k += 4)
                colours.insert(uint32_t(a[k]) | uint32_t(a[k + 1]) << 8 | uint32_t(a[k + 2]) << 16);
            EXPECT_GT(colours.size(), 20u) << pattern::kKinds[kind].key << " is nearly constant";
            EXPECT_NE(a, b) << pattern::kKinds[kind].key << " does not move";
        }
        return false;
    });
    // Textures: what was uploaded is what the texture holds.
    steps.push_back([&](Frame& f, int) {
        host::Textures& tx = f.main().textures();
        ImTextureID t = tx.create(3, 2);
        EXPECT_NE(t, nullptr);
        // The texture id is GL's own texture name stored in a pointer type, so it can be bound
        // directly.
        const auto gl = static_cast<GLuint>(reinterpret_cast<intptr_t>(t));
        // 3 × 2 pixels of four bytes each.
        std::vector<uint8_t> got(24);
        glBindTexture(GL_TEXTURE_2D, gl);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        // The sum is zero only when red, green and blue are 0 and alpha is 255.
        for (size_t k = 0; k < 24; k += 4)
            EXPECT_EQ(got[k] + got[k + 1] + got[k + 2] + (255 - got[k + 3]), 0) << "opaque black";
        std::vector<uint8_t> bytes(24);
        // The values run from 0 to 230, all different, so swapped channels, rows or pixels would
        // show.
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = uint8_t(k * 10);
        tx.update(t, 3, 2, bytes.data());
        // Bound again because the update may have changed which texture is current.
        glBindTexture(GL_TEXTURE_2D, gl);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        EXPECT_EQ(got, bytes);
        GLint filter = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
        EXPECT_EQ(filter, GL_NEAREST);
        tx.destroy(t);
        // The sets release their objects while a context is current.
        set.reset();
        probe.reset();
        broken.reset();
        return true;
    });

    // The callback runs once the context exists and before the first frame, so programs can be
    // built and queried in it. The steps come later, from ui().
    auto status = host::run(opts, [&](host::Creation&) -> util::Result<std::unique_ptr<host::App>> {
        gpu = pattern::init(set);
        probe = pattern::PatternSet::build([](size_t k) { return k == 0 ? kProbe : ""; });
        // Kind 4 gets a scene using an undeclared name, which cannot compile. The others get their
        // real source, found under their key.
        broken = pattern::PatternSet::build([](size_t k) -> std::string_view {
            return k == 4 ? "vec3 scene(vec2 p) { return undefined_name; }"
                          : pattern::shader_source(std::string(pattern::kKinds[k].key) + ".frag");
        });
        EXPECT_TRUE(gpu);
        EXPECT_EQ(set->ready_count(), pattern::kKindCount);
        for (size_t kind = 0; kind < pattern::kKindCount; ++kind) {
            const GLuint p = set->program(kind);
            // A kind that was not built has no program to query; the ready_count check above
            // already reports it.
            if (!p) continue;
            const GLuint block = glGetUniformBlockIndex(p, "SceneU");
            GLint size = 0;
            glGetActiveUniformBlockiv(p, block, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
            // The driver may pad the end of a block, so its size is bounded instead of compared
            // for equality.
            EXPECT_GE(size, GLint(pattern::kKinds[kind].bytes)) << pattern::kKinds[kind].key;
            EXPECT_LE(size, 256);
            for (const auto& [name, offset] : layout_of(kind)) {
                const char* names[] = {name.c_str()};
                GLuint index = GL_INVALID_INDEX;
                glGetUniformIndices(p, 1, names, &index);
                // In a std140 block a member counts as active even when the shader does not read
                // it. An invalid index therefore means that the block has no member of that name.
                EXPECT_NE(index, GL_INVALID_INDEX) << pattern::kKinds[kind].key << "." << name;
                // Asking for the offset of an invalid index would be a GL error and would tell
                // nothing more.
                if (index == GL_INVALID_INDEX) continue;
                GLint got = -1;
                glGetActiveUniformsiv(p, 1, &index, GL_UNIFORM_OFFSET, &got);
                EXPECT_EQ(got, offset) << pattern::kKinds[kind].key << "." << name;
            }
        }
        // A program the driver rejects is left out; the others still build.
        EXPECT_FALSE(broken->ready(4));
        // Exactly one fewer than the full set: the failure stays with its own kind.
        EXPECT_EQ(broken->ready_count(), pattern::kKindCount - 1);
        EXPECT_TRUE(probe->ready(0));
        // The steps are moved into the app while the title is copied, since the app needs it to
        // find its window.
        return std::unique_ptr<host::App>(std::make_unique<ScriptApp>(std::move(steps), title));
    });
    // The objects are gone with the context; the set must not touch GL any more.
    ASSERT_TRUE(status.ok()) << status.error();
}

}  // namespace
