// Palettes, theme names and the theme editor's actions.
#include <gtest/gtest.h>

#include "host/host.h"
#include "ui/drawn.h"
#include "ui/rig.h"
#include "ui/screen.h"

using test::Rig;

TEST(Theme, PaletteResolution) {
    ui::ThemeState t;
    ui::Palette mine = ui::templates()[0].palette;
    mine.bg = {9, 9, 9, 255};
    t.user = {{"bleu", mine}, {"x", mine}, {"x", ui::templates()[1].palette}};
    t.active = "bleu";
    EXPECT_EQ(ui::resolve_palette(t), ui::templates()[2].palette);  // built-in wins
    t.active = "Bleu";
    EXPECT_EQ(ui::resolve_palette(t), ui::templates()[0].palette);  // exact bytes only
    t.active = "x";
    EXPECT_EQ(ui::resolve_palette(t), mine);  // first of two
    EXPECT_EQ(ui::templates()[3].palette.accent, (ui::Color32{0xEB, 0xEB, 0xF0, 255}));
}

TEST(Theme, UniqueNames) {
    ui::ThemeState t;
    EXPECT_EQ(ui::unique_theme_name(t, "phosphore"), "phosphore 2");
    EXPECT_EQ(ui::unique_theme_name(t, "soir"), "soir");
    t.user = {{"mon thème", {}}, {"mon thème 2", {}}};
    EXPECT_EQ(ui::unique_theme_name(t, "mon thème"), "mon thème 3");
    t.user = {{"base", {}}, {"base 3", {}}};
    EXPECT_EQ(ui::unique_theme_name(t, "base"), "base 2");  // a gap is reused
}

TEST(Theme, ColourConversions) {
    EXPECT_EQ(ui::color_from_straight({255, 0, 128, 128}), (ui::Color32{128, 0, 64, 128}));
    EXPECT_EQ(ui::color_to_straight({128, 0, 64, 128}),
              (std::array<std::uint8_t, 4>{255, 0, 128, 128}));
    EXPECT_EQ(ui::color_from_straight({10, 20, 30, 0}), (ui::Color32{0, 0, 0, 0}));
    EXPECT_EQ(ui::color_to_straight({0, 0, 0, 0}), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Theme, EditorActions) {
    Rig r(0);
    auto saves = [&] { return ui::parse_state(test::read_file(*ui::playlist_file()))->theme; };
    r.app.theme.active = "bleu";
    r.app.theme_new();
    EXPECT_EQ(r.app.theme.active, "mon thème");
    EXPECT_EQ(r.app.theme.user[0].second, ui::templates()[2].palette);
    EXPECT_TRUE(r.app.style_pending);
    r.app.theme.user[0].second.bg = {1, 2, 3, 255};
    r.app.theme_new();
    EXPECT_EQ(r.app.theme.active, "mon thème 2");
    EXPECT_EQ(r.app.theme.user[1].second.bg, (ui::Color32{1, 2, 3, 255}));
    EXPECT_EQ(saves(), r.app.theme);

    r.app.theme_copy(1);
    r.app.theme_copy(1);
    EXPECT_EQ(r.app.theme.active, "ambre 3");

    // Clicking the active name does nothing.
    r.app.style_pending = false;
    r.app.theme_activate("ambre 3");
    EXPECT_FALSE(r.app.style_pending);

    // Renames: trimmed, refused when empty, unchanged, taken or built in.
    struct Rename {
        const char* text;
        const char* result;
    };
    const Rename renames[] = {{"  Soir  ", "Soir"}, {"mon thème", "Soir"}, {"bleu", "Soir"},
                              {"   ", "Soir"},      {"Soir", "Soir"},      {"Nuit", "Nuit"}};
    for (const auto& rn : renames) {
        SCOPED_TRACE(rn.text);
        r.app.theme_editor.rename_row = 1;
        r.app.theme_editor.rename_text = rn.text;
        r.app.theme_commit_rename(1);
        EXPECT_EQ(r.app.theme.user[1].first, rn.result);
        EXPECT_FALSE(r.app.theme_editor.rename_row);
    }
    // Renaming the active theme keeps it active.
    r.app.theme_editor.rename_text = "Aube";
    r.app.theme_commit_rename(3);
    EXPECT_EQ(r.app.theme.active, "Aube");
    EXPECT_EQ(saves().active, "Aube");

    // Deleting a theme that is not active still applies and saves; the active one falls back.
    r.app.style_pending = false;
    r.app.theme_delete("Nuit");
    EXPECT_TRUE(r.app.style_pending);
    EXPECT_EQ(r.app.theme.active, "Aube");
    r.app.theme_delete("Aube");
    EXPECT_EQ(r.app.theme.active, "phosphore");
    EXPECT_EQ(saves(), r.app.theme);
}

TEST(Theme, ApplyThemeMapsThePalette) {
    ui::App app;
    app.theme.active = "ambre";
    app.apply_theme();
    const ImVec4 bg = app.style.Colors[ImGuiCol_WindowBg];
    EXPECT_NEAR(bg.x, 0x1A / 255.0f, 1e-6);
    EXPECT_NEAR(app.style.Colors[ImGuiCol_Text].x, 1.0f, 1e-6);
    EXPECT_NEAR(app.style.Colors[ImGuiCol_FrameBg].x, 0x40 / 255.0f, 1e-6);
    EXPECT_NEAR(app.style.Colors[ImGuiCol_ButtonHovered].x, 0x5C / 255.0f, 1e-6);
    EXPECT_NEAR(app.style.Colors[ImGuiCol_TextSelectedBg].x, 0x73 / 255.0f, 1e-6);
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    EXPECT_EQ(app.style.Colors[ImGuiCol_Button].x, dark.Colors[ImGuiCol_Button].x);
}

TEST(Theme, EditorDrawsEveryState) {
    Rig r(0);
    host::Headless h({400, 700});
    auto draw = [&] {
        h.frame([&](host::Frame&) {
            if (host::begin_full_panel("theme_test", {8, 8})) r.app.draw_theme();
            ImGui::End();
        });
    };
    draw();  // built-in active, no user theme
    r.app.theme_copy(0);
    r.app.theme_copy(3);
    r.app.theme_editor.rename_row = 1;
    r.app.theme_editor.rename_text = "en cours";
    draw();  // user theme active: the colour grid; a rename in progress
    draw();
    EXPECT_EQ(r.app.theme_editor.rename_row, 1u);
    EXPECT_EQ(r.app.theme_editor.rename_text, "en cours");
    r.app.theme.user.pop_back();
    draw();  // the rename row no longer points into the list
    EXPECT_FALSE(r.app.theme_editor.rename_row);
}

// The editor's heading in 16-point bold, its two hints in italic, the rename fields in 13
// points; the main window's "Playlist" title in bold.
TEST(Theme, TypeFacesOfTheEditorAndThePlaylistTitle) {
    Rig r(0);
    host::Headless h({400, 700}, test::app_font_options());
    auto draw = [&] {
        h.frame([&](host::Frame&) {
            if (host::begin_full_panel("theme_test", {8, 8})) r.app.draw_theme();
            ImGui::End();
        });
        return test::drawn_glyphs(h.main());
    };
    auto font_of = [](const std::vector<test::DrawnGlyph>& glyphs, const std::string& text) {
        auto g = test::find_drawn(glyphs, text);
        return g ? g->front().font : nullptr;
    };
    draw();
    auto glyphs = draw();  // a built-in theme active, no user theme
    ImGui::SetCurrentContext(h.main().context());
    const ImFont* bold16 = host::font(ui::kFontStrong16);
    const ImFont* italic = host::font(ui::kFontItalic);
    const ImFont* label13 = host::font(ui::kFontLabel);
    const ui::UiTexts& tx = r.app.t();
    EXPECT_EQ(font_of(glyphs, tx.c(11)), bold16);
    EXPECT_EQ(font_of(glyphs, tx.c(21)), italic);
    EXPECT_EQ(font_of(glyphs, tx.c(22)), italic);
    EXPECT_EQ(bold16->FontSize, 16.0f);

    r.app.theme_copy(1);  // "ambre 2", its name in the list and in its rename field
    draw();
    glyphs = draw();
    const std::u32string name = U"ambre2";  // blanks draw no glyph
    std::vector<const ImFont*> faces;       // of each drawing of the name
    for (size_t i = 0; i + name.size() <= glyphs.size(); ++i) {
        size_t k = 0;
        while (k < name.size() && glyphs[i + k].cp == name[k])
            ++k;
        if (k == name.size()) faces.push_back(glyphs[i].font);
    }
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[1], label13);

    test::Screen s(3);
    const auto main_glyphs = test::drawn_glyphs(s.main());
    ImGui::SetCurrentContext(s.main().context());
    EXPECT_EQ(font_of(main_glyphs, "Playlist"), host::font(ui::kFontStrong));
}
