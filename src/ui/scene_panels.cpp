// The setup panels of the four tunable scenes (QUASAR 3, SEASCAPE 2, SEASCAPE 3,
// LUMINESCENCE 2) and their preset slots. Sliders write the parameter blocks in place and do
// not save; preset actions save.
#include <algorithm>
#include <span>

#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/scenes.h"
#include "ui/widgets.h"

namespace ui {
namespace {

// One labelled slider row: the label line, then the slider over the whole width.
struct Row {
    const char* label;  // nullptr: a slider without a label line
    // Position in the scene's parameter block, and also the row's ImGui id in rows(), so the lists
    // shown in one panel must not share an index.
    size_t index;
    float lo, hi;
};

// Rows are listed in display order, not index order. The indices are those the scene code reads:
// draw_gpu_scene takes the speed of this scene from q3[6], the VITESSE row here.
constexpr Row kQ3Motion[] = {{"RÉACTIVITÉ", 0, 0, 2},
                             {"VITESSE", 6, 0.2f, 3},
                             {"PUNCH", 7, 0, 2},
                             {"LUMINOSITÉ", 1, 0.2f, 3},
                             {"ZOOM", 2, 0, 3}};
constexpr Row kQ3Colour[] = {
    {"TEINTE MUSIQUE", 8, 0, 2}, {"ROUGE", 3, 0, 2}, {"VERT", 4, 0, 2}, {"BLEU", 5, 0, 2}};
constexpr Row kS2Rows[] = {{"JOUR / NUIT", 0, 0, 1},
                           {"VITESSE", 1, 0.2f, 3},
                           {"HAUTEUR", 2, 0.2f, 2},
                           {"BRILLANCE", 3, 0, 2},
                           {"LUMINOSITÉ", 4, 0.2f, 3}};
constexpr Row kL2Look[] = {{"VITESSE", 0, 0, 3},         {"ZOOM", 1, 0.5f, 2},
                           {"LUMINOSITÉ", 2, 0.2f, 3},   {"GLOW", 3, 0, 3},
                           {"VITESSE PALETTE", 4, 0, 3}, {"PHASE PALETTE", 5, 0, 1}};
constexpr Row kL2Music[] = {
    {"RÉACTIVITÉ AUDIO", 6, 0, 2}, {"PUNCH (KICK)", 7, 0, 3}, {"GONFLEMENT", 8, 0, 2}};
constexpr Row kS3Scene[] = {{"JOUR / NUIT", 0, 0, 1},    {"VITESSE EAU", 1, 0.2f, 3},
                            {"VITESSE CAMÉRA", 2, 0, 3}, {"CAMÉRA (AVANCE → ROND)", 13, 0, 1},
                            {"HAUTEUR", 3, 0.2f, 2},     {"BRILLANCE", 4, 0, 2},
                            {"LUMINOSITÉ", 5, 0.2f, 3}};
constexpr Row kS3SkyA[] = {
    {"TAILLE LUNE", 14, 0.4f, 2.5f}, {"LUM. LUNE", 15, 0, 2},
    {"HALO LUNE", 16, 0, 3},         {"AZIMUT LUNE", 17, -3.1415927f, 3.1415927f},
    {"HAUT. LUNE", 18, 0.05f, 1.3f}, {"ÉTOILES", 19, 0, 2},
    {"LUM. ÉTOILES", 20, 0, 3}};
constexpr Row kS3SkyB[] = {
    {"SCINTILLEMENT", 21, 0, 1},  {"NUAGE", 22, 0, 1},       {"TAILLE NUAGES", 23, 0.3f, 3},
    {"VITESSE NUAGES", 24, 0, 3}, {"VOIE LACTÉE", 25, 0, 3}, {"ÉTOILES FILANTES", 26, 0, 3},
    {"BRUME", 27, 0, 2},          {"LUM. CIEL", 28, 0.3f, 2}};
// The first slider has no label of its own, as the MÉDUSES title stands directly above it.
constexpr Row kS3Jelly[] = {
    {nullptr, 6, 0, 24},     {"GLOW", 7, 0, 3},       {"TAILLE", 8, 0.5f, 2}, {"VITESSE", 9, 0, 3},
    {"COULEUR R", 10, 0, 2}, {"COULEUR V", 11, 0, 2}, {"COULEUR B", 12, 0, 2}};

constexpr const char* kTitles[] = {"COULEUR", "CIEL (NUIT)", "MÉDUSES"};

void rows(std::vector<float>& block, std::span<const Row> list) {
    for (const Row& r : list) {
        // A block shorter than the list loses the rows past its end instead of being written out
        // of bounds: with 13 values, the slider of index 13 is not drawn.
        if (r.index >= block.size()) continue;
        ImGui::PushID(int(r.index));
        if (r.label) {
            // A label longer than its column goes on to a second line instead of being cut.
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextUnformatted(r.label);
            ImGui::PopTextWrapPos();
        }
        ImGui::SetNextItemWidth(-FLT_MIN);
        ImGui::SliderFloat("##v", &block[r.index], r.lo, r.hi, "%.2f");
        ImGui::PopID();
    }
}

// The selected slot's button takes the palette's select colour, the others and "S" its
// button colour.
Color32 slot_fill(const Palette& pal, const std::optional<size_t>& sel, size_t i) {
    // An empty selection equals no index, so all slots then keep the plain button colour.
    return sel == i ? pal.select : pal.btn;
}

// Begins the panel's child UI over the panel rectangle: white text, the given spacing. A
// panel taller than the window scrolls; its side padding and slim scrollbar leave room for
// the preset row (4 × 40 points and 3 gaps of 4) and for SEASCAPE 3's two columns
// (2 × (pw − 24) / 2 and a gap of 8) with the scrollbar shown.
bool begin_panel(const char* id, const PanelRect& r, ImVec2 spacing) {
    ImGui::SetCursorScreenPos(ImVec2(r.x0, r.y0));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    // Transparent because draw_scene_setup has already painted the panel's background on the
    // parent's draw list.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
    // A child without a border ignores this padding unless the flag below asks for it. In a panel
    // 186 points wide, 8 of padding and 6 of scrollbar leave 172, exactly the width of the preset
    // row, so neither can grow.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6.0f);
    return ImGui::BeginChild(id, ImVec2(r.x1 - r.x0, r.y1 - r.y0), false,
                             ImGuiWindowFlags_AlwaysUseWindowPadding);
}

// Must follow begin_panel even when that returned false: ImGui wants EndChild after every
// BeginChild, and the two colours and three style values are pushed in either case.
void end_panel() {
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

}  // namespace

// Gathers the characters of the slider labels and section titles, without separators, for
// scene_glyph_text. A new list of rows has to be added to the spans here too, or its labels are
// missing from the result.
std::string panel_glyph_text() {
    std::string all;
    for (auto list : {std::span<const Row>(kQ3Motion), std::span<const Row>(kQ3Colour),
                      std::span<const Row>(kS2Rows), std::span<const Row>(kL2Look),
                      std::span<const Row>(kL2Music), std::span<const Row>(kS3Scene),
                      std::span<const Row>(kS3SkyA), std::span<const Row>(kS3SkyB),
                      std::span<const Row>(kS3Jelly)})
        for (const Row& r : list)
            if (r.label) all.append(r.label);
    for (const char* t : kTitles)
        all.append(t);
    return all;
}

// ---- presets

void App::apply_preset(std::vector<float>& block, const PresetSlots& slots,
                       std::optional<size_t>& sel, size_t i, std::span<const Range> ranges) {
    if (i >= slots.size()) return;
    // Selected even when the slot is empty, so that S can then fill it through store_preset. An
    // empty slot leaves the block alone and saves nothing.
    sel = i;
    if (!slots[i]) return;
    const FloatList& v = *slots[i];
    // Stops at the shortest of block, preset and ranges, so values beyond a shorter stored list
    // keep their present setting. Each value is brought into range: a stored 5 in a range of 0 to
    // 2 becomes 2.
    for (size_t k = 0; k < block.size() && k < v.size() && k < ranges.size(); ++k)
        block[k] = std::clamp(v[k], ranges[k].lo, ranges[k].hi);
    save_state();
}

// Copies the block into the selected slot, so later slider moves do not alter the preset. Without
// a selection, or with one past the slots, nothing is stored or saved.
void App::store_preset(const std::vector<float>& block, PresetSlots& slots,
                       const std::optional<size_t>& sel) {
    if (!sel || *sel >= slots.size()) return;
    slots[*sel] = FloatList(block.begin(), block.end());
    save_state();
}

// These wrappers tie the shared preset functions to one scene's block, slots, selection and, for
// applying, ranges, which have to belong together.
void App::q3_apply_preset(size_t i) {
    apply_preset(scenes.q3, scenes.q3_presets, scenes.q3_preset_sel, i, kQ3Ranges);
}
void App::s2_apply_preset(size_t i) {
    apply_preset(scenes.s2, scenes.s2_presets, scenes.s2_preset_sel, i, kS2Ranges);
}
void App::l2_apply_preset(size_t i) {
    apply_preset(scenes.l2, scenes.l2_presets, scenes.l2_preset_sel, i, kL2Ranges);
}
void App::q3_save_preset() {
    store_preset(scenes.q3, scenes.q3_presets, scenes.q3_preset_sel);
}
void App::s2_save_preset() {
    store_preset(scenes.s2, scenes.s2_presets, scenes.s2_preset_sel);
}
void App::l2_save_preset() {
    store_preset(scenes.l2, scenes.l2_presets, scenes.l2_preset_sel);
}

// The row of "1", "2", "3" and "S" of QUASAR 3, SEASCAPE 2 and LUMINESCENCE 2.
void App::preset_row(const Palette& pal, std::optional<size_t>& sel,
                     const std::function<void(size_t)>& apply, const std::function<void()>& store) {
    // With the panel's own gap of 6 the four buttons would take 178 points, more than the 172
    // available; with 4 they fit.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    const char* labels[] = {"1", "2", "3"};
    for (size_t i = 0; i < 3; ++i) {
        if (fill_button(labels[i], slot_fill(pal, sel, i), ImVec2(40, 40))) apply(i);
        ImGui::SameLine();
    }
    if (fill_button("S", pal.btn, ImVec2(40, 40))) store();
    ImGui::PopStyleVar();
}

void App::s3_preset_buttons(const Palette& pal) {
    // Side of one square in a two by two grid: a column of 148 points gives 70, cut to 44, and 66
    // points give 29. Below 56 points the side stays at 24.
    const float d = std::clamp((ImGui::GetContentRegionAvail().x - 8) / 2, 24.0f, 44.0f);
    auto& sel = scenes.s3_preset_sel;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    auto slot = [&](const char* label, size_t i) {
        if (fill_button(label, slot_fill(pal, sel, i), ImVec2(d, d)))
            apply_preset(scenes.s3, scenes.s3_presets, sel, i, kS3Ranges);
    };
    slot("1", 0);
    ImGui::SameLine();
    slot("2", 1);
    slot("3", 2);
    ImGui::SameLine();
    if (fill_button("S", pal.btn, ImVec2(d, d))) store_preset(scenes.s3, scenes.s3_presets, sel);
    ImGui::PopStyleVar();
}

// ---- panels

void App::draw_q3_setup(const Palette& pal) {
    rows(scenes.q3, kQ3Motion);
    ImGui::Separator();
    ImGui::TextUnformatted(kTitles[0]);
    rows(scenes.q3, kQ3Colour);
    ImGui::Separator();
    preset_row(
        pal, scenes.q3_preset_sel, [this](size_t i) { q3_apply_preset(i); },
        [this] { q3_save_preset(); });
}

void App::draw_s2_setup(const Palette& pal) {
    rows(scenes.s2, kS2Rows);
    ImGui::Separator();
    preset_row(
        pal, scenes.s2_preset_sel, [this](size_t i) { s2_apply_preset(i); },
        [this] { s2_save_preset(); });
}

void App::draw_l2_setup(const Palette& pal) {
    rows(scenes.l2, kL2Look);
    ImGui::Separator();
    rows(scenes.l2, kL2Music);
    ImGui::Separator();
    preset_row(
        pal, scenes.l2_preset_sel, [this](size_t i) { l2_apply_preset(i); },
        [this] { l2_save_preset(); });
}

void App::s3_scene_rows() {
    rows(scenes.s3, kS3Scene);
}
void App::s3_sky_rows_a() {
    rows(scenes.s3, kS3SkyA);
}
void App::s3_sky_rows_b() {
    rows(scenes.s3, kS3SkyB);
}
void App::s3_jelly_rows() {
    rows(scenes.s3, kS3Jelly);
}

void App::draw_s3_setup(const Palette& pal, float pw) {
    // The same 172 decides the panel height in panel_rect, 700 for two columns and 1250 for one,
    // so the two tests must change together. At the full width of 320 each column gets 148 points.
    if (pw >= 172) {
        // Two columns of (pw − 24) / 2 points, 8 apart, that scroll together with the panel.
        const float col = (pw - 24) / 2;
        // Each cell adds 4 points on its inner side, which makes the gap of 8; NoPadOuterX removes
        // the padding at the outer edges.
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 0));
        if (ImGui::BeginTable("s3_columns", 2, ImGuiTableFlags_NoPadOuterX,
                              ImVec2(2 * col + 8, 0))) {
            ImGui::TableSetupColumn("left", ImGuiTableColumnFlags_WidthFixed, col);
            ImGui::TableSetupColumn("right", ImGuiTableColumnFlags_WidthFixed, col);
            ImGui::TableNextColumn();
            s3_scene_rows();
            ImGui::Separator();
            ImGui::TextUnformatted(kTitles[1]);
            s3_sky_rows_b();
            ImGui::TableNextColumn();
            // The title is repeated because the sky sliders are split over both columns.
            ImGui::TextUnformatted(kTitles[1]);
            s3_sky_rows_a();
            ImGui::Separator();
            ImGui::TextUnformatted(kTitles[2]);
            s3_jelly_rows();
            ImGui::Separator();
            s3_preset_buttons(pal);
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
    } else {
        s3_scene_rows();
        ImGui::Separator();
        ImGui::TextUnformatted(kTitles[1]);
        s3_sky_rows_a();
        s3_sky_rows_b();
        ImGui::Separator();
        ImGui::TextUnformatted(kTitles[2]);
        s3_jelly_rows();
        ImGui::Separator();
        s3_preset_buttons(pal);
    }
}

void App::draw_scene_setup(copper::Panel panel, ImVec2 rmin, ImVec2 rmax,
                           std::optional<ImVec2> pointer) {
    bool* open = panel_flag(panel);
    if (!open) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const PanelRect t = toggle_rect(rmin);
    const bool over = pointer && t.contains(*pointer);
    // The button exists only while the pointer is over its place or the panel is open, so an idle
    // scene stays uncovered.
    if (over || *open) {
        ImGui::SetCursorScreenPos(ImVec2(t.x0, t.y0));
        if (ImGui::InvisibleButton("##copper_setup", ImVec2(t.x1 - t.x0, t.y1 - t.y0)))
            *open = !*open;
        const int alpha = ImGui::IsItemHovered() ? 210 : 160;
        dl->AddRectFilled(ImVec2(t.x0, t.y0), ImVec2(t.x1, t.y1), IM_COL32(90, 90, 95, alpha),
                          3.0f);
        // Read after the click was handled, so the label already names the next action, and the
        // panel below follows the new state in the same frame.
        const char* label = *open ? "FERMER" : "SETUP";
        dl->AddText(host::font(kFontMono11), 11.0f, ImVec2(t.x0 + 5, t.y0 + 3),
                    IM_COL32(255, 255, 255, 255), label);
    }
    if (!*open) return;
    const PanelRect r = panel_rect(panel, rmin, rmax);
    // In a window too small for the panel the capped edges from panel_rect cross, and nothing is
    // drawn. The test is a negation so that NaN is rejected as well.
    if (!(r.x1 > r.x0 && r.y1 > r.y0)) return;
    dl->AddRectFilled(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), IM_COL32(80, 80, 85, 165), 5.0f);
    const Palette pal = palette();
    switch (panel) {
        case copper::Panel::Quasar3:
            // The rows are skipped when the child is not visible, but end_panel runs either way.
            if (begin_panel("q3_panel", r, ImVec2(6, 4))) draw_q3_setup(pal);
            end_panel();
            break;
        case copper::Panel::Seascape2:
            if (begin_panel("s2_panel", r, ImVec2(6, 4))) draw_s2_setup(pal);
            end_panel();
            break;
        case copper::Panel::Luminescence2:
            if (begin_panel("l2_panel", r, ImVec2(6, 3))) draw_l2_setup(pal);
            end_panel();
            break;
        case copper::Panel::Seascape3:
            if (begin_panel("s3_panel", r, ImVec2(6, 3))) draw_s3_setup(pal, r.x1 - r.x0);
            end_panel();
            break;
        case copper::Panel::None:
            break;
    }
}

}  // namespace ui
