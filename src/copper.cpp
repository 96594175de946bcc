/*
 * Turns phases, clocks and spectrum levels into the pixels and positions that the processor-drawn
 * scenes and the credits page need. The result of levels() feeds MusicInputs::update, while
 * advance_phases steps the two phases that image builders take as arguments. A builder sizes the
 * caller's Image and then overwrites its pixels; the plasma builders work through each row with a
 * Run, which holds the arguments, has sine() applied in place and packs the results. No state is
 * kept here between calls: it lives in the caller's objects.
 */
#include "copper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "util/row_pool.h"
#include "util/sat.h"

namespace copper {
namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Runs band(first, end) over every row: split over the pool for large images, else here.
template <typename F>
void split_rows(util::RowPool* pool, uint32_t cols, uint32_t rows, F&& band) {
    // The cell count is taken in 64 bits because cols * rows can pass 2³². Bands may run side by
    // side, so a band must write only its own rows and keep its scratch data local.
    if (pool && uint64_t(cols) * rows >= kPoolCells)
        pool->for_rows(rows, band);
    else
        band(0, rows);
}

using I4 = int32_t __attribute__((vector_size(16)));
using U4 = uint32_t __attribute__((vector_size(16)));

constexpr F4 kLane{0, 1, 2, 3};

// q() of each lane: clamping to [0, 1] takes NaN to 0, and on [0, 15] the integer part and
// its remainder are exact, so this is q() bit for bit.
I4 q4(F4 x) {
    const F4 zero{}, one = zero + 1.0f;
    F4 c = x > 0.0f ? x : zero;
    c = c < 1.0f ? c : one;
    const F4 y = 15.0f * c;
    // Truncation, then one more when the remainder reaches a half: x = 0.5 gives y = 7.5, n = 7,
    // remainder 0.5, so n becomes 8 and the result 17 · 8 = 136.
    I4 n = __builtin_convertvector(y, I4);
    n -= y - __builtin_convertvector(n, F4) >= 0.5f;  // a true lane is −1
    return 17 * n;
}

// Opaque plasma cells from their three channel sines.
U4 plasma(F4 r, F4 g, F4 b) {
    // Sines in [−1, 1] are mapped to [0, 1]. q4 gives 0 … 255 per lane, so the shifted channels
    // cannot overlap; three sines of 0 give 0xFF888888.
    const I4 p = q4(0.5f * r + 0.5f) | q4(0.5f * g + 0.5f) << 8 | q4(0.5f * b + 0.5f) << 16;
    return U4(p) | 0xFF000000u;
}

// The plasma scenes work through a row in runs of cells: first the arguments of a run's
// sines, then the sines alone in one loop whose steps do not wait on each other (so several
// are in flight at once), then the pixels.
constexpr uint32_t kRunCells = 64, kRunGroups = kRunCells / 4;
struct Run {
    F4 ch[3 * kRunGroups];  // the r, g, b sines of cells 4j … 4j + 3 at 3j, 3j + 1, 3j + 2
    F4 k[kRunGroups];       // the fallback's inner sine

    // The groups of `cells` cells (the last one possibly partial).
    static uint32_t groups(uint32_t cells) { return (cells + 3) / 4; }
    static void sines(F4* v, uint32_t n);
    // Writes `cells` pixels from the channel sines.
    void put(uint32_t* out, uint32_t cells) const;
};

void Run::sines(F4* v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        v[i] = sine(v[i]);
}

void Run::put(uint32_t* out, uint32_t cells) const {
    for (uint32_t j = 0; j < groups(cells); ++j) {
        const U4 p = plasma(ch[3 * j], ch[3 * j + 1], ch[3 * j + 2]);
        // Full groups are copied whole. The last group may hold fewer cells and must not write its
        // spare lanes, which would land in the next row or past the buffer: 6 cells are one copy
        // of 4, then 2 single pixels.
        if (cells - 4 * j >= 4)
            std::memcpy(out + 4 * j, &p, sizeof p);
        else
            for (uint32_t i = 0; i < cells - 4 * j; ++i)
                out[4 * j + i] = p[i];
    }
}

}  // namespace

F4 sine(F4 x) {
    // x = n·π + r with |r| ≤ π/2; π in three parts, the first two short enough that n times
    // them is exact for |n| < 2¹².
    constexpr float kInvPi = 0.318309886183790671538f;
    constexpr float kPi1 = 3.140625f, kPi2 = 0x1.fb6p-11f, kPi3 = -0x1.777a5cp-24f;
    constexpr float kShift = 0x1.8p23f;  // adding it rounds to an integer kept in the low bits
    // Near 1.5·2²³ floats are 1 apart, so the sum rounds x/π to a whole n, and its lowest bit
    // tells whether n is odd. Moved to bit 31, that bit flips the sign at the end. For x = 3: n =
    // 1, r ≈ −0.1416, sin r ≈ −0.1411, flipped to 0.1411.
    const F4 shifted = x * kInvPi + kShift;
    const U4 odd = std::bit_cast<U4>(shifted) << 31;
    const F4 n = shifted - kShift;
    // The order matters: the largest part goes first, then the small corrections. Compiler options
    // that let floats be reassociated could cancel the shift above and merge these steps, losing
    // the reduction.
    const F4 r = ((x - n * kPi1) - n * kPi2) - n * kPi3;
    const F4 r2 = r * r;
    // Odd polynomial fitted to sin on [−π/2, π/2] (error 5·10⁻⁹ before rounding).
    const F4 p =
        -0x1.555548p-3f + r2 * (0x1.110e6ap-7f + r2 * (-0x1.9f5ff4p-13f + r2 * 0x1.5cf934p-19f));
    const F4 s = r + r * r2 * p;
    return std::bit_cast<F4>(std::bit_cast<U4>(s) ^ odd);  // sin(r + nπ) = ±sin r
}

size_t migrate_mode(size_t mode, uint32_t version) {
    // Each rule moves a range of indices up by one and leaves the others alone. Index 5 becomes 6
    // under version 0 but stays 5 under version 1.
    switch (version) {
        case 0:
            return mode >= 5 && mode <= 15 ? mode + 1 : mode;
        case 1:
            return mode >= 6 && mode <= 16 ? mode + 1 : mode;
        case 2:
            return mode >= 10 && mode <= 18 ? mode + 1 : mode;
        default:
            return mode;
    }
}

float frame_dt(float step) {
    // The negated test also catches NaN, for which every comparison is false; `step <= 0` would
    // let it through to std::min, which would return it.
    if (!(step > 0.0f)) return 0.0f;
    return std::min(step, 0.1f);
}

BandSplit band_split(size_t n) {
    auto idx = [](double v) {
        return static_cast<size_t>(util::sat_cast<uint32_t>(std::floor(v)));
    };
    // For n = 64 the products are 16.4 and 42.8, so b = 16 and m = 42: bass 0 … 15, mid 16 … 41,
    // treble 42 … 63. b is at least 1 even for n = 0, so callers must clip it to n.
    const size_t b = std::max<size_t>(idx(double(n) * 0.25631475261632597), 1);
    // b + 1 keeps one mid band where n allows it, and the cap at n wins last: n = 1 gives b = m =
    // 1, with no mid or treble.
    const size_t m = std::min(std::max(idx(double(n) * 0.6688337336793024), b + 1), n);
    return {b, m};
}

Levels levels(std::span<const float> bands) {
    const size_t n = bands.size();
    Levels l;
    // The k < n test is needed for empty input, where b = 1 lies past the end.
    auto sum = [&](size_t from, size_t to) {
        float s = 0.0f;
        for (size_t k = from; k < to && k < n; ++k)
            s += bands[k];
        return s;
    };
    l.energy = sum(0, n) / float(std::max<size_t>(n, 1));
    const auto [b, m] = band_split(n);
    // Counts are clipped like the sums, and the divisors below are at least 1, so an empty group
    // has mean 0 instead of NaN.
    const size_t bass_n = std::min(b, n), mid_n = m > b ? std::min(m, n) - std::min(b, n) : 0;
    l.bass = sum(0, b) / float(std::max<size_t>(bass_n, 1));
    l.mid = sum(b, m) / float(std::max<size_t>(mid_n, 1));
    l.treble = sum(m, n) / float(std::max<size_t>(n > m ? n - m : 0, 1));
    return l;
}

void MusicInputs::update(const Levels& l, float dt) {
    // The kick jumps to a louder bass at once and otherwise decays by e^(−10·dt), to about 37 %
    // after 0.1 s.
    kick = std::max(kick * std::exp(-10.0f * dt), l.bass);
    // Rises faster than it falls: a step of 1/60 s covers about 39 % of the gap upwards and 10 %
    // downwards. The exponential makes two half steps equal one whole step for a steady input, so
    // the frame rate hardly matters.
    auto smooth = [dt](float x, float& s) {
        const float k = s < x ? -30.0f : -6.0f;
        s = s + (x - s) * (1.0f - std::exp(k * dt));
    };
    smooth(l.bass, smooth_bass);
    smooth(l.mid, smooth_mid);
    smooth(l.treble, smooth_treble);
}

void advance_phases(float& phase_a, float& phase_b, float energy) {
    // Keeps phases below one turn so that float precision does not fade as they run. With energy
    // 0, phase_a wraps after about 667 calls and phase_b after 2500.
    auto frac = [](float x) { return x - std::trunc(x); };
    phase_a = frac(phase_a + 0.0015f + 0.012f * energy);
    phase_b = frac(phase_b + 0.0004f);
}

uint32_t colour(size_t index) {
    const auto& c = kColours[index & 15];
    return rgba(c[0], c[1], c[2]);
}

double nearest(double x) {
    return std::round(x);
}

void Image::resize(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    const size_t n = size_t(w) * h;
    // px can stay longer than width · height after a smaller request, so use byte_size() for the
    // amount of image data, not px.size(). Old pixels no longer match the new row width; the
    // builders rewrite them all.
    if (px.size() < n) px.resize(n);
}

Inset inset(float x, float y, float W, float H) {
    const float ix = 0.06f * W, iy = 0.06f * H;
    const float x0 = x + ix, y0 = y + iy;
    const float x1 = x + W - ix, y1 = y + H - iy;
    return {x0, y0, x1 - x0, y1 - y0};
}

uint32_t cells(float extent, float cell) {
    return std::max<uint32_t>(util::sat_cast<uint32_t>(std::floor(extent / cell)), 1);
}

void build_vagues(Image& img, uint32_t cols, uint32_t rows, float a, float b, util::RowPool* pool) {
    img.resize(cols, rows);
    // t covers two turns per unit of phase A, so 0.5 t, t and 1.5 t below make 1, 2 and 3 whole
    // turns and the picture does not jump when the phase wraps.
    const float t = 2.0f * kTwoPi * a;
    const float theta = 0.35f * std::sin(kTwoPi * b);
    const float ct = std::cos(theta), st = std::sin(theta);
    split_rows(pool, cols, rows, [&](uint32_t y0, uint32_t y1) {
        Run run;
        for (uint32_t y = y0; y < y1; ++y) {
            uint32_t* row = img.px.data() + size_t(y) * cols;
            const float yv = 0.055f * float(y);
            for (uint32_t x0 = 0; x0 < cols; x0 += kRunCells) {
                // With cols = 100 the runs have 64 and 36 cells, thus 16 and 9 groups. Spare lanes
                // of a partial group are computed but dropped by put().
                const uint32_t n = std::min(cols - x0, kRunCells), g = Run::groups(n);
                for (uint32_t j = 0; j < g; ++j) {
                    const F4 xv = 0.055f * (float(x0 + 4 * j) + kLane);
                    const F4 u = xv * ct - yv * st;
                    const F4 v = xv * st + yv * ct;
                    run.ch[3 * j] = t + u;
                    run.ch[3 * j + 1] = v + 1.5f * t + 2.1f;
                    run.ch[3 * j + 2] = 0.5f * (u + v) + 0.5f * t + 4.2f;
                }
                Run::sines(run.ch, 3 * g);
                run.put(row + x0, n);
            }
        }
    });
}

void build_duveza(Image& img, uint32_t rows, float b) {
    img.resize(1, rows);
    const int s = static_cast<int>(std::trunc(48.0f * std::sin(kTwoPi * b)));
    // A step of 2 makes the colours repeat every 8 rows. The mask also brings negative sums into
    // the table: s = −48, j = 0 gives −47 & 15 = 1.
    for (uint32_t j = 0; j < rows; ++j)
        img.px[j] = colour(static_cast<size_t>((s + 1 + 2 * int64_t(j)) & 15));
}

void build_checker(Image& img, uint32_t cols, uint32_t rows, float b) {
    img.resize(cols, rows);
    const int64_t s = static_cast<int64_t>(std::trunc(64.0f * std::sin(kTwoPi * b)));
    const int64_t h0 = s / 2;
    for (uint32_t y = 0; y < rows; ++y) {
        // % keeps the sign of a negative s, hence the second reduction: y = 0, s = −1 gives −1,
        // then 11, so m = 12. m is 1 … 12 and e & 3 adds 0 … 3, so the index stays in 1 … 15 and
        // never picks entry 0.
        const int64_t m = (((5 * int64_t(y) + s) % 12) + 12) % 12 + 1;
        uint32_t* row = img.px.data() + size_t(y) * cols;
        for (uint32_t x = 0; x < cols; ++x) {
            const int64_t e = h0 + 2 * int64_t(y) + x;
            row[x] = colour(static_cast<size_t>((e & 3) + m));
        }
    }
}

void build_sines(Image& img, uint32_t cols, uint32_t rows, float a, float energy, float s,
                 util::RowPool* pool) {
    img.resize(cols, rows);
    const float t = 2.0f * kTwoPi * a;
    const float theta = 0.35f * s;
    const float ct = std::cos(theta), st = std::sin(theta);
    const float amp = 1.4f * energy + 1.0f;
    split_rows(pool, cols, rows, [&](uint32_t y0, uint32_t y1) {
        Run run;
        for (uint32_t y = y0; y < y1; ++y) {
            uint32_t* row = img.px.data() + size_t(y) * cols;
            const float ty = float(y) / float(rows);
            for (uint32_t x0 = 0; x0 < cols; x0 += kRunCells) {
                const uint32_t n = std::min(cols - x0, kRunCells), g = Run::groups(n);
                for (uint32_t j = 0; j < g; ++j) {
                    const F4 tx = (float(x0 + 4 * j) + kLane) / float(cols);
                    run.k[j] = (tx * ct + ty * st) * 12.566371f + t;
                }
                // The channel arguments depend on this inner sine, so it needs its own pass; run.k
                // holds arguments before it and sines after it.
                Run::sines(run.k, g);
                for (uint32_t j = 0; j < g; ++j) {
                    const F4 k = amp * run.k[j] + 14.0f * ty;
                    run.ch[3 * j] = 0.5f * t + k;
                    run.ch[3 * j + 1] = k + 2.1f + t;
                    run.ch[3 * j + 2] = 0.5f * k + 4.2f + 1.5f * t;
                }
                Run::sines(run.ch, 3 * g);
                run.put(row + x0, n);
            }
        }
    });
}

float duveza_beam_y(float y0, float H, float band0, float a) {
    return static_cast<float>(
        nearest(y0 + H * (0.5f + 0.38f * (band0 + 0.5f) * std::sin(kTwoPi * a))));
}

uint32_t star_hash(uint32_t x) {
    const uint32_t y = (x ^ (x >> 13)) * 0x4BF19F61u;
    // Both halves fit 16 bits, so the result is 0 … 65535; the product wraps modulo 2³² by design
    // of unsigned arithmetic.
    return (y & 0xFFFFu) ^ (y >> 16);
}

uint32_t star_count(uint32_t iw, uint32_t ih) {
    const uint64_t area = uint64_t(iw) * ih;
    return static_cast<uint32_t>(std::clamp<uint64_t>(area / 900, 80, 400));
}

void build_starfield(Image& img, uint32_t iw, uint32_t ih, float clock) {
    img.resize(iw, ih);
    const size_t n = size_t(iw) * ih;
    std::fill_n(img.px.data(), n, rgba(0, 0, 0));
    if (n == 0) return;
    auto u = [](uint32_t x) { return float(star_hash(x)) / 65535.0f; };
    // The epoch changes every 1.5 s of clock. The factor 7919 exceeds the 400-star limit, so epoch
    // + i does not hand a star the value its neighbour had one epoch earlier.
    const uint32_t epoch = util::sat_cast<uint32_t>(std::floor(double(clock) / 1.5)) * 7919u;
    const uint32_t count = star_count(iw, ih);
    for (uint32_t i = 0; i < count; ++i) {
        // Position, size and colour depend on i alone, so stars stay put between frames without
        // being stored; only the twinkle uses the epoch.
        const uint32_t base = i * 0x165667B1u;
        // u can reach 1, so the corner can lie one past the last pixel: clipped below.
        const uint32_t x = util::sat_cast<uint32_t>(std::floor(double(u(base + 0x27D4EB2Fu)) * iw));
        const uint32_t y = util::sat_cast<uint32_t>(std::floor(double(u(base + 0x4FA9D65Eu)) * ih));
        const float ks = u(base + 0x777EC18Du);
        // Squaring favours small stars: k is 0 … 4 and the side k + 1 pixels. ks = 0.5 gives k =
        // 1, a 2 × 2 star.
        const uint32_t k = static_cast<uint32_t>(nearest(ks * ks * 4.0f));
        const float f = 0.3f + 0.7f * u(base - 0x60AC5344u);
        const float c = u(base + 0x16D26E49u);
        float r = 255, g = 255, b = 255;
        if (c >= 0.8f) {
            r = 255, g = 224, b = 188;
        } else if (c >= 0.55f) {
            r = 185, g = 205, b = 255;
        }
        // Stars below 0.5 twinkle, drawing a new brightness in [0.2, 1] each epoch; the others
        // hold 0.85.
        const float t = u(base + 0x3EA75978u) < 0.5f
                            ? 0.2f + 0.8f * u((epoch + i) * 0x165667B1u + 0x667C44A7u)
                            : 0.85f;
        auto ch = [&](float v) {
            return static_cast<uint8_t>(std::clamp(v * f * t, 0.0f, 255.0f));
        };
        const uint32_t p = rgba(ch(r), ch(g), ch(b));
        // Sums are 64-bit so they cannot wrap before the clip. A star at x = iw gets x1 = iw, an
        // empty fill.
        const uint32_t x1 = std::min<uint64_t>(uint64_t(x) + k + 1, iw);
        const uint32_t y1 = std::min<uint64_t>(uint64_t(y) + k + 1, ih);
        for (uint32_t yy = y; yy < y1; ++yy)
            std::fill(img.px.data() + size_t(yy) * iw + x, img.px.data() + size_t(yy) * iw + x1, p);
    }
}

float credits_scroll(float clock, float h) {
    const float period = h + kCreditsHeight + 2.0f;
    // For h = 400 the offset climbs to 6016, holds there for the last 2 points of the 6018 period,
    // then restarts at 0.
    return std::min(std::fmod(kCreditsSpeed * clock, period), h + kCreditsHeight);
}

float credit_row_y(size_t i, float bottom, float scroll) {
    // The extra 70 points separate the first 12 rows from the rest. The 47 rows take 47 · 118 + 70
    // = 5616 points, which is kCreditsHeight; change these together.
    return bottom - scroll + 118.0f * float(i) + (i >= 12 ? 70.0f : 0.0f);
}

}  // namespace copper
