#pragma once
// The window sizes of the scene benchmarks, in points, and the credits' starfield image in
// them: one pixel per point of the inset, the largest image a processor scene uploads.

#include <cstdint>
#include <utility>

#include "copper.h"
#include "util/sat.h"

namespace bench {

struct SceneSize {
    float w, h;
};
inline constexpr SceneSize kSceneSizes[] = {{640, 360}, {1920, 1080}, {3840, 2160}};

inline std::pair<uint32_t, uint32_t> star_pixels(int64_t i) {
    const auto in = copper::inset(0, 0, kSceneSizes[i].w, kSceneSizes[i].h);
    return {util::sat_cast<uint32_t>(copper::nearest(in.w)),
            util::sat_cast<uint32_t>(copper::nearest(in.h))};
}

}  // namespace bench
