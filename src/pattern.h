#pragma once
// The GPU scenes: fifteen GLSL fragment programs (shaders/, compiled into the program) drawn
// over a scene rectangle from an ImGui paint callback. Programs and uniform buffers are built
// once with the main window's GL context current; they are shared by every window's context.
// Each frame the scene window queues one PatternCallback, whose callback writes the kind's
// uniform block and draws one triangle covering the window, clipped to the rectangle.
//
// The uniform blocks are std140 blocks of floats (and vec2 pairs at 8 and 16) whose byte
// offsets equal the sequence of floats of Block below: the common 28-byte layout, SEASCAPE 2
// (44), SEASCAPE 3 (144), LUMINESCENCE 2 and QUASAR 3 (72).

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>

namespace pattern {

inline constexpr size_t kKindCount = 15;

struct KindInfo {
    std::string_view key;      // names the fragment program shaders/<key>.frag
    uint32_t bytes;            // bytes of the uniform block written each frame
    std::string_view library;  // shaders/<library> placed before the program, or none
};

inline constexpr std::array<KindInfo, kKindCount> kKinds{{
    {"glass_origin", 28, ""},
    {"seascape", 28, "sea.glsl"},
    {"seascape2", 44, "sea.glsl"},
    {"seascape3", 144, "sea.glsl"},
    {"protean_clouds", 28, ""},
    {"tunnel_cable", 28, ""},
    {"luminescence", 28, "jelly.glsl"},
    {"luminescence2", 72, "jelly.glsl"},
    {"plasma_globe", 28, ""},
    {"disco_hive", 28, ""},
    {"mountains_sky", 28, ""},
    {"raymarch_basic", 28, ""},
    {"galaxy_zone", 28, ""},
    {"quasar2", 28, ""},
    {"quasar3", 72, ""},
}};

inline constexpr uint8_t kSeascape2 = 2, kSeascape3 = 3, kLuminescence2 = 7, kQuasar3 = 14;

// The text of shaders/<file> as built into the program (empty when there is none).
std::string_view shader_source(std::string_view file);

// One uniform block: little-endian floats from byte 0; the kind's first `bytes` are sent.
struct Block {
    std::array<float, 64> f{};  // 256 bytes, the size of each uniform buffer
    uint32_t bytes = 28;
};

// Where a scene draws, in framebuffer pixels: its size (res) and its top-left corner in the
// window (origin). The scene rectangle R in points times the pixels per point.
struct Frame {
    float time = 0, energy = 0;
    float res_x = 0, res_y = 0, origin_x = 0, origin_y = 0;
};

// The smoothed band groups and kick of the music inputs.
struct Music {
    float bass = 0, mid = 0, treble = 0, kick = 0;
};

Block common_block(const Frame& f);
// The tunable scenes, from their parameter arrays (9, 5, 29 and 9 values, shorter arrays use
// 0 for what is missing). SEASCAPE 3 also sends its camera, wave and cloud clocks.
Block quasar3_block(const Frame& f, std::span<const float> q3, const Music& m);
Block seascape2_block(const Frame& f, std::span<const float> s2);
Block seascape3_block(const Frame& f, std::span<const float> s3, float cam_t, float sea_t,
                      float cloud_t);
Block luminescence2_block(const Frame& f, std::span<const float> l2, const Music& m);

// The built programs and uniform buffers. GL names are plain integers here so that this
// header needs no GL.
class PatternSet {
  public:
    // Builds every kind from the programs compiled into the program. A GL 3.3 context must
    // be current. A kind whose program does not compile or link is logged with its info log
    // and left out.
    static std::unique_ptr<PatternSet> build();
    // The same with other fragment texts by kind (an empty text leaves the kind out).
    static std::unique_ptr<PatternSet> build(
        const std::function<std::string_view(size_t kind)>& fragment);
    ~PatternSet();
    PatternSet(const PatternSet&) = delete;
    PatternSet& operator=(const PatternSet&) = delete;

    bool ready(size_t kind) const { return kind < kKindCount && programs_[kind] != 0; }
    size_t ready_count() const;
    uint32_t program(size_t kind) const { return kind < kKindCount ? programs_[kind] : 0; }
    uint32_t buffer(size_t kind) const { return kind < kKindCount ? buffers_[kind] : 0; }

  private:
    PatternSet() = default;
    friend void paint_callback(const ImDrawList*, const ImDrawCmd*);
    uint32_t vao_for_current_context();

    std::array<uint32_t, kKindCount> programs_{};
    std::array<uint32_t, kKindCount> buffers_{};
    uint32_t vertex_ = 0;
    std::map<uint64_t, uint32_t> vaos_;  // one empty VAO per GL context (VAOs are not shared)
};

// Builds the set when a GL context is current (logs "[copper] pipeline GPU prêt : quasar3");
// false without a context or when no kind could be built.
bool init(std::unique_ptr<PatternSet>& out);

// One queued scene draw; it must stay alive until the window's frame has been rendered.
struct PatternCallback {
    PatternSet* set = nullptr;
    uint8_t kind = 0;
    ImVec4 rect{};  // the scene rectangle in points (min x, min y, max x, max y)
    Block block;
};

// Queues the scene on the draw list: the paint callback, then the toolkit's state reset.
void queue(ImDrawList* dl, PatternCallback* cb);

// The paint callback: writes the block, scissors to ClipRect ∩ the scene rectangle, replaces
// the pixels (no blending) with the kind's program. Runs inside the toolkit's render step.
void paint_callback(const ImDrawList* list, const ImDrawCmd* cmd);

}  // namespace pattern
