// The theme editor window ("theme"): activating, creating, copying, renaming and deleting
// themes and editing the active user theme colour by colour. Every action but a rename
// applies the theme; every action saves.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "ui/app.h"
#include "ui/shown_text.h"

namespace ui {
namespace {

// ImGui takes straight alpha as floats from 0 to 1, so the colour is unpremultiplied before the
// division.
ImVec4 vec4(Color32 c) {
    auto s = color_to_straight(c);
    return {s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f, s[3] / 255.0f};
}

std::string trim(std::string_view s) {
    // Plain comparisons with ASCII characters: no byte of a multi-byte UTF-8 letter can match, so
    // accented names are never cut.
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t b = 0, e = s.size();
    while (b < e && ws(s[b]))
        ++b;
    while (e > b && ws(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

bool fill_button(const char* label, ImVec2 size, ImVec4 fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor();
    return clicked;
}

// True only for a click on a name that is not active yet; the active name gets a frame in the
// accent colour.
bool name_label(const char* name, bool active, ImVec4 accent, ImVec4 dim) {
    ImGui::PushStyleColor(ImGuiCol_Text, active ? accent : dim);
    const std::string label = shown(name);
    // The Selectable is given the size of its text. Its default width would run to the end of the
    // row and cover the button that follows on the same line.
    ImVec2 size = ImGui::CalcTextSize(label.c_str());
    bool clicked = ImGui::Selectable(label.c_str(), active, 0, size);
    if (active) {
        ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRect(a, b, ImGui::GetColorU32(accent));
    }
    ImGui::PopStyleColor();
    return clicked && !active;
}

void italic_text(ImVec4 colour, const char* text) {
    ImGui::PushFont(host::font(kFontItalic));
    ImGui::TextColored(colour, "%s", text);
    ImGui::PopFont();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Theme state of the object

std::string App::unique_theme_name(std::string_view base) const {
    return ui::unique_theme_name(theme, base);
}

void App::apply_theme() {
    Palette p = palette();
    ImGuiStyle s;
    // Starts from a fresh style with the dark colours, so entries not set below have a defined
    // value and nothing of the previous theme lingers.
    ImGui::StyleColorsDark(&s);
    // Compact spacing, so the main window's panels leave room for the playlist at 400 × 320.
    s.FramePadding = ImVec2(4, 1);
    s.ItemSpacing = ImVec2(8, 3);
    s.ItemInnerSpacing = ImVec2(4, 3);
    ImVec4* c = s.Colors;
    c[ImGuiCol_WindowBg] = c[ImGuiCol_ChildBg] = vec4(p.bg);
    c[ImGuiCol_Text] = c[ImGuiCol_CheckMark] = vec4(p.accent);
    c[ImGuiCol_FrameBg] = vec4(p.btn);
    for (int k : {ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_ButtonHovered,
                  ImGuiCol_ButtonActive, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive})
        c[k] = vec4(p.btn_hover);
    c[ImGuiCol_TextSelectedBg] = c[ImGuiCol_Header] = vec4(p.select);
    // ImGui's live style is left alone here, as this can run in the middle of a frame; the result
    // is stored and flagged as pending.
    style = s;
    style_pending = true;
}

void App::theme_new() {
    // Read before the active name changes, so the new theme starts with the colours now in effect.
    Palette p = palette();
    std::string name = unique_theme_name(t()[18]);
    theme.user.emplace_back(name, p);
    theme.active = std::move(name);
    apply_theme();
    save_state();
}

void App::theme_copy(size_t template_index) {
    // at() throws for an index outside the table. The palette is copied into the user list, where
    // it can be edited; the template itself is constant.
    const Template& tpl = templates().at(template_index);
    std::string name = unique_theme_name(tpl.name);
    theme.user.emplace_back(name, tpl.palette);
    theme.active = std::move(name);
    apply_theme();
    save_state();
}

void App::theme_activate(const std::string& name) {
    if (theme.active == name) return;
    theme.active = name;
    apply_theme();
    save_state();
}

void App::theme_delete(const std::string& name) {
    std::string gone = name;  // `name` may live in the list being edited
    // Removes each user theme of that name, duplicates included.
    std::erase_if(theme.user, [&](const auto& u) { return u.first == gone; });
    // The fallback is a built-in name, which cannot be deleted and so always resolves.
    if (theme.active == gone) theme.active = "phosphore";
    apply_theme();
    save_state();
}

// Ends the rename of row i in every case. The trimmed text is taken only if it is not empty,
// differs from the old name and is borne by no other user theme and no template; otherwise the
// list stays as it was and nothing is saved.
void App::theme_commit_rename(size_t i) {
    if (i >= theme.user.size()) {
        theme_editor.rename_row.reset();
        return;
    }
    std::string old = theme.user[i].first;
    std::string name = trim(theme_editor.rename_text);
    bool taken = false;
    for (size_t k = 0; k < theme.user.size(); ++k)
        if (k != i && theme.user[k].first == name) taken = true;
    theme_editor.rename_row.reset();
    if (name.empty() || name == old || taken || is_builtin_name(name)) {
        theme_editor.rename_text = old;
        return;
    }
    theme.user[i].first = name;
    // The selection is held by name, so it must follow the rename; resolve_palette would otherwise
    // fall back to the first template. The colours are the same, so the style needs no rebuild.
    if (theme.active == old) theme.active = name;
    save_state();
}

// ---------------------------------------------------------------------------------------------
// The window's body

void App::draw_theme() {
    // The row is an index, and a deletion may have shortened the list since it was set.
    if (theme_editor.rename_row && *theme_editor.rename_row >= theme.user.size())
        theme_editor.rename_row.reset();
    // A copy: a theme activated halfway through the window leaves the rest of this frame in the
    // old colours.
    const Palette pal = palette();
    const ImVec4 accent = vec4(pal.accent), dim = vec4(pal.accent_dim), btn = vec4(pal.btn);
    const UiTexts& tx = t();
    ImGui::Dummy({340, 0});

    ImGui::PushFont(host::font(kFontStrong16));
    ImGui::TextColored(accent, "%s", tx.c(11));
    ImGui::PopFont();
    ImGui::SameLine();
    if (fill_button(tx.c(17), {92, 22}, btn)) theme_new();

    ImGui::Dummy({0, 4});
    ImGui::Separator();
    ImGui::TextColored(dim, "%s", tx.c(14));
    ImGui::Dummy({0, 2});
    for (size_t k = 0; k < templates().size(); ++k) {
        const std::string name(templates()[k].name);
        // The copy buttons share one label, so the row number makes their ImGui ids distinct.
        ImGui::PushID(static_cast<int>(k));
        if (name_label(name.c_str(), theme.active == name, accent, dim)) theme_activate(name);
        ImGui::SameLine();
        if (fill_button(tx.c(16), {72, 20}, btn)) theme_copy(k);
        ImGui::PopID();
    }

    ImGui::Dummy({0, 4});
    ImGui::Separator();
    ImGui::TextColored(dim, "%s", tx.c(15));
    ImGui::Dummy({0, 2});
    if (theme.user.empty()) italic_text(dim, tx.c(21));

    // The loop below can delete from theme.user, so it walks a copy of the names and of their
    // active flags as they stood before any click.
    std::vector<std::pair<std::string, bool>> rows;
    rows.reserve(theme.user.size());
    for (const auto& u : theme.user)
        rows.emplace_back(u.first, u.first == theme.active);
    // Keeps these row ids apart from those of the templates above, which also count from 0.
    ImGui::PushID("user");
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& [name, was_active] = rows[k];
        ImGui::PushID(static_cast<int>(k));
        if (name_label(name.c_str(), was_active, accent, dim)) theme_activate(name);
        ImGui::SameLine();
        if (fill_button(tx.c(19), {84, 20}, btn)) theme_delete(name);
        // Found again by name, since a deletion earlier in the loop shifts the indices. A row that
        // is gone skips its field but still pops its id.
        auto it = std::find_if(theme.user.begin(), theme.user.end(),
                               [&](const auto& u) { return u.first == name; });
        if (it == theme.user.end()) {
            ImGui::PopID();
            continue;
        }
        size_t i = static_cast<size_t>(it - theme.user.begin());
        ImGui::Dummy({8, 0});
        ImGui::SameLine();
        ImGui::SetNextItemWidth(200);
        ImGui::PushFont(host::font(kFontLabel));
        bool enter;
        // The row being renamed edits text that persists between frames; other rows show a
        // throwaway copy of their name until they gain focus.
        if (theme_editor.rename_row == i) {
            host::want_glyphs(theme_editor.rename_text);
            enter = ImGui::InputText("##rename", &theme_editor.rename_text,
                                     ImGuiInputTextFlags_EnterReturnsTrue);
        } else {
            std::string name_text = it->first;
            host::want_glyphs(name_text);
            enter = ImGui::InputText("##rename", &name_text, ImGuiInputTextFlags_EnterReturnsTrue);
        }
        ImGui::PopFont();
        // These two queries concern the last item submitted, so they must stay right after the
        // field.
        bool focused = ImGui::IsItemActive();
        bool lost = ImGui::IsItemDeactivated();
        if (focused && theme_editor.rename_row != i) {
            theme_editor.rename_row = i;
            theme_editor.rename_text = it->first;
        } else if (theme_editor.rename_row == i && (lost || enter)) {
            // Leaving the field commits just as Enter does.
            theme_commit_rename(i);
        }
        ImGui::PopID();
    }
    ImGui::PopID();

    ImGui::Dummy({0, 4});
    ImGui::Separator();
    // Templates are constant, so the colour table appears only when the active name belongs to a
    // user theme.
    auto user = std::find_if(theme.user.begin(), theme.user.end(),
                             [&](const auto& u) { return u.first == theme.active; });
    if (user == theme.user.end()) {
        italic_text(dim, tx.c(22));
        return;
    }
    bool changed = false;
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {11, 2});
    if (ImGui::BeginTable("theme_colors", 2, ImGuiTableFlags_SizingFixedFit)) {
        for (size_t k = 0; k < kPaletteSize; ++k) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            // Texts 23 to 32 label the colours in the order of kPaletteFields: 23 for bg, 32 for
            // grid.
            ImGui::TextColored(dim, "%s", tx.c(23 + k));
            ImGui::TableNextColumn();
            Color32& c = user->second.*kPaletteFields[k];
            auto s = color_to_straight(c);
            float rgb[3] = {s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f};
            ImGui::PushID(static_cast<int>(k));
            if (ImGui::ColorEdit3("##c", rgb,
                                  ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel |
                                      ImGuiColorEditFlags_NoAlpha)) {
                auto byte = [](float v) {
                    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
                };
                // The editor has no alpha, so an edited colour becomes opaque. At alpha 255 the
                // straight and premultiplied values agree, so no conversion is needed; 0.5 becomes
                // 127.5 + 0.5 = 128.
                c = Color32{byte(rgb[0]), byte(rgb[1]), byte(rgb[2]), 255};
                changed = true;
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    // Edits are gathered over the table, so the style is rebuilt and the state saved at most once
    // a frame here.
    if (changed) {
        apply_theme();
        save_state();
    }
}

}  // namespace ui
