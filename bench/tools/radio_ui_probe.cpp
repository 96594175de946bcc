// Radio figures of the whole program, for bench/radio_ui_bench.sh: the program's App with its
// real engine in a headless host, driven at 60 frames a second through the pointer and keys,
// against a scripted directory and scripted stations on 127.0.0.1. Its output is a null sink
// of its own, whose monitor is recorded and stamped on the same clock as the frames.
//
//   radio_ui_probe stall        every frame's time (work step + drawing) while the directory
//                               takes 15 s to answer or stalls mid-answer, one station says
//                               nothing after the connection and another stalls mid-stream
//   radio_ui_probe tone RUNS    from the click on a search result to its tone on the sink,
//                               beside the server's time to send the 32 KiB start threshold
//   radio_ui_probe fallback RUNS  a file plays, a station is clicked and then stalls: from its
//                               last byte to the file heard again
//
// Prints "ROW|measure|kavri|peer|unit" lines; details go to the error stream. Needs
// PULSE_SERVER (scripts/bench.sh starts a daemon).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../bench_home.h"
#include "device/capture.h"
#include "dlog.h"
#include "e2e/private_sink.h"
#include "host/host.h"
#include "radio/fake_directory.h"
#include "radio/radio_fixtures.h"
#include "radio/stream_server.h"
#include "ui/app.h"
#include "ui/drawn.h"
#include "ui/main_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secs_since(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long thread_waits() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// Time this thread spent runnable but waiting for a processor (the kernel's schedstat).
double run_queue_ms() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(gettid()));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    unsigned long long run = 0, wait = 0;
    if (n <= 0 || std::sscanf(buf, "%llu %llu", &run, &wait) != 2) return 0;
    return static_cast<double>(wait) / 1e6;
}

// Time this thread spent in fsync and fdatasync (the state file's and SQLite's), and how
// much of it was spent queued for a processor after the disk answered.
thread_local double t_sync_ms = 0, t_sync_queued_ms = 0;

// System calls of the UI thread on internet sockets (connect, send, receive, poll): how
// many, and the time spent in them. The directory and the stations are only reached from
// other threads; these stay at 0.
std::atomic<pid_t> g_ui_tid{0};
std::atomic<long> g_ui_net_calls{0};
std::atomic<long> g_ui_net_us{0};
std::atomic<long> g_all_net_calls{0};  // by every thread: shows the count works

bool inet_socket(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    return a.ss_family == AF_INET || a.ss_family == AF_INET6;
}

// Calls the real `name` with `args`, counting it when the UI thread makes it on `fd`.
template <typename F, typename... A>
auto net_call(const char* name, int fd, A... args) {
    static auto real = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (!inet_socket(fd)) return real(args...);
    g_all_net_calls.fetch_add(1, std::memory_order_relaxed);
    if (g_ui_tid.load(std::memory_order_relaxed) != gettid()) return real(args...);
    const auto a = std::chrono::steady_clock::now();
    auto r = real(args...);
    g_ui_net_calls.fetch_add(1);
    g_ui_net_us.fetch_add(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - a)
            .count());
    return r;
}

template <typename F>
int timed_sync(const char* name, int fd) {
    static auto real = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    const auto a = std::chrono::steady_clock::now();
    const double q = run_queue_ms();
    const int r = real(fd);
    t_sync_queued_ms += run_queue_ms() - q;
    t_sync_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    return r;
}

// The sink's monitor, channel 0, each sample stamped on the frames' clock.
class Monitor {
  public:
    explicit Monitor(const std::string& source) {
        auto s = device::CaptureStream::open(
            source, 48000, 2,
            [this](std::span<const float> x) {
                const auto t = Clock::now();
                std::lock_guard lock(mu_);
                const std::size_t n = x.size() / 2;
                // The sink hands a block to its monitor when it renders it, and plays it from
                // then on: a fragment starts at its arrival, or where the one before it ends
                // when several arrive together. Never earlier than the samples were seen.
                auto start = t;
                if (!frags_.empty()) {
                    const auto& b = frags_.back();
                    start = std::max(start, b.start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(
                                                              (samples_.size() - b.at) / 48000.0)));
                }
                frags_.push_back({start, samples_.size()});
                for (std::size_t i = 0; i < n; ++i)
                    samples_.push_back(x[2 * i]);
            },
            [](const std::string& e) { std::fprintf(stderr, "monitor: %s\n", e.c_str()); });
        if (s) stream_ = std::move(s.value());
    }
    bool ok() const { return stream_ != nullptr; }

    // In 20 ms windows from `from` on: the start of the first run of `hold` windows where
    // the level of `freq` is at or above `level` (onset), or below it (offset).
    std::optional<Clock::time_point> onset(double freq, Clock::time_point from, double level = 0.02,
                                           int hold = 3) {
        return first_run(freq, from, level, hold, true);
    }
    std::optional<Clock::time_point> offset(double freq, Clock::time_point from,
                                            double level = 0.02, int hold = 3) {
        return first_run(freq, from, level, hold, false);
    }

  private:
    std::optional<Clock::time_point> first_run(double freq, Clock::time_point from, double level,
                                               int hold, bool above) {
        std::lock_guard lock(mu_);
        constexpr std::size_t kWin = 960;
        int run = 0;
        std::optional<Clock::time_point> first;
        for (std::size_t f = 0; f < frags_.size(); ++f) {
            const std::size_t end = f + 1 < frags_.size() ? frags_[f + 1].at : samples_.size();
            // Whole windows starting inside this fragment.
            for (std::size_t at = frags_[f].at; at < end; at += kWin) {
                if (at + kWin > samples_.size()) return std::nullopt;
                const auto t = frags_[f].start +
                               std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>((at - frags_[f].at) / 48000.0));
                if (t < from) continue;
                if ((goertzel(at, kWin, freq) >= level) == above) {
                    if (run++ == 0) first = t;
                    if (run >= hold) return first;
                } else {
                    run = 0;
                }
            }
        }
        return std::nullopt;
    }

    double goertzel(std::size_t at, std::size_t n, double freq) const {
        const double w = 2 * std::numbers::pi * freq / 48000.0, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s0 = samples_[at + i] + c * s1 - s2;
            s2 = s1, s1 = s0;
        }
        return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) /
               static_cast<double>(n);
    }

    struct Frag {
        Clock::time_point start;
        std::size_t at;
    };
    std::mutex mu_;
    std::vector<Frag> frags_;
    std::vector<float> samples_;
    std::unique_ptr<device::CaptureStream> stream_;
};

host::FontOptions fonts() {
    host::FontOptions f;
    f.fonts = ui::app_fonts();
    return f;
}

// One timed frame.
struct FrameTime {
    double at_s = 0;  // since the program's start
    double wall_ms = 0, cpu_ms = 0;
    long waits = 0;        // voluntary context switches of the UI thread during the frame
    double queued_ms = 0;  // runnable, waiting for a processor
    double sync_ms = 0;    // in fsync/fdatasync, not counting its time queued
    std::string phase;
};

// The program's App in a headless host at 60 frames a second, every frame timed.
struct Program {
    host::Headless h{{900, 700}, fonts()};
    std::unique_ptr<ui::App> app;
    Clock::time_point t0 = Clock::now(), next = Clock::now();
    std::vector<FrameTime> frames;
    std::string phase = "start";
    Clock::time_point last_frame_start;

    explicit Program(radio::DirectoryConfig dir) {
        h.frame([&](host::Frame& f) {
            host::Creation c{h.main(), f};
            auto made = ui::App::create(c, std::move(dir));
            if (made)
                app = std::move(made.value());
            else
                std::fprintf(stderr, "App: %s\n", made.error().c_str());
        });
    }
    ~Program() {
        if (app) app->on_exit();
    }

    void frame() {
        std::this_thread::sleep_until(next);
        next = std::max(next + 16667us, Clock::now());
        const auto a = Clock::now();
        last_frame_start = a;
        const double c = thread_cpu_ms();
        const long w = thread_waits();
        const double q = run_queue_ms(), y = t_sync_ms - t_sync_queued_ms;
        h.frame([&](host::Frame& f) {
            app->logic(f);
            app->ui(f);
        });
        const auto b = Clock::now();
        frames.push_back({secs_since(t0, a),
                          std::chrono::duration<double, std::milli>(b - a).count(),
                          thread_cpu_ms() - c, thread_waits() - w, run_queue_ms() - q,
                          t_sync_ms - t_sync_queued_ms - y, phase});
    }
    template <typename F>
    bool until(F cond, std::chrono::milliseconds limit = 15s) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            frame();
            if (cond()) return true;
        }
        return false;
    }
    void frames_for(std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        while (Clock::now() < end)
            frame();
    }
    host::Window* radio_window() { return h.window(ui::spec_of(ui::Win::Radio).id); }
    // Clicks the first drawing of `text`; the start of the frame that takes the release.
    std::optional<Clock::time_point> click(host::Window& w, const std::string& text) {
        auto at = test::drawn_centre(w, text);
        if (!at) return std::nullopt;
        h.mouse_move(w, *at);
        frame();
        h.mouse_button(w, 0, true);
        frame();
        h.mouse_button(w, 0, false);
        frame();
        return last_frame_start;
    }
    void enter(host::Window& w) {
        h.key(w, host::Key::Enter, host::KeyAction::Press);
        for (int k = 0; k < 3; ++k)
            frame();
        h.key(w, host::Key::Enter, host::KeyAction::Release);
        frame();
    }
    // After start-up: the main window drawn, WEBRADIO opened, the SEARCH tab shown.
    bool to_search_tab() {
        if (!until([&] { return test::drawn_centre(h.main(), "WEBRADIO").has_value(); }))
            return false;
        if (!click(h.main(), "WEBRADIO")) return false;
        if (!until([&] { return radio_window() != nullptr; })) return false;
        if (!until([&] { return test::drawn_centre(*radio_window(), "SEARCH").has_value(); }))
            return false;
        return click(*radio_window(), "SEARCH").has_value();
    }
};

nlohmann::json station_json(const std::string& uuid, const std::string& name,
                            const std::string& url) {
    return {{"stationuuid", uuid}, {"name", name},        {"url", url},     {"codec", "MP3"},
            {"bitrate", 128},      {"country", "France"}, {"tags", "test"}, {"votes", 1}};
}

// A 128 kbit/s MP3 station of `freq` Hz paced in real time with ICY blocks, its start
// threshold marked.
test::ConnScript paced(int freq) {
    test::ConnScript s;
    s.audio = test::mp3_tone(freq, 60);
    s.metaint = 8000;
    s.title_at = [](std::size_t b) { return "Titre " + std::to_string(b / 8); };
    s.bytes_per_sec = 16000;
    s.loop = true;
    s.mark_at = 32768;
    return s;
}

// Writes the state file that points the output at the sink, with `files` in the playlist.
void write_state(const std::filesystem::path& config, const test::PrivateSink& sink) {
    std::filesystem::create_directories(config);
    test::write_file(config / "playlist.json",
                     nlohmann::json{{"tracks", nlohmann::json::array()},
                                    {"lang", 1},
                                    {"local_out", sink.description()},
                                    {"debug_log", std::getenv("KAVRI_PROBE_LOG") != nullptr}}
                         .dump());
}

// A file of `freq` Hz, long enough for a run.
std::filesystem::path file_tone(int freq) {
    return test::fixture(
        "radio_ui_" + std::to_string(freq) + ".mp3",
        {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(freq) + ":duration=120", "-ac",
         "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k"});
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Starts the file at playlist index 0 and waits for its tone.
bool play_file(Program& p, Monitor& mon, int freq) {
    p.app->push_tracks({file_tone(freq)});
    const auto from = Clock::now();
    p.app->start_transition_to(0);
    return p.until([&] { return mon.onset(freq, from).has_value(); }, 10s);
}

// ------------------------------------------------------------------ stall

int stall_mode() {
    test::PrivateSink sink;
    bench::TempHome home;
    if (!sink.ok()) return std::fprintf(stderr, "no sink\n"), 1;
    write_state(std::filesystem::path(home.dir) / ".config" / "kavri", sink);
    Monitor mon(sink.monitor());
    if (!mon.ok()) return 1;

    // A station that keeps playing, one that accepts and says nothing, one that stalls after
    // 4 s of audio while its connection stays open.
    test::StreamServer good({paced(440)});
    test::ConnScript mute;
    mute.stall_before_headers = true;
    test::StreamServer silent({mute});
    test::ConnScript cut = paced(550);
    cut.loop = false;
    cut.audio.resize(4 * 16000);
    cut.stall_at_end = true;
    test::StreamServer stalling({cut});

    std::atomic<bool> closing{false};
    auto slow = [&](std::chrono::seconds d) {
        for (auto end = Clock::now() + d; Clock::now() < end && !closing;)
            std::this_thread::sleep_for(20ms);
    };
    test::FakeDirectory dir;
    dir.on("/json/countries", [&](const httplib::Request&, httplib::Response& res) {
        slow(15s);
        res.set_content(R"([{"name":"France","iso_3166_1":"FR","stationcount":3}])",
                        "application/json");
    });
    std::atomic<int> searches{0};
    const nlohmann::json results =
        nlohmann::json::array({station_json("ui-good", "Radio Continue", good.url()),
                               station_json("ui-silent", "Radio Muette", silent.url()),
                               station_json("ui-stall", "Radio Coupee", stalling.url())});
    dir.on("/json/stations/search", [&](const httplib::Request&, httplib::Response& res) {
        if (searches++ == 0) {
            res.set_content(results.dump(), "application/json");
            return;
        }
        // Later searches: half the answer, 15 s of nothing, the rest.
        const std::string body = results.dump();
        res.set_chunked_content_provider(
            "application/json", [&, body](size_t, httplib::DataSink& out) {
                out.write(body.data(), body.size() / 2);
                slow(15s);
                out.write(body.data() + body.size() / 2, body.size() - body.size() / 2);
                out.done();
                return true;
            });
    });
    dir.on(R"(/json/url/.*)", [&](const httplib::Request&, httplib::Response& res) {
        slow(15s);
        res.set_content(R"({"ok":true})", "application/json");
    });
    radio::DirectoryConfig cfg = dir.config();
    cfg.http.reset();  // the program's own client

    int status = 0;
    {
        Program p(cfg);
        if (!p.app) return 1;
        auto fail = [&](const char* what) {
            std::fprintf(stderr, "stall: %s\n", what);
            status = 1;
        };
        // First a file alone for 10 s, no network: the frames' own floor.
        if (!p.until([&] { return test::drawn_centre(p.h.main(), "WEBRADIO").has_value(); }))
            return fail("no main window"), 1;
        p.phase = "file alone, no network";
        g_ui_tid = gettid();
        if (!play_file(p, mon, 1000)) fail("file not heard");
        p.frames_for(10s);
        p.phase = "countries stalled";
        if (!p.to_search_tab()) return fail("no SEARCH tab"), 1;
        p.phase = "countries stalled, first search";
        p.enter(*p.radio_window());
        if (!p.until([&] {
                return test::drawn_centre(*p.radio_window(), "Radio Continue").has_value();
            }))
            return fail("no results"), 1;
        // The first station: its play report stalls 15 s.
        p.phase = "station plays, report stalled";
        auto t = Clock::now();
        if (!p.click(*p.radio_window(), "Radio Continue")) fail("no Continue row");
        if (!p.until([&] { return mon.onset(440, t).has_value(); }, 10s)) fail("440 not heard");
        p.frames_for(2s);
        // A station that never answers: its opening waits, the station goes on.
        p.phase = "silent station opening";
        if (!p.click(*p.radio_window(), "Radio Muette")) fail("no Muette row");
        p.frames_for(4s);
        // A station that stalls mid-stream: the watchdog drops it, the one before comes back.
        p.phase = "stalling station";
        t = Clock::now();
        if (!p.click(*p.radio_window(), "Radio Coupee")) fail("no Coupee row");
        if (!p.until([&] { return mon.onset(550, t).has_value(); }, 10s)) fail("550 not heard");
        p.phase = "stalled mid-stream, fallback";
        // The station before may still be heard as this one comes in: it is back once heard
        // after a quiet spell.
        t = Clock::now();
        if (!p.until(
                [&] {
                    const auto gone = mon.offset(440, t);
                    return gone && mon.onset(440, *gone).has_value();
                },
                20s))
            fail("no fallback to 440");
        p.frames_for(2s);
        // A second search: the answer stalls half-way for 15 s.
        p.phase = "search stalled mid-answer";
        p.app->radio.query_name = "Radio";
        p.enter(*p.radio_window());
        p.frames_for(8s);
        p.phase = "end";
        p.frames_for(1s);

        // The figures: every frame after the splash. A frame's time is its processor time,
        // its time queued for a processor, its disk syncs, and what is left: waits on
        // anything else (a lock, the network).
        auto other = [](const FrameTime& f) {
            return std::max(0.0, f.wall_ms - f.cpu_ms - f.queued_ms - f.sync_ms);
        };
        struct Sum {
            std::size_t n = 0, over = 0;
            double wall = 0, other = 0, sync = 0, queued = 0;
        };
        std::map<std::string, Sum> by_phase;
        Sum all, net;
        for (const FrameTime& f : p.frames) {
            if (f.phase == "start") continue;
            for (Sum* s :
                 {&by_phase[f.phase], &all, f.phase.starts_with("file") ? nullptr : &net}) {
                if (!s) continue;
                ++s->n;
                s->over += f.wall_ms > 20;
                s->wall = std::max(s->wall, f.wall_ms);
                s->other = std::max(s->other, other(f));
                s->sync = std::max(s->sync, f.sync_ms);
                s->queued = std::max(s->queued, f.queued_ms);
            }
            if (f.wall_ms > 20)
                std::fprintf(stderr,
                             "frame over 20 ms at %.2f s: %.1f ms = CPU %.1f + queued %.1f + disk "
                             "sync %.1f + other waits %.1f (%ld waits; %s)\n",
                             f.at_s, f.wall_ms, f.cpu_ms, f.queued_ms, f.sync_ms, other(f), f.waits,
                             f.phase.c_str());
        }
        for (const auto& [phase, s] : by_phase)
            std::fprintf(stderr,
                         "  %-34s %5zu frames, %zu over 20 ms, max %.1f ms (other waits %.1f, "
                         "disk sync %.1f, queued %.1f)\n",
                         phase.c_str(), s.n, s.over, s.wall, s.other, s.sync, s.queued);
        std::printf(
            "ROW|radio UI frame max while the network stalls, %zu frames (ms; target "
            "20)|%.1f|-|ms\n",
            net.n, net.wall);
        std::printf(
            "ROW|radio UI frames over 20 ms while the network stalls (of %zu)|%zu|-|"
            "frames\n",
            net.n, net.over);
        std::printf(
            "ROW|radio UI frame max waiting on other than CPU, run queue and disk sync, "
            "network stalled (ms)|%.1f|-|ms\n",
            net.other);
        std::printf("ROW|radio UI frame max in disk syncs (state file, SQLite) (ms)|%.1f|-|ms\n",
                    all.sync);
        std::printf(
            "ROW|UI thread's calls on internet sockets after start-up (count; target "
            "0) vs every thread's|%ld|%ld|calls\n",
            g_ui_net_calls.load(), g_all_net_calls.load());
        std::printf("ROW|UI thread's time in calls on internet sockets (ms; target 0)|%.1f|-|ms\n",
                    g_ui_net_us.load() / 1000.0);
        const Sum& floor = by_phase["file alone, no network"];
        std::printf("ROW|frame max with a file alone, no network, %zu frames (ms)|%.1f|-|ms\n",
                    floor.n, floor.wall);
    }
    closing = true;
    return status;
}

// ------------------------------------------------------------------ tone

int tone_mode(int runs) {
    test::PrivateSink sink;
    bench::TempHome home;
    if (!sink.ok()) return std::fprintf(stderr, "no sink\n"), 1;
    write_state(std::filesystem::path(home.dir) / ".config" / "kavri", sink);
    Monitor mon(sink.monitor());
    if (!mon.ok()) return 1;

    // Each run a station of its own: paced from the first byte, or a burst of 64 KiB on
    // connection (as public servers send) and then paced.
    std::vector<std::unique_ptr<test::StreamServer>> servers;
    std::mutex mu;
    nlohmann::json current = nlohmann::json::array();
    test::FakeDirectory dir;
    dir.on("/json/countries", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"name":"France","iso_3166_1":"FR","stationcount":1}])",
                        "application/json");
    });
    dir.on("/json/stations/search", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        res.set_content(current.dump(), "application/json");
    });
    dir.on(R"(/json/url/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    radio::DirectoryConfig cfg = dir.config();
    cfg.http.reset();  // the program's own client

    Program p(cfg);
    if (!p.app || !p.to_search_tab()) return 1;
    std::map<std::string, std::vector<double>> total, server, over;
    for (int r = 0; r < runs; ++r) {
        for (const bool burst : {false, true}) {
            test::ConnScript s = paced(440);
            if (burst) s.burst = 65536;
            servers.push_back(std::make_unique<test::StreamServer>(std::vector{s}));
            test::StreamServer& srv = *servers.back();
            const std::string name = "Station " + std::to_string(servers.size());
            {
                std::lock_guard lock(mu);
                current = nlohmann::json::array(
                    {station_json("tone-" + std::to_string(servers.size()), name, srv.url())});
            }
            // Nothing plays; a new search shows the run's station.
            p.app->player->stop();
            p.frames_for(1500ms);
            p.enter(*p.radio_window());
            if (!p.until([&] { return test::drawn_centre(*p.radio_window(), name).has_value(); }))
                return std::fprintf(stderr, "tone: no result row\n"), 1;
            // The tone of the run before must be gone.
            if (mon.onset(440, Clock::now() - 1s, 0.02, 1))
                std::fprintf(stderr, "tone: still heard before the click\n");
            const auto click = p.click(*p.radio_window(), name);
            if (!click) return 1;
            std::optional<Clock::time_point> heard;
            p.until(
                [&] {
                    heard = mon.onset(440, *click);
                    return heard.has_value();
                },
                10s);
            const auto marks = srv.marks();
            if (!heard || marks.empty() || marks[0] == Clock::time_point{}) {
                std::fprintf(stderr, "tone: run %d %s not heard\n", r, burst ? "burst" : "paced");
                continue;
            }
            const char* kind = burst ? "64 KiB burst then paced" : "paced from the first byte";
            const double t = secs_since(*click, *heard) * 1000,
                         s_ms = secs_since(*click, marks[0]) * 1000;
            total[kind].push_back(t);
            server[kind].push_back(s_ms);
            over[kind].push_back(t - s_ms);
            std::fprintf(stderr, "tone %s: click to tone %.0f ms, server's 32 KiB %.0f ms\n", kind,
                         t, s_ms);
        }
    }
    for (const auto& [kind, v] : total) {
        const auto& o = over[kind];
        std::printf(
            "ROW|click to tone, %s, median of %zu (ms) vs the server's 32 KiB|%.0f|%.0f|"
            "ms\n",
            kind.c_str(), v.size(), median(v), median(server[kind]));
        std::printf(
            "ROW|click to tone beyond the server's 32 KiB, %s, max of %zu (ms; target "
            "500)|%.0f|-|ms\n",
            kind.c_str(), o.size(), *std::max_element(o.begin(), o.end()));
    }
    return 0;
}

// ------------------------------------------------------------------ fallback

int fallback_mode(int runs) {
    test::PrivateSink sink;
    bench::TempHome home;
    if (!sink.ok()) return std::fprintf(stderr, "no sink\n"), 1;
    write_state(std::filesystem::path(home.dir) / ".config" / "kavri", sink);
    Monitor mon(sink.monitor());
    if (!mon.ok()) return 1;

    std::vector<std::unique_ptr<test::StreamServer>> servers;
    std::mutex mu;
    nlohmann::json current = nlohmann::json::array();
    test::FakeDirectory dir;
    dir.on("/json/countries", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"name":"France","iso_3166_1":"FR","stationcount":1}])",
                        "application/json");
    });
    dir.on("/json/stations/search", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        res.set_content(current.dump(), "application/json");
    });
    dir.on(R"(/json/url/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    radio::DirectoryConfig cfg = dir.config();
    cfg.http.reset();  // the program's own client

    Program p(cfg);
    if (!p.app || !p.to_search_tab()) return 1;
    p.app->push_tracks({file_tone(1000)});
    std::vector<double> from_stall, gap;
    for (int r = 0; r < runs; ++r) {
        // The file plays.
        auto t = Clock::now();
        p.app->start_transition_to(0);
        if (!p.until([&] { return mon.onset(1000, t).has_value(); }, 10s))
            return std::fprintf(stderr, "fallback: file not heard\n"), 1;
        p.frames_for(1s);
        // A station that sends 4 s of audio paced, then nothing on an open connection.
        test::ConnScript s = paced(440);
        s.loop = false;
        s.audio.resize(4 * 16000);
        s.stall_at_end = true;
        servers.push_back(std::make_unique<test::StreamServer>(std::vector{s}));
        test::StreamServer& srv = *servers.back();
        const std::string name = "Coupee " + std::to_string(servers.size());
        {
            std::lock_guard lock(mu);
            current = nlohmann::json::array(
                {station_json("fb-" + std::to_string(servers.size()), name, srv.url())});
        }
        p.enter(*p.radio_window());
        if (!p.until([&] { return test::drawn_centre(*p.radio_window(), name).has_value(); }))
            return std::fprintf(stderr, "fallback: no result row\n"), 1;
        const auto click = p.click(*p.radio_window(), name);
        if (!click) return 1;
        std::optional<Clock::time_point> station;
        if (!p.until(
                [&] {
                    station = mon.onset(440, *click);
                    return station.has_value();
                },
                10s))
            return std::fprintf(stderr, "fallback: station not heard\n"), 1;
        // The file may still be heard for a moment as the station comes in; it is back
        // when it is heard again after a quiet spell.
        std::optional<Clock::time_point> back;
        p.until(
            [&] {
                const auto gone = mon.offset(1000, *station);
                if (gone) back = mon.onset(1000, *gone);
                return back.has_value();
            },
            20s);
        const auto last = srv.last_sends();
        if (!back || last.empty()) {
            std::fprintf(stderr, "fallback: run %d: the file did not come back\n", r);
            from_stall.push_back(INFINITY);
            continue;
        }
        from_stall.push_back(secs_since(last[0], *back));
        // The silence heard: from the end of the station's sound to the file.
        if (const auto quiet = mon.offset(440, *station); quiet && *quiet < *back)
            gap.push_back(secs_since(*quiet, *back));
        std::fprintf(stderr,
                     "fallback run %d: click %.2f s, station heard %.2f s, last byte %.2f s, "
                     "file heard %.2f s (since the start)\n",
                     r, secs_since(p.t0, *click), secs_since(p.t0, *station),
                     secs_since(p.t0, last[0]), secs_since(p.t0, *back));
        p.frames_for(1s);
    }
    std::printf(
        "ROW|stalled station's last byte to the previous entry heard, median of %zu "
        "(s; target 6)|%.2f|-|s\n",
        from_stall.size(), median(from_stall));
    std::printf(
        "ROW|stalled station's last byte to the previous entry heard, max (s; target "
        "6)|%.2f|-|s\n",
        from_stall.empty() ? NAN : *std::max_element(from_stall.begin(), from_stall.end()));
    std::printf(
        "ROW|silence heard between the stalled station and the previous entry, median of "
        "%zu (s)|%.2f|-|s\n",
        gap.size(), median(gap));
    return 0;
}

}  // namespace

// Disk syncs are timed per thread (the program and SQLite call them through here).
extern "C" int fsync(int fd) {
    return timed_sync<int (*)(int)>("fsync", fd);
}
extern "C" int fdatasync(int fd) {
    return timed_sync<int (*)(int)>("fdatasync", fd);
}
extern "C" int connect(int fd, const sockaddr* a, socklen_t l) {
    return net_call<int (*)(int, const sockaddr*, socklen_t)>("connect", fd, fd, a, l);
}
extern "C" ssize_t send(int fd, const void* b, size_t n, int f) {
    return net_call<ssize_t (*)(int, const void*, size_t, int)>("send", fd, fd, b, n, f);
}
extern "C" ssize_t sendto(int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l) {
    return net_call<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>(
        "sendto", fd, fd, b, n, f, a, l);
}
extern "C" ssize_t sendmsg(int fd, const msghdr* m, int f) {
    return net_call<ssize_t (*)(int, const msghdr*, int)>("sendmsg", fd, fd, m, f);
}
extern "C" ssize_t recv(int fd, void* b, size_t n, int f) {
    return net_call<ssize_t (*)(int, void*, size_t, int)>("recv", fd, fd, b, n, f);
}
extern "C" ssize_t recvfrom(int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l) {
    return net_call<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom", fd, fd,
                                                                                 b, n, f, a, l);
}
extern "C" ssize_t recvmsg(int fd, msghdr* m, int f) {
    return net_call<ssize_t (*)(int, msghdr*, int)>("recvmsg", fd, fd, m, f);
}
// glibc declares poll's array write-only, but its descriptors are read on the way in.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    // Counted when its first descriptor is an internet socket (libcurl polls one or two).
    const int first = n > 0 && fds ? fds[0].fd : -1;
    return net_call<int (*)(pollfd*, nfds_t, int)>("poll", first, fds, n, timeout);
}
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "PULSE_SERVER is not set\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // KAVRI_PROBE_LOG=1: the program's log on the error stream at the end (for looking into a
    // figure; the log writes a file on every line, so the figures are taken without it).
    const bool log = std::getenv("KAVRI_PROBE_LOG") != nullptr;
    if (log) {
        dlog::init();
        dlog::set_enabled(true);
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    int status = 2;
    if (mode == "stall")
        status = stall_mode();
    else if (mode == "tone")
        status = tone_mode(runs);
    else if (mode == "fallback")
        status = fallback_mode(runs);
    else
        std::fprintf(stderr, "usage: radio_ui_probe stall | tone RUNS | fallback RUNS\n");
    if (log)
        for (const auto& l : dlog::lines())
            std::fprintf(stderr, "%s\n", l.c_str());
    return status;
}
