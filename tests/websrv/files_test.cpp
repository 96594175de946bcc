// The web server's pure parts: the path check, the client's files, the JSON answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "support.h"
#include "websrv.h"

namespace {

namespace fs = std::filesystem;

std::string outcome(const std::variant<websrv::Authorized, websrv::Refusal>& v) {
    if (const auto* a = std::get_if<websrv::Authorized>(&v)) {
        return "ok " + a->canonical.filename().string() + " via " + a->entry;
    }
    return std::to_string(std::get<websrv::Refusal>(v).status);
}

TEST(WebPathCheck, CanonicalRequestAgainstCanonicalEntries) {
    test::TempDir tmp;
    // Resolved first, so that the only links in the paths below are the two made here.
    const fs::path d = fs::canonical(tmp.path());
    fs::create_directories(d / "music" / "sub");
    fs::create_directories(d / "other");
    for (auto f : {"music/a.mp3", "music/sub/b.mp3", "other/secret.mp3", "music/gone.mp3"}) {
        test::write_file(d / f, "x");
    }
    fs::create_directory_symlink(d / "music", d / "link");  // a linked folder
    fs::create_symlink(d / "other" / "secret.mp3", d / "music" / "alias.mp3");
    const std::string a = (d / "music/a.mp3").string();
    // b.mp3 is listed only through the link. A request for music/sub/b.mp3 still matches, since
    // both resolve to the same file, and the entry comes back as it was listed.
    const std::string b_via_link = (d / "link/sub/b.mp3").string();
    const std::string alias = (d / "music/alias.mp3").string();
    const std::string gone = (d / "music/gone.mp3").string();
    const std::vector<std::string> list = {gone, a, b_via_link, alias};
    // Removed before the checks but still first in the list, so lookups that match a later entry
    // have to get past one that no longer resolves.
    fs::remove(d / "music/gone.mp3");

    struct Case {
        std::vector<std::string> list;
        std::string request;
        std::string want;
    };
    const std::string D = d.string();
    // Existence is settled before the list is consulted: a deleted file gives 404 although listed,
    // while an existing one gives 403 against an empty list. The NUL case is built with
    // std::string(1, '\0') because a C string would end there and name a.mp3 itself.
    const Case cases[] = {
        {list, a, "ok a.mp3 via " + a},
        // Other forms of a listed file: relative segments, a link, repeated slashes.
        {list, D + "/music/sub/../a.mp3", "ok a.mp3 via " + a},
        {list, D + "//music///a.mp3", "ok a.mp3 via " + a},
        {list, D + "/link/a.mp3", "ok a.mp3 via " + a},
        {list, D + "/music/sub/b.mp3", "ok b.mp3 via " + b_via_link},
        // A listed link grants its target, under the target's name too.
        {list, D + "/other/secret.mp3", "ok secret.mp3 via " + alias},
        // Not listed, or leaving the folder: 403; not there: 404, listed or not.
        {{a}, D + "/other/secret.mp3", "403"},
        {{a}, D + "/music/../other/secret.mp3", "403"},
        {{a}, D + "/music/sub/../../other/secret.mp3", "403"},
        {list, gone, "404"},
        {list, D + "/music/none.mp3", "404"},
        {list, "", "404"},
        {list, a + std::string(1, '\0') + "x", "404"},
        {list, D + "/music/%2e%2e/other/secret.mp3", "404"},  // never decoded here
        {{}, a, "403"},
        {{}, "/", "403"},
        // The dead entry is skipped and a later one matches.
        {{gone, "", a}, a, "ok a.mp3 via " + a},
        // A relative entry resolves against the working folder.
        {{"relative/none"}, a, "403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(outcome(websrv::authorized_path(c.list, c.request)), c.want);
    }
}

TEST(WebFiles, MimeTable) {
    // The type comes from what follows the last dot, compared with case: a.b.js counts as js and
    // PIC.JPG is unknown. A name without a dot is looked up whole, which is why plain "html" has a
    // type and "noext" falls back to the default.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"Kavri.js", "text/javascript"},
        {"a.wasm", "application/wasm"},
        {"s.css", "text/css"},
        {"i.svg", "image/svg+xml"},
        {"i.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"a.b.js", "text/javascript"},
        {"noext", "application/octet-stream"},
        {"dot.", "application/octet-stream"},
        {"PIC.JPG", "application/octet-stream"},
        {"INDEX.HTML", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (auto [name, type] : cases)
        EXPECT_EQ(websrv::mime_for(name), type) << name;
}

TEST(WebFiles, FallbackLooksNamesUpExactly) {
    std::vector<std::string> names;
    for (const auto& a : websrv::assets())
        names.emplace_back(a.name);
    // Compares the order as well as the names, with capitals before small letters; an asset added
    // to the client must be added here too.
    EXPECT_EQ(names, (std::vector<std::string>{"Kavri.js", "index.html", "kavri-stream.js"}));

    // Leading slashes and the query are dropped, and an empty rest means index.html. A segment
    // that is exactly ".." gives 403, even where the rest of the path matches nothing; "..." is an
    // ordinary unknown name, so 404. "/..?x" is 403 only because the query is cut before the
    // segments are checked. Percent escapes stay as they are: "%2e%2e" is not "..".
    const std::pair<const char*, int> cases[] = {
        {"/", 200},
        {"//", 200},
        {"", 200},
        {"/index.html", 200},
        {"/index.html?x=1", 200},
        {"//index.html", 200},
        {"/Kavri.js", 200},
        {"/kavri-stream.js", 200},
        {"/INDEX.HTML", 404},
        {"/index%2Ehtml", 404},
        {"/sub/index.html", 404},
        {"/.../", 404},
        {"/api/other", 404},
        {"/api/playlist/", 404},
        {"/../index.html", 403},
        {"/a/../index.html", 403},
        {"/..", 403},
        {"/a/..", 403},
        {"/..?x", 403},
        {"/%2e%2e/index.html", 404},
    };
    for (auto [target, status] : cases) {
        SCOPED_TRACE(target);
        const auto r = websrv::serve_file(target);
        EXPECT_EQ(r.status, status);
        // Built from pointer and length, since the body is a run of bytes with no terminator to
        // rely on.
        const std::string body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
        if (status == 403) {
            EXPECT_EQ(body, "interdit");
        } else if (status == 404) {
            EXPECT_EQ(body, "introuvable");
        }
    }
    const auto page = websrv::serve_file("/");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(websrv::serve_file("/Kavri.js").content_type, "text/javascript");
}

TEST(WebJson, PlaylistAndLoudnessText) {
    test::TempDir tmp;
    // The space has to come through unescaped in both name and path.
    const auto tagged = tmp.path() / "tagged song.mp3";
    ASSERT_EQ(test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=0.5", "-metadata", "album=Été \"live\"",
                         "-metadata", "REPLAYGAIN_TRACK_GAIN=-6.53 dB", "-metadata",
                         "REPLAYGAIN_ALBUM_GAIN=-14 dB", tagged.string()}),
              0);
    // Neither this file nor the next is ever created: an entry whose tags can't be read keeps its
    // place in the answer, with null for its album and gains.
    const std::string gone = (tmp.path() / "gone.flac").string();
    // A name that is not valid UTF-8 gets a replacement character, not a failed answer.
    const std::string bad = (tmp.path() / "bad\xff.wav").string();
    EXPECT_EQ(websrv::playlist_json({}), "[]");
    const std::vector<std::string> list = {tagged.string(), gone, bad};
    const std::string dir = tmp.path().string();
    // Keys come in alphabetical order. The gains lose their "dB" and are held as floats: -14 is
    // exact and prints as -14.0, while -6.53 widened to double prints as -6.53000020980835. The
    // byte \xff turns into EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(websrv::playlist_json(list),
              "[{\"album\":\"Été \\\"live\\\"\",\"name\":\"tagged song.mp3\",\"path\":\"" + dir +
                  "/tagged song.mp3\",\"rg_album\":-14.0,\"rg_track\":-6.53000020980835},"
                  "{\"album\":null,\"name\":\"gone.flac\",\"path\":\"" +
                  gone +
                  "\",\"rg_album\":null,\"rg_track\":null},"
                  "{\"album\":null,\"name\":\"bad\xEF\xBF\xBD.wav\",\"path\":\"" +
                  dir + "/bad\xEF\xBF\xBD.wav\",\"rg_album\":null,\"rg_track\":null}]");

    loudness::TagsMeta tags;
    // Album and album gain stay unset, so they must appear as null rather than be left out.
    tags.rg_track = -6.53f;
    // The last argument selects the source: true gives "measured", false "library".
    EXPECT_EQ(websrv::loudness_json(tags, {-14.0, 0.5}, true),
              "{\"album\":null,\"integrated\":-14.0,\"rg_album\":null,\"rg_track\":"
              "-6.53000020980835,\"source\":\"measured\",\"true_peak\":0.5}");
    tags.album = "A";
    // JSON has no NaN or infinity, so both measurements become null while the tags are still sent.
    EXPECT_EQ(websrv::loudness_json(tags, {NAN, INFINITY}, false),
              "{\"album\":\"A\",\"integrated\":null,\"rg_album\":null,\"rg_track\":"
              "-6.53000020980835,\"source\":\"library\",\"true_peak\":null}");
}

}  // namespace
