// The setup window: the rules of its rows as tables, then the rows driven through whole
// headless frames (clicks, typing, Enter), each checked on the setting, the saved file and
// what the setting drives (engine, pools, log, web server).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_info.h"
#include "dlog.h"
#include "library.h"
#include "ui/screen.h"
#include "util/file_writer.h"
#include "websrv/http.h"

namespace {

namespace fs = std::filesystem;
using ui::Win;

// ------------------------------------------------------------------ rules

TEST(SetupRules, FontStepsStayWithinTheirRange) {
    struct Case {
        float from;
        std::vector<int> clicks;
        float to;
    };
    const std::vector<Case> cases = {
        {1.0f, {-1, -1}, 0.8f},     {1.0f, {-1, -1, -1}, 0.8f}, {0.8f, {-1}, 0.8f},
        {2.0f, {+1}, 2.0f},         {1.9f, {+1, +1}, 2.0f},     {1.0f, {+1, +1, +1}, 1.3f},
        {1.3f, {-1, -1, -1}, 1.0f},
    };
    for (const auto& c : cases) {
        float s = c.from;
        for (int d : c.clicks)
            s = ui::step_ui_scale(s, d);
        EXPECT_FLOAT_EQ(s, c.to) << c.from << " after " << c.clicks.size() << " clicks";
    }
}

TEST(SetupRules, PortTexts) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"7000", 7000}, {"+7000", 7000}, {"0", 0},       {"65535", 65535}, {"007000", 7000},
        {"70000", {}},  {"65536", {}},   {"", {}},       {"+", {}},        {"-1", {}},
        {"abc", {}},    {"70 00", {}},   {"++7000", {}}, {"7000a", {}},    {"٣", {}},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(ui::parse_vban_port(text), port) << "«" << text << "»";
}

TEST(SetupRules, ThreadSliderBounds) {
    struct Case {
        std::uint32_t saved;
        std::optional<unsigned> cpus;
        int upper, shown;
    };
    const std::vector<Case> cases = {
        {0, 4, 12, 1}, {40, 4, 12, 12}, {5, 4, 12, 5}, {1, 4, 12, 1},
        {2, {}, 3, 2}, {9, {}, 3, 3},   {0, 0, 3, 1},
    };
    for (const auto& c : cases) {
        const auto s = ui::thread_slider(c.saved, c.cpus);
        EXPECT_EQ(s.upper, c.upper) << c.saved;
        EXPECT_EQ(s.value, c.shown) << c.saved;
    }
}

TEST(SetupRules, ExclusiveVolume) {
    // lock before the click, VBAN on → volume given to the player (main volume 0.4).
    EXPECT_EQ(ui::excl_volume(false, true, 0.4f), 1.0f);
    EXPECT_EQ(ui::excl_volume(true, true, 0.4f), 0.4f);
    EXPECT_EQ(ui::excl_volume(false, false, 0.4f), 0.4f);
    EXPECT_EQ(ui::excl_volume(true, false, 0.4f), 0.4f);
}

// ------------------------------------------------------------------ the window

// The engine calls that re-route the output.
std::vector<std::string> routes(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.starts_with("set_output")) out.push_back(c);
    return out;
}

// The main screen with the setup window open, tall enough to show every row.
struct SetupScreen : test::Screen {
    SetupScreen() : test::Screen(3, {600, 500}) {
        app.win(Win::Setup).geom.inner_size = ui::window::Vec2{360, 1100};
        app.win(Win::Setup).open = true;
        frame();
        frame();
    }
    host::Window& setup() {
        host::Window* w = h.window("Kavri-setup");
        EXPECT_NE(w, nullptr);
        return *w;
    }
    using test::Screen::click;
    bool shown(std::string_view name) const { return app.setup.rect(name).has_value(); }
    void click(std::string_view name) {
        const auto r = app.setup.rect(name);
        ASSERT_TRUE(r) << name;
        h.mouse_move(setup(), centre(*r));
        frame();
        h.mouse_button(setup(), 0, true);
        frame();
        h.mouse_button(setup(), 0, false);
        frame();
    }
    // Drags the slider `name` from its left end to `to` (0..1 of its width) over several
    // frames, then lets go.
    void drag(std::string_view name, float to, const std::function<void()>& while_held = {}) {
        const auto r = app.setup.rect(name);
        ASSERT_TRUE(r) << name;
        const float y = (r->min.y + r->max.y) / 2;
        h.mouse_move(setup(), {r->min.x + 2, y});
        frame();
        h.mouse_button(setup(), 0, true);
        frame();
        for (int k = 1; k <= 5; ++k) {
            h.mouse_move(setup(), {r->min.x + 2 + (r->width() - 4) * to * k / 5, y});
            frame();
            if (while_held) while_held();
        }
        h.mouse_button(setup(), 0, false);
        frame();
    }
    void enter() {
        h.key(setup(), host::Key::Enter, host::KeyAction::Press);
        h.key(setup(), host::Key::Enter, host::KeyAction::Release);
        frame();
    }
    fs::path state_file() const { return rig.home.config() / "playlist.json"; }
    nlohmann::json saved() const { return nlohmann::json::parse(test::read_file(state_file())); }
    // Forgets the state file, so that the next save shows.
    void forget_saves() { test::forget_saved(state_file()); }
    bool saved_since() const { return test::saved_exists(state_file()); }
};

TEST(SetupWindow, GeneralRowsChangeSaveAndApply) {
    SetupScreen s;
    auto& app = s.app;
    // LANG: every click saves, the current one too; the window title follows.
    s.click("lang.en");
    EXPECT_EQ(app.settings.lang, 1);
    EXPECT_EQ(s.saved()["lang"], 1);
    s.frame();
    EXPECT_EQ(s.h.desc(s.setup())->title, "Kavri — Setup");
    s.forget_saves();
    s.click("lang.en");
    EXPECT_TRUE(s.saved_since());
    // FONT: A− twice from 100 % gives 80 %; a third click saves again and stays there.
    s.click("font.smaller");
    s.click("font.smaller");
    s.forget_saves();
    s.click("font.smaller");
    EXPECT_FLOAT_EQ(app.settings.ui_scale, 0.8f);
    EXPECT_TRUE(s.saved_since());
    EXPECT_FLOAT_EQ(s.saved()["ui_scale"].get<float>(), 0.8f);
    // COLORS opens the theme editor and saves nothing.
    s.forget_saves();
    s.click("colors.edit");
    EXPECT_TRUE(app.win(Win::Theme).open);
    EXPECT_FALSE(s.saved_since());
    // TRANSITION: INSTANT disables LENGTH (a drag changes nothing); FADE enables it at once.
    app.settings.transition = 0;
    const float fade = app.settings.fade_secs;
    s.drag("length", 1.0f);
    EXPECT_EQ(app.settings.fade_secs, fade);
    s.click("transition.1");
    EXPECT_EQ(app.settings.transition, 1);
    EXPECT_EQ(s.saved()["transition"], 1);
    s.drag("length", 1.0f);
    EXPECT_FLOAT_EQ(app.settings.fade_secs, 5.0f);
    EXPECT_FLOAT_EQ(s.saved()["fade_secs"].get<float>(), 5.0f);
}

TEST(SetupWindow, ASliderDragSavesOnceWhenLetGo) {
    SetupScreen s;
    auto& app = s.app;
    for (int k = 0; k < 2000; ++k)
        app.playlist.tracks.push_back(app.playlist.tracks[0]);
    s.forget_saves();
    bool saved_while_held = false;
    s.drag("histmin", 0.5f, [&] { saved_while_held |= s.saved_since(); });
    EXPECT_FALSE(saved_while_held);
    EXPECT_TRUE(s.saved_since());
    EXPECT_GT(app.settings.history_min_secs, 20.0f);
    EXPECT_LT(app.settings.history_min_secs, 40.0f);
    EXPECT_FLOAT_EQ(s.saved()["history_min_secs"].get<float>(), app.settings.history_min_secs);
}

TEST(SetupWindow, ATypedSliderValueIsClamped) {
    SetupScreen s;
    const auto r = s.app.setup.rect("histmin");
    ASSERT_TRUE(r);
    // Ctrl+click turns the slider into a text box.
    s.h.mouse_move(s.setup(), test::Screen::centre(*r));
    s.frame();
    s.h.key(s.setup(), host::Key::LeftControl, host::KeyAction::Press, host::ModCtrl);
    s.h.mouse_button(s.setup(), 0, true);
    s.frame();
    s.h.mouse_button(s.setup(), 0, false);
    s.h.key(s.setup(), host::Key::LeftControl, host::KeyAction::Release);
    s.frame();
    s.h.key(s.setup(), host::Key::A, host::KeyAction::Press, host::ModCtrl);
    s.h.key(s.setup(), host::Key::A, host::KeyAction::Release, host::ModCtrl);
    s.frame();
    s.h.text(s.setup(), "75");
    s.frame();
    s.enter();
    s.frame();
    EXPECT_FLOAT_EQ(s.app.settings.history_min_secs, 60.0f);
    EXPECT_FLOAT_EQ(s.saved()["history_min_secs"].get<float>(), 60.0f);
}

TEST(SetupWindow, OutputSwitchChangesTheRowsInTheSameFrame) {
    SetupScreen s;
    auto& app = s.app;
    EXPECT_TRUE(s.shown("device"));
    EXPECT_FALSE(s.shown("vban.ips"));
    s.rig.eng->clear();
    s.click("output.local");  // the current choice: nothing
    EXPECT_TRUE(s.rig.eng->calls.empty());
    // The frame of the click already draws the VBAN rows (no target yet: the red hint).
    const auto r = app.setup.rect("output.vban");
    s.h.mouse_move(s.setup(), test::Screen::centre(*r));
    s.frame();
    s.h.mouse_button(s.setup(), 0, true);
    s.frame();
    s.h.mouse_button(s.setup(), 0, false);
    s.frame();
    EXPECT_TRUE(app.settings.vban_enabled);
    EXPECT_TRUE(s.shown("vban.ips"));
    EXPECT_TRUE(s.shown("vban.hint"));
    EXPECT_FALSE(s.shown("device"));
    EXPECT_EQ(s.rig.eng->calls, std::vector<std::string>{"set_output local=défaut"});
    EXPECT_EQ(s.saved()["vban_enabled"], true);
}

TEST(SetupWindow, VbanFieldsCommitByTheirRules) {
    SetupScreen s;
    auto& app = s.app;
    app.settings.vban_enabled = true;
    app.settings.vban_ips = "127.0.0.1";
    app.setup.vban_ips_text = "127.0.0.1";
    s.frame();
    struct Case {
        const char* typed;
        std::uint16_t port;
        const char* shown;
        bool rerouted;
    };
    const std::vector<Case> cases = {
        {"  7000 ", 7000, "7000", true}, {"0", 7000, "0", false},
        {"7000", 7000, "7000", false},   {"70000", 7000, "70000", false},
        {" abc ", 7000, "abc", false},   {"+", 7000, "+", false},
        {"+7001", 7001, "+7001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        app.setup.vban_port_text = c.typed;
        s.rig.eng->clear();
        app.commit_vban_port();
        EXPECT_EQ(app.settings.vban_port, c.port);
        EXPECT_EQ(app.setup.vban_port_text, c.shown);
        EXPECT_EQ(!s.rig.eng->calls.empty(), c.rerouted);
    }
    EXPECT_EQ(s.saved()["vban_port"], 7001);

    // STREAM: the first 16 characters, multi-byte ones counted as one.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
        {"éééééééééééééééééééé", "éééééééééééééééé"},
        {" Kavri ", " Kavri "},
    };
    for (const auto& [typed, kept] : names) {
        app.setup.vban_name_text = typed;
        app.commit_vban_name();
        EXPECT_EQ(app.settings.vban_name, kept);
        EXPECT_EQ(app.setup.vban_name_text, kept);
    }
    EXPECT_EQ(s.saved()["vban_name"], " Kavri ");

    // VBAN IP of blanks only: empty, re-routed to the local output, the red hint.
    app.setup.vban_ips_text = "   ";
    s.rig.eng->clear();
    app.commit_vban_ips();
    EXPECT_EQ(app.settings.vban_ips, "");
    EXPECT_EQ(app.setup.vban_ips_text, "");
    EXPECT_EQ(s.rig.eng->calls, std::vector<std::string>{"set_output local=défaut"});
    s.frame();
    EXPECT_TRUE(s.shown("vban.hint"));
    s.rig.eng->clear();
    app.commit_vban_ips();  // nothing to change
    EXPECT_TRUE(s.rig.eng->calls.empty());
}

TEST(SetupWindow, EnterInAnotherFieldCommitsAnEditedField) {
    SetupScreen s;
    auto& app = s.app;
    app.settings.vban_enabled = true;
    app.settings.vban_ips = "127.0.0.1";
    app.setup.vban_ips_text = "127.0.0.1";
    s.frame();
    // The PORT text was edited; the user then types in STREAM and presses Enter there.
    app.setup.vban_port_text = " 7002";
    s.click("vban.name");
    s.h.text(s.setup(), "X");
    s.frame();
    s.enter();
    EXPECT_EQ(app.settings.vban_port, 7002);
    EXPECT_EQ(app.setup.vban_port_text, "7002");
    EXPECT_EQ(app.settings.vban_name.back(), 'X');
    const auto calls = routes(s.rig.eng->calls);
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().find("127.0.0.1:7002"), std::string::npos) << calls.back();
    // Focus leaving a field commits it too.
    app.setup.vban_ips_text = "127.0.0.2";
    s.click("vban.ips");
    s.h.text(s.setup(), ",127.0.0.3");
    s.frame();
    s.click("vban.44100");  // a click elsewhere takes the focus away
    EXPECT_EQ(app.settings.vban_ips, "127.0.0.2,127.0.0.3");
}

TEST(SetupWindow, RateLiveOrRerouted) {
    SetupScreen s;
    auto& app = s.app;
    dlog::init();
    dlog::set_enabled(true);
    app.settings.vban_enabled = true;
    app.settings.vban_ips = "127.0.0.1";
    // A sender runs: the rate changes live, is logged and saved, nothing is re-routed.
    s.rig.eng->vban = true;
    s.rig.eng->clear();
    s.forget_saves();
    app.choose_vban_rate(44100);
    EXPECT_TRUE(s.rig.eng->calls.empty());
    const auto lines = dlog::lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with("[vban] taux d'émission changé en direct : 44100 Hz");
    }));
    EXPECT_EQ(s.saved()["vban_sr"], 44100);
    app.choose_vban_rate(44100);  // the current rate: nothing
    EXPECT_TRUE(s.rig.eng->calls.empty());
    // No sender: re-routed with the new rate.
    s.rig.eng->vban = false;
    app.choose_vban_rate(48000);
    const auto r = routes(s.rig.eng->calls);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("48000"), std::string::npos);
    EXPECT_EQ(s.saved()["vban_sr"], 48000);
    dlog::set_enabled(false);
}

TEST(SetupWindow, ExclusiveVolumeAndVbanVolume) {
    SetupScreen s;
    auto& app = s.app;
    app.settings.volume = 0.4f;
    // Local output: EXCL switched on gives the player the main volume.
    app.toggle_vban_lock();
    EXPECT_TRUE(app.settings.vban_vol_lock);
    EXPECT_EQ(s.rig.eng->volume, 0.4f);
    app.toggle_vban_lock();
    // VBAN: switched on gives 1.0, switched off the main volume again; each saves.
    app.settings.vban_enabled = true;
    app.settings.vban_ips = "127.0.0.1";
    s.frame();
    s.click("vban.excl");
    EXPECT_TRUE(app.settings.vban_vol_lock);
    EXPECT_EQ(s.rig.eng->volume, 1.0f);
    EXPECT_EQ(s.saved()["vban_vol_lock"], true);
    s.click("vban.excl");
    EXPECT_EQ(s.rig.eng->volume, 0.4f);
    EXPECT_EQ(s.saved()["vban_vol_lock"], false);
    // VOL: the sender follows every move, the file is written when the drag ends.
    s.rig.eng->clear();
    s.forget_saves();
    bool saved_while_held = false;
    s.drag("vban.vol", 0.5f, [&] { saved_while_held |= s.saved_since(); });
    EXPECT_FALSE(saved_while_held);
    EXPECT_GE(s.rig.eng->calls.size(), 2u);
    EXPECT_NEAR(app.settings.vban_vol, 0.5f, 0.05f);
    EXPECT_EQ(s.rig.eng->calls.back(),
              fmt::format("set_vban_volume {:.2f}", app.settings.vban_vol));
    EXPECT_FLOAT_EQ(s.saved()["vban_vol"].get<float>(), app.settings.vban_vol);
}

TEST(SetupWindow, LocalDeviceChoice) {
    SetupScreen s;
    auto& app = s.app;
    app.capture.sources = {{"Micro", false}, {"Casque", true}, {"HDMI", true}};
    app.settings.local_out = "Ancienne carte";  // saved, no longer listed
    s.frame();
    s.rig.eng->clear();
    // The combo lists SYSTEM DEFAULT then the loopback entries; pick the second one.
    s.click("device");
    s.frame();  // the list takes its place once its size is known
    ASSERT_TRUE(s.shown("device.2"));
    EXPECT_FALSE(s.shown("device.3"));
    s.click("device.2");
    EXPECT_EQ(app.settings.local_out, "HDMI");
    EXPECT_EQ(s.saved()["local_out"], "HDMI");
    EXPECT_EQ(routes(s.rig.eng->calls), std::vector<std::string>{"set_output local=HDMI"});
    // Choosing the chosen device does nothing; SYSTEM DEFAULT forgets the name.
    s.rig.eng->clear();
    app.choose_local_out("HDMI");
    EXPECT_TRUE(s.rig.eng->calls.empty());
    app.choose_local_out(std::nullopt);
    EXPECT_EQ(s.saved()["local_out"], nullptr);
    EXPECT_EQ(routes(s.rig.eng->calls), std::vector<std::string>{"set_output local=défaut"});
}

TEST(SetupWindow, NormalisationRowsAndTheDebugSwitchAreApart) {
    SetupScreen s;
    auto& app = s.app;
    dlog::init();
    app.settings.normalize = false;
    app.settings.norm_mode = 0;
    s.frame();
    // Off: TRACK/ALBUM and the sliders do nothing.
    s.click("norm.album");
    EXPECT_EQ(app.settings.norm_mode, 0);
    const auto threads = app.settings.norm_threads;
    s.drag("norm.threads", 1.0f);
    EXPECT_EQ(app.settings.norm_threads, threads);
    // The debug switch shows the same "OFF" text but is a switch of its own.
    s.click("debug.switch");
    EXPECT_TRUE(app.settings.debug_log);
    EXPECT_FALSE(app.settings.normalize);
    s.click("norm.switch");
    EXPECT_TRUE(app.settings.normalize);
    EXPECT_TRUE(app.settings.debug_log);
    s.click("norm.album");
    EXPECT_EQ(app.settings.norm_mode, 1);
    EXPECT_EQ(s.saved()["norm_mode"], 1);
    s.click("debug.switch");
    dlog::set_enabled(false);
}

TEST(SetupWindow, DebugLogLinesInOrder) {
    SetupScreen s;
    auto& app = s.app;
    dlog::init();
    dlog::set_enabled(false);
    dlog::clear();
    app.toggle_debug_log();
    // The save it made logs its time from the writer thread when the disk was slow.
    util::file_writer().flush();
    const auto lines = dlog::lines();
    const auto at = [&](std::string_view text) {
        return std::find_if(
                   lines.begin(), lines.end(),
                   [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    const auto version = at(fmt::format("[Kavri] version v0.13.0 (commit {})", build_info::commit));
    const auto on = at("[ui] journal de debug activé (kavri_debug.log)");
    EXPECT_LT(version, on);
    EXPECT_LT(on, static_cast<long>(lines.size()));
    EXPECT_EQ(s.saved()["debug_log"], true);
    app.toggle_debug_log();
    EXPECT_EQ(dlog::lines(), lines);  // switching off reaches no log
    EXPECT_FALSE(dlog::is_enabled());
    EXPECT_EQ(s.saved()["debug_log"], false);
}

// A folder picker that gives a scripted answer.
class FolderPicker : public ui::FilePicker {
  public:
    util::Result<std::optional<fs::path>> answer = std::optional<fs::path>{};
    std::vector<std::string> titles;
    util::Result<std::vector<fs::path>> pick_files(const std::string&) override {
        return std::vector<fs::path>{};
    }
    util::Result<std::optional<fs::path>> pick_folder(const std::string& title) override {
        titles.push_back(title);
        return answer;
    }
};

TEST(SetupWindow, RecordingsFolder) {
    SetupScreen s;
    auto& app = s.app;
    auto picker = std::make_shared<FolderPicker>();
    app.files.file_picker = picker;
    // The default folder is shown while none is chosen.
    EXPECT_EQ(app.rec_folder_text(), app.rec_folder().string());
    struct Case {
        const char* name;
        util::Result<std::optional<fs::path>> answer;
        std::optional<fs::path> rec_dir;
    };
    const fs::path chosen = s.rig.dir.path() / "enregistrements é";
    const std::vector<Case> cases = {
        {"chosen", std::optional<fs::path>{chosen}, chosen},
        {"cancelled", std::optional<fs::path>{}, chosen},
        {"failing", util::err("zenity introuvable"), chosen},
        {"not text", std::optional<fs::path>{fs::path("/tmp/\xff\xfe")}, chosen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        picker->answer = c.answer;
        s.forget_saves();
        s.click("rec.change");
        EXPECT_EQ(app.settings.rec_dir, c.rec_dir);
        const bool chose = std::string(c.name) == "chosen";
        EXPECT_EQ(s.saved_since(), chose);
        if (chose) {
            EXPECT_EQ(s.saved()["rec_dir"], chosen.string());
        }
    }
    EXPECT_EQ(picker->titles.back(), "Choisir le dossier d'enregistrement");
    EXPECT_EQ(app.rec_folder_text(), chosen.string());
    // DEFAULT forgets it and saves, every time.
    for (int k = 0; k < 2; ++k) {
        s.forget_saves();
        s.click("rec.default");
        EXPECT_FALSE(app.settings.rec_dir);
        EXPECT_TRUE(s.saved_since());
        EXPECT_EQ(s.saved()["rec_dir"], nullptr);
    }
}

TEST(SetupWindow, ClearPlaylistEmptiesListAndRadioBookkeeping) {
    SetupScreen s;
    auto& app = s.app;
    s.rig.play(1);
    const auto id = app.playlist.tracks[2].id;
    app.radio.meta[id] = radio::RadioMeta{};
    app.radio.opening.insert(id);
    s.click("clear");
    EXPECT_TRUE(app.playlist.tracks.empty());
    EXPECT_FALSE(app.playlist.current);
    EXPECT_FALSE(app.playlist.selected);
    EXPECT_TRUE(app.radio.meta.empty());
    EXPECT_TRUE(app.radio.opening.empty());
    EXPECT_EQ(s.rig.eng->calls, std::vector<std::string>{"eject"});
    EXPECT_TRUE(s.saved()["tracks"].empty());
}

TEST(SetupWindow, BufferSliderSavesItsValue) {
    SetupScreen s;
    s.drag("buffer", 1.0f);
    EXPECT_FLOAT_EQ(s.app.settings.radio_buffer_secs, 30.0f);
    EXPECT_FLOAT_EQ(s.saved()["radio_buffer_secs"].get<float>(), 30.0f);
}

TEST(SetupWindow, WebServerButtonAndPanel) {
    SetupScreen s;
    auto& app = s.app;
    auto lib = library::Library::open_at(s.rig.home.path() / "library.sqlite");
    ASSERT_TRUE(lib) << lib.error();
    app.library = *lib;
    s.rig.play(0);
    s.click("websrv");
    ASSERT_TRUE(app.web_mode());
    EXPECT_EQ(s.rig.eng->calls, std::vector<std::string>{"stop"});
    const auto port = *app.websrv_port();
    EXPECT_EQ(webtest::get(port, "/api/playlist").status, 200);
    // The panel from the next frame, no secondary window.
    s.frame();
    EXPECT_EQ(s.h.window("Kavri-setup"), nullptr);
    EXPECT_TRUE(app.win(Win::Setup).open);
    std::vector<std::string> opened;
    app.web.open_url = [&](const std::string& url) { opened.push_back(url); };
    ASSERT_GT(app.web.link.width(), 0.0f);
    s.click(test::Screen::centre(app.web.link));
    EXPECT_EQ(opened, std::vector<std::string>{fmt::format("http://127.0.0.1:{}", port)});
    // WebSrv OFF: the setup window is back, its button reads "WebSrv" again.
    s.click(test::Screen::centre(app.web.off_button));
    EXPECT_FALSE(app.web_mode());
    s.frame();
    ASSERT_NE(s.h.window("Kavri-setup"), nullptr);
    EXPECT_TRUE(s.shown("websrv"));
    EXPECT_EQ(s.saved()["tracks"].size(), 3u);
}

}  // namespace
