#pragma once
// The widgets every row of the setup window is made of (setup*.cpp only): row labels in the
// label colour, choice and switch buttons, sliders that clamp typed values, gaps and rules.

#include <imgui.h>

#include <string_view>

#include "ui/setup.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui::rows {

inline const ImVec2 kSwitch{52, 22};  // ON/OFF switches, FR/EN
inline constexpr float kSliderWidth = 140;

// 4 points of vertical space.
inline void gap() {
    ImGui::Dummy({0, 4});
}
inline void space(float points) {
    ImGui::Dummy({0, points});
}
inline void rule() {
    ImGui::Separator();
}

// A row label in the label colour, centred on a row `height` points high.
inline void label(const Palette& pal, const char* text, float height = kSwitch.y) {
    align_text_to(height);
    ImGui::TextColored(to_vec4(pal.accent_dim), "%s", text);
}

// Remembers where the last widget was drawn under `name` (for tests).
inline void mark(SetupState& st, std::string_view name) {
    st.rects.emplace_back(name, host::Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

// A button of fixed size filled with `select` when its choice is current, `btn` otherwise.
inline bool choice(const Palette& pal, const char* text, bool current, ImVec2 size) {
    return fill_button(text, current ? pal.select : pal.btn, size);
}

// What a slider did in this frame: the value moved (apply it), and the edit ended after a
// change (the drag let go, or typing confirmed): the time to save.
struct SliderEdit {
    bool changed = false;
    bool done = false;
};

inline SliderEdit slider(const char* id, float* v, float lo, float hi) {
    ImGui::SetNextItemWidth(kSliderWidth);
    SliderEdit e;
    e.changed = ImGui::SliderFloat(id, v, lo, hi, "", ImGuiSliderFlags_AlwaysClamp);
    e.done = ImGui::IsItemDeactivatedAfterEdit();
    return e;
}

inline SliderEdit slider(const char* id, int* v, int lo, int hi) {
    ImGui::SetNextItemWidth(kSliderWidth);
    SliderEdit e;
    e.changed = ImGui::SliderInt(id, v, lo, hi, "", ImGuiSliderFlags_AlwaysClamp);
    e.done = ImGui::IsItemDeactivatedAfterEdit();
    return e;
}

}  // namespace ui::rows
