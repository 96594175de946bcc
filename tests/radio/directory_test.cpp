/*
 * Exercises the radio directory client, from query building through fetching and parsing to the
 * error text a caller sees, then the JSON form of a station and the favourites store. Pure
 * functions are checked with tables of input and exact output. The network cases register handlers
 * on a local fake directory, pass its config to the client and read its request log afterwards for
 * count, timing and path. The store cases work on a SQLite file under a temporary home, which has
 * to exist before the store is opened.
 */
#include "radio/directory.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "radio/favorites.h"
#include "radio/fake_directory.h"
#include "radio/meta.h"
#include "support.h"

using namespace std::chrono_literals;

TEST(Directory, SearchUrlTable) {
    radio::DirectoryConfig cfg;
    cfg.base = "http://127.0.0.1:1";
    const std::string pre =
        cfg.base + "/json/stations/search?order=votes&reverse=true&hidebroken=true&hls=0";
    // The arguments follow the order of the query string, so a row reads like the URL it expects.
    // offset and limit appear in each expected query, while the others appear only when they carry
    // a value.
    auto q = [](std::string name, std::string tag, std::string cc, std::string codec,
                std::optional<std::uint32_t> br, std::uint64_t offset, std::uint64_t limit) {
        radio::SearchParams p;
        p.name = std::move(name);
        p.tag = std::move(tag);
        p.countrycode = std::move(cc);
        p.codec = std::move(codec);
        p.bitrate_min = br;
        p.offset = offset;
        p.limit = limit;
        return p;
    };
    // The rows fix when a filter counts as absent: the blank name "  " and a minimum bitrate of 0
    // add no parameter, and " rock " is trimmed to rock. Encoding follows form rules: in "a b&c"
    // the space becomes + and & becomes %26, so it cannot start a new parameter. "~" is escaped as
    // %7E while "*" stays as it is.
    struct Case {
        radio::SearchParams p;
        std::string query;
    } cases[] = {
        {q("", "jazz", "", "", std::nullopt, 0, 50), "&tag=jazz&offset=0&limit=50"},
        {q("  ", "", "", " rock ", std::nullopt, 0, 50), "&codec=rock&offset=0&limit=50"},
        {q("", "", "", "", 0, 0, 50), "&offset=0&limit=50"},
        {q("", "", "", "", 128, 50, 50), "&bitrateMin=128&offset=50&limit=50"},
        {q("a b&c", "t", "FR", "MP3", std::nullopt, 0, 5),
         "&name=a+b%26c&tag=t&countrycode=FR&codec=MP3&offset=0&limit=5"},
        {q("é~*", "", "", "", std::nullopt, 0, 50), "&name=%C3%A9%7E*&offset=0&limit=50"},
    };
    for (const auto& c : cases) {
        auto u = radio::search_url(cfg, c.p);
        ASSERT_TRUE(u);
        EXPECT_EQ(*u, pre + c.query);
    }
    // A base that cannot be split into scheme and host yields no URL at all, which is why callers
    // must test the result before using it.
    cfg.base = "no scheme";
    EXPECT_FALSE(radio::search_url(cfg, {}));
}

TEST(Directory, StationJsonTable) {
    // The first record has an unknown nested object and an unknown number, both to be skipped, and
    // a negative vote count. The second has only the three required fields, so the rest must take
    // their defaults.
    const std::string ok =
        R"([{"stationuuid":"u1","name":"A","url":"http://a","url_resolved":"http://r",)"
        R"("codec":"MP3","bitrate":128,"votes":-3,"country":"France","tags":"jazz,pop",)"
        R"("extra":{"x":[1,2]},"clickcount":5}, {"stationuuid":"u2","name":"B","url":"http://b"}])";
    auto s = radio::parse_stations(ok);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->size(), 2u);
    EXPECT_EQ((*s)[0].bitrate, 128u);
    EXPECT_EQ((*s)[0].votes, -3);
    EXPECT_EQ((*s)[0].tags, "jazz,pop");
    EXPECT_EQ((*s)[1].codec, "");
    EXPECT_EQ((*s)[1].bitrate, 0u);
    EXPECT_TRUE(radio::parse_stations("[]")->empty());

    struct Bad {
        const char* json;
        const char* error;
    } bad[] = {
        {R"([{"stationuuid":"u","name":"A"}])", "missing field `url` at line 1 column 31"},
        {R"([{"stationuuid":"u","name":"A","url":"x","bitrate":null}])",
         "invalid value for `bitrate`: expected u32 at line 1 column 55"},
        {R"([{"stationuuid":"u","name":"A","url":"x","bitrate":128.0}])",
         "invalid value for `bitrate`: expected u32 at line 1 column 57"},
        {R"([{"stationuuid":"u","name":"A","url":"x","bitrate":4294967296}])",
         "invalid value for `bitrate`: expected u32 at line 1 column 62"},
        {R"([{"stationuuid":"u","name":"A","url":"x","name":"B"}])",
         "duplicate field `name` at line 1 column 47"},
        {R"([{"stationuuid":"u","name":null,"url":"x"}])",
         "invalid type for `name`: expected a string at line 1 column 31"},
        {R"([{"stationuuid":"u","name":["A"],"url":"x"}])",
         "invalid type: expected a scalar value at line 1 column 28"},
        {R"({"stationuuid":"u"})", "invalid type: map, expected a sequence at line 1 column 1"},
        {R"([1])", "invalid type: expected a record at line 1 column 3"},
        {"[\n {\"stationuuid\":\"u\",\n  \"name\":\"A\"}\n]",
         "missing field `url` at line 3 column 13"},
    };
    for (const auto& b : bad) {
        auto r = radio::parse_stations(b.json);
        ASSERT_FALSE(r) << b.json;
        EXPECT_EQ(r.error(), b.error) << b.json;
    }
    // Text cut off in the middle is a syntax error rather than a record error, so only the
    // parser's general wording is checked.
    auto broken = radio::parse_stations("[{\"stationuuid\":");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();

    auto c = radio::parse_countries(R"([{"name":"France","iso_3166_1":"FR","stationcount":900}])");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[0], (radio::Country{"France", "FR", 900}));
    // A country needs its code and count as well; unlike a station's codec or bitrate they have no
    // default.
    EXPECT_FALSE(radio::parse_countries(R"([{"name":"France"}])"));
}

TEST(Directory, PlayUrlAndLocalUuid) {
    radio::Station s;
    s.url = "http://u";
    // A resolved address made only of whitespace counts as missing and falls back to url. One with
    // real content wins and is returned untrimmed, spaces included.
    s.url_resolved = "  \t";
    EXPECT_EQ(s.play_url(), "http://u");
    s.url_resolved = " http://r ";
    EXPECT_EQ(s.play_url(), " http://r ");
    EXPECT_EQ(radio::local_uuid(""), "local-cbf29ce484222325");
    // The suffix is the 64-bit FNV-1a hash of the text in hex. Another hash would give the same
    // text a different id.
    EXPECT_EQ(radio::local_uuid("a"), "local-af63dc4c8601ec8c");
}

TEST(Directory, RetryAndErrorTexts) {
    test::FakeDirectory dir;
    std::atomic<int> calls{0};
    dir.on("/json/stations/search", [&](const httplib::Request&, httplib::Response& res) {
        // Post-increment makes the first request see 0 and get the 503, while the second sees 1
        // and gets the list, so success proves exactly one retry.
        if (calls++ == 0) {
            res.status = 503;
            return;
        }
        res.set_content(R"([{"stationuuid":"u","name":"A","url":"http://a"}])", "application/json");
    });
    dir.on("/json/countries",
           [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    radio::SearchParams p;
    p.tag = "jazz";
    auto r = radio::search_with_retry(dir.config(), p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 1u);
    auto log = dir.log();
    ASSERT_EQ(log.size(), 2u);
    // Only a lower bound on the pause between attempts is checked, so a slow machine cannot fail
    // the test.
    EXPECT_GE(log[1].first - log[0].first, 450ms);

    auto c = radio::countries_with_retry(dir.config());
    ASSERT_FALSE(c);
    EXPECT_EQ(
        c.error(),
        "API countries : HTTP 503 Service Unavailable (retry : HTTP 503 Service Unavailable)");
    // Two requests from the search plus two from the countries call: a second failure ends the
    // attempts, and its text follows the first in brackets.
    EXPECT_EQ(dir.log().size(), 4u);
}

TEST(Directory, ErrorChains) {
    struct Case {
        net::Failure failure;
        const char* text;
    } cases[] = {
        {{"a", {}}, "a"},
        {{"a", {"b", "c"}}, "a → b → c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(radio::err_chain(c.failure), c.text);
    // A refused connection: the program's own words for it.
    auto r = radio::do_get<radio::Station>(radio::client(), "http://127.0.0.1:1/json/countries");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "connexion impossible");
    // Comparing addresses shows that each call returns the same shared client, not a new one.
    EXPECT_EQ(&radio::client(), &radio::client());
}

TEST(Directory, BrokenAnswersAndTheBodyCap) {
    test::FakeDirectory dir;
    dir.on("/json/countries", [](const httplib::Request&, httplib::Response& res) {
        // The body has 12 characters, so the parser runs out of input at column 13, the position
        // expected below.
        res.set_content("[{\"name\":\"x\"", "application/json");
    });
    dir.on("/json/stations/search", [](const httplib::Request&, httplib::Response& res) {
        // Leading spaces keep this valid JSON with an empty list, so only the size cap can reject
        // it: 2 MiB against the 1 MiB (1048576 bytes) given to the client below.
        res.set_content(std::string(2 * 1024 * 1024, ' ') + "[]", "application/json");
    });
    const auto cfg = dir.config();
    auto c = radio::do_get<radio::Country>(cfg.client(), cfg.base + "/json/countries");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().starts_with("réponse illisible → ")) << c.error();
    EXPECT_NE(c.error().find("line 1, column 13"), std::string::npos) << c.error();
    auto s = radio::do_get<radio::Station>(radio::Client{std::chrono::seconds(3), 1024 * 1024},
                                           *radio::search_url(cfg, {}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "réponse trop volumineuse (plus de 1048576 o)");
}

TEST(Directory, PlayReportPathIsOneEncodedSegment) {
    test::FakeDirectory dir;
    dir.on(R"(/json/url/(.*))", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    radio::report_play(dir.config(), "abc-123");
    // Left unescaped, the slashes would add path segments, and ? and # would end the path.
    // Encoded, the whole id stays one segment under /json/url/.
    radio::report_play(dir.config(), "../../x?y#z");
    auto log = dir.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].second, "/json/url/abc-123");
    EXPECT_EQ(log[1].second, "/json/url/..%2F..%2Fx%3Fy%23z");
}

TEST(RadioMeta, JsonTable) {
    radio::RadioMeta m{"u", "Näme \"q\"", "http://x", "MP3",
                       128, "France",     "a,b",      radio::RadioStatus::Working};
    const std::string j = m.to_json();
    // Comparing the whole string fixes the field order too. Quotes are escaped, while ä stays as
    // plain UTF-8.
    EXPECT_EQ(j, R"({"uuid":"u","name":"Näme \"q\"","url":"http://x","codec":"MP3","bitrate":128,)"
                 R"("country":"France","tags":"a,b","status":"Working"})");
    auto back = radio::RadioMeta::from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);

    // name and url are enough: the unknown votes is ignored and an absent status reads as Unknown.
    auto min = radio::RadioMeta::from_json(R"({"name":"N","url":"U","votes":3})");
    ASSERT_TRUE(min);
    EXPECT_EQ(*min, (radio::RadioMeta{"", "N", "U", "", 0, "", "", radio::RadioStatus::Unknown}));
    // Each row breaks one rule: status is case-sensitive, bitrate must be a whole number from 0 to
    // 4294967295, nothing may follow the object, url is required, keys may not repeat, name must
    // be a string and the top level must be an object.
    for (const char* bad : {
             R"({"name":"N","url":"U","status":"working"})",
             R"({"name":"N","url":"U","bitrate":128.0})",
             R"({"name":"N","url":"U","bitrate":-1})",
             R"({"name":"N","url":"U","bitrate":4294967296})",
             R"({"name":"N","url":"U"} x)",
             R"({"name":"N"})",
             R"({"name":"N","url":"U","url":"V"})",
             R"({"name":1,"url":"U"})",
             R"(["N","U"])",
         }) {
        EXPECT_FALSE(radio::RadioMeta::from_json(bad)) << bad;
    }
    radio::Station s;
    s.stationuuid = "id";
    s.name = "N";
    s.url = "http://u";
    s.url_resolved = " ";
    s.votes = 9;
    s.bitrate = 64;
    // The blank resolved address makes the station's url the one kept. Going back is lossy: votes
    // return as 0 and url_resolved as empty, because the metadata has no field for them.
    const auto fm = radio::RadioMeta::from_station(s);
    EXPECT_EQ(fm.url, "http://u");
    const auto ts = fm.to_station();
    EXPECT_EQ(ts.url_resolved, "");
    EXPECT_EQ(ts.votes, 0);
    EXPECT_EQ(ts.bitrate, 64u);
}

TEST(RadioFavorites, StoreRules) {
    test::TempHome home;
    auto store = radio::FavStore::open();
    ASSERT_TRUE(store) << store.error();
    auto& fs = *store.value();
    auto mk = [](std::string uuid, std::string name, std::string url, std::string res) {
        radio::Station s;
        s.stationuuid = std::move(uuid);
        s.name = std::move(name);
        s.url = std::move(url);
        s.url_resolved = std::move(res);
        s.codec = "MP3";
        s.bitrate = 128;
        return s;
    };
    radio::Station a = mk("u1", "Éb", "http://1", "");
    radio::Station b = mk("u2", "éa", "http://2", " http://2r");
    ASSERT_TRUE(fs.add(a));
    ASSERT_TRUE(fs.add(b));
    EXPECT_TRUE(fs.is_fav("u1"));
    EXPECT_FALSE(fs.is_fav("nope"));
    auto l = fs.list();
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 2u);
    // ASCII-only case folding: "Éb" (0xC3 0x89) sorts before "éa" (0xC3 0xA9).
    EXPECT_EQ((*l)[0].name, "Éb");
    // The store keeps the address to play, here the resolved one with its leading space, rather
    // than the station's original url.
    EXPECT_EQ((*l)[1].url, " http://2r");
    auto sorted = *l;
    // This sort also folds accented capitals, so É equals é and the second letter decides: "éa"
    // comes before "éb", the reverse of the store's own order.
    radio::sort_by_lower_name(sorted);
    EXPECT_EQ(sorted[0].name, "éa");

    // An upsert refreshes the data and keeps added_at.
    auto db = util::sqlite::Db::open(home.config() / "radio.sqlite");
    ASSERT_TRUE(db);
    // A second connection plants a recognisable time, so an upsert that rewrote added_at could not
    // go unnoticed.
    auto upd = db->exec("UPDATE stations SET added_at = 7 WHERE uuid = 'u1'");
    ASSERT_TRUE(upd) << upd.error();
    a.name = "Renamed";
    ASSERT_TRUE(fs.add(a));
    auto st = db->prepare("SELECT name, added_at FROM stations WHERE uuid = 'u1'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->text(0), "Renamed");
    EXPECT_EQ(*st->i64(1), 7);
    st->reset();  // ends the read, so the store can write again

    // Empty ids share one row.
    radio::Station e1 = mk("", "E1", "http://e1", ""), e2 = mk("", "E2", "http://e2", "");
    ASSERT_TRUE(fs.add(e1));
    ASSERT_TRUE(fs.add(e2));
    // u1, u2 and one row for the empty id, since the second add with that id replaced the first.
    EXPECT_EQ(fs.list()->size(), 3u);
    ASSERT_TRUE(fs.remove("u2"));
    // Removing an unknown id succeeds and changes nothing, so the count falls only from 3 to 2.
    ASSERT_TRUE(fs.remove("not there"));
    EXPECT_EQ(fs.list()->size(), 2u);
}

TEST(RadioFavorites, OpenFailures) {
    test::TempHome home;
    unsetenv("HOME");
    auto none = radio::FavStore::open();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "répertoire de config introuvable");
    // HOME has to be back before the next open, or that one would fail for the missing directory
    // instead of the damaged file.
    setenv("HOME", home.path().c_str(), 1);
    test::write_file(home.config() / "radio.sqlite", std::string(4096, 'x'));
    auto corrupt = radio::FavStore::open();
    // SQLite may notice a bad file header only at the first statement, not on opening, so the
    // failure may carry either prefix.
    ASSERT_FALSE(corrupt);
    EXPECT_TRUE(corrupt.error().starts_with("SQLite: ") ||
                corrupt.error().starts_with("init schema: "))
        << corrupt.error();
}
