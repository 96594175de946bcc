// The main window's station pieces through whole headless frames: the display panel's
// station lines, the playlist star and the status dots, read back from what was drawn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "radio/favorites.h"
#include "ui/drawn.h"
#include "ui/screen.h"
#include "ui/widgets.h"
#include "util/file_writer.h"

using test::Screen;

namespace {

// A station entry appended to the playlist; meta none: an entry without station data.
size_t add_station(ui::App& app, const std::string& url,
                   std::optional<radio::RadioMeta> meta = std::nullopt) {
    ui::Track t;
    t.name = meta ? meta->name : url;
    t.source.kind = ui::TrackSource::Radio{url};
    t.id = app.playlist.next_track_id++;
    if (meta) app.radio.meta[t.id] = *meta;
    app.playlist.tracks.push_back(std::move(t));
    return app.playlist.tracks.size() - 1;
}

radio::RadioMeta meta(std::string name, std::string codec, std::uint32_t kbps, std::string tags,
                      std::string country) {
    radio::RadioMeta m;
    m.uuid = "uuid-" + name;
    m.name = std::move(name);
    m.url = "http://127.0.0.1:9/s";
    m.codec = std::move(codec);
    m.bitrate = kbps;
    m.tags = std::move(tags);
    m.country = std::move(country);
    return m;
}

// The lines of the display panel from "Station" on, as one frame lays them out.
std::vector<std::string> station_lines(Screen& s) {
    for (int k = 0; k < 3; ++k)  // the panel takes its new height
        s.frame();
    std::vector<std::string> out;
    for (const auto& l : test::drawn_lines(s.main()))
        for (const char* p : {"Station : ", "Tags    : ", "Codec   : ", "Pays    : ", "Live    : "})
            if (l.starts_with(p)) out.push_back(l);
    return out;
}

ImU32 colour_of(Screen& s, const std::string& text) {
    auto g = test::find_drawn(test::drawn_glyphs(s.main()), text);
    return g ? g->front().col : 0;
}

}  // namespace

TEST(MainWindowRadio, StationLinesOfTheDisplayPanel) {
    struct Case {
        const char* name;
        std::optional<radio::RadioMeta> meta;
        std::optional<std::string> live;
        bool current_is_station;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"every line",
         meta("FIP %s {}", "MP3", 128, "jazz,éclectique", "France"),
         "Nina Simone - Sinnerman",
         true,
         {"Station : FIP %s {}", "Tags    : jazz,éclectique", "Codec   : MP3 128 kbps",
          "Pays    : France", "Live    : Nina Simone - Sinnerman"}},
        {"empty codec, tags and country, no live title",
         meta("Bare", "", 96, "", ""),
         std::nullopt,
         true,
         {"Station : Bare", "Codec   : ?"}},
        {"codec with bitrate 0",
         meta("Zero", "AAC", 0, "", "Deutschland"),
         "{}",
         true,
         {"Station : Zero", "Codec   : AAC 0 kbps", "Pays    : Deutschland", "Live    : {}"}},
        {"station entry without station data", std::nullopt, "Song", true, {}},
        {"a file is current", meta("Other", "MP3", 128, "pop", "France"), "Song", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s(1);
        const size_t i = add_station(s.app, "http://127.0.0.1:9/s", c.meta);
        s.app.playlist.current = c.current_is_station ? i : 0;
        s.rig.eng->stream = c.current_is_station;
        s.rig.eng->icy = c.live;
        EXPECT_EQ(station_lines(s), c.lines);
        if (c.lines.size() == 5) {
            const ui::Palette pal = s.app.palette();
            const ImU32 accent = ui::to_u32(pal.accent), dim = ui::to_u32(pal.accent_dim);
            EXPECT_EQ(colour_of(s, "Station : FIP"), accent);
            EXPECT_EQ(colour_of(s, "Tags    : jazz"), dim);
            EXPECT_EQ(colour_of(s, "Codec   : MP3"), dim);
            EXPECT_EQ(colour_of(s, "Pays    : France"), dim);
            EXPECT_EQ(colour_of(s, "Live    : Nina"), accent);
            EXPECT_TRUE(test::find_drawn(test::drawn_glyphs(s.main()), "[LIVE]"));
        }
    }
}

// A click on ☆ stars the station into radio.sqlite (giving it a local id first when it has
// none, saved with the entry), a second click on ★ removes it; neither changes the selection,
// while a click beside the star selects the row.
TEST(MainWindowRadio, StarClickTogglesTheFavourite) {
    Screen s(1);
    s.app.radio_init();
    s.app.radio_open_favorites();
    ASSERT_TRUE(s.app.radio.favstore);
    auto m = meta("Sans id", "MP3", 128, "", "");
    m.uuid.clear();
    const std::string url = "http://127.0.0.1:9/sans-id";
    m.url = url;
    const size_t i = add_station(s.app, url, m);
    s.frame();
    const auto row = s.row(i);
    ASSERT_TRUE(row);
    const float mid = (row->min.y + row->max.y) / 2;
    const ImVec2 star(row->min.x + 9, mid);
    const ui::Palette pal = s.app.palette();
    auto star_drawn = [&]() -> std::string {
        util::file_writer().flush();  // the store's answer to the click
        s.frame();                    // the toggle shows from the frame after it
        for (const auto& g : test::drawn_glyphs(s.main()))
            if ((g.cp == 0x2605 || g.cp == 0x2606) && g.min.x <= star.x && g.max.x >= star.x &&
                g.min.y <= mid && g.max.y >= mid) {
                const bool on = g.cp == 0x2605;
                EXPECT_EQ(g.col, ui::to_u32(on ? pal.accent : pal.accent_dim));
                return on ? "★" : "☆";
            }
        return "none";
    };
    auto stored = [&] {
        auto store = radio::FavStore::open_at(s.rig.home.config() / "radio.sqlite");
        EXPECT_TRUE(store);
        auto list = store.value()->list();
        EXPECT_TRUE(list);
        std::vector<std::string> ids;
        for (const auto& st : list.value())
            ids.push_back(st.stationuuid);
        return ids;
    };
    // The store is written by the radio's own thread: wait for the write to land.
    auto stored_becomes = [&](const std::vector<std::string>& want) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto ids = stored();
        while (ids != want && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ids = stored();
        }
        EXPECT_EQ(ids, want);
    };
    EXPECT_EQ(star_drawn(), "☆");

    s.click(star);
    const std::string id = radio::local_uuid(url);
    EXPECT_EQ(s.app.radio.meta.at(s.app.playlist.tracks[i].id).uuid, id);
    EXPECT_EQ(star_drawn(), "★");
    stored_becomes({id});
    EXPECT_FALSE(s.app.playlist.selected);
    const auto saved =
        nlohmann::json::parse(test::read_file(s.rig.home.config() / "playlist.json"));
    EXPECT_NE(saved.dump().find(id), std::string::npos);

    // Nine points from the centre is still the star; the edge is included.
    s.click(ImVec2(star.x + 9, mid));
    EXPECT_EQ(star_drawn(), "☆");
    stored_becomes({});
    EXPECT_FALSE(s.app.playlist.selected);

    for (int k = 0; k < 30; ++k)  // half a second: no double click
        s.frame();
    s.click(ImVec2(star.x + 10, mid));
    EXPECT_EQ(star_drawn(), "☆");
    EXPECT_EQ(s.app.playlist.selected, i);
}

TEST(MainWindowRadio, StatusDotFollowsTheEntry) {
    Screen s(2);  // a.mp3 (not measured), b.mp3 (measured)
    s.app.playlist.measured_ids.insert(s.app.playlist.tracks[1].id);
    auto with = [](radio::RadioStatus st) {
        auto m = meta("S", "MP3", 128, "", "");
        m.status = st;
        return m;
    };
    const size_t working = add_station(s.app, "http://w", with(radio::RadioStatus::Working));
    const size_t broken = add_station(s.app, "http://b", with(radio::RadioStatus::Broken));
    const size_t unknown = add_station(s.app, "http://u", with(radio::RadioStatus::Unknown));
    const size_t bare = add_station(s.app, "http://n");
    s.frame();
    const ui::Palette pal = s.app.palette();
    const ImU32 idle = IM_COL32(56, 56, 78, 255), accent = ui::to_u32(pal.accent);
    const std::vector<std::pair<size_t, ImU32>> cases = {
        {0, idle},       {1, accent},  {working, accent}, {broken, ui::to_u32(pal.danger)},
        {unknown, idle}, {bare, idle},
    };
    for (const auto& [i, want] : cases) {
        SCOPED_TRACE(i);
        const auto row = s.row(i);
        ASSERT_TRUE(row);
        const ImVec2 c(row->min.x + 27, (row->min.y + row->max.y) / 2);
        const auto cols = test::solid_colours_near(s.main(), c, 4.0f);
        ASSERT_FALSE(cols.empty());
        EXPECT_TRUE(std::all_of(cols.begin(), cols.end(), [&](ImU32 k) { return k == want; }))
            << std::hex << cols.front() << " != " << want;
    }
}
