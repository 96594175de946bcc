// Radio playback control against the fake engine: stream events, the watchdog and rollback,
// the prefetch rule, the recorder follow-up, favourites, and station entries in the state
// file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dlog.h"

#include "radio/events.h"
#include "ui/rig.h"

using namespace std::chrono_literals;

namespace {

radio::Station station(const std::string& name, const std::string& url, std::uint32_t kbps = 128) {
    radio::Station s;
    s.stationuuid = "uuid-" + name;
    s.name = name;
    s.url = url;
    s.bitrate = kbps;
    s.codec = "MP3";
    return s;
}

// An opened stream whose source plays silence forever.
radio::OpenedStream opened(std::uint64_t stream_id = 1) {
    struct Silence final : audio::Source {
        std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
            std::fill(out.begin(), out.end(), 0.0f);
            st = audio::ReadStatus::Ok;
            return out.size();
        }
        std::uint16_t channels() const noexcept override { return 2; }
        std::uint32_t sample_rate() const noexcept override { return 44100; }
    };
    auto q = std::make_shared<radio::BoundedQueue>(0);
    return radio::OpenedStream{std::make_unique<Silence>(),
                               radio::StreamAbort(q, std::make_shared<std::atomic<bool>>(false)),
                               std::make_shared<backend::StreamTitle>(), "mp3", stream_id};
}

// Adds a station entry without opening it.
size_t add_station(test::Rig& r, const radio::Station& s) {
    ui::Track t;
    t.name = s.name;
    t.source.kind = ui::TrackSource::Radio{s.play_url()};
    t.id = r.app.playlist.next_track_id++;
    r.app.radio.meta[t.id] = radio::RadioMeta::from_station(s);
    r.app.playlist.tracks.push_back(std::move(t));
    return r.app.playlist.tracks.size() - 1;
}

radio::RadioStatus status_of(test::Rig& r, size_t i) {
    return r.app.radio.meta.at(r.app.playlist.tracks[i].id).status;
}

}  // namespace

TEST(RadioControl, PrefetchTable) {
    struct Case {
        std::optional<std::uint32_t> kbps;
        float secs;
        std::uint64_t bytes;
    } cases[] = {
        {0, 5.0f, 65536 * 5},
        {std::nullopt, 5.0f, 65536 * 5},
        {1000, 2.9f, 256000},
        {128, 0.5f, 65536},
        {128, std::nanf(""), 65536},
        {4294967295u, 30.0f, 32u * 1024 * 1024},
        {128, 1e30f, 32u * 1024 * 1024},
    };
    for (const auto& c : cases)
        EXPECT_EQ(radio::prefetch_bytes(c.kbps, c.secs), c.bytes) << c.secs;
}

TEST(RadioControl, StreamEventTable) {
    test::Rig r(2);
    r.play(0);  // a file plays
    const size_t s = add_station(r, station("S", "http://s"));
    const auto id = r.app.playlist.tracks[s].id;

    // Unknown entry: dropped.
    r.app.on_stream_event(radio::StreamEvent{9999, opened()});
    EXPECT_EQ(r.eng->loaded, "a.mp3");

    // Not the pending entry (the user picked a file meanwhile): dropped.
    r.app.playlist.radio_pending.reset();
    r.app.on_stream_event(radio::StreamEvent{id, opened()});
    EXPECT_EQ(r.eng->loaded, "a.mp3");

    // An error: the file keeps playing, the row turns red, the search tab shows the text.
    r.app.playlist.radio_pending = s;
    r.app.playlist.radio_prev = 0;
    r.app.on_stream_event(radio::StreamEvent{id, util::err("flux : HTTP 404 Not Found")});
    EXPECT_EQ(r.eng->loaded, "a.mp3");
    EXPECT_EQ(r.app.playlist.current, 0u);
    EXPECT_EQ(status_of(r, s), radio::RadioStatus::Broken);
    EXPECT_EQ(r.app.radio.error, "Flux « S » injoignable : flux : HTTP 404 Not Found");
    EXPECT_FALSE(r.app.playlist.radio_prev);

    // Accepted: the station becomes current and working.
    r.app.playlist.radio_pending = s;
    r.app.radio.opening.insert(id);
    r.app.on_stream_event(radio::StreamEvent{id, opened()});
    EXPECT_EQ(r.eng->loaded, "S");
    EXPECT_EQ(r.app.playlist.current, s);
    EXPECT_EQ(r.app.playlist.selected, s);
    EXPECT_EQ(status_of(r, s), radio::RadioStatus::Working);
    EXPECT_TRUE(r.app.radio.stream);
    EXPECT_FALSE(r.app.radio.opening.count(id));

    // Refused by the engine: rollback to the previous entry, without reloading it.
    const size_t t = add_station(r, station("T", "http://t"));
    r.eng->refuse.insert("T");
    r.app.playlist.radio_pending = t;
    r.app.playlist.radio_prev = s;
    r.app.on_stream_event(radio::StreamEvent{r.app.playlist.tracks[t].id, opened()});
    EXPECT_EQ(status_of(r, t), radio::RadioStatus::Broken);
    EXPECT_EQ(r.app.playlist.current, s);
    EXPECT_EQ(r.app.radio.error, "Flux « T » illisible : source refusée");
}

TEST(RadioControl, OpeningTwiceIsRefusedAndStopCancels) {
    test::Rig r(1);
    r.app.radio_init();
    const size_t s = add_station(r, station("S", "http://127.0.0.1:1/none"));
    r.app.start_radio_stream(s);
    EXPECT_EQ(r.app.playlist.radio_pending, s);
    EXPECT_EQ(r.app.radio.opening.size(), 1u);
    r.app.start_radio_stream(s);  // logged and ignored
    EXPECT_EQ(r.app.radio.opening.size(), 1u);
    r.app.transport_stop(false);
    EXPECT_FALSE(r.app.playlist.radio_pending);
    // The failed opening's answer arrives later and changes nothing.
    for (int k = 0; k < 200 && !r.app.radio.opening.empty(); ++k) {
        r.app.take_radio_events();
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(r.app.radio.opening.empty());
    EXPECT_EQ(status_of(r, s), radio::RadioStatus::Unknown);
}

TEST(RadioControl, WatchdogAndRollback) {
    // With a previous entry: it becomes current and is loaded again.
    {
        test::Rig r(2);
        const size_t s = add_station(r, station("S", "http://s"));
        r.app.playlist.radio_pending = s;
        r.app.playlist.radio_prev = 0;
        r.app.on_stream_event(radio::StreamEvent{r.app.playlist.tracks[s].id, opened()});
        r.app.playlist.radio_prev = 0;
        r.eng->silent = 5;  // the decoder gives nothing
        r.eng->clear();
        r.app.stream_watchdog();
        EXPECT_EQ(status_of(r, s), radio::RadioStatus::Broken);
        EXPECT_EQ(r.app.playlist.current, 0u);
        EXPECT_FALSE(r.app.radio.stream);
        EXPECT_EQ(r.eng->calls, std::vector<std::string>{"load a.mp3"});
    }
    // Without one: relaunch within 60 s of the first relaunch, then stop.
    {
        test::Rig r(0);
        const size_t s = add_station(r, station("S", "http://127.0.0.1:1/s"));
        const auto id = r.app.playlist.tracks[s].id;
        auto accept = [&] {
            r.app.playlist.radio_pending = s;
            r.app.radio.opening.erase(id);
            r.app.on_stream_event(radio::StreamEvent{id, opened()});
        };
        accept();
        r.eng->silent = 6;
        r.app.stream_watchdog();  // relaunch 1 (no runtime: the opening is refused at once)
        EXPECT_TRUE(r.app.playlist.radio_relaunch);
        EXPECT_EQ(r.app.playlist.radio_pending, s);
        r.advance(30);
        r.app.playlist.radio_pending = s;
        r.app.radio.opening.erase(id);
        r.app.radio_rollback("S", true);  // within the window: again
        EXPECT_TRUE(r.app.playlist.radio_relaunch);
        EXPECT_EQ(r.app.playlist.radio_pending, s);
        r.advance(31);
        r.eng->clear();
        r.app.radio_rollback("S", true);  // past it: stop
        EXPECT_FALSE(r.app.playlist.radio_relaunch);
        EXPECT_EQ(r.eng->calls, std::vector<std::string>{"stop"});
    }
}

TEST(RadioControl, RecorderFollowUp) {
    test::Rig r(1);
    const auto folder = r.home.path() / "rec";
    r.app.settings.rec_dir = folder;
    const size_t s = add_station(r, station("S", "http://s"));
    r.app.playlist.radio_pending = s;
    r.app.on_stream_event(radio::StreamEvent{r.app.playlist.tracks[s].id, opened(77)});
    r.eng->icy = "A";
    r.app.rec_click();
    ASSERT_TRUE(r.app.recording());
    EXPECT_EQ(r.app.radio.rec_last_title, "A");
    std::vector<std::uint8_t> bytes{1, 2, 3};
    r.app.radio.recorder->write(77, bytes);  // the followed stream is the accepted one
    EXPECT_EQ(r.app.radio.recorder->bytes(), 3u);
    EXPECT_TRUE(r.app.recorder_follow_up());  // same title: nothing
    r.eng->icy.reset();
    r.app.recorder_follow_up();  // the title goes away: forgotten, no rotation
    EXPECT_FALSE(r.app.radio.rec_last_title);
    r.eng->icy = "B";
    r.app.recorder_follow_up();  // the next title rotates
    EXPECT_EQ(r.app.radio.rec_last_title, "B");
    r.app.radio.recorder->write(77, bytes);
    r.eng->stream = false;  // leaving radio playback
    EXPECT_FALSE(r.app.recorder_follow_up());
    EXPECT_FALSE(r.app.recording());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].ends_with("-A_partial_.mp3")) << names[0];
    EXPECT_TRUE(names[1].ends_with("-B_partial_.mp3")) << names[1];
}

TEST(RadioControl, StationEntriesRoundTripThroughTheStateFile) {
    std::string saved;
    {
        test::Rig r(1);
        radio::Station s = station("Radio \"X\" %s {}", "http://x");
        s.url_resolved = " http://x-res ";
        r.app.play_radio(s);
        ASSERT_EQ(r.app.playlist.tracks.size(), 2u);
        r.app.play_radio(s);  // the same address: the same entry
        ASSERT_EQ(r.app.playlist.tracks.size(), 2u);
        EXPECT_EQ(*r.app.playlist.tracks[1].source.radio(), " http://x-res ");
        r.app.set_radio_status(1, radio::RadioStatus::Working);
        r.app.save_state();
        saved = test::read_file(r.home.config() / "playlist.json");
        EXPECT_NE(saved.find(R"("radio:{\"uuid\":\"uuid-Radio \\\"X\\\" %s {}\",\"name\")"),
                  std::string::npos)
            << saved;
        // A broken entry next to a good one: only the good one comes back.
        auto pos = saved.find("\"radio:");
        saved.insert(pos, "\"radio:{\\\"name\\\":1}\",");
        test::Rig r2(0);
        test::write_file(r2.home.config() / "playlist.json", saved);
        r2.app.restore_state();
        ASSERT_EQ(r2.app.playlist.tracks.size(), 2u)
            << saved << "\n"
            << test::read_file(r2.home.config() / "playlist.json");
        EXPECT_EQ(r2.app.playlist.tracks[1].name, "Radio \"X\" %s {}");
        const auto& m = r2.app.radio.meta.at(r2.app.playlist.tracks[1].id);
        EXPECT_EQ(m.status, radio::RadioStatus::Working);
        EXPECT_EQ(m.url, " http://x-res ");
        r2.app.remove_track(1);
        EXPECT_TRUE(r2.app.radio.meta.empty());
    }
}

TEST(RadioControl, FavouritesAndTheStar) {
    test::Rig r(0);
    r.app.radio_init();
    r.app.radio_open_favorites();
    ASSERT_TRUE(r.app.radio.favstore);
    const size_t s = add_station(r, station("Éb", "http://b"));
    r.app.radio.meta.at(r.app.playlist.tracks[s].id).uuid.clear();  // no directory id
    r.app.star_entry(s);
    r.settle();
    const std::string uuid = r.app.radio.meta.at(r.app.playlist.tracks[s].id).uuid;
    EXPECT_EQ(uuid, radio::local_uuid("http://b"));
    EXPECT_TRUE(r.app.is_radio_fav(uuid));
    r.app.toggle_fav(station("éa", "http://a"));
    r.settle();
    ASSERT_EQ(r.app.radio.favs.size(), 2u);
    EXPECT_EQ(r.app.radio.favs[0].name, "éa");  // Unicode lower case after a toggle
    EXPECT_TRUE(r.app.radio.favs_dirty);
    r.app.reload_favs_if_dirty();
    r.settle();
    EXPECT_EQ(r.app.radio.favs[0].name, "Éb");  // the store's order after a reload
    r.app.star_entry(s);                        // removes it again
    r.settle();
    EXPECT_FALSE(r.app.is_radio_fav(uuid));
}

#include "ui/radio_window.h"
#include "ui/screen.h"
#include "ui/drawn.h"

TEST(RadioWindow, TextsAndBitrateField) {
    struct Case {
        const char* in;
        std::uint32_t out;
    } cases[] = {{"128 kbps", 0},   {"+96", 96}, {" 64 ", 64},
                 {"", 0},           {"-5", 0},   {"4294967295", 4294967295u},
                 {"4294967296", 0}, {"++1", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ui::parse_bitrate(c.in), c.out) << c.in;

    radio::Station s;
    s.codec = "AAC";
    EXPECT_EQ(ui::fav_detail(s), "AAC 0k");
    s.codec.clear();
    s.bitrate = 96;
    EXPECT_EQ(ui::fav_detail(s), "? 96k");
    s.bitrate = 0;
    EXPECT_EQ(ui::fav_detail(s), "");
    s.country = "France";
    s.codec = "MP3";
    s.bitrate = 128;
    EXPECT_EQ(ui::result_detail(s), "France MP3 128k");
    s.country.clear();
    EXPECT_EQ(ui::result_detail(s), "MP3 128k");

    const auto& en = ui::tr(1);
    const auto& fr = ui::tr(0);
    EXPECT_EQ(ui::search_status(en, false, 62, false), "62 stations cached — end of list");
    EXPECT_EQ(ui::search_status(en, false, 50, true), "50 stations cached");
    EXPECT_EQ(ui::search_status(fr, true, 50, true), "Chargement… (50 stations en cache)");
    EXPECT_EQ(ui::search_status(en, false, 0, false), "");
}

TEST(RadioWindow, PagingThroughSearchEvents) {
    test::Rig r(0);
    r.app.radio_init();
    r.app.radio.directory.base = "http://127.0.0.1:1";  // never answers: events are injected
    r.app.radio_search(false);
    const auto gen = *r.app.radio.search_pending;
    std::vector<radio::Station> page(50, station("x", "http://x"));
    r.app.on_search_event(radio::SearchEvent{gen + 100, page});  // stale: dropped
    EXPECT_TRUE(r.app.radio.results.empty());
    r.app.on_search_event(radio::SearchEvent{gen, page});
    EXPECT_EQ(r.app.radio.results.size(), 50u);
    EXPECT_TRUE(r.app.radio.search_more);
    r.app.radio_search(true);
    r.app.on_search_event(
        radio::SearchEvent{*r.app.radio.search_pending, std::vector<radio::Station>(12)});
    EXPECT_EQ(r.app.radio.results.size(), 62u);
    EXPECT_FALSE(r.app.radio.search_more);
    EXPECT_EQ(ui::search_status(ui::tr(1), r.app.radio.search_busy, 62, r.app.radio.search_more),
              "62 stations cached — end of list");
    r.app.radio_search(false);
    r.app.on_search_event(
        radio::SearchEvent{*r.app.radio.search_pending, util::err("API search : HTTP 503")});
    EXPECT_EQ(r.app.radio.error, "API search : HTTP 503");
}

TEST(RadioWindow, DrawsBothTabsWithOutsideTextsLiterally) {
    test::Screen s(1);
    auto& app = s.app;
    for (int k = 0; k < 5000; ++k) {
        auto st =
            station(k % 2 ? "%s {} {0} %n" : std::string(500, 'W'), "http://x" + std::to_string(k));
        app.radio.results.push_back(st);
    }
    app.set_favs({station("%s fav\x01", "http://f")});
    app.radio.error = "Flux « {} » injoignable : %s";
    app.toggle_window(ui::Win::Radio, "webradio", "bouton");
    // Texts that look like format strings come out as they are (blanks aside).
    auto shows = [&](const std::string& text) {
        host::Window* w = s.h.window(ui::spec_of(ui::Win::Radio).id);
        return w && test::find_drawn(test::drawn_glyphs(*w), text).has_value();
    };
    for (int k = 0; k < 3; ++k)
        s.frame();
    EXPECT_TRUE(shows("%s fav"));
    app.radio.tab_search = true;
    for (int k = 0; k < 3; ++k)
        s.frame();
    // The search tab's first look searches, which here (no directory runtime) says so; the
    // station error is set again once it has.
    app.radio.error = "Flux « {} » injoignable : %s";
    for (int k = 0; k < 2; ++k)
        s.frame();
    EXPECT_TRUE(shows("%s {} {0} %n"));
    EXPECT_TRUE(shows("WWWWWWWWWW"));
    EXPECT_TRUE(shows("Flux « {} » injoignable : %s"));
}

// The search form's rows wrap: in a narrow window every item stays inside the window's width,
// on as many lines as it takes and in its order; in a wide one the items of a row share lines.
TEST(RadioWindow, SearchFormRowsWrapToTheWidth) {
    test::Screen s(1);
    auto& app = s.app;
    app.radio.tab_search = true;
    app.radio.query_tag = "rock";
    app.toggle_window(ui::Win::Radio, "webradio", "bouton");
    s.frame();
    // Each item by a text it draws: labels, the combo's value, the fields' texts and hints,
    // then the button.
    const std::vector<std::string> items = {"PAYS",       "FR",        "TAGS",      "rock",
                                            "CODEC",      "mp3…",      "BITRATE ≥", "0",
                                            "RECHERCHER", "RECHERCHER"};
    struct Placed {
        float x0, x1, y;
    };
    auto layout = [&](ImVec2 size, float& width, float& right_most) {
        host::Window* w = s.reopen(ui::Win::Radio, size);
        EXPECT_NE(w, nullptr);
        std::vector<Placed> out;
        if (!w) return out;
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w->context());
        width = ImGui::GetIO().DisplaySize.x;
        right_most = 0;
        const ImDrawData* dd = ImGui::GetDrawData();
        for (int l = 0; dd && dd->Valid && l < dd->CmdListsCount; ++l)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
                right_most = std::max(right_most, v.pos.x);
        ImGui::SetCurrentContext(prev);
        // The items in order, each searched after the previous one.
        const auto glyphs = test::drawn_glyphs(*w);
        size_t from = 0;
        for (const std::string& text : items) {
            std::vector<unsigned> want;
            for (const char* p = text.c_str(); *p;) {
                unsigned c = 0;
                p += ImTextCharFromUtf8(&c, p, nullptr);
                if (c != ' ') want.push_back(c);
            }
            size_t i = from;
            for (; i + want.size() <= glyphs.size(); ++i) {
                size_t k = 0;
                while (k < want.size() && glyphs[i + k].cp == want[k])
                    ++k;
                if (k == want.size()) break;
            }
            if (i + want.size() > glyphs.size()) {
                ADD_FAILURE() << "not drawn: " << text << " at width " << size.x;
                return std::vector<Placed>{};
            }
            out.push_back({glyphs[i].min.x, glyphs[i + want.size() - 1].max.x, glyphs[i].pen.y});
            from = i + want.size();
        }
        return out;
    };
    auto line_of = [](const std::vector<Placed>& p) {
        std::vector<int> out;
        for (size_t k = 0; k < p.size(); ++k)
            out.push_back(k == 0 ? 0 : out.back() + (p[k].y > p[k - 1].y + 1.0f ? 1 : 0));
        return out;
    };

    float width = 0, right = 0;
    const auto narrow = layout({330, 460}, width, right);
    ASSERT_EQ(narrow.size(), items.size());
    // Nothing drawn past the window's right edge (its border's smoothing aside).
    EXPECT_LE(right, width + 1.0f);
    for (size_t k = 0; k < narrow.size(); ++k) {
        EXPECT_LE(narrow[k].x1, width) << items[k];
        if (k > 0) {
            EXPECT_GE(narrow[k].y, narrow[k - 1].y - 1.0f) << items[k];  // never above
        }
    }

    const auto wide = layout({900, 460}, width, right);
    ASSERT_EQ(wide.size(), items.size());
    EXPECT_LE(right, width + 1.0f);
    // Country, tags, codec with bitrate, name with the button: four lines.
    EXPECT_EQ(line_of(wide), (std::vector<int>{0, 0, 1, 1, 2, 2, 2, 2, 3, 3}));
    // The narrow form takes more lines than the wide one.
    EXPECT_GT(line_of(narrow).back(), line_of(wide).back());
}

// radio.sqlite decides whether a click adds or removes, in the order of the clicks; the list
// and the star follow once the write is made. Two quick toggles end off in both, and a read of
// the store queued before a toggle (the window's opening) does not take that toggle back.
TEST(RadioControl, FavouriteWritesFollowTheStoreInOrder) {
    test::Rig r(0);
    r.app.radio_init();
    r.app.radio_open_favorites();
    ASSERT_TRUE(r.app.radio.favstore);
    auto& store = *r.app.radio.favstore;
    const auto fip = station("FIP", "http://fip");
    {
        test::WriterHold hold;
        r.app.toggle_fav(fip);
        r.app.toggle_fav(fip);
        r.app.take_store_replies();
        EXPECT_FALSE(r.app.is_radio_fav(fip.stationuuid));  // nothing written yet
    }
    r.settle();
    EXPECT_FALSE(store.is_fav(fip.stationuuid));
    EXPECT_TRUE(r.app.radio.favs.empty());

    r.app.reload_favs_if_dirty();  // reads the store before the toggle below is written
    r.app.toggle_fav(fip);
    r.settle();
    EXPECT_TRUE(store.is_fav(fip.stationuuid));
    ASSERT_EQ(r.app.radio.favs.size(), 1u);
    EXPECT_TRUE(r.app.is_radio_fav(fip.stationuuid));
}

// When the list in memory and radio.sqlite disagree, the store decides: a station the store
// holds but the list lacks is removed by the click, one the list shows but the store lost is
// added (refreshed).
TEST(RadioControl, TheStoreDecidesWhenTheListDisagrees) {
    test::Rig r(0);
    r.app.radio_init();
    r.app.radio_open_favorites();
    ASSERT_TRUE(r.app.radio.favstore);
    auto& store = *r.app.radio.favstore;
    const auto in_store = station("Stored", "http://s"), in_list = station("Listed", "http://l");
    ASSERT_TRUE(store.add(in_store).ok());
    r.app.set_favs({in_list});
    EXPECT_FALSE(r.app.is_radio_fav(in_store.stationuuid));
    EXPECT_TRUE(r.app.is_radio_fav(in_list.stationuuid));

    r.app.toggle_fav(in_store);
    r.app.toggle_fav(in_list);
    r.settle();
    EXPECT_FALSE(store.is_fav(in_store.stationuuid));
    EXPECT_TRUE(store.is_fav(in_list.stationuuid));
    EXPECT_FALSE(r.app.is_radio_fav(in_store.stationuuid));
    EXPECT_TRUE(r.app.is_radio_fav(in_list.stationuuid));
    ASSERT_EQ(r.app.radio.favs.size(), 1u);
    EXPECT_EQ(r.app.radio.favs[0].name, "Listed");
}

// A write the store refuses is logged and leaves the list as it was, marked for a reload; the
// writes around it stand.
TEST(RadioControl, RefusedFavouriteWritesPutTheListBack) {
    dlog::init();
    dlog::clear();
    dlog::set_enabled(true);
    test::Rig r(0);
    r.app.radio_init();
    r.app.radio_open_favorites();
    ASSERT_TRUE(r.app.radio.favstore);
    const auto keep = station("Keep", "http://k"), bad = station("Bad", "http://b"),
               good = station("Good", "http://g");
    r.app.toggle_fav(keep);
    r.settle();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((r.home.config() / "radio.sqlite").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(
            sqlite3_exec(db,
                         "CREATE TRIGGER no_bad BEFORE INSERT ON stations "
                         "WHEN NEW.uuid = 'uuid-Bad' BEGIN SELECT RAISE(ABORT, 'refusée'); END;"
                         "CREATE TRIGGER no_delete BEFORE DELETE ON stations "
                         "BEGIN SELECT RAISE(ABORT, 'refusée'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    r.app.toggle_fav(bad);
    r.app.toggle_fav(keep);
    r.app.toggle_fav(good);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& f : r.app.radio.favs)
            out.push_back(f.name);
        return out;
    };
    r.settle();
    EXPECT_EQ(names(), (std::vector<std::string>{"Good", "Keep"}));
    EXPECT_TRUE(r.app.is_radio_fav(keep.stationuuid));
    EXPECT_FALSE(r.app.is_radio_fav(bad.stationuuid));
    std::vector<std::string> refused;
    for (const auto& l : dlog::lines())
        if (l.find("favorite non enregistrée") != std::string::npos) refused.push_back(l);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0].find("Bad (refusée)"), std::string::npos) << refused[0];
    EXPECT_NE(refused[1].find("Keep (refusée)"), std::string::npos) << refused[1];
    dlog::set_enabled(false);
}

#include "radio/radio_fixtures.h"
#include "radio/stream_server.h"

// A station that accepts every connection, sends its start buffer and then nothing: each
// relaunch is accepted and falls silent again. It is relaunched only within the window that
// its first relaunch opened, then stopped with its error shown; the recording it was making
// leaves no empty file. The app's clock stands in for the watchdog's seconds.
TEST(RadioControl, ADeadStationIsGivenUpAndLeavesNoEmptyFile) {
    test::ConnScript script;
    script.audio = test::mp3_tone(440, 4).substr(0, 48000);
    script.stall_at_end = true;
    test::StreamServer server({script});
    test::Rig r(0);
    r.app.radio_init();
    r.app.settings.rec_dir = r.home.path() / "rec";
    const size_t s = add_station(r, station("Dead", server.url()));
    const auto id = r.app.playlist.tracks[s].id;
    r.app.start_transition_to(s);
    // Takes the opening's answer; false when it was not a stream the engine took.
    auto accepted = [&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (r.app.radio.opening.count(id) && std::chrono::steady_clock::now() < until) {
            r.app.take_radio_events();
            std::this_thread::sleep_for(5ms);
        }
        return r.app.radio.stream.has_value();
    };
    int relaunches = 0;
    ASSERT_TRUE(accepted());
    r.app.rec_click();
    ASSERT_TRUE(r.app.recording());
    for (; relaunches < 40; ++relaunches) {
        r.eng->silent = 6;
        r.advance(6);
        r.eng->clear();
        r.app.stream_watchdog();
        if (!r.app.radio.opening.count(id)) break;  // given up: nothing reopens
        ASSERT_TRUE(accepted()) << "relaunch " << relaunches;
        r.eng->silent = 0;
        r.app.recorder_follow_up();
    }
    // The window is 60 s from the first relaunch; each one here takes 6 s.
    EXPECT_LE(relaunches, 11);
    EXPECT_EQ(r.eng->calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(server.connections(), static_cast<std::size_t>(relaunches) + 1);
    EXPECT_EQ(status_of(r, s), radio::RadioStatus::Broken);
    EXPECT_EQ(r.app.radio.error,
              "Flux « Dead » injoignable : décodeur en panne (aucun échantillon depuis 6 s)");
    r.app.rec_click();
    EXPECT_FALSE(r.app.recording());
    for (const auto& e : std::filesystem::directory_iterator(r.home.path() / "rec"))
        EXPECT_GT(std::filesystem::file_size(e.path()), 0u) << e.path();
}
