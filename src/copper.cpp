#include "copper.h"

#include <algorithm>
#include <cmath>

#include "util/row_pool.h"
#include "util/sat.h"

namespace copper {
namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Runs band(first, end) over every row: split over the pool for large images, else here.
template <typename F>
void split_rows(util::RowPool* pool, uint32_t cols, uint32_t rows, F&& band) {
    if (pool && uint64_t(cols) * rows >= kPoolCells)
        pool->for_rows(rows, band);
    else
        band(0, rows);
}

// The plasma scenes work through a row in runs of cells: first the sines of a run (calls that
// do not wait on each other), then one loop that turns them into pixels.
constexpr uint32_t kRun = 256;
struct Sines {
    float k[kRun], r[kRun], g[kRun], b[kRun];
    void quantise(uint32_t* out, uint32_t n) const {
        for (uint32_t i = 0; i < n; ++i)
            out[i] = rgba(q(0.5f * r[i] + 0.5f), q(0.5f * g[i] + 0.5f), q(0.5f * b[i] + 0.5f));
    }
};

}  // namespace

size_t migrate_mode(size_t mode, uint32_t version) {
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
    if (!(step > 0.0f)) return 0.0f;
    return std::min(step, 0.1f);
}

BandSplit band_split(size_t n) {
    auto idx = [](double v) {
        return static_cast<size_t>(util::sat_cast<uint32_t>(std::floor(v)));
    };
    const size_t b = std::max<size_t>(idx(double(n) * 0.25631475261632597), 1);
    const size_t m = std::min(std::max(idx(double(n) * 0.6688337336793024), b + 1), n);
    return {b, m};
}

Levels levels(std::span<const float> bands) {
    const size_t n = bands.size();
    Levels l;
    auto sum = [&](size_t from, size_t to) {
        float s = 0.0f;
        for (size_t k = from; k < to && k < n; ++k)
            s += bands[k];
        return s;
    };
    l.energy = sum(0, n) / float(std::max<size_t>(n, 1));
    const auto [b, m] = band_split(n);
    const size_t bass_n = std::min(b, n), mid_n = m > b ? std::min(m, n) - std::min(b, n) : 0;
    l.bass = sum(0, b) / float(std::max<size_t>(bass_n, 1));
    l.mid = sum(b, m) / float(std::max<size_t>(mid_n, 1));
    l.treble = sum(m, n) / float(std::max<size_t>(n > m ? n - m : 0, 1));
    return l;
}

void MusicInputs::update(const Levels& l, float dt) {
    kick = std::max(kick * std::exp(-10.0f * dt), l.bass);
    auto smooth = [dt](float x, float& s) {
        const float k = s < x ? -30.0f : -6.0f;
        s = s + (x - s) * (1.0f - std::exp(k * dt));
    };
    smooth(l.bass, smooth_bass);
    smooth(l.mid, smooth_mid);
    smooth(l.treble, smooth_treble);
}

void advance_phases(float& phase_a, float& phase_b, float energy) {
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
    const float t = 2.0f * kTwoPi * a;
    const float theta = 0.35f * std::sin(kTwoPi * b);
    const float ct = std::cos(theta), st = std::sin(theta);
    split_rows(pool, cols, rows, [&](uint32_t y0, uint32_t y1) {
        Sines sn;
        for (uint32_t y = y0; y < y1; ++y) {
            uint32_t* row = img.px.data() + size_t(y) * cols;
            const float yv = 0.055f * float(y);
            for (uint32_t x0 = 0; x0 < cols; x0 += kRun) {
                const uint32_t n = std::min(cols - x0, kRun);
                for (uint32_t i = 0; i < n; ++i) {
                    const float xv = 0.055f * float(x0 + i);
                    const float u = xv * ct - yv * st;
                    const float v = xv * st + yv * ct;
                    sn.r[i] = std::sin(t + u);
                    sn.g[i] = std::sin(v + 1.5f * t + 2.1f);
                    sn.b[i] = std::sin(0.5f * (u + v) + 0.5f * t + 4.2f);
                }
                sn.quantise(row + x0, n);
            }
        }
    });
}

void build_duveza(Image& img, uint32_t rows, float b) {
    img.resize(1, rows);
    const int s = static_cast<int>(std::trunc(48.0f * std::sin(kTwoPi * b)));
    for (uint32_t j = 0; j < rows; ++j)
        img.px[j] = colour(static_cast<size_t>((s + 1 + 2 * int64_t(j)) & 15));
}

void build_checker(Image& img, uint32_t cols, uint32_t rows, float b) {
    img.resize(cols, rows);
    const int64_t s = static_cast<int64_t>(std::trunc(64.0f * std::sin(kTwoPi * b)));
    const int64_t h0 = s / 2;
    for (uint32_t y = 0; y < rows; ++y) {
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
        Sines sn;
        for (uint32_t y = y0; y < y1; ++y) {
            uint32_t* row = img.px.data() + size_t(y) * cols;
            const float ty = float(y) / float(rows);
            // K of a run of cells first, then their colours: the colours' three sines wait on
            // K's, and with K at hand for many cells they no longer wait one cell at a time.
            for (uint32_t x0 = 0; x0 < cols; x0 += kRun) {
                const uint32_t n = std::min(cols - x0, kRun);
                for (uint32_t i = 0; i < n; ++i) {
                    const float tx = float(x0 + i) / float(cols);
                    sn.k[i] = amp * std::sin((tx * ct + ty * st) * 12.566371f + t) + 14.0f * ty;
                }
                for (uint32_t i = 0; i < n; ++i) {
                    const float k = sn.k[i];
                    sn.r[i] = std::sin(0.5f * t + k);
                    sn.g[i] = std::sin(k + 2.1f + t);
                    sn.b[i] = std::sin(0.5f * k + 4.2f + 1.5f * t);
                }
                sn.quantise(row + x0, n);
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
    const uint32_t epoch = util::sat_cast<uint32_t>(std::floor(double(clock) / 1.5)) * 7919u;
    const uint32_t count = star_count(iw, ih);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t base = i * 0x165667B1u;
        // u can reach 1, so the corner can lie one past the last pixel: clipped below.
        const uint32_t x = util::sat_cast<uint32_t>(std::floor(double(u(base + 0x27D4EB2Fu)) * iw));
        const uint32_t y = util::sat_cast<uint32_t>(std::floor(double(u(base + 0x4FA9D65Eu)) * ih));
        const float ks = u(base + 0x777EC18Du);
        const uint32_t k = static_cast<uint32_t>(nearest(ks * ks * 4.0f));
        const float f = 0.3f + 0.7f * u(base - 0x60AC5344u);
        const float c = u(base + 0x16D26E49u);
        float r = 255, g = 255, b = 255;
        if (c >= 0.8f) {
            r = 255, g = 224, b = 188;
        } else if (c >= 0.55f) {
            r = 185, g = 205, b = 255;
        }
        const float t = u(base + 0x3EA75978u) < 0.5f
                            ? 0.2f + 0.8f * u((epoch + i) * 0x165667B1u + 0x667C44A7u)
                            : 0.85f;
        auto ch = [&](float v) {
            return static_cast<uint8_t>(std::clamp(v * f * t, 0.0f, 255.0f));
        };
        const uint32_t p = rgba(ch(r), ch(g), ch(b));
        const uint32_t x1 = std::min<uint64_t>(uint64_t(x) + k + 1, iw);
        const uint32_t y1 = std::min<uint64_t>(uint64_t(y) + k + 1, ih);
        for (uint32_t yy = y; yy < y1; ++yy)
            std::fill(img.px.data() + size_t(yy) * iw + x, img.px.data() + size_t(yy) * iw + x1, p);
    }
}

float credits_scroll(float clock, float h) {
    const float period = h + kCreditsHeight + 2.0f;
    return std::min(std::fmod(kCreditsSpeed * clock, period), h + kCreditsHeight);
}

float credit_row_y(size_t i, float bottom, float scroll) {
    return bottom - scroll + 118.0f * float(i) + (i >= 12 ? 70.0f : 0.0f);
}

}  // namespace copper
