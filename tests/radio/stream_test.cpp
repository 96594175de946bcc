#include "radio/stream.h"

#include <gtest/gtest.h>

#include <random>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "radio/radio_fixtures.h"
#include "radio/stream_server.h"
#include "radio/tasks.h"

using namespace std::chrono_literals;
using test::ConnScript;
using test::StreamServer;

namespace {

radio::StreamConfig quick() {
    radio::StreamConfig c;
    c.start_timeout = 5s;
    c.net.response_timeout = 2s;
    return c;
}

util::Result<radio::OpenedStream> open(const std::string& url, std::uint64_t prefetch = 65536,
                                       const radio::StreamConfig& cfg = quick(),
                                       recorder::SharedRecorder rec = nullptr) {
    if (!rec) rec = std::make_shared<recorder::Recorder>();
    return radio::open_stream(url, prefetch, std::make_shared<backend::StreamTitle>(), rec, cfg);
}

std::optional<std::string> title_of(const radio::OpenedStream& s) {
    std::lock_guard lock(s.title->mutex);
    return s.title->text;
}

void wait_until(const std::function<bool()>& f, std::chrono::seconds t = 15s) {
    const auto until = std::chrono::steady_clock::now() + t;
    while (!f() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
}

}  // namespace

TEST(RadioStream, EachFormatPlaysItsToneAndTitles) {
    struct Case {
        std::string audio;
        const char* ext;
        int hz;
        std::optional<std::size_t> metaint;
    } cases[] = {
        {test::mp3_tone(440), "mp3", 440, 8000},
        {test::aac_tone(660), "aac", 660, 6000},
        {test::ogg_tone(880), "ogg", 880, std::nullopt},
        // Chained Ogg: two logical streams back to back.
        {test::ogg_tone(880, 3) + test::ogg_tone(880, 20), "ogg", 880, std::nullopt},
    };
    for (const auto& c : cases) {
        ConnScript s;
        s.headers = {"Content-Type: audio/whatever"};
        s.audio = c.audio;
        s.metaint = c.metaint;
        s.title_at = [](std::size_t b) { return "Artist - Song " + std::to_string(b / 3); };
        s.bytes_per_sec = 200000;
        StreamServer server({s});
        auto st = open(server.url());
        ASSERT_TRUE(st) << c.ext << ": " << st.error();
        EXPECT_EQ(st->ext, c.ext);
        EXPECT_EQ(st->source->sample_rate(), 44100u);
        EXPECT_EQ(st->source->channels(), 2);
        EXPECT_FALSE(st->source->total_length());
        EXPECT_FALSE(st->source->seek(0s));
        const auto pcm = test::pull(*st->source, 4.0);
        ASSERT_GE(pcm.size(), 4u * 44100 * 2) << c.ext;
        // The chained stream's change lies at 3 s: measure after it.
        const std::vector<float> tail(pcm.end() - 44100, pcm.end());
        EXPECT_NEAR(test::tone_hz(tail, 2, 44100), c.hz, 8) << c.ext;
        if (c.metaint) {
            const auto t = title_of(*st);
            ASSERT_TRUE(t) << c.ext;
            EXPECT_TRUE(t->starts_with("Artist - Song ")) << *t;
        }
        st->abort.abort();
    }
}

TEST(RadioStream, RefusalsAndFailures) {
    std::mt19937 rng(1234);
    std::string noise(70000, '\0');
    for (auto& ch : noise)
        ch = static_cast<char>(rng() & 0x7F);  // never a sync byte
    ConnScript not_found;
    not_found.status = "HTTP/1.0 404 Not Found";
    ConnScript unavailable;
    unavailable.status = "HTTP/1.0 503 Service Unavailable";
    ConnScript hls;
    hls.audio = "#EXTM3U\n#EXT-X-VERSION:3\n" + std::string(70000, '#');
    hls.piece = 4;  // "#EXT" then "M3U"…
    ConnScript junk;
    junk.audio = noise;
    ConnScript mp2;
    mp2.audio = test::mp2_tone();
    ConnScript silent;
    silent.stall_before_headers = true;
    const std::string detect = "detection de format : ";
    const std::string unknown =
        "format audio non reconnu (ni AAC/ADTS, ni MP3, ni Ogg) — flux abandonné";
    struct Case {
        ConnScript script;
        std::string path;
        std::string error;
    } cases[] = {
        {not_found, "/s", "flux : HTTP 404 Not Found"},
        {unavailable, "/s", "flux : HTTP 503 Service Unavailable"},
        {hls, "/s", "flux HLS (playlist m3u8) non supporté"},
        {junk, "/s", detect + unknown},
        {mp2, "/s", detect + unknown},
        {silent, "/s", "délai dépassé"},
    };
    for (const auto& c : cases) {
        StreamServer server({c.script});
        auto st = open(server.url(c.path));
        ASSERT_FALSE(st) << c.path;
        EXPECT_EQ(st.error(), c.error);
    }
}

TEST(RadioStream, AddressesRefusedWithoutGuessing) {
    ConnScript ok;
    ok.audio = test::mp3_tone();
    StreamServer server({ok});
    const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& url :
         {"http://" + hostport + "/live.M3U8?token=1", "http://" + hostport + "/a.m3u8#x"}) {
        auto st = open(url);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "flux HLS (.m3u8) non supporté");
    }
    for (const std::string& url :
         {hostport + "/stream", "ftp://" + hostport + "/x", "gopher://" + hostport + "/x",
          std::string("file:///etc/passwd"), std::string("not a url")}) {
        auto st = open(url);
        EXPECT_FALSE(st) << url;
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(RadioStream, RedirectsStayOnHttp) {
    ConnScript to_file;
    to_file.status = "HTTP/1.0 302 Found";
    to_file.headers = {"Location: file:///etc/passwd"};
    {
        StreamServer server({to_file});
        auto st = open(server.url());
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().find("file"), std::string::npos) << st.error();
    }
    // A redirect to an HLS body is caught by the body test.
    ConnScript to_hls = to_file;
    ConnScript hls;
    hls.audio = "#EXTM3U\n" + std::string(70000, 'x');
    StreamServer server({to_hls, hls});
    server.set_scripts({to_hls, hls});
    ConnScript redirect = to_file;
    redirect.headers = {"Location: " + server.url("/hls.txt")};
    server.set_scripts({redirect, hls});
    auto st = open(server.url());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "flux HLS (playlist m3u8) non supporté");
}

TEST(RadioStream, SelfSignedHttpsIsRefused) {
    test::TempDir dir;
    const auto key = (dir.path() / "k.pem").string();
    const auto cert = (dir.path() / "c.pem").string();
    ASSERT_EQ(test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                         "-days", "1", "-subj", "/CN=127.0.0.1"}),
              0);
    // s_server takes a port of the system's choosing and names it once it listens; a port
    // guessed beforehand could be taken meanwhile by another test's connection.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     cert,      "-key",     key,       "-www"};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    extern char** environ;
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0);
    std::string said;
    std::optional<int> port;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!port && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t got = read(out[0], buf, sizeof buf);
        if (got <= 0) break;
        said.append(buf, static_cast<std::size_t>(got));
        if (const auto at = said.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
            const auto end = said.find('\n', at);
            if (end != std::string::npos) port = std::stoi(said.substr(at + 17, end - at - 17));
        }
    }
    // Generous deadlines: the handshake is what is judged, not how fast a loaded machine
    // gets through it.
    radio::StreamConfig cfg;
    cfg.start_timeout = 30s;
    cfg.net.response_timeout = 30s;
    std::optional<util::Result<radio::OpenedStream>> st;
    if (port) st.emplace(open("https://127.0.0.1:" + std::to_string(*port) + "/", 65536, cfg));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    ASSERT_TRUE(port) << "s_server named no port: " << said;
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error(), "certificat du serveur refusé");
}

TEST(RadioStream, ReconnectionScheduleAndStartTimeout) {
    struct Case {
        std::size_t close_after;
        std::vector<int> gaps_ms;  // expected pause before each reconnection
    } cases[] = {
        {10000, {200, 200, 200}},
        {1000, {400, 800, 1600}},
    };
    for (const auto& c : cases) {
        ConnScript s;
        s.audio = test::mp3_tone();
        s.close_after = c.close_after;
        StreamServer server({s});
        radio::StreamConfig cfg = quick();
        cfg.start_timeout = c.close_after == 10000 ? 1500ms : 3500ms;
        auto st = open(server.url(), 20000, cfg);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().starts_with("aucune donnée suffisante (")) << st.error();
        EXPECT_TRUE(st.error().ends_with(" s — timeout de démarrage")) << st.error();
        // The downloader was stopped with the opening.
        const std::size_t n = server.connections();
        std::this_thread::sleep_for(700ms);
        EXPECT_LE(server.connections(), n + 1);
        const auto acc = server.accepts();
        const auto cls = server.closes();
        ASSERT_GT(acc.size(), c.gaps_ms.size());
        for (std::size_t i = 0; i < c.gaps_ms.size(); ++i) {
            const auto gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(acc[i + 1] - cls[i]).count();
            EXPECT_GE(gap, c.gaps_ms[i] - 20) << c.close_after << " #" << i;
            EXPECT_LE(gap, c.gaps_ms[i] + 400) << c.close_after << " #" << i;
        }
    }
}

TEST(RadioStream, DropMidStreamReconnectsAndKeepsTitlesAligned) {
    // The first connection ends in the middle of a metadata block; the second starts at a
    // new interval. The tone and the titles carry on.
    const std::string audio = test::mp3_tone(440);
    ConnScript first;
    first.audio = audio;
    first.metaint = 5000;
    first.title_at = [](std::size_t b) { return "one " + std::to_string(b); };
    first.close_after = 5000 * 14 + 13 * 3 + 8;  // inside the 14th block
    first.bytes_per_sec = 400000;
    ConnScript second = first;
    second.close_after.reset();
    second.metaint = 3001;
    second.title_at = [](std::size_t b) { return "two " + std::to_string(b); };
    second.bytes_per_sec = 100000;
    StreamServer server({first, second});
    auto st = open(server.url());
    ASSERT_TRUE(st) << st.error();
    const auto pcm1 = test::pull(*st->source, 2.0);
    wait_until([&] { return server.connections() >= 2; });
    ASSERT_GE(server.connections(), 2u);
    wait_until([&] {
        test::pull(*st->source, 0.1);  // keep the decoder reading
        auto t = title_of(*st);
        return t && t->starts_with("two ");
    });
    const auto t = title_of(*st);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->starts_with("two ")) << *t;
    // Well after the reconnection the tone is back, clean.
    const auto pcm = test::pull(*st->source, 6.0);
    const std::vector<float> tail(pcm.end() - 44100 * 2, pcm.end());
    EXPECT_NEAR(test::tone_hz(tail, 2, 44100), 440, 8);
    st->abort.hard_eof();
}

TEST(RadioStream, RecordingEqualsTheServersAudioSplitAtTitles) {
    test::TempDir dir;
    const std::string audio = test::mp3_tone(440, 12);
    ConnScript s;
    s.audio = audio;
    s.metaint = 8000;
    s.title_at = [](std::size_t b) { return "T" + std::to_string(b / 4); };
    s.bytes_per_sec = 80000;
    StreamServer server({s});
    auto rec = std::make_shared<recorder::Recorder>();
    int n = 0;
    rec->set_stamp_source([&n] { return fmt::format("2026010112{:04}", n++); });
    auto st = open(server.url(), 65536, quick(), rec);
    ASSERT_TRUE(st) << st.error();
    // What the UI does when the stream is accepted and REC is pressed, then each frame.
    rec->follow(st->stream_id, st->ext);
    std::optional<std::string> last = title_of(*st);
    ASSERT_TRUE(rec->start(dir.path(), last));
    std::vector<float> buf(2048);
    for (;;) {
        audio::ReadStatus rs;
        st->source->read(buf, rs);
        if (rs == audio::ReadStatus::Ended) break;
        const auto t = title_of(*st);
        if (t && t != last) {
            ASSERT_TRUE(rec->rotate(dir.path(), t, true));
            last = t;
        }
        std::this_thread::sleep_for(2ms);
        if (server.closes().size() == 1 && server.closes()[0].time_since_epoch().count() != 0) {
            st->abort.abort();  // the server is done: play what is buffered, then end
        }
    }
    rec->stop();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 4u);
    std::string joined;
    for (const auto& f : files)
        joined += test::read_file(f);
    const std::string sent = server.sent_audio()[0];
    ASSERT_GE(sent.size(), joined.size());
    // The recording is one unbroken run of what the server sent: nothing lost or doubled at a
    // split. Its tail may stop short of the server's last bytes (those still in the socket when
    // the test aborts the stream are never read).
    EXPECT_NE(sent.find(joined), std::string::npos) << "recording is not a run of the sent audio";
    // Whole titles (neither the first nor the last file) hold 4 blocks of audio, give or take
    // what the reader took between the block and the rotation.
    for (std::size_t i = 1; i + 1 < files.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(files[i])), 32000.0, 8192.0)
            << files[i];
        EXPECT_EQ(files[i].filename().string().find("_partial_"), std::string::npos) << files[i];
    }
}

namespace {

// The granule positions of an Ogg file's pages, in order.
std::vector<std::uint64_t> granules(const std::string& f) {
    std::vector<std::uint64_t> out;
    for (std::size_t at = 0; at + 27 <= f.size();) {
        if (f.compare(at, 4, "OggS") != 0) return {};  // not whole pages
        const auto* p = reinterpret_cast<const std::uint8_t*>(f.data() + at);
        std::uint64_t g = 0;
        for (int i = 7; i >= 0; --i)
            g = g << 8 | p[6 + i];
        out.push_back(g);
        std::size_t len = 27 + p[26];
        for (int s = 0; s < p[26]; ++s)
            len += p[27 + s];
        at += len;
    }
    return out;
}

}  // namespace

// An Ogg station recorded from the middle of the stream: every file (the first, those cut at
// a title change) opens with the stream's header pages and holds whole pages, so ffmpeg
// decodes it to its last page without an error.
TEST(RadioStream, OggRecordingsOpenWithTheStreamsHeaders) {
    struct Case {
        const char* name;
        std::string audio;
        double rate;  // of the granule positions
    } cases[] = {
        {"vorbis", test::ogg_tone(880, 12), 44100},
        {"opus",
         test::tone_stream("radio_880_12.opus", 880,
                           {"-ar", "48000", "-c:a", "libopus", "-b:a", "96k", "-f", "ogg"}, 12),
         48000},
        // Chained: the second link's headers come in the middle of a file.
        {"chained", test::ogg_tone(880, 3) + test::ogg_tone(880, 12), 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ConnScript s;
        s.audio = c.audio;
        s.metaint = 8000;
        s.title_at = [](std::size_t b) { return "T" + std::to_string(b); };
        s.bytes_per_sec = 40000;
        StreamServer server({s});
        auto rec = std::make_shared<recorder::Recorder>();
        int n = 0;
        rec->set_stamp_source([&n] { return fmt::format("2026010112{:04}", n++); });
        auto st = open(server.url(), 65536, quick(), rec);
        ASSERT_TRUE(st) << st.error();
        ASSERT_EQ(st->ext, "ogg");
        // A second of audio is played before REC: the header pages are long gone.
        ASSERT_GE(test::pull(*st->source, 1.0).size(), 44100u);
        rec->follow(st->stream_id, st->ext);
        std::optional<std::string> last = title_of(*st);
        ASSERT_TRUE(rec->start(dir.path(), last));
        std::vector<float> buf(2048);
        for (;;) {
            audio::ReadStatus rs;
            st->source->read(buf, rs);
            if (rs == audio::ReadStatus::Ended) break;
            const auto t = title_of(*st);
            if (t && t != last) {
                ASSERT_TRUE(rec->rotate(dir.path(), t, true));
                last = t;
            }
            std::this_thread::sleep_for(2ms);
            if (server.closes().size() == 1 && server.closes()[0].time_since_epoch().count() != 0) {
                st->abort.abort();
            }
        }
        rec->stop();
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        ASSERT_GE(files.size(), 3u);
        for (const auto& f : files) {
            SCOPED_TRACE(f.filename().string());
            const std::string bytes = test::read_file(f);
            ASSERT_GE(bytes.size(), 28u);
            EXPECT_TRUE(bytes[5] & 0x02) << "the file does not open with a stream's first page";
            const auto g = granules(bytes);
            ASSERT_GE(g.size(), 3u) << "not a run of whole pages";
            const std::filesystem::path raw = dir.path() / "decoded.raw";
            std::string said;
            EXPECT_EQ(test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f.string(), "-f",
                                 "f32le", "-ac", "1", raw.string()},
                                &said),
                      0);
            EXPECT_EQ(said, "");
            // Decoded up to the last page: at least the span between the first audio page's
            // position and the last one's.
            std::uint64_t first_audio = 0;
            for (const auto v : g)
                if (v != 0 && v != ~std::uint64_t{0}) {
                    first_audio = v;
                    break;
                }
            const double decoded =
                static_cast<double>(std::filesystem::file_size(raw)) / 4 / c.rate;
            const double span = c.name == std::string("chained")
                                    ? 0.0  // positions restart with the second link
                                    : static_cast<double>(g.back() - first_audio) / c.rate;
            EXPECT_GE(decoded + 0.05, span);
            EXPECT_GT(decoded, 0.0);
            std::filesystem::remove(raw);
        }
    }
}
