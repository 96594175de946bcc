// The GPU scenes' uniform blocks as bytes, and the built-in shader texts.
#include "pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Reads the float through memcpy, so the check depends on raw byte position and not on how the
// block names its fields. There is no bounds check: offset + 4 must stay within the storage of
// b.f.
float at_byte(const pattern::Block& b, size_t offset) {
    float v = 0;
    std::memcpy(&v, reinterpret_cast<const char*>(b.f.data()) + offset, 4);
    return v;
}

// A 640 × 360 point window at (10, 20) and 1.5 pixels per point.
const pattern::Frame kFrame{2.5f, 0.75f, 960.0f, 540.0f, 15.0f, 30.0f};

TEST(Pattern, CommonAndSeascape2Layouts) {
    // The six kFrame values fill bytes 0 to 23 in declaration order, and a zero float at 24 brings
    // the size to 7 × 4 = 28.
    auto c = pattern::common_block(kFrame);
    EXPECT_EQ(c.bytes, 28u);
    struct Field {
        size_t offset;
        float want;
    };
    for (auto f : {Field{0, 2.5f}, Field{4, 0.75f}, Field{8, 960}, Field{12, 540}, Field{16, 15},
                   Field{20, 30}, Field{24, 0}})
        EXPECT_EQ(at_byte(c, f.offset), f.want) << f.offset;

    const float s2[] = {0.25f, 2.0f /*speed, not sent*/, 1.5f, 0.5f, 2.5f};
    // Scene values start at byte 24, where the common block has its zero. Skipping s2[1] closes
    // the gap, so s2[2] (1.5) lands at 28 and the trailing zero moves to 40.
    auto b = pattern::seascape2_block(kFrame, s2);
    EXPECT_EQ(b.bytes, 44u);
    for (auto f : {Field{0, 2.5f}, Field{24, 0.25f}, Field{28, 1.5f}, Field{32, 0.5f},
                   Field{36, 2.5f}, Field{40, 0}})
        EXPECT_EQ(at_byte(b, f.offset), f.want) << f.offset;
}

TEST(Pattern, TunedLayoutsSendPunchTimesKick) {
    const pattern::Music m{0.4f, 0.3f, 0.2f, 0.5f};
    struct Field {
        size_t offset;
        float want;
    };
    // react, bright, zoom, tint r/g/b, speed (not sent), punch, hue
    const float q3[] = {1.5f, 2.0f, 0.5f, 0.1f, 0.2f, 0.3f, 3.0f, 2.0f, 0.7f};
    // The first three music values come before the parameters here. The fourth is sent only as a
    // factor: punch 2.0 × 0.5 gives the 1.0 at offset 60.
    auto q = pattern::quasar3_block(kFrame, q3, m);
    EXPECT_EQ(q.bytes, 72u);
    for (auto f : {Field{24, 0.4f}, Field{28, 0.3f}, Field{32, 0.2f}, Field{36, 1.5f},
                   Field{40, 2.0f}, Field{44, 0.5f}, Field{48, 0.1f}, Field{52, 0.2f},
                   Field{56, 0.3f}, Field{60, 1.0f}, Field{64, 0.7f}, Field{68, 0}})
        EXPECT_EQ(at_byte(q, f.offset), f.want) << "q3 " << f.offset;

    // speed (not sent), zoom, bright, glow, pal_speed, pal_shift, react, punch, swell
    const float l2[] = {2.0f, 1.25f, 1.5f, 0.5f, 2.5f, 0.75f, 1.75f, 3.0f, 0.25f};
    // Here the music values follow the parameters, at 56 to 64, and punch 3.0 × 0.5 gives the 1.5
    // at 48.
    auto l = pattern::luminescence2_block(kFrame, l2, m);
    EXPECT_EQ(l.bytes, 72u);
    for (auto f : {Field{24, 1.25f}, Field{28, 1.5f}, Field{32, 0.5f}, Field{36, 2.5f},
                   Field{40, 0.75f}, Field{44, 1.75f}, Field{48, 1.5f}, Field{52, 0.25f},
                   Field{56, 0.4f}, Field{60, 0.3f}, Field{64, 0.2f}, Field{68, 0}})
        EXPECT_EQ(at_byte(l, f.offset), f.want) << "l2 " << f.offset;
}

TEST(Pattern, Seascape3Layout) {
    std::vector<float> s3(29);
    // Each entry gets a distinct value that a float holds exactly, so two swapped fields fail the
    // exact comparison. The clocks 7, 8 and 9 lie outside this range for the same reason.
    for (size_t i = 0; i < s3.size(); ++i)
        s3[i] = 100.0f + float(i);
    s3[6] = 17;  // jelly_n, sent as a float
    auto b = pattern::seascape3_block(kFrame, s3, 7.0f, 8.0f, 9.0f);
    EXPECT_EQ(b.bytes, 144u);
    // offset → the s3 index it carries (−1: a clock or a pad, checked below)
    const std::pair<size_t, int> layout[] = {{24, 0},   {28, 3},   {32, 4},   {36, 5},   {48, 6},
                                             {52, 7},   {56, 8},   {60, 10},  {64, 11},  {68, 12},
                                             {72, 13},  {80, 14},  {84, 15},  {88, 16},  {92, 17},
                                             {96, 18},  {100, 19}, {104, 20}, {108, 21}, {112, 22},
                                             {120, 23}, {124, 25}, {128, 26}, {132, 27}, {136, 28}};
    for (auto [offset, index] : layout)
        EXPECT_EQ(at_byte(b, offset), s3[size_t(index)]) << offset;
    // Integer bits for 17 would read back as a tiny number near zero, so this pins the conversion
    // to float.
    EXPECT_EQ(at_byte(b, 48), 17.0f);
    EXPECT_EQ(at_byte(b, 40), 7.0f);   // cam_t
    EXPECT_EQ(at_byte(b, 44), 8.0f);   // sea_t
    EXPECT_EQ(at_byte(b, 116), 9.0f);  // cloud_t
    EXPECT_EQ(at_byte(b, 76), 0.0f);   // pad0
    EXPECT_EQ(at_byte(b, 140), 0.0f);  // pad1
}

TEST(Pattern, EveryKindHasItsProgram) {
    EXPECT_FALSE(pattern::shader_source("fullscreen.vert").empty());
    EXPECT_FALSE(pattern::shader_source("common.glsl").empty());
    for (const auto& k : pattern::kKinds) {
        // A kind's key must match its shader's name. A missing text is empty, so both searches
        // below return npos and the test names the key.
        auto text = pattern::shader_source(std::string(k.key) + ".frag");
        EXPECT_NE(text.find("uniform SceneU"), std::string_view::npos) << k.key;
        EXPECT_NE(text.find("vec3 scene(vec2 local)"), std::string_view::npos) << k.key;
        if (!k.library.empty()) {
            EXPECT_FALSE(pattern::shader_source(k.library).empty());
        }
    }
    // An unknown name gives an empty text, which is what lets the emptiness checks above detect a
    // missing shader.
    EXPECT_TRUE(pattern::shader_source("missing.frag").empty());
}

}  // namespace
