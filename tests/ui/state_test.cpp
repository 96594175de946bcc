// playlist.json: the exact written form, the strict reader, the restore clamps and the
// handling of an unreadable file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dlog.h"
#include "ui/rig.h"
#include "pools.h"
#include "ui/state.h"

using test::Rig;
using ui::SavedState;

namespace {

// Finds the expected text through __FILE__, so the data folder is looked up beside this source
// file, under the path it was compiled with.
std::string golden() {
    return test::read_file(std::filesystem::path(__FILE__).parent_path() / "data" /
                           "playlist_golden.json");
}

// Every value here has its counterpart in the golden file, so a change on one side needs the same
// change on the other. The values lean on awkward cases: an accent and a space in a path, an empty
// path, quotes inside a name, whole and fractional floats side by side.
SavedState golden_state() {
    SavedState s;
    s.tracks = {"/m/a.flac", "/m/é b.mp3", ""};
    s.current = 1;
    s.copper_mode = 4;
    s.copper_v = 3;
    s.q3 = ui::FloatList{1, 0.5f, 0, 1, 1, 1, 2.25f, 1, 1};
    // The filled slot sits between two empty ones, so a writer that dropped or shifted empty slots
    // would change the text.
    s.q3_presets = ui::PresetSlots{
        std::nullopt, ui::FloatList{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f},
        std::nullopt};
    s.eq_enabled = false;
    s.eq_gains = {0.5f, -3, 0, 0, 0, 12};
    s.volume = 0.8f;
    s.transition = 2;
    s.last_pos = 63.25;
    s.fade_secs = 2.5f;
    s.normalize = false;
    s.norm_mode = 1;
    s.norm_threads = 4;
    s.lang = 1;
    s.ui_scale = 1.1f;
    s.source_name = "Micro \"USB\"";
    s.rec_dir = "/home/u/Rec";
    // The palette starts from the first built-in template and changes just the background. Editing
    // that template's colours therefore changes the expected text too.
    ui::Palette p = ui::templates()[0].palette;
    p.bg = {1, 2, 3, 255};
    s.theme.active = "mon thème";
    s.theme.user = {{"mon thème", p}};
    return s;
}

// A minimal valid file with extra keys spliced in.
std::string with(const std::string& extra) {
    // The extra text goes in raw, with no check, which lets callers build broken files on purpose.
    // with("") gives {"tracks": []} and an extra of "volume": 1 gives {"tracks": [], "volume": 1}.
    return R"({"tracks": [])" + (extra.empty() ? "" : ", " + extra) + "}";
}

}  // namespace

TEST(StateFile, WritesTheExactFormAndReadsItBack) {
    const std::string expected = golden();
    // Stops here when no golden text was read, since comparing and parsing an empty text would
    // only produce misleading failures.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ui::dump_state(golden_state()), expected);
    auto back = ui::parse_state(expected);
    ASSERT_TRUE(back.ok()) << back.error();
    // Writing the parsed state again compares it with the original through the text. A field that
    // the reader ignored would come back as its default and show up as a difference wherever the
    // golden value is not the default.
    EXPECT_EQ(ui::dump_state(*back), expected);
}

TEST(StateFile, PlaylistTextsAreEscapedLikeTheJsonWriter) {
    SavedState s;
    s.tracks = {"a\"b\\c", std::string("\x01\x1f\x7f\b\f\n\r\t", 8), "/é/ü ♪", "/x/y"};
    std::string text = ui::dump_state(s);
    nlohmann::ordered_json expected = {{"tracks", s.tracks}};
    std::string tracks = expected.dump(2);
    // dump(2) gives an opening brace and newline, the indented key with its list, then a newline
    // and closing brace. Starting at 2 and taking size minus 4 removes those two characters at
    // each end. The written state starts with the same brace and newline, hence the matching
    // offset of 2 in the comparison below.
    tracks = tracks.substr(2, tracks.size() - 4);  // the key and its list, without the braces
    EXPECT_EQ(text.substr(2, tracks.size()), tracks);
    auto back = ui::parse_state(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->tracks, s.tracks);
    // An empty list stays on one line. The 18 characters are the brace and newline (2), the
    // indented key, list and comma (15) and the final newline (1).
    EXPECT_EQ(ui::dump_state(SavedState{}).substr(0, 18), "{\n  \"tracks\": [],\n");
}

TEST(StateFile, DefaultsOmitCurrentAndNeverWriteNonFiniteFloats) {
    ui::App app;
    app.settings.volume = std::numeric_limits<float>::quiet_NaN();
    // No later line looks for this value by name; the parse at the end covers it. JSON has no form
    // for infinity or NaN, and the JSON library would write null, which the strict reader refuses
    // for a number such as the volume.
    app.scenes.q3[2] = std::numeric_limits<float>::infinity();
    std::string text = ui::dump_state(app.saved_state());
    // With no entry chosen the two index keys are left out altogether, rather than written as null
    // or as a misleading 0.
    EXPECT_EQ(text.find("\"current\""), std::string::npos);
    EXPECT_EQ(text.find("\"selected\""), std::string::npos);
    EXPECT_NE(text.find("\"copper_mode\": 0,"), std::string::npos);
    EXPECT_NE(text.find("\"volume\": 1.0,"), std::string::npos);
    // The text ends on the brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    EXPECT_TRUE(ui::parse_state(text).ok());  // a NaN never makes the next start lose the file
}

TEST(StateFile, StrictReaderRefusesTheWholeFile) {
    // The enclosing object counts as one level: 127 lists inside it make 128, the deepest nesting
    // accepted, and 128 lists make 129.
    std::string deep_ok = with(R"("x": )" + std::string(127, '[') + std::string(127, ']'));
    std::string deep_bad = with(R"("x": )" + std::string(128, '[') + std::string(128, ']'));
    // Checks the accepted side of the limit first. Without it, the deep row below could be refused
    // for some other reason, such as an unknown key holding lists, and still pass.
    ASSERT_TRUE(ui::parse_state(deep_ok).ok());
    // Each row pairs a label with a complete file text, and one bad value is enough to refuse the
    // whole file. In the last row the brace added by with() lands inside the unfinished string, so
    // the row closes the string and the object itself after the invalid byte.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"byte-order mark", "\xEF\xBB\xBF" + with("")},
        {"duplicate key", with(R"("volume": 1, "volume": 1)")},
        {"duplicate key in a palette",
         with(
             R"("theme": {"active": "x", "user": [["x", {"bg": [0,0,0,255], "bg": [0,0,0,255]}]]})")},
        {"missing tracks", R"({"volume": 1})"},
        {"trailing text", with("") + " x"},
        {"second value", with("") + "{}"},
        {"nesting deeper than 128", deep_bad},
        {"negative integer", with(R"("transition": -1)")},
        {"fraction for an integer", with(R"("transition": 1.5)")},
        {"1.0 for an integer", with(R"("norm_threads": 1.0)")},
        {"uint8 out of range", with(R"("lang": 256)")},
        {"uint16 out of range", with(R"("vban_port": 70000)")},
        {"null where none is allowed", with(R"("volume": null)")},
        {"text for a number", with(R"("volume": "1")")},
        {"number for a text", with(R"("source_name": 3)")},
        {"list where text is expected", with(R"("vban_ips": [])")},
        {"tracks not texts", R"({"tracks": [1]})"},
        {"two preset slots", with(R"("q3_presets": [null, null])")},
        {"preset slot not a list", with(R"("s2_presets": [null, 1, null])")},
        {"theme without user", with(R"("theme": {"active": "bleu"})")},
        {"palette missing a key", with(R"("theme": {"active": "x", "user": [["x", {}]]})")},
        {"colour above 255",
         with(R"("theme": {"active": "phosphore", "user": [["x", {"bg": [256,0,0,255]}]]})")},
        {"not an object", "[]"},
        {"not UTF-8", with(R"("vban_ips": ")") + "\xFF\"" + "}"},
    };
    for (const auto& [name, text] : refused)
        EXPECT_FALSE(ui::parse_state(text).ok()) << name;
}

TEST(StateFile, UnknownKeysAreSkippedAndMissingKeysTakeDefaults) {
    auto s = ui::parse_state(with(R"("volume": 0.5, "nouveau": {"a": [1, 2]})"));
    ASSERT_TRUE(s.ok()) << s.error();
    // The known key is still read although an unknown one with nested content follows it in the
    // same object.
    EXPECT_EQ(s->volume, 0.5f);
    EXPECT_EQ(s->vban_port, 6980);
    EXPECT_EQ(s->norm_threads, ui::default_norm_threads());
    EXPECT_EQ(s->theme, ui::ThemeState{});
    // Unknown keys are dropped, not carried along: the next write no longer has them.
    EXPECT_EQ(ui::dump_state(*s).find("nouveau"), std::string::npos);
}

// The json member holds only the extra keys, which with() turns into a file; check then looks at
// the application after the restore, not at the parsed state.
struct ClampCase {
    const char* json;
    std::function<bool(const ui::App&)> check;
};

TEST(StateFile, RestoreClamps) {
    // These values fit their type, so the reader accepts them and the restore corrects them; a
    // value outside its type, such as 256 for lang, is refused earlier. The copper mode is read in
    // the light of copper_v: 5 alone becomes 6, 5 with copper_v 3 stays 5, and 25 falls back to 0
    // even with copper_v 3. Theme names are matched with their case, so "Bleu" falls back to the
    // default.
    const std::vector<ClampCase> cases = {
        {R"("transition": 7)", [](const ui::App& a) { return a.settings.transition == 2; }},
        {R"("vban_port": 0)",
         [](const ui::App& a) {
             // The text shown in the setup field has to follow the corrected port, not the number
             // in the file.
             return a.settings.vban_port == 1 && a.setup.vban_port_text == "1";
         }},
        {R"("vban_sr": 96000)", [](const ui::App& a) { return a.settings.vban_sr == 48000; }},
        {R"("vban_sr": 44100)", [](const ui::App& a) { return a.settings.vban_sr == 44100; }},
        {R"("lang": 2)", [](const ui::App& a) { return a.settings.lang == 1; }},
        {R"("norm_mode": 7)", [](const ui::App& a) { return a.settings.norm_mode == 1; }},
        {R"("norm_threads": 0)", [](const ui::App& a) { return a.settings.norm_threads == 1; }},
        {R"("norm_threads": 2000)",
         [](const ui::App& a) { return a.settings.norm_threads == ui::max_norm_threads(); }},
        {R"("ui_scale": 5)", [](const ui::App& a) { return a.settings.ui_scale == 2.0f; }},
        {R"("fade_secs": 0)", [](const ui::App& a) { return a.settings.fade_secs == 1.0f; }},
        {R"("target_lufs": -40)", [](const ui::App& a) { return a.settings.target_lufs == -30.0; }},
        {R"("volume": 1.5)", [](const ui::App& a) { return a.settings.volume == 1.0f; }},
        {R"("source_vol": 2)", [](const ui::App& a) { return a.settings.source_vol == 1.5f; }},
        {R"("vis_cutoff": 5)", [](const ui::App& a) { return a.settings.vis_cutoff == 20.0f; }},
        {R"("vis_mode": 9, "vis_glow": 3, "vis_persist_secs": 11)",
         [](const ui::App& a) {
             return a.settings.vis_mode == 3 && a.settings.vis_glow == 1.0f &&
                    a.settings.vis_persist_secs == 10.0f;
         }},
        {R"("history_min_secs": 99, "radio_buffer_secs": 0.5, "vban_vol": -1)",
         [](const ui::App& a) {
             return a.settings.history_min_secs == 60.0f && a.settings.radio_buffer_secs == 1.0f &&
                    a.settings.vban_vol == 0.0f;
         }},
        {R"("vban_name": "ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ")",
         [](const ui::App& a) {
             // É takes two bytes in UTF-8, so a cut made at an arbitrary byte could split a
             // letter. The kept name must consist of whole letters, and the setup field must show
             // the same shortened name.
             return a.settings.vban_name == "ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ" &&
                    a.setup.vban_name_text == a.settings.vban_name;
         }},
        {R"("copper_mode": 5)", [](const ui::App& a) { return a.scenes.copper_mode == 6; }},
        {R"("copper_mode": 5, "copper_v": 3)",
         [](const ui::App& a) { return a.scenes.copper_mode == 5; }},
        {R"("copper_mode": 18, "copper_v": 2)",
         [](const ui::App& a) { return a.scenes.copper_mode == 0; }},
        {R"("copper_mode": 25, "copper_v": 3)",
         [](const ui::App& a) { return a.scenes.copper_mode == 0; }},
        {R"("copper_mode": null)", [](const ui::App& a) { return a.scenes.copper_mode == 0; }},
        {R"("q3": [0.5, 0.05, 1, 1, 1, 1])",
         [](const ui::App& a) {
             // A list of six is completed rather than refused: 0.05 is raised to the minimum of
             // 0.1, and index 6, absent from the file, takes 1.0.
             return a.scenes.q3[0] == 0.5f && a.scenes.q3[1] == 0.1f && a.scenes.q3[6] == 1.0f;
         }},
        {R"("q3": [9, 9, 9, 9, 9, 9, 9, 9, 9])",
         [](const ui::App& a) { return a.scenes.q3[6] == 3.0f && a.scenes.q3[8] == 2.0f; }},
        {R"("s3": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])",
         [](const ui::App& a) {
             // Limits differ by index: 0 is raised to 0.2 at index 1 but is allowed at 13. Index
             // 14 comes out as 1.0 with this shorter list, whereas the full-length list in the
             // next case gets 0.4 there from a 0.
             return a.scenes.s3[13] == 0.0f && a.scenes.s3[1] == 0.2f && a.scenes.s3[14] == 1.0f;
         }},
        {R"("s3": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,-9,0,0,0,0,0,0,0,0,0,0,0])",
         [](const ui::App& a) {
             // The lower limit at index 17 is minus pi as a float, so -9 stops there.
             return a.scenes.s3[17] == -3.1415927f && a.scenes.s3[14] == 0.4f;
         }},
        // Swelling may go down to 0.
        {R"("l2": [1, 1, 1, 1, 1, 0, 1, 1, 0.1])",
         [](const ui::App& a) { return a.scenes.l2[8] == 0.1f; }},
        {R"("l2_presets": [[1,1,1,1,1,1,1,1], [1,1,1,1,1,1,1,1,1,1], null])",
         [](const ui::App& a) {
             // Eight values are completed to nine with 1.0 at the end. Ten are too many, which
             // empties that slot without harming its neighbours.
             return a.scenes.l2_presets[0] && a.scenes.l2_presets[0]->size() == 9 &&
                    (*a.scenes.l2_presets[0])[8] == 1.0f && !a.scenes.l2_presets[1] &&
                    !a.scenes.l2_presets[2];
         }},
        {R"("s3_presets": [[5,5,5,5,5,5,5,5,5,5,5,5,5], null, null])",
         [](const ui::App& a) {
             const auto& p = *a.scenes.s3_presets[0];
             // Thirteen values grow to 29: the given 5 stays at index 0, and the added places take
             // their own defaults, 0 at index 13 and 0.4125 at index 17.
             return p.size() == 29 && p[0] == 5.0f && p[13] == 0.0f && p[17] == 0.4125f;
         }},
        {R"("eq_enabled": false, "eq_gains": [1, 2, 3, 4, 5])",
         [](const ui::App& a) {
             // Five gains are not a usable set, so none is applied and the first stays 0 instead
             // of 1. The on/off switch is independent and still reaches both the settings and the
             // player. The next case shows that six gains are applied.
             return !a.settings.eq_enabled && a.player->eq_gains()[0] == 0.0f &&
                    !a.player->eq_enabled();
         }},
        {R"("eq_gains": [1, 2, 3, 4, 5, 6])",
         [](const ui::App& a) { return a.player->eq_gains()[5] == 6.0f; }},
        {R"("volume": 0.4, "vban_enabled": true, "vban_vol_lock": true)",
         [](const ui::App& a) {
             // While the VBAN output is on with its volume lock, the local player runs at full
             // volume instead of the saved 0.4.
             return static_cast<test::FakeBackend&>(*a.player).volume == 1.0f;
         }},
        {R"("theme": {"active": "bleu", "user": []})",
         [](const ui::App& a) { return a.theme.active == "bleu"; }},
        {R"("theme": {"active": "Bleu", "user": []})",
         [](const ui::App& a) { return a.theme.active == "phosphore"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto s = ui::parse_state(with(c.json));
        ASSERT_TRUE(s.ok()) << s.error();
        ui::App app;
        // The player has to be in place before the restore, which hands it the volume and
        // equaliser; some checks read them back from it. A fresh application for each case keeps
        // one case's values out of the next.
        app.player = std::make_unique<test::FakeBackend>();
        app.restore_from(*s);
        EXPECT_TRUE(c.check(app));
    }
    // The log switch is shared by the whole process, so it is put back to off for the tests that
    // run afterwards.
    dlog::set_enabled(false);
}

TEST(StateFile, RestoreSkipsVanishedFilesAndIndicesFollowTheirEntry) {
    // current and last_pos are what the file says; restored is the index expected in the shortened
    // list, and resumed_at the expected position, empty when nothing should resume.
    struct Case {
        std::uint64_t current;
        double last_pos;
        std::optional<size_t> restored;
        std::optional<backend::Duration> resumed_at;
    };
    using std::chrono::milliseconds;
    // Once b.mp3 is removed, a.mp3 keeps index 0 and c.mp3 moves from 2 to 1. Losing the current
    // entry also drops its position, so it is never applied to a neighbour.
    const Case cases[] = {
        {2, 5.0, 1, milliseconds(5000)},       // the former third entry, now second
        {1, 5.0, std::nullopt, std::nullopt},  // its file is gone
        {0, 1.0, 0, std::nullopt},             // exactly 1.0 s does not resume
        {0, 1.01, 0, milliseconds(1010)},
        // A hand-edited position far past any length saturates (the engine stops at the end).
        {2, 1e300, 1, backend::Duration::max()},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        SavedState s;
        for (const char* n : {"a.mp3", "b.mp3", "c.mp3"}) {
            test::write_file(dir.path() / n, "x");
            s.tracks.push_back((dir.path() / n).string());
        }
        s.tracks.push_back(dir.path().string());  // a folder is not a file
        std::filesystem::remove(dir.path() / "b.mp3");
        s.current = c.current;
        s.selected = c.current;
        s.last_pos = c.last_pos;
        ui::App app;
        auto eng = std::make_unique<test::FakeBackend>();
        // Ownership moves to the application on the next line; this plain pointer stays usable for
        // the checks as long as the application keeps that player.
        auto* e = eng.get();
        app.player = std::move(eng);
        app.restore_from(s);
        ASSERT_EQ(app.playlist.tracks.size(), 2u);
        EXPECT_EQ(app.playlist.tracks[1].name, "c.mp3");
        // Ids are handed out over the entries that were kept, so c.mp3 gets 1 and not its saved
        // index 2.
        EXPECT_EQ(app.playlist.tracks[1].id, 1u);
        EXPECT_EQ(app.playlist.current, c.restored);
        EXPECT_EQ(app.playlist.selected, c.restored);
        // The restore just notes the position; resume_saved_position() below is what applies it to
        // the player.
        EXPECT_EQ(app.playback.pending_seek.has_value(), c.resumed_at.has_value());
        app.resume_saved_position();
        if (c.resumed_at) {
            EXPECT_TRUE(e->paused);
            // The small tolerance absorbs the conversion from seconds in floating point to the
            // engine's duration. In the saturated case both sides are the largest duration and
            // their difference is zero.
            EXPECT_NEAR(std::chrono::duration<double>(e->pos - *c.resumed_at).count(), 0.0, 1e-6);
        } else {
            EXPECT_FALSE(e->has);
        }
    }
}

TEST(StateFile, SettingsPlaylistAndThemeSurviveARestart) {
    Rig r;
    r.play(1);
    r.app.settings.volume = 0.3f;
    r.app.settings.transition = 1;
    r.app.settings.last_pos = 75.5;
    r.app.settings.lang = 1;
    r.app.settings.norm_threads = 2;
    r.app.scenes.s3[4] = 1.75f;
    r.app.theme_copy(2);
    // The gain is set directly on the fake engine, so it can reach the file only if saving asks
    // the player for its gains.
    r.eng->eq[0] = -4.5f;
    r.app.save_state();
    auto path = *ui::playlist_file();
    std::string first = test::read_file(path);

    // A second application starts from the same file with its own fake engine, so what the checks
    // find in it came through the file.
    ui::App b;
    auto eng = std::make_unique<test::FakeBackend>();
    auto* e = eng.get();
    b.player = std::move(eng);
    b.restore_state();
    EXPECT_EQ(b.playlist.tracks.size(), 3u);
    EXPECT_EQ(b.playlist.current, 1u);
    ASSERT_TRUE(b.playback.pending_seek);
    EXPECT_EQ(b.playback.pending_seek->secs, 75.5);
    EXPECT_EQ(b.theme.active, "bleu 2");
    EXPECT_EQ(e->eq[0], -4.5f);
    EXPECT_EQ(e->volume, 0.3f);
    // The second application has not resumed yet. Identical bytes show that the waiting position
    // of 75.5 s is saved again and that no value drifts over a restart.
    b.save_state();
    EXPECT_EQ(test::read_file(path), first);
}

TEST(StateFile, UnreadableFileIsSetAsideBeforeTheNextSave) {
    test::TempHome home;
    auto path = home.config() / "playlist.json";
    // A set-aside copy from an earlier failure is already there, and the newer one has to replace
    // it.
    test::write_file(path.string() + ".bad", "older");
    test::write_file(path, R"({"tracks": [], "volume": 1, "volume": 0.5})");
    // Asking for the saved output reads the same broken file: it must answer with nothing and
    // leave the file where it is.
    EXPECT_FALSE(ui::saved_local_out());
    ui::App app;
    app.restore_state();
    EXPECT_EQ(app.settings.volume, 1.0f);
    // The restore alone does not touch the broken file. It is moved at the first save, just before
    // new content would overwrite it.
    EXPECT_EQ(test::read_file(path), R"({"tracks": [], "volume": 1, "volume": 0.5})");
    app.save_state();
    EXPECT_EQ(test::read_file(path.string() + ".bad"),
              R"({"tracks": [], "volume": 1, "volume": 0.5})");
    EXPECT_TRUE(ui::parse_state(test::read_file(path)).ok());
    // The file is readable by now, so this second save must not set it aside too, which would
    // overwrite the only copy of the broken text.
    app.settings.volume = 0.2f;
    app.save_state();  // later saves replace the file as usual
    EXPECT_EQ(ui::parse_state(test::read_file(path))->volume, 0.2f);
    EXPECT_EQ(test::read_file(path.string() + ".bad"),
              R"({"tracks": [], "volume": 1, "volume": 0.5})");
}

// A file gone from a folder that is there drops its entry; the list as read stays beside the
// file (an older copy that does not read is replaced) and later saves leave that copy alone.
TEST(StateFile, MissingFilesKeepThePreviousListBesideTheNextSave) {
    test::TempHome home;
    test::TempDir music;
    test::write_file(music.path() / "a.mp3", "x");
    auto path = home.config() / "playlist.json";
    // The doubled braces are how fmt writes a literal brace; the single pairs take the two paths.
    const std::string before =
        fmt::format(R"({{"tracks": ["{}", "{}"]}})", (music.path() / "a.mp3").string(),
                    (music.path() / "gone.mp3").string());
    test::write_file(path, before);
    test::write_file(ui::prev_path(path), "older");
    ui::App app;
    app.restore_state();
    ASSERT_EQ(app.playlist.tracks.size(), 1u);
    app.save_state();
    // The copy is the original text byte for byte, not a fresh dump, which would contain the other
    // settings as well.
    EXPECT_EQ(test::read_file(ui::prev_path(path)), before);
    EXPECT_EQ(ui::parse_state(test::read_file(path))->tracks.size(), 1u);
    app.settings.volume = 0.2f;
    app.save_state();  // only the first save keeps the list as read
    EXPECT_EQ(test::read_file(ui::prev_path(path)), before);
}

TEST(StateFile, SavedLocalOut) {
    test::TempHome home;
    auto path = home.config() / "playlist.json";
    test::write_file(path, with(R"("local_out": "Casque")"));
    EXPECT_EQ(ui::saved_local_out(), "Casque");
    test::write_file(path, with(R"("local_out": "Casque", "vban_enabled": true)"));
    // The same output name is still in the file, but with VBAN enabled no local output is
    // reported.
    EXPECT_EQ(ui::saved_local_out(), std::nullopt);
}

// Entries of a folder that is away (absent, or an empty mount point) are kept for when it comes
// back; only a file missing from a folder that is there is dropped. Two starts, each with one
// of two music folders away, lose nothing, and the copy beside the file keeps every entry
// it ever held.
TEST(StateFile, EntriesOfAFolderThatIsAwayAreKept) {
    test::TempHome home;
    test::TempDir music;
    // The three folders stand for different situations: "one" stays while a file is missing from
    // it, "two" vanishes entirely, and "mnt" remains as an empty folder. c.mp3 lies one level
    // deeper, so its own parent vanishes while the mount point remains.
    const auto one = music.path() / "one", two = music.path() / "two", mnt = music.path() / "mnt";
    const auto a = one / "a.mp3", b = two / "b.mp3", c = mnt / "disk" / "c.mp3", d = mnt / "d.mp3",
               deleted = one / "deleted.mp3";
    // The path named deleted is left out on purpose: it is listed in the saved state but has no
    // file in a folder that exists.
    for (const auto& f : {a, b, c, d})
        test::write_file(f, "x");
    const auto path = home.config() / "playlist.json";
    const std::vector<std::string> all{a.string(), b.string(), c.string(), d.string(),
                                       deleted.string()};
    ui::SavedState first;
    first.tracks = all;
    first.current = 1;
    test::write_file(path, ui::dump_state(first));
    // Unlike the unreadable older copy in the previous test, this one parses, so its entry has to
    // be merged into the new copy instead of being replaced.
    ui::SavedState older;
    older.tracks = {"/older/only.mp3"};
    test::write_file(ui::prev_path(path), ui::dump_state(older));

    // One complete start: restore, note the names and the current index, then save. The
    // application is destroyed on return, so the second start knows nothing but what the files
    // hold.
    auto start = [&] {
        ui::App app;
        app.player = std::make_unique<test::FakeBackend>();
        app.restore_state();
        std::vector<std::string> names;
        for (const auto& t : app.playlist.tracks)
            names.push_back(t.name);
        app.save_state();
        // The checks read the files right after this returns, so pending writes have to be
        // finished first.
        util::file_writer().flush();
        return std::make_pair(names, app.playlist.current);
    };
    auto tracks_of = [](const std::filesystem::path& p) {
        auto s = ui::parse_state(test::read_file(p));
        EXPECT_TRUE(s) << s.error();
        return s ? s->tracks : std::vector<std::string>{};
    };
    // Looks for each wanted entry wherever it stands; order and additional entries do not matter,
    // because the copy gathers entries from several lists.
    auto holds_all = [&](const std::vector<std::string>& got,
                         const std::vector<std::string>& want) {
        for (const auto& w : want)
            if (std::find(got.begin(), got.end(), w) == got.end()) return false;
        return true;
    };

    // Start 1: folder "two" is gone, and the disk under "mnt" is not plugged in (its mount
    // point is empty). Only the file deleted from "one" goes.
    std::filesystem::remove_all(two);
    std::filesystem::remove_all(mnt);
    std::filesystem::create_directory(mnt);
    auto [names, current] = start();
    EXPECT_EQ(names, (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.mp3"}));
    EXPECT_EQ(current, 1u);  // still b.mp3
    // The deleted file was placed last in the list, so the first four entries are exactly the ones
    // to keep, in their order.
    EXPECT_EQ(tracks_of(path), (std::vector<std::string>(all.begin(), all.begin() + 4)));
    EXPECT_TRUE(holds_all(tracks_of(ui::prev_path(path)), all));
    EXPECT_TRUE(holds_all(tracks_of(ui::prev_path(path)), {"/older/only.mp3"}));

    // Start 2: "two" is back, "one" is gone in its turn; nothing more is lost.
    test::write_file(b, "x");
    // Now a.mp3 is away together with its folder. It must stay in the list, while the deleted
    // file, already gone from the list, must still be found in the copy.
    std::filesystem::remove_all(one);
    std::tie(names, current) = start();
    EXPECT_EQ(names, (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.mp3"}));
    EXPECT_TRUE(holds_all(tracks_of(ui::prev_path(path)), all));
    EXPECT_TRUE(holds_all(tracks_of(ui::prev_path(path)), {"/older/only.mp3"}));
}

// At every change of entry the saved position is the new entry's, whatever the transition:
// the end of the old entry is never saved with the new one's index.
TEST(StateFile, TheSavedPositionBelongsToTheSavedEntry) {
    using ui::TransitionMode;
    for (auto mode : {TransitionMode::INSTANT, TransitionMode::FADE, TransitionMode::CROSSFADE}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Rig r;
        r.app.settings.transition = mode;
        r.eng->length = std::chrono::seconds(18);
        r.play(0);
        r.eng->pos = std::chrono::milliseconds(17900);
        // Called for its side effect: it brings the saved position up to the engine's 17.9 s, the
        // stale value that must not end up beside the next index.
        r.app.position_display();
        ASSERT_NEAR(r.app.settings.last_pos, 17.9, 0.01);
        r.eng->end_now = true;
        // At 0.05 s a turn, 400 turns allow up to 20 simulated seconds. The loop waits for the
        // idle phase as well as the new index, so a fade or crossfade has finished before the file
        // is checked.
        for (int k = 0; k < 400 && !(r.app.playlist.current == 1u &&
                                     r.app.playback.trans.phase == ui::Phase::Idle);
             ++k) {
            r.advance(0.05);
            r.app.playback_step();
            r.app.transition_step();
        }
        ASSERT_EQ(r.app.playlist.current, 1u);
        // The test never asks for a save itself; the file read below was written in the course of
        // playback, and the flush makes sure that write has landed.
        util::file_writer().flush();
        auto saved = ui::parse_state(test::read_file(*ui::playlist_file()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->current, 1u);
        // The bound is loose because the new entry may have played for a few steps by the time it
        // is saved, yet it is far below 17.9.
        EXPECT_LT(saved->last_pos, 1.0);  // the new entry's start, not 17.9 s
    }
}
