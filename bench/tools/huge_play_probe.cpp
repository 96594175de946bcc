// One file played by the whole program, for bench/huge_wav_bench.sh: the program's App with
// its real engine in a headless host at 60 frames a second, its output on a null sink of its
// own. The file is started from the playlist inside a timed frame, plays for a while, is
// sought forward and back (each seek inside a timed frame), and plays on.
//
//   huge_play_probe FILE SECONDS
//
// Prints "frames N", "longest_ms X" (the longest frame: work step + drawing), "load_ms X"
// (the frame that started the file), "seek_ms X" (the longest frame that sought),
// "position_s X" (where the engine is at the end) and "peak_rss_mb X" (the process's
// high-water resident memory, from /proc/self/status). Needs PULSE_SERVER.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_home.h"
#include "app_in_frame.h"
#include "backend.h"
#include "e2e/private_sink.h"
#include "host/host.h"
#include "support.h"
#include "ui/app.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

struct Program {
    host::Headless h;
    std::unique_ptr<ui::App> app;
    Clock::time_point next = Clock::now();

    Program() : h({900, 700}, fonts()) {
        auto made = test::app_in_frame(h);
        if (made)
            app = std::move(made.value());
        else
            std::fprintf(stderr, "App: %s\n", made.error().c_str());
    }
    ~Program() {
        if (app) app->on_exit();
    }
    static host::FontOptions fonts() {
        host::FontOptions f;
        f.fonts = ui::app_fonts();
        return f;
    }

    // One frame at 60 a second; `before` runs inside the timed part, before the work step.
    double frame(const std::function<void()>& before = {}) {
        std::this_thread::sleep_until(next);
        next = std::max(next + 16667us, Clock::now());
        const auto a = Clock::now();
        h.frame([&](host::Frame& f) {
            if (before) before();
            app->logic(f);
            app->ui(f);
        });
        return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: huge_play_probe FILE SECONDS\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const double secs = std::strtod(argv[2], nullptr);
    test::PrivateSink sink;
    bench::TempHome home;
    if (!sink.ok()) return std::fprintf(stderr, "no sink\n"), 1;
    const auto config = std::filesystem::path(home.dir) / ".config" / "kavri";
    std::filesystem::create_directories(config);
    test::write_file(config / "playlist.json", nlohmann::json{{"tracks", nlohmann::json::array()},
                                                              {"lang", 1},
                                                              {"transition", 0},
                                                              {"local_out", sink.description()}}
                                                   .dump());
    Program p;
    if (!p.app) return 1;
    // Past the splash, the main window drawn.
    for (int i = 0; i < 150; ++i)
        p.frame();
    p.app->push_tracks({file});
    if (p.app->playlist.tracks.empty()) return std::fprintf(stderr, "not added\n"), 1;

    std::vector<double> frames;
    const double load_ms = p.frame([&] { p.app->start_transition_to(0); });
    frames.push_back(load_ms);
    if (!p.app->player->has_track()) return std::fprintf(stderr, "not loaded\n"), 1;
    double seek_ms = 0;
    const auto start = Clock::now();
    const auto run_for = [&](double s) {
        const auto end = Clock::now() + std::chrono::duration<double>(s);
        while (Clock::now() < end)
            frames.push_back(p.frame());
    };
    run_for(secs / 3);
    // Forward by an hour when the file is that long, then back near the start.
    seek_ms = std::max(seek_ms, p.frame([&] { p.app->seek_by(3600.0f); }));
    run_for(secs / 3);
    seek_ms = std::max(seek_ms, p.frame([&] { p.app->seek_by(-3590.0f); }));
    run_for(secs / 3);
    frames.push_back(seek_ms);
    const double played = std::chrono::duration<double>(Clock::now() - start).count();
    const double pos = std::chrono::duration<double>(p.app->player->position()).count();
    std::printf("frames %zu\n", frames.size());
    std::printf("longest_ms %.1f\n", *std::max_element(frames.begin(), frames.end()));
    std::printf("load_ms %.1f\n", load_ms);
    std::printf("seek_ms %.1f\n", seek_ms);
    std::printf("played_s %.1f\n", played);
    std::printf("position_s %.1f\n", pos);
    std::printf("peak_rss_mb %.1f\n", peak_rss_mb());
    return 0;
}
