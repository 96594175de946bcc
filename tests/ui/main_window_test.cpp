// The main window through whole headless frames: keys as a table of key × state → effect,
// row gestures with the pointer, the filtered view and the display texts.
#include <gtest/gtest.h>

#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "dlog.h"
#include "history.h"
#include "support.h"
#include "ui/drawn.h"
#include "ui/main_window.h"
#include "ui/screen.h"

using host::InputEvent;
using host::Key;
using host::KeyAction;
using test::Screen;
using ui::KeyBinding;

namespace {

InputEvent press(Key k, int mods = 0) {
    InputEvent e;
    e.key = k;
    e.mods = mods;
    return e;
}
InputEvent typed(unsigned cp) {
    InputEvent e;
    e.kind = InputEvent::Kind::Text;
    e.codepoint = cp;
    return e;
}

// Inserts a station entry at position pos.
void add_station(ui::App& app, size_t pos, const std::string& name) {
    ui::Track t;
    t.name = name;
    t.source.kind = ui::TrackSource::Radio{"http://127.0.0.1:9/" + name};
    t.id = app.playlist.next_track_id++;
    app.playlist.tracks.insert(app.playlist.tracks.begin() + static_cast<std::ptrdiff_t>(pos),
                               std::move(t));
}

double saved_volume(const test::Rig& r) {
    auto j = nlohmann::json::parse(test::read_file(r.home.config() / "playlist.json"));
    return j.at("volume").get<double>();
}

std::vector<std::string> names(const ui::App& app) {
    std::vector<std::string> out;
    for (const auto& t : app.playlist.tracks)
        out.push_back(t.name);
    return out;
}

}  // namespace

TEST(MainWindowFormats, TimesAndBandLabels) {
    EXPECT_EQ(ui::fmt_dur(3725), "62:05");
    EXPECT_EQ(ui::fmt_dur(0), "00:00");
    EXPECT_EQ(ui::fmt_secs(59.9), "00:59");
    EXPECT_EQ(ui::fmt_secs(3600), "1:00:00");
    EXPECT_EQ(ui::fmt_secs(36125.5), "10:02:05");
    EXPECT_EQ(ui::fmt_secs(-4), "00:00");
    EXPECT_EQ(ui::fmt_secs(std::nan("")), "00:00");
    EXPECT_EQ(ui::fmt_secs(1e30), "5124095576030431:00:15");  // saturates at 2^64 − 1 s
    const std::vector<std::pair<float, std::string>> bands = {
        {60, "60"},   {250, "250"},   {800, "800"}, {2500, "2k"},
        {6500, "6k"}, {16000, "16k"}, {0, "0"},     {999.6f, "1000"}};
    for (const auto& [hz, text] : bands)
        EXPECT_EQ(ui::eq_band_label(hz), text) << hz;
}

// What a press means on an English (QWERTY) and a French (AZERTY) layout. The host reports
// printable keys by position; the character typed decides for "+", "−" and "L".
TEST(MainWindowKeys, BindingsFollowTheTypedCharacter) {
    struct Case {
        const char* name;
        std::vector<InputEvent> events;
        KeyBinding want;
    };
    const std::vector<Case> cases = {
        {"qwerty minus", {press(Key::Minus), typed('-')}, KeyBinding::VolumeDown},
        {"azerty minus (6 key)", {press(Key::Num6), typed('-')}, KeyBinding::VolumeDown},
        {"azerty ) on the US minus key", {press(Key::Minus), typed(')')}, KeyBinding::None},
        {"qwerty plus", {press(Key::Equal, host::ModShift), typed('+')}, KeyBinding::VolumeUp},
        {"qwerty = alone", {press(Key::Equal), typed('=')}, KeyBinding::None},
        {"azerty plus", {press(Key::Equal, host::ModShift), typed('+')}, KeyBinding::VolumeUp},
        {"keypad plus", {press(Key::KpAdd), typed('+')}, KeyBinding::VolumeUp},
        {"keypad minus", {press(Key::KpSubtract), typed('-')}, KeyBinding::VolumeDown},
        {"l", {press(Key::L), typed('l')}, KeyBinding::AddFiles},
        {"L with shift", {press(Key::L, host::ModShift), typed('L')}, KeyBinding::AddFiles},
        {"ctrl+L types nothing", {press(Key::L, host::ModCtrl)}, KeyBinding::AddFiles},
        {"dvorak l (US P key)", {press(Key::P), typed('l')}, KeyBinding::AddFiles},
        {"azerty a on the US q key", {press(Key::Q), typed('a')}, KeyBinding::None},
        {"down", {press(Key::Down)}, KeyBinding::VolumeDown},
        {"ctrl down", {press(Key::Down, host::ModCtrl)}, KeyBinding::MoveDown},
        {"shift up", {press(Key::Up, host::ModShift)}, KeyBinding::VolumeUp},
        {"ctrl up", {press(Key::Up, host::ModCtrl)}, KeyBinding::MoveUp},
        {"keypad enter", {press(Key::KpEnter)}, KeyBinding::Enter},
        {"space", {press(Key::Space), typed(' ')}, KeyBinding::Space},
        {"f2", {press(Key::F2)}, KeyBinding::Help},
        {"tab", {press(Key::Tab)}, KeyBinding::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::key_binding(c.events, 0), c.want) << c.name;
    InputEvent release = press(Key::Down);
    release.action = KeyAction::Release;
    EXPECT_EQ(ui::key_binding(std::vector<InputEvent>{release}, 0), KeyBinding::None);
}

// Each row: a fresh window with a.mp3, b.mp3, c.mp3 (volume 1, nothing playing), the state
// set up, one key press delivered through the window, then the effect checked.
TEST(MainWindowKeys, KeyTimesStateGivesEffect) {
    struct Case {
        const char* name;
        std::function<void(Screen&)> setup;
        Key key;
        int mods;
        std::string text;
        std::function<void(Screen&)> check;
    };
    auto none = [](Screen&) {};
    const std::vector<Case> cases = {
        {"↓ lowers the volume, tells the engine and saves", none, Key::Down, 0, "",
         [](Screen& s) {
             EXPECT_FLOAT_EQ(s.app.settings.volume, 0.95f);
             EXPECT_FLOAT_EQ(s.rig.eng->volume, 0.95f);
             EXPECT_NEAR(saved_volume(s.rig), 0.95, 1e-6);
         }},
        {"azerty − lowers the volume", none, Key::Num6, 0, "-",
         [](Screen& s) { EXPECT_FLOAT_EQ(s.app.settings.volume, 0.95f); }},
        {"+ at 0.98 stops at 1", [](Screen& s) { s.app.settings.volume = 0.98f; }, Key::Equal,
         host::ModShift, "+", [](Screen& s) { EXPECT_FLOAT_EQ(s.app.settings.volume, 1.0f); }},
        {"↓ at 0.02 stops at 0", [](Screen& s) { s.app.settings.volume = 0.02f; }, Key::Down, 0, "",
         [](Screen& s) { EXPECT_FLOAT_EQ(s.app.settings.volume, 0.0f); }},
        {"↓ under the VBAN volume lock does nothing",
         [](Screen& s) { s.app.settings.vban_enabled = s.app.settings.vban_vol_lock = true; },
         Key::Down, 0, "", [](Screen& s) { EXPECT_FLOAT_EQ(s.app.settings.volume, 1.0f); }},
        {"↓ during a transition does nothing",
         [](Screen& s) {
             s.rig.play(0);
             s.app.settings.transition = ui::TransitionMode::FADE;
             s.app.start_transition_to(1);
         },
         Key::Down, 0, "", [](Screen& s) { EXPECT_FLOAT_EQ(s.app.settings.volume, 1.0f); }},
        {"Ctrl+↓ on the last row lowers the volume", [](Screen& s) { s.app.playlist.selected = 2; },
         Key::Down, host::ModCtrl, "",
         [](Screen& s) {
             EXPECT_FLOAT_EQ(s.app.settings.volume, 0.95f);
             EXPECT_EQ(names(s.app), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
         }},
        {"Ctrl+↓ moves the selected row down and keeps it selected",
         [](Screen& s) { s.app.playlist.selected = 0; }, Key::Down, host::ModCtrl, "",
         [](Screen& s) {
             EXPECT_EQ(names(s.app), (std::vector<std::string>{"b.mp3", "a.mp3", "c.mp3"}));
             EXPECT_EQ(s.app.playlist.selected, 1u);
             EXPECT_FLOAT_EQ(s.app.settings.volume, 1.0f);
         }},
        {"Ctrl+↑ in a filtered view jumps over hidden entries",
         [](Screen& s) {
             add_station(s.app, 1, "radio1");  // a, radio1, b, c
             s.app.set_playlist_filter(2);
             s.frame();
             s.app.playlist.selected = 2;  // b
         },
         Key::Up, host::ModCtrl, "",
         [](Screen& s) {
             EXPECT_EQ(names(s.app),
                       (std::vector<std::string>{"b.mp3", "a.mp3", "radio1", "c.mp3"}));
             EXPECT_EQ(s.app.playlist.selected, 0u);
         }},
        {"← and → seek by ten seconds",
         [](Screen& s) {
             s.rig.play(0);
             s.rig.eng->pos = std::chrono::seconds(30);
         },
         Key::Left, 0, "", [](Screen& s) { EXPECT_DOUBLE_EQ(s.rig.eng->pos_secs(), 20.0); }},
        {"Enter plays the selected row", [](Screen& s) { s.app.playlist.selected = 1; }, Key::Enter,
         0, "",
         [](Screen& s) {
             EXPECT_EQ(s.rig.eng->loaded, "b.mp3");
             EXPECT_EQ(s.app.playlist.current, 1u);
         }},
        {"Enter on the playing current row pauses it",
         [](Screen& s) {
             s.rig.play(1);
             s.app.playlist.selected = 1;
         },
         Key::Enter, 0, "", [](Screen& s) { EXPECT_TRUE(s.rig.eng->paused); }},
        {"Enter on the paused current row resumes it",
         [](Screen& s) {
             s.rig.play(1);
             s.app.playlist.selected = 1;
             s.rig.eng->paused = true;
         },
         Key::Enter, 0, "", [](Screen& s) { EXPECT_FALSE(s.rig.eng->paused); }},
        {"Enter without a selection does nothing", none, Key::Enter, 0, "",
         [](Screen& s) { EXPECT_TRUE(s.rig.eng->calls.empty()); }},
        {"Space pauses and saves", [](Screen& s) { s.rig.play(0); }, Key::Space, 0, " ",
         [](Screen& s) {
             EXPECT_TRUE(s.rig.eng->paused);
             EXPECT_NE(test::read_file(s.rig.home.config() / "playlist.json"), "");
         }},
        {"Space resumes",
         [](Screen& s) {
             s.rig.play(0);
             s.rig.eng->paused = true;
         },
         Key::Space, 0, " ", [](Screen& s) { EXPECT_FALSE(s.rig.eng->paused); }},
        {"Space with nothing loaded does nothing", none, Key::Space, 0, " ",
         [](Screen& s) { EXPECT_TRUE(s.rig.eng->calls.empty()); }},
        {"Delete removes the selected row", [](Screen& s) { s.app.playlist.selected = 1; },
         Key::Delete, 0, "",
         [](Screen& s) {
             EXPECT_EQ(names(s.app), (std::vector<std::string>{"a.mp3", "c.mp3"}));
             EXPECT_EQ(s.app.playlist.selected, 1u);
         }},
        {"Delete then End in one frame selects the new last row",
         [](Screen& s) {
             s.app.playlist.selected = 1;
             s.h.key(s.main(), Key::Delete, KeyAction::Press);
             s.h.key(s.main(), Key::Delete, KeyAction::Release);
         },
         Key::End, 0, "",
         [](Screen& s) {
             EXPECT_EQ(names(s.app), (std::vector<std::string>{"a.mp3", "c.mp3"}));
             EXPECT_EQ(s.app.playlist.selected, 1u);
         }},
        {"End selects the last row and scrolls to it", none, Key::End, 0, "",
         [](Screen& s) { EXPECT_EQ(s.app.playlist.selected, 2u); }},
        {"Home selects the first row", [](Screen& s) { s.app.playlist.selected = 2; }, Key::Home, 0,
         "", [](Screen& s) { EXPECT_EQ(s.app.playlist.selected, 0u); }},
        {"Page Down without a selection selects the second row", none, Key::PageDown, 0, "",
         [](Screen& s) { EXPECT_EQ(s.app.playlist.selected, 1u); }},
        {"Page Down on the last row stays", [](Screen& s) { s.app.playlist.selected = 2; },
         Key::PageDown, 0, "", [](Screen& s) { EXPECT_EQ(s.app.playlist.selected, 2u); }},
        {"Page Up without a selection selects the first row", none, Key::PageUp, 0, "",
         [](Screen& s) { EXPECT_EQ(s.app.playlist.selected, 0u); }},
        {"Page Up moves one row up", [](Screen& s) { s.app.playlist.selected = 2; }, Key::PageUp, 0,
         "", [](Screen& s) { EXPECT_EQ(s.app.playlist.selected, 1u); }},
        {"Page Down in an empty view does nothing",
         [](Screen& s) {
             s.app.set_playlist_filter(1);
             s.frame();
         },
         Key::PageDown, 0, "", [](Screen& s) { EXPECT_FALSE(s.app.playlist.selected); }},
        {"F2 opens the help window", none, Key::F2, 0, "",
         [](Screen& s) { EXPECT_TRUE(s.app.win(ui::Win::Help).open); }},
        {"F2 closes the help window",
         [](Screen& s) {
             s.app.win(ui::Win::Help).open = true;
             s.frame();
         },
         Key::F2, 0, "", [](Screen& s) { EXPECT_FALSE(s.app.win(ui::Win::Help).open); }},
        {"F2 does nothing while the scene window is open",
         [](Screen& s) {
             s.app.win(ui::Win::Copper).open = true;
             s.frame();
         },
         Key::F2, 0, "", [](Screen& s) { EXPECT_FALSE(s.app.win(ui::Win::Help).open); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        c.setup(s);
        s.rig.eng->clear();
        s.key(c.key, c.mods, c.text);
        c.check(s);
    }
}

// The engine follows a slider drag frame by frame; the state file is written once, when the
// drag ends; the equaliser strip sends only the band that moves.
TEST(MainWindowTransport, SliderDragsSaveOnceWhenTheyEnd) {
    Screen s;
    const auto path = s.rig.home.config() / "playlist.json";
    host::Rect volume{};
    ImVec2 band2{};
    auto draw = [&] {
        s.h.frame([&](host::Frame&) {
            if (host::begin_full_panel("transport_test", {0, 0})) {
                s.app.show_transport();
                volume = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};  // the last item
                const ImVec2 eq = ImGui::GetCursorScreenPos();
                const float label_w = ImGui::CalcTextSize("EQ").x;
                // "EQ", then the band sliders (20 points wide, 16 apart) on the same line.
                band2 = {eq.x + label_w + 16 + 2 * (20 + 16) + 10, eq.y + 40};
                s.app.show_eq();
            }
            ImGui::End();
        });
    };
    auto drag = [&](ImVec2 from, ImVec2 step, int frames, auto during) {
        s.h.mouse_move(s.main(), from);
        draw();
        s.h.mouse_button(s.main(), 0, true);
        draw();
        for (int k = 1; k <= frames; ++k) {
            s.h.mouse_move(s.main(), {from.x + step.x * k, from.y + step.y * k});
            draw();
            during();
        }
        s.h.mouse_button(s.main(), 0, false);
        draw();
    };
    draw();
    draw();
    s.rig.eng->clear();

    test::forget_saved(path);
    const float y = (volume.min.y + volume.max.y) / 2;
    drag({volume.min.x + volume.width() * 0.9f, y}, {-volume.width() * 0.1f, 0}, 5,
         [&] { EXPECT_FALSE(test::saved_exists(path)); });
    EXPECT_LT(s.app.settings.volume, 0.6f);
    EXPECT_FLOAT_EQ(s.rig.eng->volume, s.app.settings.volume);
    ASSERT_TRUE(test::saved_exists(path));
    EXPECT_NEAR(saved_volume(s.rig), s.app.settings.volume, 1e-6);

    test::forget_saved(path);
    drag(band2, {0, -6}, 4, [&] { EXPECT_FALSE(test::saved_exists(path)); });
    EXPECT_GT(s.rig.eng->eq[2], 0.5f);
    EXPECT_EQ(s.rig.eng->eq_all_sets, 0);
    ASSERT_FALSE(s.rig.eng->eq_bands_set.empty());
    for (size_t b : s.rig.eng->eq_bands_set)
        EXPECT_EQ(b, 2u);
    EXPECT_TRUE(test::saved_exists(path));
}

// A double click on a band puts it back to 0 dB however long its second press is held, the
// pointer resting on the slider or moving along it meanwhile; the state file keeps 0 dB.
TEST(MainWindowTransport, DoubleClickResetsABandHoweverLongTheSecondPressLasts) {
    struct Case {
        int held_frames;  // frames drawn between the second press and its release
        float drift;      // points the pointer moves up the slider in each of them
    };
    for (const Case& c : {Case{0, 0}, Case{2, 0}, Case{6, 0}, Case{15, 0}, Case{6, -3}}) {
        SCOPED_TRACE(testing::Message() << c.held_frames << " frames, drift " << c.drift);
        Screen s;
        ImVec2 band2{};
        auto draw = [&] {
            s.h.frame([&](host::Frame&) {
                if (host::begin_full_panel("transport_test", {0, 0})) {
                    s.app.show_transport();
                    const ImVec2 eq = ImGui::GetCursorScreenPos();
                    const float label_w = ImGui::CalcTextSize("EQ").x;
                    // Near the top of the third band's slider: a press there means about +9 dB.
                    band2 = {eq.x + label_w + 16 + 2 * (20 + 16) + 10, eq.y + 12};
                    s.app.show_eq();
                }
                ImGui::End();
            });
        };
        draw();
        draw();
        s.rig.eng->eq[2] = -6.0f;
        s.h.mouse_move(s.main(), band2);
        draw();
        s.h.mouse_button(s.main(), 0, true);
        draw();
        s.h.mouse_button(s.main(), 0, false);
        draw();
        s.h.mouse_button(s.main(), 0, true);
        draw();
        EXPECT_EQ(s.rig.eng->eq[2], 0.0f) << "the second press";
        for (int k = 1; k <= c.held_frames; ++k) {
            s.h.mouse_move(s.main(), {band2.x, band2.y + c.drift * k});
            draw();
            EXPECT_EQ(s.rig.eng->eq[2], 0.0f) << "held for " << k << " frames";
        }
        s.h.mouse_button(s.main(), 0, false);
        draw();
        draw();
        EXPECT_EQ(s.rig.eng->eq[2], 0.0f) << "after the release";
        util::file_writer().flush();
        auto saved = nlohmann::json::parse(test::read_file(s.rig.home.config() / "playlist.json"));
        EXPECT_EQ(saved.at("eq_gains").at(2).get<float>(), 0.0f);
    }
}

TEST(MainWindowKeys, EndScrollsTheSelectedRowBackIntoView) {
    Screen s(200);
    s.key(Key::End);
    s.frame();
    EXPECT_EQ(s.app.playlist.selected, 199u);
    EXPECT_TRUE(s.row(199));
    EXPECT_FALSE(s.row(0));
    s.key(Key::Home);
    s.frame();
    ASSERT_TRUE(s.row(0));
    // Above the drawn range too: Page Up from a row far below comes back to the row above.
    s.app.playlist.selected = 120;
    s.key(Key::PageUp);
    s.frame();
    EXPECT_EQ(s.app.playlist.selected, 119u);
    EXPECT_TRUE(s.row(119));
}

TEST(MainWindowKeys, HoldingUpRepeatsAndStopsAtOne) {
    Screen s;
    s.app.settings.volume = 0.85f;
    s.h.key(s.main(), Key::Up, KeyAction::Press);
    for (int k = 0; k < 5; ++k)
        s.h.key(s.main(), Key::Up, KeyAction::Repeat);
    s.frame();
    EXPECT_FLOAT_EQ(s.app.settings.volume, 1.0f);
}

// Presses are taken out of the window's input (bound or not); releases and text go on to the
// rest of the interface, in order.
TEST(MainWindowKeys, UnboundPressesAreRemovedAndTheRestIsRequeued) {
    Screen s;
    s.h.key(s.main(), Key::Tab, KeyAction::Press);
    s.h.text(s.main(), "x");
    s.h.key(s.main(), Key::Tab, KeyAction::Release);
    std::vector<InputEvent> after;
    bool tab_seen = true;
    s.h.frame([&](host::Frame& f) {
        s.app.handle_keys(f.main());
        after = f.main().events();
        tab_seen = ImGui::IsKeyPressed(static_cast<int>(Key::Tab));
    });
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].kind, InputEvent::Kind::Text);
    EXPECT_EQ(after[0].codepoint, unsigned('x'));
    EXPECT_EQ(after[1].action, KeyAction::Release);
    EXPECT_FALSE(tab_seen);
}

// With the cursor in a text field, Space and letters type into it and nothing plays.
TEST(MainWindowKeys, TextFieldKeepsItsKeys) {
    Screen s;
    s.rig.play(0);
    char field[32] = "";
    auto draw = [&](bool focus) {
        s.h.frame([&](host::Frame& f) {
            s.app.handle_keys(f.main());
            host::begin_full_panel("t", {0, 0});
            if (focus) ImGui::SetKeyboardFocusHere();
            ImGui::InputText("##name", field, sizeof field);
            ImGui::End();
        });
    };
    draw(true);
    draw(false);
    s.h.key(s.main(), Key::Space, KeyAction::Press);
    s.h.text(s.main(), " l");
    s.h.key(s.main(), Key::Space, KeyAction::Release);
    draw(false);
    EXPECT_STREQ(field, " l");
    EXPECT_FALSE(s.rig.eng->paused);
}

TEST(MainWindowRows, ClickSelectsDoubleClickPlaysRightDoubleClickRemoves) {
    Screen s(4);
    auto r2 = s.row(2);
    ASSERT_TRUE(r2);
    s.click(Screen::centre(*r2));
    EXPECT_EQ(s.app.playlist.selected, 2u);
    EXPECT_TRUE(s.rig.eng->calls.empty());

    s.double_click(Screen::centre(*s.row(1)));
    EXPECT_EQ(s.app.playlist.selected, 1u);
    EXPECT_EQ(s.app.playlist.current, 1u);
    EXPECT_EQ(s.rig.eng->loaded, "b.mp3");

    // In a filtered view, exactly the entry under the pointer goes.
    add_station(s.app, 0, "radio0");  // radio0, a, b, c, d
    s.app.set_playlist_filter(2);
    s.frame();
    auto rc = s.row(3);  // c.mp3, second... fourth entry, third row of the view
    ASSERT_TRUE(rc);
    s.double_click(Screen::centre(*rc), 1);
    EXPECT_EQ(names(s.app), (std::vector<std::string>{"radio0", "a.mp3", "b.mp3", "d.mp3"}));
}

TEST(MainWindowRows, DragMovesTheRowAsSoonAsThePointerEntersAnother) {
    Screen s(4);
    const auto r0 = *s.row(0), r1 = *s.row(1), r2 = *s.row(2);
    s.h.mouse_move(s.main(), Screen::centre(r0));
    s.frame();
    s.h.mouse_button(s.main(), 0, true);
    s.frame();
    s.h.mouse_move(s.main(), Screen::centre(r1));
    s.frame();
    EXPECT_EQ(names(s.app)[1], "a.mp3");
    s.h.mouse_move(s.main(), ImVec2(Screen::centre(r2).x, r2.min.y + 1));
    s.frame();
    EXPECT_EQ(names(s.app), (std::vector<std::string>{"b.mp3", "c.mp3", "a.mp3", "d.mp3"}));
    EXPECT_EQ(s.app.main_view.drag_from, 2u);
    // Released outside the list: the drag ends without another move.
    s.h.mouse_move(s.main(), ImVec2(5, 5));
    s.frame();
    s.h.mouse_button(s.main(), 0, false);
    s.frame();
    s.frame();
    EXPECT_FALSE(s.app.main_view.drag_from);
    EXPECT_EQ(names(s.app), (std::vector<std::string>{"b.mp3", "c.mp3", "a.mp3", "d.mp3"}));
}

TEST(MainWindowView, FiltersNeighboursAndFilterChange) {
    Screen s(3);
    add_station(s.app, 1, "radio1");  // a, radio1, b, c
    s.frame();
    EXPECT_EQ(s.app.view_indices(), (std::vector<size_t>{0, 1, 2, 3}));
    s.app.playlist.selected = 2;
    s.app.main_view.scroll_request = 2;
    s.app.set_playlist_filter(1);
    EXPECT_FALSE(s.app.playlist.selected);
    EXPECT_FALSE(s.app.main_view.scroll_request);
    s.frame();
    EXPECT_EQ(s.app.view_indices(), (std::vector<size_t>{1}));
    s.app.set_playlist_filter(2);
    s.frame();
    const auto view = s.app.view_indices();
    EXPECT_EQ(view, (std::vector<size_t>{0, 2, 3}));
    using P = std::pair<size_t, size_t>;
    EXPECT_EQ(ui::App::move_view_neighbor(view, 2, -1), (P{2, 0}));
    EXPECT_EQ(ui::App::move_view_neighbor(view, 2, +1), (P{2, 3}));
    EXPECT_FALSE(ui::App::move_view_neighbor(view, 0, -1));
    EXPECT_FALSE(ui::App::move_view_neighbor(view, 3, +1));
    EXPECT_FALSE(ui::App::move_view_neighbor(view, 1, +1));  // not in the view
    EXPECT_FALSE(ui::App::move_view_neighbor(view, std::nullopt, +1));
    EXPECT_EQ(ui::App::view_pos(view, 3), 2u);
}

TEST(MainWindowDisplay, InfoTextsFollowTheCurrentEntry) {
    Screen s(2);
    auto d = s.app.display_texts();
    EXPECT_EQ(d.artist, "—");
    EXPECT_EQ(d.title, "—");
    EXPECT_EQ(d.file, "—");
    s.app.push_tracks({s.rig.file("song.final.mp3")});
    s.app.playlist.current = 2;
    d = s.app.display_texts();
    EXPECT_EQ(d.title, "song.final");
    EXPECT_EQ(d.artist, "—");
    EXPECT_EQ(d.file, "song.final.mp3");
    // Tags that arrive later replace the file-name title.
    s.app.playlist.tracks[2].title = "Chanson";
    s.app.playlist.tracks[2].artist = "Quelqu'un";
    d = s.app.display_texts();
    EXPECT_EQ(d.title, "Chanson");
    EXPECT_EQ(d.artist, "Quelqu'un");
    s.app.playlist.current = 9;  // out of range: placeholders
    EXPECT_EQ(s.app.display_texts().title, "—");
}

// The time text belongs to the entry the lines above it show.
TEST(MainWindowDisplay, EndOfThePlaylistReadsAsNothingLoaded) {
    using namespace std::chrono_literals;
    Screen s(2);
    auto shown = [&](const std::string& line) {
        const auto lines = test::drawn_lines(s.main());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    s.rig.eng->length = 40s;
    s.rig.play(1);  // the last entry, repeat off
    s.rig.eng->pos = 20s;
    s.frame();
    EXPECT_TRUE(shown("00:20 / 00:40"));

    // It ends: the engine keeps its ended entry, at its end.
    s.rig.eng->pos = 40s;
    s.rig.eng->end_now = true;
    s.frame();
    s.frame();
    ASSERT_FALSE(s.app.playlist.current);
    EXPECT_TRUE(s.rig.eng->has_track());
    EXPECT_TRUE(shown("Artist : —"));
    EXPECT_TRUE(shown("00:00 / 00:00"));
    EXPECT_FALSE(shown("00:40 / 00:40"));
}

TEST(MainWindowDisplay, BandCountCyclesAndKeepsTheFirstBands) {
    Screen s(1);
    std::vector<size_t> seen;
    for (int k = 0; k < 5; ++k) {
        s.app.next_band_count();
        seen.push_back(s.app.main_view.spectrum_bands.size());
        EXPECT_EQ(s.app.main_view.spectrum_peaks.size(), s.app.main_view.spectrum_bands.size());
        if (s.app.main_view.spectrum_bands.size() == 512)
            for (size_t i = 0; i < 512; ++i)
                s.app.main_view.spectrum_bands[i] = static_cast<float>(i) / 512.0f;
    }
    EXPECT_EQ(seen, (std::vector<size_t>{80, 160, 320, 512, 40}));
    EXPECT_FLOAT_EQ(s.app.main_view.spectrum_bands[39], 39.0f / 512.0f);
}

// Transport buttons over the fake engine: a, b, c with entry a playing unless said otherwise.
TEST(MainWindowTransport, ButtonRules) {
    struct Case {
        const char* name;
        std::function<void(test::Rig&)> act;
        std::vector<std::string> calls;
        std::optional<size_t> current;
    };
    const std::vector<Case> cases = {
        {"|< on the stopped first entry restarts it",
         [](test::Rig& r) {
             r.app.transport_stop(false);
             r.eng->clear();
             r.app.transport_previous();
         },
         {"load a.mp3"},
         0},
        {"|< goes to the entry before the current one",
         [](test::Rig& r) {
             r.play(2);
             r.app.transport_previous();
         },
         {"load b.mp3"},
         1},
        {"|< without a current entry uses the selection",
         [](test::Rig& r) {
             r.app.transport_stop(true);
             r.eng->clear();
             r.app.playlist.selected = 2;
             r.app.transport_previous();
         },
         {"load b.mp3"},
         1},
        {"PLAY on the paused current entry resumes it",
         [](test::Rig& r) {
             r.app.pause();
             r.eng->clear();
             r.app.transport_play();
         },
         {"play"},
         0},
        {"PLAY on another selected entry starts it",
         [](test::Rig& r) {
             r.app.playlist.selected = 2;
             r.app.transport_play();
         },
         {"load c.mp3"},
         2},
        {"STOP keeps the current entry",
         [](test::Rig& r) { r.app.transport_stop(false); },
         {"stop"},
         0},
        {"EJ forgets the current entry and the pending seek",
         [](test::Rig& r) {
             r.app.playback.pending_seek = ui::PendingSeek{0, 42.0};
             r.app.transport_stop(true);
             EXPECT_FALSE(r.app.playback.pending_seek);
         },
         {"eject"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Rig r;
        r.play(0);
        r.app.playback.displayed_pos = 12.0f;
        c.act(r);
        EXPECT_EQ(r.eng->calls, c.calls);
        EXPECT_EQ(r.app.playlist.current, c.current);
    }
    test::Rig empty(0);
    empty.app.transport_previous();
    empty.app.transport_play();
    EXPECT_TRUE(empty.eng->calls.empty());
    test::Rig stopped;
    stopped.play(1);
    stopped.app.playback.displayed_pos = 30.0f;
    stopped.app.transport_stop(false);
    EXPECT_EQ(stopped.app.playback.displayed_pos, 0.0f);
    EXPECT_FALSE(stopped.app.playback.pos_anchor);
}

// The transport row gives way, in proportion to what each item can give, only as far as it
// must; an item never goes below its smallest width.
TEST(MainWindowLayout, StretchesGiveWayInProportion) {
    const std::vector<ui::Stretch> items{{34, 20}, {46, 42}, {8, 0}};
    struct Case {
        float avail;
        std::array<float, 3> want;
    };
    for (const Case& c : {Case{200, {34, 46, 8}},  // room to spare
                          Case{138, {34, 46, 8}},  // exactly enough
                          Case{125, {27, 44, 4}},  // over by half of what can give
                          Case{100, {20, 42, 0}},  // over by more: all at the smallest
                          Case{50, {20, 42, 0}}}) {
        SCOPED_TRACE(c.avail);
        std::array<float, 3> got{};
        ui::fit_stretches(items, 50.0f, c.avail, got);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(got[k], c.want[k]) << k;
    }
}

// At the smallest width, with and without the VBAN mark, the transport row's buttons give way
// so that every label, the recording clock and the mark are drawn whole, in order, inside the
// window (a label cut by its button or the window edge is not drawn whole).
TEST(MainWindowTransport, RowFitsAtTheSmallestWidth) {
    for (const float width : {400.0f, 600.0f})
        for (const bool vban : {false, true}) {
            SCOPED_TRACE(testing::Message() << width << (vban ? " vban" : ""));
            Screen s(3, {width, 320});
            s.rig.eng->vban = vban;
            s.frame();
            s.frame();
            const float top = 320 - s.app.main_view.transport_height;
            std::vector<test::DrawnGlyph> row;
            for (const auto& g : test::drawn_glyphs(s.main()))
                if (g.min.y >= top) row.push_back(g);
            float right = 0;
            std::vector<std::string> labels{"|<", "PLAY", "PAUSE", "STOP", ">|",
                                            "EJ", "SHUF", "RPT",   "REC",  "00:00:00"};
            if (vban) labels.push_back("[vban]");
            for (const std::string& label : labels) {
                auto g = test::find_drawn(row, label);
                ASSERT_TRUE(g) << label;
                EXPECT_GT(g->front().min.x, right) << label;
                right = g->back().max.x;
            }
            EXPECT_LE(right, width);
        }
}

// The scene toggle at the top right is drawn whole inside the window, closed ("DUVEZA") and
// open ("DUVEZA ON", wider than its 64 points at larger interface sizes), beside the first line.
TEST(MainWindowDisplay, SceneToggleDrawnWholeAtEveryInterfaceSize) {
    for (const float scale : {1.0f, 1.25f, 1.5f})
        for (const bool open : {false, true}) {
            SCOPED_TRACE(testing::Message() << scale << (open ? " open" : ""));
            Screen s(3, {400, 320});
            s.app.settings.ui_scale = scale;
            s.app.win(ui::Win::Copper).open = open;
            for (int k = 0; k < 3; ++k)
                s.frame();
            const auto label =
                test::find_drawn(test::drawn_glyphs(s.main()), open ? "DUVEZA ON" : "DUVEZA");
            ASSERT_TRUE(label);
            // Whole, and on the right (at 150 % the smallest window is 400 pixels wide, so
            // the label's centre is what stays in the right half).
            EXPECT_LE(label->back().max.x, 400.0f);
            EXPECT_GT(label->front().min.x + label->back().max.x, 400.0f);
        }
}

// At the default and smallest size, with the equaliser strip shown, the playlist header's
// buttons and three whole rows are visible between the panels; a taller window gives the
// spectrum and the sliders their set heights back.
TEST(MainWindowLayout, SmallestWindowShowsHeaderAndThreeRows) {
    for (const ImVec2 size : {ImVec2{400, 320}, ImVec2{420, 360}, ImVec2{600, 480}}) {
        SCOPED_TRACE(testing::Message() << size.x << "x" << size.y);
        test::Screen s(5, size);
        ASSERT_TRUE(s.app.settings.eq_visible);
        const ui::MainView& v = s.app.main_view;
        for (int k = 0; k < 4; ++k)
            s.frame();
        // The layout has settled: no frame asks for another one.
        EXPECT_FALSE(v.main_relayout) << v.transport_height << " " << v.eq_length;
        const float transport_top = size.y - v.transport_height;
        EXPECT_LE(v.display_height + v.transport_height + v.playlist_header_height, size.y);
        size_t whole_rows = 0;
        for (const auto& [i, r] : v.row_rects)
            if (r.min.y >= v.display_height && r.max.y <= transport_top + 0.5f) ++whole_rows;
        EXPECT_GE(whole_rows, 3u);
        ASSERT_EQ(v.header_rects.size(), 7u);
        for (const host::Rect& r : v.header_rects) {
            EXPECT_GE(r.min.x, 0.0f);
            EXPECT_LE(r.max.x, size.x);
            EXPECT_GE(r.min.y, v.display_height);
            EXPECT_LE(r.max.y, transport_top);
        }
        EXPECT_GE(v.eq_length, ui::kEqMinLength);
        if (size.y >= 480) {
            EXPECT_FLOAT_EQ(v.spectrum_shown, v.spectrum_height);
            EXPECT_FLOAT_EQ(v.eq_length, ui::kEqLength);
        }
    }
}

// Titles in Cyrillic and Japanese are drawn with their own glyphs, not question marks: the
// rows hand their text to the atlas, which holds every character after the next frame.
TEST(MainWindowRows, CyrillicAndJapaneseNamesGetTheirGlyphs) {
    test::Screen s(0, {600, 480});
    s.app.push_tracks(
        {s.rig.file("Кино — Группа крови.mp3"), s.rig.file("東京事変 — 群青日和.mp3")});
    for (int k = 0; k < 3; ++k)
        s.frame();
    ImGui::SetCurrentContext(s.main().context());
    for (const char* name : {"Кино—Группакрови", "東京事変群青日和"}) {
        const char* p = name;
        while (*p) {
            unsigned c = 0;
            p += ImTextCharFromUtf8(&c, p, nullptr);
            EXPECT_TRUE(host::has_glyph(ui::kFontRow, c)) << std::hex << c;
        }
    }
}

// Iconified while playing, the window builds no toolkit frame, yet playback's own steps go on:
// a fade to the next entry completes and the playing position still reaches the state file.
TEST(MainWindowIconified, PlaybackGoesOnWithoutDrawing) {
    Screen s(3, {400, 320});
    s.rig.play(0);
    host::ViewportInfo iconified;
    iconified.minimized = true;
    s.h.set_info(s.main(), iconified);
    s.frame();  // the frame that learns it
    ImGui::SetCurrentContext(s.main().context());
    const int drawn = ImGui::GetFrameCount();

    s.app.settings.transition = ui::TransitionMode::FADE;
    s.app.start_transition_to(1);
    for (int k = 0; k < 200 && s.app.playback.trans.phase != ui::Phase::Idle; ++k) {
        s.rig.advance(0.05);
        s.frame();
    }
    EXPECT_EQ(s.app.playback.trans.phase, ui::Phase::Idle);
    EXPECT_EQ(s.app.playlist.current, std::optional<size_t>(1));
    s.rig.eng->pos = std::chrono::seconds(42);
    for (int k = 0; k < 120; ++k) {
        s.rig.advance(0.05);
        s.frame();
    }
    auto j = nlohmann::json::parse(test::read_file(s.rig.home.config() / "playlist.json"));
    EXPECT_NEAR(j.at("last_pos").get<double>(), 42.0, 0.5);
    ImGui::SetCurrentContext(s.main().context());
    EXPECT_EQ(ImGui::GetFrameCount(), drawn);
}

// Iconified while playing, the work step comes back when playback acts next (the end of the
// entry, the start of an early crossfade, the history threshold), at most 250 ms later for the
// workers' replies, and at the drawing rate again once the window is back.
TEST(MainWindowIconified, WorkStepWakesWhenPlaybackActsNext) {
    using std::chrono::milliseconds;
    Screen s(3, {400, 320});
    s.app.history = history::History::open_at(s.rig.home.path() / "history.sqlite").value();
    s.rig.play(0);
    host::ViewportInfo iconified;
    iconified.minimized = true;
    s.h.set_info(s.main(), iconified);
    s.frame();  // the frame that learns it
    s.rig.eng->pos = std::chrono::seconds(60);
    s.frame();
    const auto wait = s.h.repaint_after();
    ASSERT_TRUE(wait);
    EXPECT_GT(*wait, milliseconds(100));

    struct Case {
        const char* what;
        double pos;  // of 180 s
        std::uint8_t mode;
        double play_clock;  // history not yet written when below 15 s
        bool stream;
        milliseconds want;
    };
    using ui::TransitionMode;
    for (const Case& c : {
             Case{"mid-entry", 60, TransitionMode::INSTANT, 60, false, milliseconds(250)},
             Case{"end in 100 ms", 179.9, TransitionMode::INSTANT, 60, false, milliseconds(100)},
             Case{"end passed, not yet reported", 180, TransitionMode::FADE, 60, false,
                  milliseconds(16)},
             Case{"crossfade in 50 ms", 177.95, TransitionMode::CROSSFADE, 60, false,
                  milliseconds(50)},
             Case{"history in 120 ms", 14.88, TransitionMode::INSTANT, 14.88, false,
                  milliseconds(120)},
             Case{"live stream", 60, TransitionMode::INSTANT, 60, true, milliseconds(250)},
         }) {
        SCOPED_TRACE(c.what);
        s.rig.eng->pos =
            std::chrono::duration_cast<backend::Duration>(std::chrono::duration<double>(c.pos));
        s.rig.eng->stream = c.stream;
        s.app.settings.transition = c.mode;
        s.app.settings.fade_secs = 2.0f;
        s.app.playback.play_clock = c.play_clock;
        s.app.playback.history_written = c.play_clock >= 15.0;
        EXPECT_EQ(s.app.hidden_play_wait(), c.want);
    }
    s.rig.eng->stream = false;

    s.h.set_info(s.main(), host::ViewportInfo{});
    s.frame();
    ASSERT_TRUE(s.h.repaint_after());
    EXPECT_LE(*s.h.repaint_after(), milliseconds(16));
}

// The work step ends with the stream recorder's step and then the removal of a capture device
// that died, in that order.
TEST(WorkStep, ADeadCaptureDeviceGoesAfterTheStreamRecorderStep) {
    test::Screen s;
    dlog::init();
    dlog::set_enabled(true);
    dlog::clear();
    ASSERT_TRUE(s.app.radio.recorder->start(s.rig.home.path() / "rec", std::string_view("T")));
    s.rig.eng->stream = false;  // a recording without a stream stops at the recorder's step
    s.app.settings.source_name = "Micro";
    s.rig.eng->source_on = true;
    s.rig.eng->source_gone = true;
    s.frame();
    std::optional<size_t> rec, src;
    const auto lines = dlog::lines();
    for (size_t k = 0; k < lines.size(); ++k) {
        if (!rec && lines[k].find("[rec] auto-stop") != std::string::npos) rec = k;
        if (!src && lines[k].find("[src] device perdu") != std::string::npos) src = k;
    }
    ASSERT_TRUE(rec && src);
    EXPECT_LT(*rec, *src);
    dlog::set_enabled(false);
}
