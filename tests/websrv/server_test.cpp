// The web server over HTTP: a server started on a list of generated files, asked with raw
// requests (and curl where its own handling matters).

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "dlog.h"
#include "library.h"
#include "support.h"
#include "websrv.h"
#include "websrv/http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webtest::escape;
using webtest::get;

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

std::vector<float> floats(const std::string& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

bool logged(std::string_view text) {
    for (const auto& l : dlog::lines()) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

// A server over a folder of files, each listed under the name it was created with.
class WebServer : public ::testing::Test {
  protected:
    void SetUp() override {
        dlog::init();
        dlog::set_enabled(true);
        dir = fs::canonical(tmp.path());
        paths = std::make_shared<websrv::PathList>();
    }
    void TearDown() override {
        server.reset();
        dlog::set_enabled(false);
    }
    std::string add(const std::string& name, const fs::path& from) {
        const auto p = dir / name;
        fs::copy_file(from, p);
        list.push_back(p.string());
        paths->replace(list);
        return p.string();
    }
    void start(std::shared_ptr<library::Library> lib = nullptr, std::uint8_t lang = 0) {
        auto s = websrv::start(paths, std::move(lib), lang);
        ASSERT_TRUE(s) << s.error();
        server.emplace(std::move(s.value()));
        port = server->port;
    }
    test::TempHome home;
    test::TempDir tmp;
    fs::path dir;
    std::vector<std::string> list;
    websrv::SharedPaths paths;
    std::optional<websrv::Server> server;
    std::uint16_t port = 0;
};

fs::path tone(const std::string& name, double secs, int rate, int channels) {
    return test::fixture(name, {"-f", "lavfi", "-i",
                                "sine=frequency=1000:duration=" + std::to_string(secs) +
                                    ":sample_rate=" + std::to_string(rate),
                                "-ac", std::to_string(channels)});
}

TEST_F(WebServer, PlaylistAndFileAnswers) {
    const auto src = tone("web_tone_1s.flac", 1, 44100, 2);
    const std::string odd = add("a+b c%d&e.flac", src);
    const std::string plain = add("plain.flac", src);
    const std::string gone = add("gone.flac", src);
    fs::remove(gone);
    test::write_file(dir / "outside.flac", test::read_file(src));
    fs::create_directory(dir / "sub");
    start();
    EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port));

    const auto pl = get(port, "/api/playlist");
    EXPECT_EQ(pl.status, 200);
    EXPECT_EQ(pl.header("content-type"), "application/json");
    EXPECT_NE(pl.body.find("\"name\":\"a+b c%d&e.flac\""), std::string::npos) << pl.body;
    EXPECT_NE(pl.body.find("\"path\":\"" + gone + "\",\"rg_album\":null"), std::string::npos);

    const std::string whole = test::read_file(src);
    struct Case {
        std::string target, headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/api/file?path=" + escape(odd), "", 200, whole},
        {"/api/file?path=" + escape(plain), "Range: bytes=0-9\r\n", 200, whole},
        {"/api/file?path=" + escape(dir.string() + "/sub/../plain.flac"), "", 200, whole},
        // The last value of a repeated key wins.
        {"/api/file?path=nothing&path=" + escape(plain), "", 200, whole},
        // An unescaped '+' is a space.
        {"/api/file?path=" + dir.string() + "/a+b%20c%25d%26e.flac", "", 404, "introuvable"},
        {"/api/file", "", 400, "paramètre path manquant"},
        {"/api/file?paths=" + escape(plain), "", 400, "paramètre path manquant"},
        {"/api/file?path=" + escape(dir / "outside.flac"), "", 403, "interdit"},
        {"/api/file?path=" + escape(gone), "", 404, "introuvable"},
        {"/api/loudness?path=" + escape(gone), "", 404, "introuvable"},
        {"/api/stream?path=" + escape(dir / "outside.flac"), "", 403, "interdit"},
        {"/api/stream?rate=48000", "", 400, "paramètre path manquant"},
        {"/api/file?path=%FF", "", 400, "requête illisible"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = get(port, c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type"), "application/octet-stream");
            EXPECT_EQ(r.header("content-range"), "");
        } else {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // curl's own escaping of the query agrees with the server's decoding.
    std::string out;
    ASSERT_EQ(
        test::run({"curl", "-s", "-G", "-o", "/dev/null", "-w", "%{http_code}", "--data-urlencode",
                   "path=" + odd, "http://127.0.0.1:" + std::to_string(port) + "/api/file"},
                  &out),
        0);
    EXPECT_EQ(out, "200");
}

// The server's own refusals follow the interface's language; the refusal texts of the API stay
// French in both.
TEST_F(WebServer, OwnRefusalsFollowTheLanguage) {
    struct Case {
        std::string target;
        int status;
        std::string fr, en;
    };
    const Case cases[] = {
        {"/api/file?path=%FF", 400, "requête illisible", "unreadable request"},
        {"/api/file", 400, "paramètre path manquant", "paramètre path manquant"},
    };
    for (const std::uint8_t lang : {std::uint8_t{0}, std::uint8_t{1}}) {
        server.reset();
        start(nullptr, lang);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "lang " << int(lang) << " " << c.target.substr(0, 20));
            const auto r = get(port, c.target);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, lang == 1 ? c.en : c.fr);
        }
    }
    // Those refused before a request is read whole (the connection loop's) take the same path.
    EXPECT_EQ(websrv::refusal_text(websrv::kLineTooLong, 1), "request line too long");
    EXPECT_EQ(websrv::refusal_text(websrv::kBusy, 1), "busy");
    EXPECT_EQ(websrv::refusal_text(websrv::kBusy, 0), "occupé");
}

TEST_F(WebServer, FallbackGuardAndHugeRequests) {
    start();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string method, target, headers, host;
        int status;
    };
    const Case cases[] = {
        {"GET", "/", "", "", 200},
        {"GET", "//", "", "", 200},
        {"HEAD", "/", "", "", 200},
        {"POST", "/", "Content-Length: 0\r\n", "", 200},
        {"GET", "/index%2Ehtml", "", "", 404},
        {"GET", "/../index.html", "", "", 403},
        {"GET", "/a/../index.html", "", "", 403},
        {"GET", "/api/other", "", "", 404},
        {"GET", "/api/playlist/", "", "", 404},
        {"DELETE", "/index.html", "", "", 200},
        {"BREW", "/", "", "", 400},
        // Only requests for this server, from its own pages.
        {"GET", "/api/playlist", "", "localhost:" + std::to_string(port), 200},
        {"GET", "/api/playlist", "", "LOCALHOST:" + std::to_string(port), 200},
        {"GET", "/api/playlist", "", "evil.example:" + std::to_string(port), 403},
        {"GET", "/api/playlist", "", "127.0.0.1", 403},
        {"GET", "/api/playlist", "", "127.0.0.1:1", 403},
        {"GET", "/", "", "evil.example", 403},
        {"GET", "/api/playlist", "Origin: http://" + self + "\r\n", "", 200},
        {"GET", "/api/playlist", "Origin: http://evil.example\r\n", "", 403},
        {"GET", "/api/playlist", "Origin: null\r\n", "", 403},
        {"GET", "/api/playlist", "Sec-Fetch-Site: same-origin\r\n", "", 200},
        {"GET", "/api/playlist", "Sec-Fetch-Site: cross-site\r\n", "", 403},
        {"GET", "/api/playlist", "Sec-Fetch-Site: same-site\r\n", "", 403},
        {"GET", "/api/playlist", "Host: " + self + "\r\n", "", 403},  // two Host headers
        // Oversized request line or header.
        {"GET", "/" + std::string(9000, 'a'), "", "", 414},
        {"GET", "/", "X-Big: " + std::string(9000, 'b') + "\r\n", "", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 40) + " " + c.host);
        const auto r = webtest::request(port, c.method, c.target, c.headers, c.host);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
        if (c.status == 403) {
            EXPECT_EQ(r.body, "interdit");
        }
    }
    // No Host at all (HTTP/1.0).
    {
        webtest::Conn c(port);
        c.send("GET /api/playlist HTTP/1.0\r\n\r\n");
        EXPECT_EQ(webtest::parse(c.read_all(10s)).status, 403);
    }
    const auto page = get(port, "/");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_NE(page.header("content-security-policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(get(port, "/index.html?x=1").body, page.body);
    EXPECT_EQ(get(port, "/kavri-stream.js").header("content-type"), "text/javascript");
    // A body over 64 KiB is refused before any handler.
    {
        webtest::Conn c(port);
        c.send("POST / HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 100000\r\n\r\n" +
               std::string(100000, 'x'));
        EXPECT_EQ(webtest::parse(c.read_all(10s)).status, 413);
    }
    // curl keeps dot segments with --path-as-is.
    std::string code;
    ASSERT_EQ(test::run({"curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                         "http://" + self + "/a/../index.html"},
                        &code),
              0);
    EXPECT_EQ(code, "403");
}

TEST_F(WebServer, LoudnessFromTheLibraryOrMeasured) {
    auto lib = library::Library::open_at(home.path() / "library.sqlite");
    ASSERT_TRUE(lib) << lib.error();
    const auto src =
        test::fixture("web_noise_3s.flac",
                      {"-f", "lavfi", "-i", "anoisesrc=d=3:c=pink:a=0.3:seed=5", "-ac", "2"});
    const std::string stored = add("stored.flac", src);
    const std::string unmeasured = add("unmeasured.flac", src);
    const std::string foreign = add("foreign.flac", src);
    const std::string silent =
        add("silent.flac",
            test::fixture("web_silence_2s.flac", {"-f", "lavfi", "-i", "anullsrc=d=2:r=44100"}));
    for (const auto& p : {stored, unmeasured, silent}) {
        ASSERT_TRUE((*lib)->upsert_orphan(p, {}));
    }
    ASSERT_TRUE((*lib)->set_loudness(stored, {-14.0, 0.5}));
    start(*lib);

    auto ask = [&](const std::string& p) { return get(port, "/api/loudness?path=" + escape(p)); };
    auto r = ask(stored);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              "{\"album\":null,\"integrated\":-14.0,\"rg_album\":null,\"rg_track\":null,"
              "\"source\":\"library\",\"true_peak\":0.5}");
    // Held by the library without a value: measured, stored, then read back.
    r = ask(unmeasured);
    EXPECT_NE(r.body.find("\"source\":\"measured\""), std::string::npos) << r.body;
    ASSERT_TRUE((*lib)->get_loudness(unmeasured));
    EXPECT_NE(ask(unmeasured).body.find("\"source\":\"library\""), std::string::npos);
    // Not in the library: measured every time, nothing stored.
    EXPECT_NE(ask(foreign).body.find("\"source\":\"measured\""), std::string::npos);
    EXPECT_FALSE((*lib)->get_loudness(foreign));
    EXPECT_FALSE((*lib)->get_tags(foreign));
    r = ask(silent);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "mesure impossible");
    EXPECT_FALSE((*lib)->get_loudness(silent));

    // Without a library store the figure is measured and the answer says it is not kept.
    server.reset();
    start(nullptr);
    r = ask(stored);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"library\":false"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"source\":\"measured\""), std::string::npos) << r.body;
}

TEST_F(WebServer, StreamHeadersAndSamples) {
    const auto stereo = tone("web_tone_1s.flac", 1, 44100, 2);
    const auto mono = tone("web_tone_mono_0_7s.wav", 0.7, 22050, 1);
    add("stereo.flac", stereo);
    add("mono.wav", mono);
    test::write_file(dir / "cover.png", "\x89PNG\r\n\x1a\n not really");
    list.push_back((dir / "cover.png").string());
    paths->replace(list);
    start();

    auto r = get(port, "/api/stream?path=" + escape(list[0]) + "&rate=44100");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("x-rate"), "44100");
    EXPECT_EQ(r.header("x-channels"), "2");
    EXPECT_EQ(r.header("x-duration"), "1.000");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_TRUE(r.chunked);
    std::string ref;
    ASSERT_EQ(test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", stereo.string(), "-f",
                         "f32le", "-"},
                        &ref),
              0);
    EXPECT_TRUE(r.body == ref) << r.body.size() << " vs " << ref.size();

    // Mono, resampled: one float per frame, ⌈0.7 s × 48000⌉ frames, rate clamped in the header.
    r = get(port, "/api/stream?path=" + escape(list[1]) + "&rate=48000&offset=abc");
    EXPECT_EQ(r.header("x-channels"), "1");
    EXPECT_EQ(r.header("x-duration"), "0.700");
    EXPECT_EQ(floats(r.body).size(), 33600u);
    r = get(port, "/api/stream?path=" + escape(list[1]) + "&rate=1000");
    EXPECT_EQ(r.header("x-rate"), "3000");
    EXPECT_EQ(floats(r.body).size(), 2100u);

    r = get(port, "/api/stream?path=" + escape(list[2]));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "décodage impossible");
    EXPECT_TRUE(eventually([] { return logged("[Kavri][stream] échec : conteneur non reconnu"); }));
}

// Opens a stream and reads its headers; the connection stays open.
std::unique_ptr<webtest::Conn> open_stream(std::uint16_t port, const std::string& path,
                                           int rcvbuf = 0) {
    auto c = std::make_unique<webtest::Conn>(port, rcvbuf);
    c->send("GET /api/stream?rate=48000&path=" + escape(path) +
            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    return c;
}

TEST_F(WebServer, StreamCapPacingAndClientsThatLeave) {
    const std::string longfile = add("long.wav", tone("web_tone_60s.wav", 60, 48000, 2));
    start();
    std::vector<std::unique_ptr<webtest::Conn>> open;
    for (int i = 0; i < websrv::kMaxStreams; ++i) {
        open.push_back(open_stream(port, longfile));
        EXPECT_NE(open.back()->read_some(10s).find("200 OK"), std::string::npos);
    }
    auto ninth = get(port, "/api/stream?path=" + escape(longfile));
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(ninth.body, "occupé");

    // A client that leaves frees its slot at the producer's next send.
    open.pop_back();
    EXPECT_TRUE(eventually([] { return logged("[Kavri][stream] client déconnecté, arrêt"); }));
    std::unique_ptr<webtest::Conn> again;
    EXPECT_TRUE(eventually([&] {
        again = open_stream(port, longfile);
        return again->read_some(10s).find("200 OK") != std::string::npos;
    }));

    // Paced to real time, about a chunk ahead plus the queue; after a stall it catches up.
    open.clear();
    std::unique_ptr<webtest::Conn> conn;
    std::string head;
    ASSERT_TRUE(eventually([&] {
        conn = open_stream(port, longfile, 64 * 1024);
        head = conn->read_some(10s);
        return head.find("200 OK") != std::string::npos;
    }));
    auto& c = *conn;
    std::size_t got = head.size() - head.find("\r\n\r\n") - 4;
    const auto t0 = std::chrono::steady_clock::now();
    auto read_for = [&](std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end)
            got += c.read_some(50ms).size();
    };
    auto seconds_of_audio = [&] { return static_cast<double>(got) / (48000.0 * 8); };
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Within half a second of the clock once it has caught up (a busy machine may hold it
    // back for a while), never ahead of it by more than the queue.
    auto caught_up = [&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (seconds_of_audio() <= elapsed() - 0.5 && std::chrono::steady_clock::now() < end)
            got += c.read_some(50ms).size();
        return seconds_of_audio() > elapsed() - 0.5;
    };
    // (Chunk framing makes the byte count a little larger than the audio it carries.)
    read_for(1500ms);
    EXPECT_TRUE(caught_up());
    EXPECT_LT(seconds_of_audio(), elapsed() + 1.5);
    std::this_thread::sleep_for(2s);
    read_for(1000ms);
    EXPECT_TRUE(caught_up());
    EXPECT_LT(seconds_of_audio(), elapsed() + 1.5);
}

// A reader that stops reading is cut off by the write time-out, and its slot is free again.
TEST_F(WebServer, AStalledReaderIsDisconnected) {
    const std::string longfile = add("long.wav", tone("web_tone_60s.wav", 60, 48000, 2));
    start();
    auto stalled = open_stream(port, longfile, 4096);
    ASSERT_NE(stalled->read_some(10s).find("200 OK"), std::string::npos);
    const auto t0 = std::chrono::steady_clock::now();
    // The queue and the socket buffers fill within seconds; then a write waits 30 s.
    ASSERT_TRUE(eventually([] { return logged("[Kavri][stream] client déconnecté, arrêt"); }, 90s));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 25s);
    std::vector<std::unique_ptr<webtest::Conn>> open;
    for (int i = 0; i < websrv::kMaxStreams; ++i) {
        open.push_back(open_stream(port, longfile));
        EXPECT_NE(open.back()->read_some(10s).find("200 OK"), std::string::npos) << i;
    }
}

TEST_F(WebServer, StopLetsAStreamFinishAndFreesThePort) {
    const std::string file = add("short.wav", tone("web_tone_3s.wav", 3, 48000, 2));
    start();
    const int live = websrv::live_servers();
    auto s = open_stream(port, file);
    std::string raw = s->read_some(10s);
    ASSERT_NE(raw.find("200 OK"), std::string::npos);
    // A kept-alive connection, with its first answer read.
    webtest::Conn idle(port);
    const std::string again =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    idle.send(again);
    ASSERT_NE(idle.read_some(10s).find("200 OK"), std::string::npos);
    server.reset();  // returns at once

    // No new request is served: the port is closed, an open connection is refused.
    idle.send(again);
    const std::string refused = idle.read_all(10s);
    EXPECT_NE(refused.find("503"), std::string::npos) << refused;
    // A new server starts beside the stream that still runs. (Which port it takes is not
    // checked: tests running in parallel start servers of their own in the same range, and
    // one of them may take the freed port first.)
    start();
    EXPECT_EQ(get(port, "/").status, 200);
    server.reset();

    // The stream still runs to its end: 3 s of stereo at 48 kHz, chunked, then the end.
    raw += s->read_all(30s);
    const auto body = webtest::parse(raw).body;
    EXPECT_EQ(body.size(), 3u * 48000 * 8);
    EXPECT_TRUE(eventually([&] { return websrv::live_servers() < live; }, 20s));
}

}  // namespace
