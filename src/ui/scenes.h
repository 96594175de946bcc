#pragma once
// The scene window's state that lives in the state file: the scene number and the four tunable
// scenes' parameter blocks with their preset slots.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "ui/settings.h"

namespace ui {

using PresetSlots = std::array<std::optional<FloatList>, 3>;

// Defaults of the four tunable scenes' parameter blocks.
inline constexpr std::array<float, 9> kQ3Default{1, 1, 0, 1, 1, 1, 1, 1, 1};
inline constexpr std::array<float, 5> kS2Default{1, 1, 1, 1, 1};
inline constexpr std::array<float, 29> kS3Default{0.5f, 1, 1,    1, 1, 1, 5, 1,       1,      1,
                                                  0.2f, 1, 1,    0, 1, 1, 1, 0.4125f, 0.371f, 1,
                                                  1,    1, 0.5f, 1, 1, 1, 1, 1,       1};
inline constexpr std::array<float, 9> kL2Default{1, 1, 1, 1, 1, 0, 1, 1, 1};

struct SceneState {
    size_t copper_mode = 0;
    bool copper_fullscreen = false;
    FloatList q3{kQ3Default.begin(), kQ3Default.end()};
    FloatList s2{kS2Default.begin(), kS2Default.end()};
    FloatList s3{kS3Default.begin(), kS3Default.end()};
    FloatList l2{kL2Default.begin(), kL2Default.end()};
    PresetSlots q3_presets, s2_presets, s3_presets, l2_presets;
};

}  // namespace ui
