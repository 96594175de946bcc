// A listener's first station, end to end: the program's App with its real engine on a null
// sink of the test's own, a scripted directory and a paced station on 127.0.0.1, driven
// through headless frames with the pointer and keys. WEBRADIO, the SEARCH tab, Enter, a click
// on the result: its tone is heard on the sink, the playlist file holds the station marked
// working; ☆ puts it into radio.sqlite; REC writes one file per title; after a restart the
// entry and the favourite are back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "device/pulse_rig.h"
#include "e2e/private_sink.h"
#include "radio/fake_directory.h"
#include "radio/favorites.h"
#include "radio/radio_fixtures.h"
#include "radio/stream_server.h"
#include "ui/drawn.h"
#include "ui/screen.h"

using namespace std::chrono_literals;

namespace {

// The program's App in a headless host, as main() builds it but with the given directory.
struct Program {
    host::Headless h{{900, 700}, test::app_font_options()};
    std::unique_ptr<ui::App> app;

    explicit Program(radio::DirectoryConfig dir) {
        h.frame([&](host::Frame& f) {
            host::Creation c{h.main(), f};
            auto made = ui::App::create(c, std::move(dir));
            if (made)
                app = std::move(made.value());
            else
                ADD_FAILURE() << made.error();
        });
    }
    ~Program() {
        if (app) app->on_exit();
    }

    void frame() {
        h.frame([&](host::Frame& f) {
            app->logic(f);
            app->ui(f);
        });
        std::this_thread::sleep_for(10ms);
    }
    // Frames until cond holds, at most `limit`.
    template <typename F>
    bool until(F cond, std::chrono::milliseconds limit = 60s) {
        return test::wait_for(
            [&] {
                frame();
                return cond();
            },
            limit);
    }
    host::Window* radio_window() { return h.window(ui::spec_of(ui::Win::Radio).id); }
    // Clicks the first drawing of `text` in window w.
    bool click(host::Window& w, const std::string& text) {
        auto at = test::drawn_centre(w, text);
        if (!at) return false;
        h.mouse_move(w, *at);
        frame();
        h.mouse_button(w, 0, true);
        frame();
        h.mouse_button(w, 0, false);
        frame();
        return true;
    }
};

nlohmann::json saved_state(const test::TempHome& home) {
    return nlohmann::json::parse(test::read_file(home.config() / "playlist.json"));
}

}  // namespace

TEST(RadioEndToEnd, SearchPlayStarRecordAndRestart) {
    if (!test::have_pulse()) GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::PrivateSink sink;
    ASSERT_TRUE(sink.ok());
    test::TempHome home;
    test::TempDir recordings;
    std::filesystem::create_directories(home.config());
    test::write_file(home.config() / "playlist.json",
                     nlohmann::json{{"tracks", nlohmann::json::array()},
                                    {"lang", 1},
                                    {"local_out", sink.description()},
                                    {"rec_dir", recordings.path().string()}}
                         .dump());

    // A 128 kbit/s station whose title changes every 2 s (ICY blocks every half second).
    test::ConnScript script;
    script.audio = test::mp3_tone(440);
    script.metaint = 8000;
    script.title_at = [](std::size_t b) { return "Titre" + std::to_string(b / 4); };
    script.bytes_per_sec = 16000;
    script.loop = true;
    test::StreamServer station({script});

    test::FakeDirectory dir;
    dir.on("/json/countries", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"name":"France","iso_3166_1":"FR","stationcount":1}])",
                        "application/json");
    });
    const nlohmann::json result = {{"stationuuid", "e2e-station-1"},
                                   {"name", "Radio Essai"},
                                   {"url", station.url()},
                                   {"codec", "MP3"},
                                   {"bitrate", 128},
                                   {"country", "France"},
                                   {"tags", "test"},
                                   {"votes", 7}};
    dir.on("/json/stations/search", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(nlohmann::json::array({result}).dump(), "application/json");
    });
    dir.on(R"(/json/url/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    auto requested = [&](const std::string& prefix) {
        auto log = dir.log();
        return std::any_of(log.begin(), log.end(),
                           [&](const auto& e) { return e.second.starts_with(prefix); });
    };

    test::Recording heard(sink.monitor());
    ASSERT_TRUE(heard.ok());
    {
        Program p(dir.config());
        ASSERT_TRUE(p.app);
        ui::App& app = *p.app;
        ASSERT_TRUE(
            p.until([&] { return test::drawn_centre(p.h.main(), "WEBRADIO").has_value(); }));

        // WEBRADIO opens the window and asks for the countries.
        ASSERT_TRUE(p.click(p.h.main(), "WEBRADIO"));
        ASSERT_TRUE(p.until([&] { return p.radio_window() != nullptr; }));
        EXPECT_TRUE(p.until([&] { return requested("/json/countries"); }));

        // The SEARCH tab, then Enter: the search with the default country.
        ASSERT_TRUE(
            p.until([&] { return test::drawn_centre(*p.radio_window(), "SEARCH").has_value(); }));
        ASSERT_TRUE(p.click(*p.radio_window(), "SEARCH"));
        EXPECT_TRUE(app.radio.tab_search);
        p.h.key(*p.radio_window(), host::Key::Enter, host::KeyAction::Press);
        for (int k = 0; k < 3; ++k)
            p.frame();
        p.h.key(*p.radio_window(), host::Key::Enter, host::KeyAction::Release);
        ASSERT_TRUE(p.until([&] {
            return test::drawn_centre(*p.radio_window(), "Radio Essai").has_value();
        })) << "requests: "
            << dir.log().size() << ", results: " << app.radio.results.size()
            << ", error: " << app.radio.error.value_or("none");
        EXPECT_TRUE(requested("/json/stations/search?"));
        EXPECT_NE(dir.log().back().second.find("countrycode=FR"), std::string::npos);

        // A click on the result: the station's tone on the sink.
        ASSERT_TRUE(p.click(*p.radio_window(), "Radio Essai"));
        heard.take();
        std::vector<float> got;
        EXPECT_TRUE(p.until(
            [&] {
                auto more = heard.take();
                got.insert(got.end(), more.begin(), more.end());
                return got.size() > 48000 && test::tone_level(got, 440) > 0.05;
            },
            60s));
        EXPECT_TRUE(app.player->is_stream());
        EXPECT_TRUE(p.until([&] { return requested("/json/url/e2e-station-1"); }));
        {
            const auto tracks = saved_state(home).at("tracks");
            ASSERT_EQ(tracks.size(), 1u);
            const std::string entry = tracks[0].get<std::string>();
            EXPECT_TRUE(entry.starts_with("radio:")) << entry;
            EXPECT_NE(entry.find(R"("status":"Working")"), std::string::npos) << entry;
            EXPECT_NE(entry.find(R"("uuid":"e2e-station-1")"), std::string::npos) << entry;
        }

        // ☆ beside the result: a row in radio.sqlite.
        ASSERT_TRUE(p.click(*p.radio_window(), "☆"));
        // The store decides on its writer thread; the list follows its answer.
        EXPECT_TRUE(p.until([&] { return app.is_radio_fav("e2e-station-1"); }));
        {
            auto store = radio::FavStore::open_at(home.config() / "radio.sqlite");
            ASSERT_TRUE(store);
            auto list = store.value()->list();
            ASSERT_TRUE(list);
            ASSERT_EQ(list->size(), 1u);
            EXPECT_EQ((*list)[0].name, "Radio Essai");
        }

        // REC across two title changes, then REC again: one file per title.
        ASSERT_TRUE(p.until([&] { return app.player->icy_title().has_value(); }));
        ASSERT_TRUE(p.click(p.h.main(), "REC"));
        EXPECT_TRUE(app.radio.recorder->active());
        const auto first = app.player->icy_title();
        int changes = 0;
        std::optional<std::string> last = first;
        EXPECT_TRUE(p.until(
            [&] {
                auto t = app.player->icy_title();
                if (t != last) ++changes, last = t;
                return changes >= 2;
            },
            60s));
        for (int k = 0; k < 60; ++k)  // into the third title
            p.frame();
        ASSERT_TRUE(p.click(p.h.main(), "REC"));
        EXPECT_FALSE(app.radio.recorder->active());
        // Each file holds one title; a title heard whole (2 s at 16,000 bytes/s) lost its
        // "_partial_" mark and holds its 2 s.
        std::vector<std::string> files;
        std::set<std::string> titles;
        size_t whole = 0;
        for (const auto& e : std::filesystem::directory_iterator(recordings.path())) {
            const std::string name = e.path().filename().string();
            files.push_back(name);
            const auto at = name.find("-Titre");
            ASSERT_NE(at, std::string::npos) << name;
            titles.insert(name.substr(at, name.find_first_of("_.", at) - at));
            if (name.find("_partial_") == std::string::npos) {
                ++whole;
                EXPECT_NEAR(double(e.file_size()), 32000.0, 8192.0) << name;
            }
        }
        EXPECT_GE(files.size(), 3u);
        EXPECT_EQ(titles.size(), files.size());
        EXPECT_GE(whole, 1u);
    }

    // A restart: the station entry and the favourite are back.
    {
        Program p(dir.config());
        ASSERT_TRUE(p.app);
        ui::App& app = *p.app;
        ASSERT_EQ(app.playlist.tracks.size(), 1u);
        const auto& t = app.playlist.tracks[0];
        ASSERT_NE(t.source.radio(), nullptr);
        EXPECT_EQ(*t.source.radio(), station.url());
        ASSERT_TRUE(app.radio.meta.count(t.id));
        EXPECT_EQ(app.radio.meta.at(t.id).status, radio::RadioStatus::Working);
        EXPECT_EQ(app.radio.meta.at(t.id).name, "Radio Essai");
        EXPECT_TRUE(app.is_radio_fav("e2e-station-1"));
        ASSERT_EQ(app.radio.favs.size(), 1u);
        EXPECT_EQ(app.radio.favs[0].stationuuid, "e2e-station-1");
    }
}
