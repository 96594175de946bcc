#pragma once
// Small drawing helpers shared by the windows.

#include <imgui.h>

#include "ui/theme.h"

namespace ui {

// A palette colour (premultiplied) as ImGui's straight-alpha colour.
inline ImVec4 to_vec4(Color32 c) {
    auto s = color_to_straight(c);
    return ImVec4(s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f, s[3] / 255.0f);
}
inline ImU32 to_u32(Color32 c) { return ImGui::ColorConvertFloat4ToU32(to_vec4(c)); }

// A button filled with `fill`; true when clicked.
inline bool fill_button(const char* label, Color32 fill, ImVec2 size = {0, 0}) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(fill));
    bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor();
    return clicked;
}

// A button whose text has the colour `text`; true when clicked.
inline bool text_button(const char* label, Color32 text, ImVec2 size = {0, 0}) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(text));
    bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor();
    return clicked;
}

}  // namespace ui
