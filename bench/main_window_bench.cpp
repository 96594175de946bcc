// One main-window frame (work step and drawing step, no GPU) with 10,000 playlist entries, and
// the same frame when the playlist filter changes (the view is rebuilt over every entry); the
// frame with the setup window open beside it (every row, VBAN rows shown), and a slider of the
// setup window dragged (with the writes of playlist.json it causes).
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../tests/ui/fake_backend.h"
#include "bench_home.h"
#include "host/host.h"
#include "ui/app.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;

// An engine playing a tone, so the spectrum is computed every frame.
class PlayingBackend : public test::FakeBackend {
  public:
    void window_into(std::size_t n, std::vector<float>& out) override {
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            out[k] = (k % 48 < 24) ? 0.5f : -0.5f;
    }
};

struct Bench {
    bench::TempHome home;
    ui::App app;
    host::Headless h;

    Bench() : h({800, 900}, fonts()) {
        auto e = std::make_unique<PlayingBackend>();
        e->has = true;
        app.player = std::move(e);
        app.main_restore_size = {800, 900};
        for (size_t i = 0; i < 10000; ++i) {
            ui::Track t;
            t.name =
                "Artiste " + std::to_string(i % 97) + " - Morceau " + std::to_string(i) + ".flac";
            t.duration = 180.0 + double(i % 300);
            if (i % 3 == 0)
                t.source.kind = ui::TrackSource::Radio{"http://127.0.0.1/" + std::to_string(i)};
            else
                t.source.kind = ui::TrackSource::File{"/music/" + t.name};
            t.id = app.playlist.next_track_id++;
            app.playlist.tracks.push_back(std::move(t));
        }
        app.playlist.current = 5000;
        app.playlist.selected = 5000;
        app.main_view.scroll_request = 5000;
        for (int k = 0; k < 3; ++k)
            frame();
    }
    static host::FontOptions fonts() {
        host::FontOptions f;
        f.fonts = ui::app_fonts();
        return f;
    }
    void frame() {
        h.frame([&](host::Frame& f) {
            app.logic(f);
            app.ui(f);
        });
    }
};

void BM_MainWindowFrame10k(benchmark::State& state) {
    Bench b;
    for (auto _ : state)
        b.frame();
    state.counters["rows_drawn"] = double(b.app.main_view.row_rects.size());
}
BENCHMARK(BM_MainWindowFrame10k)->Unit(benchmark::kMillisecond);

void BM_MainWindowFrameFilterChange10k(benchmark::State& state) {
    Bench b;
    uint8_t f = 0;
    for (auto _ : state) {
        f = static_cast<uint8_t>((f + 1) % 3);
        b.app.set_playlist_filter(f);
        b.frame();
    }
    state.counters["view"] = double(b.app.main_view.view_cache.size());
}
BENCHMARK(BM_MainWindowFrameFilterChange10k)->Unit(benchmark::kMillisecond);

// The main window with the setup window open at a height that shows every row, VBAN on.
struct SetupBench : Bench {
    SetupBench() {
        app.settings.vban_enabled = true;
        app.settings.vban_ips = "127.0.0.1, 127.0.0.2:6990";
        app.setup.vban_ips_text = app.settings.vban_ips;
        app.win(ui::Win::Setup).geom.inner_size = ui::window::Vec2{360, 1100};
        app.win(ui::Win::Setup).open = true;
        for (int k = 0; k < 3; ++k)
            frame();
    }
    host::Window& setup() { return *h.window("Kavri-setup"); }
};

void BM_SetupWindowFrame10k(benchmark::State& state) {
    SetupBench b;
    for (auto _ : state)
        b.frame();
    state.counters["widgets_drawn"] = double(b.app.setup.rects.size());
    state.counters["vban_rows"] = b.app.setup.rect("vban.port") ? 1 : 0;
}
BENCHMARK(BM_SetupWindowFrame10k)->Unit(benchmark::kMillisecond);

// Writes of playlist.json (renames onto it) seen by an inotify watch of its folder.
struct StateWrites {
    int fd = -1;
    explicit StateWrites(const fs::path& dir) {
        fs::create_directories(dir);
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~StateWrites() { close(fd); }
    int take() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t len; (len = read(fd, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + len;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // The state is written to a temporary name and renamed onto playlist.json.
                if (ev->len && std::strcmp(ev->name, "playlist.json") == 0 &&
                    (ev->mask & IN_MOVED_TO))
                    ++n;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return n;
    }
};

// One frame of a drag of the HIST MIN slider: the pointer held down moves along the slider
// every frame (the value changes every frame).
void BM_SetupSliderDrag10k(benchmark::State& state) {
    SetupBench b;
    StateWrites writes(b.home.dir / ".config" / "kavri");
    const auto r = b.app.setup.rect("histmin");
    if (!r) {
        state.SkipWithError("no HIST MIN slider");
        return;
    }
    const float y = (r->min.y + r->max.y) / 2;
    b.h.mouse_move(b.setup(), {r->min.x + 4, y});
    b.frame();
    b.h.mouse_button(b.setup(), 0, true);
    b.frame();
    writes.take();
    int step = 0;
    for (auto _ : state) {
        step = (step + 1) % 40;
        const float f = step < 20 ? step / 20.0f : (40 - step) / 20.0f;
        b.h.mouse_move(b.setup(), {r->min.x + 4 + (r->width() - 8) * f, y});
        b.frame();
    }
    const int during = writes.take();
    b.h.mouse_button(b.setup(), 0, false);
    b.frame();
    b.frame();
    state.counters["writes_during_drag"] = during;
    state.counters["writes_at_release"] = writes.take();
}
BENCHMARK(BM_SetupSliderDrag10k)->Unit(benchmark::kMillisecond);

}  // namespace
