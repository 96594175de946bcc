#pragma once
// The setup window's state (the edit texts of the VBAN settings, where its widgets were last
// drawn) and the rules of its rows that need no toolkit frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"

namespace ui {

struct SetupState {
    std::string vban_ips_text;
    std::string vban_port_text = "6980";
    std::string vban_name_text = "Kavri";
    // The default recordings folder as shown, found once (asking for it runs a program).
    std::optional<std::string> default_folder_text;
    // Where each widget was drawn in the last frame, by a short name ("lang.en", "vban.port"…),
    // for tests that click them. Rebuilt every frame the window is drawn.
    std::vector<std::pair<std::string_view, host::Rect>> rects;
    std::optional<host::Rect> rect(std::string_view name) const {
        for (const auto& [n, r] : rects)
            if (n == name) return r;
        return std::nullopt;
    }
};

// FONT's A− (dir −1) and A+ (dir +1): one tenth down or up, kept within [0.8, 2.0].
float step_ui_scale(float scale, int dir);

// The port a PORT text (already trimmed) names: an optional '+' then one or more decimal
// digits, at most 65535. None for anything else (empty, a sign alone, "-1", letters, 70000).
std::optional<std::uint16_t> parse_vban_port(std::string_view text);

// The THREAD slider: its upper end (3 × the processors, 3 when their count is unknown) and
// the value it shows for a saved worker count (0 shows as 1, above the end as the end).
struct ThreadSlider {
    int upper;
    int value;
};
ThreadSlider thread_slider(std::uint32_t norm_threads, std::optional<unsigned> processors);

// The player's volume after a click on EXCL: 1.0 only when the lock was off before the click
// and the output is VBAN, the main volume otherwise.
float excl_volume(bool lock_before, bool vban_enabled, float main_volume);

}  // namespace ui
