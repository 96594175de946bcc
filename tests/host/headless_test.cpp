// The window host's shared logic driven without a display: key queue, window lifecycle,
// descriptions, close requests, drops, zoom, fonts, style and repaint requests.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <imgui_internal.h>

#include "host/host.h"

using host::Frame;
using host::Headless;
using host::InputEvent;
using host::Key;
using host::KeyAction;
using host::Window;
using namespace std::chrono_literals;

namespace {

host::WindowDesc desc(std::string title, ImVec2 min = {300, 200}) {
    host::WindowDesc d;
    d.title = std::move(title);
    d.min_inner_size = min;
    return d;
}

// Draws a full panel so every frame is a normal ImGui frame.
void panel(const char* name) {
    host::begin_full_panel(name, ImVec2(8, 8));
    ImGui::TextUnformatted("x");
    ImGui::End();
}

TEST(HostKeys, TakenPressesAreHiddenFromImGuiAndRequeuedOnesAreNot) {
    Headless h;
    h.press(h.main(), Key::F5);
    h.press(h.main(), Key::Up, host::ModCtrl);
    bool f5_seen_by_imgui = true, up_seen_by_imgui = false;
    std::vector<InputEvent> taken;
    h.frame([&](Frame& f) {
        Window& w = f.main();
        ASSERT_EQ(w.events().size(), 4u);  // press and release of each, in order
        EXPECT_EQ(w.events()[0].key, Key::F5);
        EXPECT_TRUE(w.events()[0].pressed());
        EXPECT_EQ(w.events()[1].action, KeyAction::Release);
        EXPECT_TRUE(w.events()[2].ctrl());
        // A press and release between two frames is still a press for ImGui.
        EXPECT_TRUE(ImGui::IsKeyPressed(static_cast<int>(Key::F5)));
        taken = w.take_events();
        EXPECT_TRUE(w.events().empty());
        std::vector<InputEvent> rest;
        for (const auto& e : taken)
            if (e.key != Key::F5) rest.push_back(e);
        w.requeue_events(rest);
        f5_seen_by_imgui = ImGui::IsKeyPressed(static_cast<int>(Key::F5));
        up_seen_by_imgui = ImGui::IsKeyPressed(static_cast<int>(Key::Up));
        EXPECT_EQ(w.events().size(), 2u);  // both events of Up
        panel("main");
    });
    EXPECT_FALSE(f5_seen_by_imgui);
    EXPECT_TRUE(up_seen_by_imgui);
    // The held-back releases reach ImGui for the following frame; the queue starts empty.
    h.frame([&](Frame& f) {
        EXPECT_TRUE(f.main().events().empty());
        EXPECT_FALSE(ImGui::IsKeyDown(static_cast<int>(Key::F5)));
        EXPECT_FALSE(ImGui::IsKeyPressed(static_cast<int>(Key::Up)));
        panel("main");
    });
}

TEST(HostKeys, ConsumeKeyRemovesOnlyTheFirstMatchingPress) {
    Headless h;
    h.key(h.main(), Key::Down, KeyAction::Press, host::ModCtrl);
    h.key(h.main(), Key::Down, KeyAction::Repeat, 0);
    h.text(h.main(), "é");
    h.frame([&](Frame& f) {
        Window& w = f.main();
        EXPECT_FALSE(w.consume_key(Key::Up));
        EXPECT_FALSE(w.consume_key(Key::Down, host::ModAlt));
        EXPECT_TRUE(w.consume_key(Key::Down, host::ModCtrl));
        ASSERT_EQ(w.events().size(), 2u);
        EXPECT_EQ(w.events()[0].action, KeyAction::Repeat);
        EXPECT_EQ(w.events()[1].kind, InputEvent::Kind::Text);
        EXPECT_EQ(w.events()[1].codepoint, 0xE9u);
        EXPECT_TRUE(w.consume_key(Key::Down));
        EXPECT_FALSE(w.consume_key(Key::Down));
        panel("main");
    });
}

TEST(HostKeys, TextTakenFromTheQueueDoesNotReachTextFields) {
    Headless h;
    char buf[64] = "";
    auto draw = [&](bool take, bool requeue) {
        return [&, take, requeue](Frame& f) {
            std::vector<InputEvent> taken;
            if (take) taken = f.main().take_events();
            if (requeue) f.main().requeue_events(taken);
            host::begin_full_panel("main", ImVec2(8, 8));
            if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
            ImGui::InputText("##field", buf, sizeof buf);
            ImGui::End();
        };
    };
    for (int i = 0; i < 3; ++i)
        h.frame(draw(false, false));
    EXPECT_TRUE(h.main().widget_has_focus());
    h.text(h.main(), "ab");
    h.frame(draw(true, false));
    EXPECT_STREQ(buf, "");
    h.text(h.main(), "cd");
    h.frame(draw(true, true));
    EXPECT_STREQ(buf, "cd");
}

TEST(HostWindows, ShownWindowsLiveWhileShownAndGetTheirOwnInput) {
    Headless h;
    auto frame = [&](bool show_a, bool show_b, std::function<void(Window&)> in_a = {}) {
        h.frame([&](Frame& f) {
            panel("main");
            if (show_a)
                f.show_window("Kavri-a", desc("A"), [&](Window& w) {
                    EXPECT_EQ(ImGui::GetCurrentContext(), w.context());
                    if (in_a) in_a(w);
                    panel("a");
                });
            if (show_b) f.show_window("Kavri-b", desc("B"), [&](Window&) { panel("b"); });
            // Back in the main window's context after each secondary window.
            EXPECT_EQ(ImGui::GetCurrentContext(), f.main().context());
        });
    };
    frame(true, true);
    ASSERT_NE(h.window("Kavri-a"), nullptr);
    ASSERT_NE(h.window("Kavri-b"), nullptr);
    EXPECT_NE(h.window("Kavri-a")->context(), h.main().context());
    EXPECT_EQ(h.opened(), 2);

    h.press(*h.window("Kavri-a"), Key::F1);
    h.press(h.main(), Key::F2);
    std::vector<Key> a_keys;
    h.frame([&](Frame& f) {
        ASSERT_EQ(f.main().events().size(), 2u);
        EXPECT_EQ(f.main().events()[0].key, Key::F2);
        f.show_window("Kavri-a", desc("A"), [&](Window& w) {
            for (auto& e : w.events())
                a_keys.push_back(e.key);
            EXPECT_TRUE(ImGui::IsKeyPressed(static_cast<int>(Key::F1)));
            EXPECT_FALSE(ImGui::IsKeyPressed(static_cast<int>(Key::F2)));
            panel("a");
        });
        panel("main");
    });
    EXPECT_EQ(a_keys, (std::vector<Key>{Key::F1, Key::F1}));
    // "Kavri-b" was not shown in that frame: it is gone.
    EXPECT_EQ(h.window("Kavri-b"), nullptr);
    EXPECT_EQ(h.closed(), 1);

    for (int i = 0; i < 20; ++i)
        frame(i % 2 == 0, true);
    EXPECT_EQ(h.window("Kavri-a"), nullptr);
    EXPECT_EQ(h.opened(), 12);
    EXPECT_EQ(h.closed(), 11);
}

TEST(HostWindows, DescriptionChangesBecomeCommands) {
    Headless h;
    auto show = [&](host::WindowDesc d) {
        h.frame([&](Frame& f) {
            f.show_window("Kavri-w", d, [](Window&) { panel("w"); });
            panel("main");
        });
        return h.commands(*h.window("Kavri-w"));
    };
    auto d = desc("Titre");
    d.inner_size = ImVec2(640, 360);
    d.position = ImVec2(30, 40);
    EXPECT_TRUE(show(d).empty());  // the first description sets up the new window
    EXPECT_EQ(h.window("Kavri-w")->info().inner_rect->width(), 640);
    EXPECT_EQ(h.window("Kavri-w")->info().outer_rect->min.x, 30);

    auto same = d;
    same.inner_size.reset();
    same.position.reset();
    EXPECT_TRUE(show(same).empty());  // no size, no position: the window stays as it is
    EXPECT_TRUE(show(d).empty());     // the same size again is no change either

    auto changed = d;
    changed.title = "Autre";
    changed.inner_size = ImVec2(500, 300);
    changed.full_screen = true;
    changed.min_inner_size = ImVec2(320, 200);
    auto cmds = show(changed);
    ASSERT_EQ(cmds.size(), 4u);  // applied in the host's fixed order
    EXPECT_EQ(cmds[0].kind, host::Command::Kind::Title);
    EXPECT_EQ(cmds[0].text, "Autre");
    EXPECT_EQ(cmds[1].kind, host::Command::Kind::MinInnerSize);
    EXPECT_EQ(cmds[2].kind, host::Command::Kind::FullScreen);
    EXPECT_EQ(cmds[3].kind, host::Command::Kind::InnerSize);
    EXPECT_EQ(cmds[3].vec.x, 500);
}

TEST(HostWindows, CommandsAreAppliedMinimumSizeFirst) {
    Headless h;
    h.frame([&](Frame& f) {
        f.main().set_outer_position(ImVec2(10, 20));
        f.main().set_inner_size(ImVec2(221.25f, 149.5f));
        f.main().set_min_inner_size(ImVec2(221.25f, 149.5f));
        panel("main");
    });
    auto cmds = h.commands(h.main());
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].kind, host::Command::Kind::MinInnerSize);
    EXPECT_EQ(cmds[1].kind, host::Command::Kind::InnerSize);
    EXPECT_EQ(cmds[2].kind, host::Command::Kind::OuterPosition);
    h.frame([&](Frame& f) {
        EXPECT_FLOAT_EQ(f.main().info().inner_rect->width(), 221.25f);
        EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.y, 149.5f);
        panel("main");
    });
}

TEST(HostWindows, CloseRequestsAndDropsLastOneFrame) {
    Headless h;
    auto frame = [&](bool* closed, std::vector<std::string>* drops) {
        h.frame([&](Frame& f) {
            f.show_window("Kavri-w", desc("W"), [&](Window& w) {
                *closed = w.close_requested();
                *drops = w.dropped_files();
                panel("w");
            });
            panel("main");
        });
    };
    bool closed = false;
    std::vector<std::string> drops;
    frame(&closed, &drops);
    h.request_close(*h.window("Kavri-w"));
    h.drop(*h.window("Kavri-w"), {"/tmp/a.mp3", "/tmp/b.txt"});
    frame(&closed, &drops);
    EXPECT_TRUE(closed);
    EXPECT_EQ(drops, (std::vector<std::string>{"/tmp/a.mp3", "/tmp/b.txt"}));
    frame(&closed, &drops);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(drops.empty());
    EXPECT_NE(h.window("Kavri-w"), nullptr);  // the window stays until it is no longer shown
}

// An iconified main window alone builds no toolkit frame: once a frame has seen it iconified,
// the body still runs and its commands apply, but ImGui's frame count stands still and no
// window can be shown. With another window open, or once restored, frames are built again.
TEST(HostWindows, IconifiedMainWindowAloneBuildsNoFrame) {
    Headless h;
    auto imgui_frames = [&] {
        ImGui::SetCurrentContext(h.main().context());
        return ImGui::GetFrameCount();
    };
    auto run = [&](bool with_window) {
        bool drawing = false;
        h.frame([&](Frame& f) {
            drawing = f.drawing();
            f.main().set_title("t");
            if (!drawing) {
                f.show_window("Kavri-w", desc("W"), [&](Window&) { ADD_FAILURE(); });
                return;
            }
            if (with_window) f.show_window("Kavri-w", desc("W"), [&](Window&) { panel("w"); });
            panel("main");
        });
        return drawing;
    };
    host::ViewportInfo iconified;
    iconified.minimized = true;
    h.set_info(h.main(), iconified);
    EXPECT_TRUE(run(false));  // the frame that learns it
    EXPECT_TRUE(h.main().info().minimized.value_or(false));
    const int before = imgui_frames();
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(run(false));
    EXPECT_EQ(imgui_frames(), before);
    EXPECT_EQ(h.commands(h.main()).size(), 1u);  // the title, applied all the same
    EXPECT_EQ(h.window("Kavri-w"), nullptr);

    h.set_info(h.main(), host::ViewportInfo{});
    EXPECT_TRUE(run(false));

    // Another window open: frames are built while the main window is iconified.
    EXPECT_TRUE(run(true));
    h.set_info(h.main(), iconified);
    const int shown = imgui_frames();
    EXPECT_TRUE(run(true));
    EXPECT_TRUE(run(true));
    EXPECT_EQ(imgui_frames(), shown + 2);
    EXPECT_TRUE(run(false));  // the window closes after this frame
    EXPECT_FALSE(run(false));
}

TEST(HostWindows, NestedOrRepeatedShowsAreIgnored) {
    Headless h;
    int bodies = 0;
    h.frame([&](Frame& f) {
        f.show_window("Kavri-w", desc("W"), [&](Window&) {
            ++bodies;
            f.show_window("Kavri-inner", desc("I"), [&](Window&) { ++bodies; });
            panel("w");
        });
        f.show_window("Kavri-w", desc("W"), [&](Window&) { ++bodies; });
        panel("main");
    });
    EXPECT_EQ(bodies, 1);
    EXPECT_EQ(h.window("Kavri-inner"), nullptr);
}

TEST(HostZoom, PixelsPerPointKeepPointsAndRasteriseFontsSharper) {
    host::FontOptions fonts;
    fonts.fonts = {{host::Face::Sans, 14}, {host::Face::Mono, 11}};
    Headless h({400, 320}, fonts);
    h.frame([&](Frame& f) {
        EXPECT_FLOAT_EQ(f.zoom_factor(), 1.0f);
        EXPECT_FLOAT_EQ(host::font(0)->FontSize, 14.0f);
        f.set_pixels_per_point(1.5f);
        panel("main");
    });
    EXPECT_EQ(h.repaint_after(), 0ms);  // the new scale is applied in the next frame, at once
    h.frame([&](Frame& f) {
        EXPECT_FLOAT_EQ(f.zoom_factor(), 1.5f);
        EXPECT_FLOAT_EQ(f.main().pixels_per_point(), 1.5f);
        const ImGuiIO& io = ImGui::GetIO();
        EXPECT_FLOAT_EQ(io.DisplaySize.x, 400.0f);
        EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.x, 1.5f);
        EXPECT_FLOAT_EQ(host::font(0)->FontSize, 21.0f);
        EXPECT_FLOAT_EQ(host::font(1)->FontSize, 16.5f);
        EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f / 1.5f);
        f.show_window("Kavri-w", desc("W"), [&](Window& w) {
            EXPECT_FLOAT_EQ(w.zoom_factor(), 1.5f);
            EXPECT_FLOAT_EQ(host::font(0)->FontSize, 21.0f);
            panel("w");
        });
        panel("main");
    });
}

TEST(HostFonts, GlyphsCoverTheInterfaceSymbolsAndTheGivenText) {
    host::FontOptions fonts;
    fonts.fonts = {{host::Face::Sans, 14}, {host::Face::Mono, 13}};
    fonts.glyph_text = "Ωmega ŋ";
    Headless h({400, 320}, fonts);
    h.frame([&](Frame&) {
        for (size_t i = 0; i < 2; ++i) {
            for (unsigned cp :
                 {0x2014u, 0x2026u, 0x2192u, 0x2190u, 0x2191u, 0x2193u, 0x2212u, 0x2265u, 0x2605u,
                  0x2606u, 0x25BAu, 0xE9u, 0xE8u, 0xE0u, 0xABu, 0xBBu, 0x3A9u, 0x14Bu})
                EXPECT_TRUE(host::has_glyph(i, cp)) << "font " << i << " U+" << std::hex << cp;
        }
        EXPECT_FALSE(host::has_glyph(0, 0x4E2D));  // not asked for
        panel("main");
    });
}

TEST(HostStyle, StyleReachesLiveAndLaterContexts) {
    Headless h;
    h.frame([&](Frame& f) {
        f.show_window("Kavri-a", desc("A"), [](Window&) { panel("a"); });
        ImGuiStyle s;
        s.Colors[ImGuiCol_WindowBg] = ImVec4(0.25f, 0.5f, 0.75f, 1.0f);
        s.FrameRounding = 3.0f;
        f.set_style(s);
        panel("main");
    });
    h.frame([&](Frame& f) {
        EXPECT_FLOAT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].y, 0.5f);
        for (const char* id : {"Kavri-a", "Kavri-b"})
            f.show_window(id, desc(id), [](Window&) {
                EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, 3.0f);
                panel("w");
            });
        panel("main");
    });
}

TEST(HostRepaint, RequestsFromAnyWindowSetTheNextFrame) {
    Headless h;
    auto idle = [&] {
        for (int i = 0; i < 5; ++i)
            h.frame([](Frame&) { panel("main"); });
    };
    idle();
    EXPECT_EQ(h.repaint_after(), std::nullopt);
    h.frame([&](Frame& f) {
        f.request_repaint_after(500ms);
        f.show_window("Kavri-w", desc("W"), [](Window& w) {
            w.request_repaint_after(100ms);
            panel("w");
        });
        panel("main");
    });
    // The new window asks for settling frames of its own first.
    EXPECT_EQ(h.repaint_after(), 0ms);
    for (int i = 0; i < 3; ++i)
        h.frame([&](Frame& f) {
            f.show_window("Kavri-w", desc("W"), [](Window& w) {
                w.request_repaint_after(100ms);
                panel("w");
            });
            panel("main");
        });
    auto wait = h.repaint_after();
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, 50ms);
    EXPECT_LE(*wait, 100ms);
    // Input asks for frames so ImGui can settle hover and click states.
    idle();
    h.mouse_move(h.main(), ImVec2(10, 10));
    h.frame([](Frame&) { panel("main"); });
    EXPECT_EQ(h.repaint_after(), 0ms);
}

}  // namespace

// Text in scripts beyond the start-up ranges is added to the atlas by a build that starts right
// after the frame that asked for it, which is not shown; the build wakes the loop and the next
// frame draws it: the window's own face first, then DejaVu Sans, then the CJK font; a
// character no font has is drawn as a box, never as a question mark.
TEST(HostFonts, ShownTextGrowsTheAtlasBetweenFrames) {
    host::FontOptions fonts;
    fonts.fonts = {host::FontSpec{host::Face::Sans, 14}, host::FontSpec{host::Face::Mono, 14}};
    Headless h({400, 320}, fonts);
    const std::u32string shown = U"Кино Ωμέγα こんにちは 東京";
    std::string utf8;
    for (char32_t c : shown) {
        char buf[5];
        utf8 += ImTextCharToUtf8(buf, static_cast<unsigned>(c));
    }
    auto has_all = [&](size_t font) {
        for (char32_t c : shown)
            if (c != U' ' && !host::has_glyph(font, c)) return false;
        return true;
    };
    bool before = true, after = false;
    h.frame([&](Frame&) {
        panel("p");
        before = host::has_glyph(1, U'こ');
        host::want_glyphs(utf8);
        // Nothing changes inside the frame that asked.
        EXPECT_FALSE(host::has_glyph(1, U'こ'));
    });
    EXPECT_EQ(h.rendered(h.main()), 0);
    EXPECT_EQ(h.held_frames(), 1);
    EXPECT_TRUE(h.wait_woken(60s));  // the finished build wakes the loop, with no input
    h.frame([&](Frame&) {
        panel("p");
        after = has_all(0) && has_all(1);
        EXPECT_EQ(host::font(1)->FindGlyph(0xE000)->Codepoint, 0x25A1);  // no font has it
        EXPECT_TRUE(host::has_glyph(0, U'é'));  // Latin-1 is there from the start
    });
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    EXPECT_EQ(h.rendered(h.main()), 1);
    // The Cyrillic, Greek and CJK characters only: the atlas holds what is shown.
    EXPECT_EQ(h.extra_glyphs(), 16u);
}

// A library of thousands of distinct characters: the atlas grows in batches, one rebuild per
// frame, and stops at its cap (the rest is drawn as boxes).
TEST(HostFonts, ThousandsOfCharactersGrowInBatchesUpToTheCap) {
    Headless h;
    std::string many;
    for (unsigned c = 0x4E00; c < 0x4E00 + 12000; ++c) {
        char buf[5];
        many += ImTextCharToUtf8(buf, c);
    }
    auto frame = [&] {
        h.frame([&](Frame&) {
            panel("p");
            host::want_glyphs(many);
        });
    };
    frame();
    std::vector<size_t> sizes{h.extra_glyphs()};
    for (int k = 0; k < 6; ++k) {
        frame();
        sizes.push_back(h.extra_glyphs());
    }
    EXPECT_EQ(sizes[0], 2000u);
    EXPECT_EQ(sizes[1], 4000u);
    EXPECT_EQ(sizes.back(), 8000u);
    // Frames that draw them wait for the characters until the cap leaves the rest as boxes.
    EXPECT_EQ(h.held_frames(), 4);
    EXPECT_EQ(h.rendered(h.main()), 3);
}

// Building a new script's glyphs never holds up the frame loop: while the build runs, frames
// go on, the window that draws the new characters keeps its last picture, another window is
// drawn as usual; the finished build wakes the loop and the held window is drawn with the
// characters' own pixels (not the box's).
TEST(HostFonts, NewScriptIsBuiltBesideTheFrames) {
    Headless h;
    auto frame = [&](bool cjk) {
        h.frame([&](Frame& f) {
            f.show_window("Kavri-other", desc("other"), [](Window&) { panel("other"); });
            if (host::begin_full_panel("p", {4, 4})) {
                ImGui::TextUnformatted("Latin");
                if (cjk) {
                    host::want_glyphs("東京");
                    ImGui::TextUnformatted("東京");
                }
            }
            ImGui::End();
        });
    };
    frame(false);
    Window& other = *h.window("Kavri-other");
    const int main0 = h.rendered(h.main()), other0 = h.rendered(other);
    h.hold_font_builds(true);
    h.take_wakes();
    for (int k = 0; k < 3; ++k)
        frame(true);
    EXPECT_TRUE(h.font_build_running());
    EXPECT_EQ(h.rendered(h.main()), main0);    // held: its last picture stays
    EXPECT_EQ(h.rendered(other), other0 + 3);  // not held
    EXPECT_EQ(h.held_frames(), 3);
    EXPECT_EQ(h.take_wakes(), 0);

    h.hold_font_builds(false);
    ASSERT_TRUE(h.wait_woken(60s));
    frame(true);
    EXPECT_FALSE(h.font_build_running());
    EXPECT_EQ(h.font_builds(), 1);
    EXPECT_EQ(h.rendered(h.main()), main0 + 1);
    ImGui::SetCurrentContext(h.main().context());
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &tw, &th);
    auto pixels = [&](unsigned cp) {
        const ImFontGlyph* g = host::font(0)->FindGlyphNoFallback(static_cast<ImWchar>(cp));
        std::vector<unsigned char> out;
        if (!g) return out;
        for (int y = int(g->V0 * th); y < int(g->V1 * th); ++y)
            for (int x = int(g->U0 * tw); x < int(g->U1 * tw); ++x)
                out.push_back(px[y * tw + x]);
        return out;
    };
    EXPECT_FALSE(pixels(0x6771).empty());  // 東
    EXPECT_NE(pixels(0x6771), pixels(0x25A1));
}

// A window opened at the scale of those already open draws with their atlas (building one
// costs tens of milliseconds); a scale change or a monitor of another density gives each
// window the atlas of its new scale, built once for all the windows at it, and the characters
// added later reach every atlas.
TEST(HostFonts, WindowsAtOneScaleShareOneAtlas) {
    host::FontOptions fonts;
    fonts.fonts = {{host::Face::Sans, 14}};
    Headless h({400, 320}, fonts);
    std::map<std::string, ImFontAtlas*> atlas;
    std::map<std::string, float> size;
    auto frame = [&](std::initializer_list<const char*> ids,
                     std::function<void(Frame&)> extra = {}) {
        atlas.clear();
        size.clear();
        h.frame([&](Frame& f) {
            for (const char* id : ids)
                f.show_window(id, desc(id), [&](Window&) {
                    atlas[id] = ImGui::GetIO().Fonts;
                    size[id] = host::font(0)->FontSize;
                    panel(id);
                });
            atlas["main"] = ImGui::GetIO().Fonts;
            size["main"] = host::font(0)->FontSize;
            if (extra) extra(f);
            panel("main");
        });
    };
    frame({"Kavri-a", "Kavri-b"});
    EXPECT_EQ(atlas["Kavri-a"], atlas["main"]);
    EXPECT_EQ(atlas["Kavri-b"], atlas["main"]);
    frame({"Kavri-b"});  // a closes
    frame({"Kavri-b", "Kavri-c"});
    EXPECT_EQ(atlas["Kavri-c"], atlas["main"]);
    EXPECT_EQ(h.atlases_built(), 1);

    frame({"Kavri-b", "Kavri-c"}, [](Frame& f) { f.set_pixels_per_point(1.5f); });
    frame({"Kavri-b", "Kavri-c"});
    EXPECT_EQ(atlas["Kavri-b"], atlas["main"]);
    EXPECT_EQ(atlas["Kavri-c"], atlas["main"]);
    for (const char* id : {"main", "Kavri-b", "Kavri-c"})
        EXPECT_FLOAT_EQ(size[id], 21.0f) << id;
    EXPECT_EQ(h.atlases(), 1u);  // the one at 1.0 went with its last window
    EXPECT_EQ(h.atlases_built(), 2);

    // c moves to a monitor of twice the density.
    host::ViewportInfo dense;
    dense.native_pixels_per_point = 2.0f;
    dense.minimized = false;
    h.set_info(*h.window("Kavri-c"), dense);
    frame({"Kavri-b", "Kavri-c"},
          [](Frame&) { host::want_glyphs("\xe6\x9d\xb1\xe4\xba\xac"); });  // 東京
    EXPECT_NE(atlas["Kavri-c"], atlas["main"]);
    EXPECT_FLOAT_EQ(atlas["Kavri-c"]->Fonts[0]->FontSize, 14.0f * 3.0f);
    EXPECT_EQ(h.atlases(), 2u);
    EXPECT_EQ(h.atlases_built(), 3);
    bool grown_b = false, grown_c = false;
    h.frame([&](Frame& f) {
        f.show_window("Kavri-b", desc("b"), [&](Window&) {
            grown_b = host::has_glyph(0, 0x6771);
            panel("b");
        });
        f.show_window("Kavri-c", desc("c"), [&](Window&) {
            grown_c = host::has_glyph(0, 0x6771);
            panel("c");
        });
        panel("main");
    });
    EXPECT_TRUE(grown_b);
    EXPECT_TRUE(grown_c);

    // Back on the first monitor: the shared atlas again, nothing built.
    dense.native_pixels_per_point = 1.0f;
    h.set_info(*h.window("Kavri-c"), dense);
    frame({"Kavri-b", "Kavri-c"});
    EXPECT_EQ(atlas["Kavri-c"], atlas["main"]);
    EXPECT_EQ(h.atlases(), 1u);
    EXPECT_EQ(h.atlases_built(), 3);
}
