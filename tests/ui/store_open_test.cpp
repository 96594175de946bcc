// Stores that fail at start: a damaged file is set aside and the store begins empty; the
// failure is logged and shown in the display panel until clicked.

#include "ui/store_open.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device/pulse_rig.h"
#include "app_in_frame.h"
#include "dlog.h"
#include "drawn.h"
#include "e2e/private_sink.h"
#include "history.h"
#include "library.h"
#include "listen.h"
#include "radio/favorites.h"
#include "screen.h"
#include "util/fs.h"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A real history store whose first page is overwritten after its 100-byte header: SQLite
// opens it and then finds its schema unreadable.
std::string malformed_store(const fs::path& scratch) {
    {
        auto h = history::History::open_at(scratch);
        EXPECT_TRUE(h) << h.error();
        for (int k = 0; k < 50; ++k)
            EXPECT_TRUE((*h)->record_at("/music/" + std::to_string(k) + ".flac", 1000 + k));
    }
    std::string bytes = test::read_file(scratch);
    for (size_t k = 100; k < 1000 && k < bytes.size(); ++k)
        bytes[k] = '\xFF';
    return bytes;
}

TEST(StoreOpening, DamagedStoresAreSetAsideAndBegunAfresh) {
    test::Rig rig;
    dlog::init();
    dlog::set_enabled(true);
    const fs::path cfg = rig.home.config();
    fs::create_directories(cfg);
    const std::string garbage(4096, 'x');
    struct Case {
        const char* file;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"library.sqlite", garbage},
        {"history.sqlite", malformed_store(rig.dir.path() / "scratch.sqlite")},
        {"listen.sqlite", std::string("SQLite format 3") + '\0' + garbage},
        {"radio.sqlite", garbage},
    };
    for (const auto& c : cases)
        test::write_file(cfg / c.file, c.bytes);
    // A journal left beside the damaged file never becomes the new store's (SQLite itself
    // discards one it cannot read when the damaged file is first opened).
    test::write_file(cfg / "library.sqlite-journal", garbage);

    rig.app.open_stores();
    rig.app.radio_open_favorites();

    EXPECT_TRUE(rig.app.library);
    EXPECT_TRUE(rig.app.history);
    EXPECT_TRUE(rig.app.listen);
    EXPECT_TRUE(rig.app.radio.favstore);
    ASSERT_EQ(rig.app.store_notices.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path bad = cfg / (std::string(c.file) + ".bad");
        EXPECT_EQ(test::read_file(bad), c.bytes);
        EXPECT_EQ(mode_of(cfg / c.file), 0600u);
        bool shown = false, logged = false;
        for (const auto& n : rig.app.store_notices)
            shown |= n.fr == std::string(c.file) + " endommagée : mise de côté sous " + c.file +
                                 ".bad, base vide";
        for (const auto& l : dlog::lines())
            logged |= l.find(std::string("[store] ") + c.file + " endommagée") != std::string::npos;
        EXPECT_TRUE(shown);
        EXPECT_TRUE(logged);
    }
    EXPECT_FALSE(fs::exists(cfg / "library.sqlite-journal"));
    // The new stores work.
    EXPECT_TRUE(rig.app.history->record_at("/music/a.flac", 5));
    EXPECT_EQ(*rig.app.history->count(), 1);

    // Healthy stores open again as they are: nothing set aside, nothing shown.
    rig.app.store_notices.clear();
    rig.app.library.reset();
    rig.app.history.reset();
    rig.app.listen.reset();
    rig.app.open_stores();
    EXPECT_TRUE(rig.app.store_notices.empty());
    EXPECT_EQ(*rig.app.history->count(), 1);
    EXPECT_EQ(test::read_file(cfg / "library.sqlite.bad"), garbage);
    dlog::set_enabled(false);
}

TEST(StoreOpening, AFailureThatIsNotDamageKeepsTheFile) {
    test::Rig rig;
    const fs::path cfg = rig.home.config();
    // A folder where the store should be: not a database SQLite can judge, left alone.
    fs::create_directories(cfg / "history.sqlite");
    rig.app.open_stores();
    EXPECT_FALSE(rig.app.history);
    EXPECT_TRUE(fs::is_directory(cfg / "history.sqlite"));
    EXPECT_FALSE(fs::exists(cfg / "history.sqlite.bad"));
    ASSERT_EQ(rig.app.store_notices.size(), 1u);
    EXPECT_EQ(rig.app.store_notices[0].fr.rfind("history.sqlite : ouverture impossible : ", 0), 0u);
}

TEST(StoreOpening, TheDisplayPanelShowsTheNoticeUntilClicked) {
    test::Screen s;
    test::write_file(s.rig.home.config() / "library.sqlite", std::string(4096, 'x'));
    s.app.open_stores();
    s.frame();
    s.frame();
    const std::string text = "library.sqlite endommagée : mise de côté sous library.sqlite.bad";
    auto at = test::drawn_centre(s.main(), text);
    ASSERT_TRUE(at);
    s.click(*at);
    s.frame();
    EXPECT_TRUE(s.app.store_notices.empty());
    EXPECT_FALSE(test::drawn_centre(s.main(), text));
}

}  // namespace

// At start the stores are open before the saved state comes back, so a restored entry finds
// its loudness in the library at once; the saved capture source is put back after the state,
// and one that is gone is forgotten with a warning.
TEST(StartUp, StoresBeforeTheStateAndTheCaptureSourceAfter) {
    if (!test::have_pulse()) GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::PrivateSink sink;
    ASSERT_TRUE(sink.ok());
    test::TempHome home;
    test::TempDir music;
    fs::create_directories(home.config());
    const fs::path song = music.path() / "a.mp3";
    test::write_file(song, "x");
    {
        auto lib = library::Library::open_at(home.config() / "library.sqlite");
        ASSERT_TRUE(lib) << lib.error();
        ASSERT_TRUE((*lib)->add_folder(music.path()));
        ASSERT_TRUE((*lib)->set_loudness(song.string(), loudness::Loudness{-20.0, -1.0}));
        ASSERT_TRUE((*lib)->get_loudness(song.string()));
    }
    test::write_file(home.config() / "playlist.json",
                     nlohmann::json{{"tracks", {song.string()}},
                                    {"local_out", sink.description()},
                                    {"source_name", "kavri-no-such-source"},
                                    {"debug_log", true}}
                         .dump());
    dlog::init();
    dlog::clear();
    dlog::set_enabled(true);
    host::Headless h({900, 700}, test::app_font_options());
    std::unique_ptr<ui::App> app;
    if (auto made = test::app_in_frame(h))
        app = std::move(made.value());
    else
        ADD_FAILURE() << made.error();
    dlog::set_enabled(false);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->playlist.tracks.size(), 1u);
    EXPECT_TRUE(app->playlist.measured_ids.contains(app->playlist.tracks[0].id));
    EXPECT_FALSE(app->settings.source_name);
    auto at = [](const std::string& needle) {
        const auto lines = dlog::lines();
        for (size_t k = 0; k < lines.size(); ++k)
            if (lines[k].find(needle) != std::string::npos) return static_cast<long>(k);
        return -1L;
    };
    const long stores = at("[perf] base listen ouverte"),
               source = at("[src] ré-application impossible");
    EXPECT_GE(stores, 0);
    EXPECT_GT(source, stores);
    app->on_exit();
}
