#pragma once
// Small drawing helpers shared by the windows.

#include <imgui.h>

#include <algorithm>

#include "ui/theme.h"

namespace ui {

// A palette colour (premultiplied) as ImGui's straight-alpha colour.
inline ImVec4 to_vec4(Color32 c) {
    auto s = color_to_straight(c);
    return ImVec4(s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f, s[3] / 255.0f);
}
inline ImU32 to_u32(Color32 c) {
    return ImGui::ColorConvertFloat4ToU32(to_vec4(c));
}

// A button size of at least `size` that holds the label's text: a larger interface or a
// longer translation widens the button instead of cutting its text.
inline ImVec2 fit_label(const char* label, ImVec2 size) {
    if (size.x <= 0) return size;
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    return ImVec2(std::max(size.x, text.x + 2 * pad.x), size.y);
}

// A button filled with `fill`; true when clicked.
inline bool fill_button(const char* label, Color32 fill, ImVec2 size = {0, 0}) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(fill));
    bool clicked = ImGui::Button(label, fit_label(label, size));
    ImGui::PopStyleColor();
    return clicked;
}

// A button whose text has the colour `text`; true when clicked.
inline bool text_button(const char* label, Color32 text, ImVec2 size = {0, 0}) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(text));
    bool clicked = ImGui::Button(label, fit_label(label, size));
    ImGui::PopStyleColor();
    return clicked;
}

// The next text of the line is centred on a row `height` points high (buttons of that height
// beside it), instead of sitting at its top.
inline void align_text_to(float height) {
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(pad.x, std::max(0.0f, (height - ImGui::GetFontSize()) * 0.5f)));
    ImGui::AlignTextToFramePadding();
    ImGui::PopStyleVar();
}

}  // namespace ui
