// The web server from the application: the start (its error line, the stop of desktop
// playback, the saves), the path list that follows the playlist, web-server mode in the
// drawing step and the panel's stop button.

#include <gtest/gtest.h>

#include <thread>

#include "dlog.h"
#include "library.h"
#include "ui/screen.h"
#include "websrv/http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string playlist_names(std::uint16_t port) {
    const auto r = webtest::get(port, "/api/playlist");
    std::string names;
    for (std::size_t at = 0; (at = r.body.find("\"name\":\"", at)) != std::string::npos;) {
        at += 8;
        names += r.body.substr(at, r.body.find('"', at) - at) + " ";
    }
    return names;
}

bool logged(std::string_view text) {
    for (const auto& l : dlog::lines()) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(AppWebServer, StartsWithoutTheLibraryStore) {
    test::Rig rig;
    dlog::init();
    dlog::set_enabled(true);
    ASSERT_FALSE(rig.app.library);
    ASSERT_TRUE(rig.app.start_websrv());
    EXPECT_TRUE(logged("Library : non initialisée"));
    EXPECT_TRUE(rig.app.web_mode());
    EXPECT_TRUE(rig.app.web.web_paths);
    EXPECT_TRUE(test::saved_exists(rig.home.config() / "playlist.json"));
    rig.app.stop_websrv();
    dlog::set_enabled(false);
}

TEST(AppWebServer, StartStopsPlaybackAndTheListFollowsThePlaylist) {
    test::Screen s;
    auto& app = s.app;
    dlog::init();
    dlog::set_enabled(true);
    auto lib = library::Library::open_at(s.rig.home.path() / "library.sqlite");
    ASSERT_TRUE(lib) << lib.error();
    app.library = *lib;
    s.rig.play(0);
    app.playback.trans.phase = ui::Phase::Outgoing;
    app.playlist.radio_pending = 1;
    app.playback.displayed_pos = 12.0f;
    app.win(ui::Win::Help).open = true;
    s.frame();
    ASSERT_NE(s.h.window("Kavri-help"), nullptr);
    test::forget_saved(s.rig.home.config() / "playlist.json");

    ASSERT_TRUE(app.start_websrv());
    EXPECT_EQ(s.rig.eng->calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(app.playback.trans.phase, ui::Phase::Idle);
    EXPECT_FALSE(app.playlist.radio_pending);
    EXPECT_TRUE(logged("[ui] stop : ouverture webradio en cours annulée"));
    EXPECT_EQ(app.playback.displayed_pos, 0.0f);
    EXPECT_FALSE(app.playback.pos_anchor);
    EXPECT_TRUE(test::saved_exists(s.rig.home.config() / "playlist.json"));
    ASSERT_TRUE(app.web_mode());
    const std::uint16_t port = *app.websrv_port();
    EXPECT_GE(port, websrv::kFirstPort);
    EXPECT_LE(port, websrv::kLastPort);
    EXPECT_EQ(playlist_names(port), "a.mp3 b.mp3 c.mp3 ");

    // Every save hands the server the playlist as it is.
    app.push_tracks({s.rig.file("d.mp3")});
    app.remove_track(0);
    EXPECT_EQ(playlist_names(port), "b.mp3 c.mp3 d.mp3 ");
    const std::string a = (s.rig.dir.path() / "a.mp3").string();
    EXPECT_EQ(webtest::get(port, "/api/file?path=" + webtest::escape(a)).status, 403);

    // Web-server mode: the panel alone; the help window is no longer drawn, its flag kept.
    s.frame();
    s.frame();
    EXPECT_EQ(s.h.window("Kavri-help"), nullptr);
    EXPECT_TRUE(app.win(ui::Win::Help).open);
    // With no request the panel asks for no further frame (the help window's repaints are
    // gone with it): the UI thread sleeps until an event.
    for (int k = 0; k < 4; ++k)
        s.frame();
    EXPECT_EQ(s.h.repaint_after(), std::nullopt);
    const auto off = app.web.off_button;
    ASSERT_GT(off.width(), 0.0f);

    // Its stop button: the server stops, the port is free, the main window comes back.
    s.click(test::Screen::centre(off));
    EXPECT_FALSE(app.web_mode());
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !webtest::Conn(port).ok();
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused);
    s.frame();
    EXPECT_NE(s.h.window("Kavri-help"), nullptr);
    dlog::set_enabled(false);
}

}  // namespace
