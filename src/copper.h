#pragma once
// The scene window's pure half: the scene list, the music inputs and clocks, the processor
// scenes' image builders, the credit stars and rows. No toolkit or GL here; ui/scenes.cpp
// draws with it and pattern.cpp sends the GPU scenes' values.
//
// Images are rows of 32-bit pixels holding R, G, B, A in memory order (little-endian hosts).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class RowPool;
}

namespace copper {

static_assert(std::endian::native == std::endian::little, "pixels are packed as RGBA bytes");

// ---------------------------------------------------------------------------------------------
// The scene list

inline constexpr size_t kSceneCount = 19;

enum class Panel : uint8_t { None, Quasar3, Seascape2, Seascape3, Luminescence2 };

struct Scene {
    std::string_view name;  // drawn as written
    int gpu_kind;           // −1: drawn on the processor
    Panel panel;
};

inline constexpr std::array<Scene, kSceneCount> kScenes{{
    {"VAGUES", -1, Panel::None},
    {"DUVEZA BARS", -1, Panel::None},
    {"CHECKER 4C", -1, Panel::None},
    {"GLASS ORIGIN", 0, Panel::None},
    {"SEASCAPE", 1, Panel::None},
    {"SEASCAPE 2", 2, Panel::Seascape2},
    {"SEASCAPE 3", 3, Panel::Seascape3},
    {"PROTEAN CLOUDS", 4, Panel::None},
    {"TUNNEL CABLE", 5, Panel::None},
    {"LUMINESCENCE", 6, Panel::None},
    {"LUMINESCENCE 2", 7, Panel::Luminescence2},
    {"PLASMA GLOBE", 8, Panel::None},
    {"DISCO HIVE", 9, Panel::None},
    {"MOUNTAINS SKY", 10, Panel::None},
    {"RAYMARCH", 11, Panel::None},
    {"GALAXY ZONE", 12, Panel::None},
    {"QUASAR 2", 13, Panel::None},
    {"QUASAR 3", 14, Panel::Quasar3},
    {"CREDITS", -1, Panel::None},
}};

inline constexpr size_t kVagues = 0, kDuvezaBars = 1, kChecker4c = 2, kSeascape2 = 5,
                        kSeascape3 = 6, kLuminescence2 = 10, kQuasar3 = 17, kCredits = 18;

// The scene of a saved index (an index past the list shows VAGUES).
inline const Scene& scene(size_t mode) {
    return kScenes[mode < kSceneCount ? mode : kVagues];
}

// Maps a scene index saved under an older numbering (version) to the current list. Only the
// rule of the saved version applies.
size_t migrate_mode(size_t mode, uint32_t version);

// ---------------------------------------------------------------------------------------------
// Music inputs and clocks

// Frame step of the scene clocks: the toolkit's step clamped to [0, 0.1] s (NaN gives 0).
float frame_dt(float step);

// The first mid band and the first treble band for n bands (bass is 0 … b − 1).
struct BandSplit {
    size_t b, m;
};
BandSplit band_split(size_t n);

// Energy and band-group means of one frame's spectrum bands.
struct Levels {
    float energy = 0, bass = 0, mid = 0, treble = 0;
};
Levels levels(std::span<const float> bands);

// The smoothed band groups and the kick envelope, advanced once per drawn scene frame.
struct MusicInputs {
    float smooth_bass = 0, smooth_mid = 0, smooth_treble = 0, kick = 0;
    void update(const Levels& l, float dt);
};

// One clock step: dt · speed · (0.5 · E + 1) for the clocks that follow the energy.
inline float energy_step(float dt, float speed, float energy) {
    return dt * speed * (0.5f * energy + 1.0f);
}

// The processor phases, stepped once per application frame (not per second).
void advance_phases(float& phase_a, float& phase_b, float energy);

// ---------------------------------------------------------------------------------------------
// Processor scenes

// The fixed 16-colour table (opaque RGB).
inline constexpr std::array<std::array<uint8_t, 3>, 16> kColours{{
    {0, 0, 0},
    {85, 25, 17},
    {179, 89, 51},
    {255, 170, 136},
    {17, 85, 17},
    {51, 170, 51},
    {136, 221, 119},
    {187, 238, 187},
    {17, 17, 85},
    {17, 85, 187},
    {85, 136, 238},
    {187, 221, 255},
    {85, 17, 85},
    {136, 51, 170},
    {187, 119, 221},
    {238, 187, 238},
}};

inline constexpr uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}
uint32_t colour(size_t index);  // the table entry index & 15, as a pixel

// Rounds halves away from zero.
double nearest(double x);
// 4-bit channel quantisation: 17 · nearest(15 · clamp(x, 0, 1)); NaN gives 0.
inline uint8_t q(float x) {
    const float c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
    // 15 · c lies in [0, 15]: adding 0.5 in double is exact there and truncation is the floor,
    // so this rounds halves away from zero like nearest() without a library call.
    return static_cast<uint8_t>(17 * static_cast<int>(double(15.0f * c) + 0.5));
}

// Four floats side by side (SSE width, available on every x86-64).
using F4 = float __attribute__((vector_size(16)));
// sin of each lane, within 1.5·10⁻⁷ of the true value for |x| ≤ 10⁴ and 10⁻⁶ up to 10⁵ (the
// plasma scenes stay below 10³). Past 2²², where floats no longer carry a phase, the result is
// meaningless and may leave [−1, 1]; NaN and infinities give NaN. No branch and no call: the
// plasma scenes work four cells at a time with it.
F4 sine(F4 x);

// An RGBA image whose buffer is reused from frame to frame: it grows with the largest size
// asked for and never shrinks.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> px;
    void resize(uint32_t w, uint32_t h);  // contents unspecified
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(px.data()); }
    size_t byte_size() const { return size_t(width) * height * 4; }
    uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * width + x]; }
};

// The inset rectangle of the processor scenes: 6 % in from each side of a W × H rectangle
// starting at (x, y).
struct Inset {
    float x, y, w, h;
};
Inset inset(float x, float y, float W, float H);

// Cells of a scene: max(floor(extent / cell), 1) each way.
uint32_t cells(float extent, float cell);

// Images of at least this many cells have their rows split over a pool when one is given;
// the pixels are the same either way.
inline constexpr uint64_t kPoolCells = 60000;

// VAGUES: cols × rows plasma cells at phases A and B.
void build_vagues(Image& img, uint32_t cols, uint32_t rows, float a, float b,
                  util::RowPool* pool = nullptr);
// DUVEZA BARS: a 1 × rows column of bars at phase B.
void build_duveza(Image& img, uint32_t rows, float b);
// CHECKER 4C: cols × rows cells at phase B.
void build_checker(Image& img, uint32_t cols, uint32_t rows, float b);
// The processor fallback of the GPU scenes: phase A, energy E, s = sin(2π · phase B).
void build_sines(Image& img, uint32_t cols, uint32_t rows, float a, float energy, float s,
                 util::RowPool* pool = nullptr);

// The y of the DUVEZA BARS beam for a window top y0 and height H.
float duveza_beam_y(float y0, float H, float band0, float a);

// ---------------------------------------------------------------------------------------------
// Credits

uint32_t star_hash(uint32_t x);
uint32_t star_count(uint32_t iw, uint32_t ih);
// The starfield of the credits page at its clock: iw × ih opaque black with the stars.
void build_starfield(Image& img, uint32_t iw, uint32_t ih, float clock);

// Scroll offset of the credit rows in points for an inset height h.
float credits_scroll(float clock, float h);
inline constexpr float kCreditsSpeed = 57.5f;  // points per second
inline constexpr float kCreditsHeight = 5616.0f;

struct Credit {
    std::string title;
    std::string sub1, sub2;  // sub2 empty: the subtitle is sub1 alone
};
inline constexpr size_t kCreditCount = 47;
// The 47 rows: the eleven untuned shader scenes, the product, then 35 components and tools
// of this build (with the versions the build knows).
const std::array<Credit, kCreditCount>& credits();
// y of row i for an inset bottom and scroll s.
float credit_row_y(size_t i, float bottom, float scroll);

}  // namespace copper
