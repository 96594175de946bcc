// Radio frames without a GPU: the radio window's search tab holding 5,000 results (one
// frame, clipped list), and the main window with 10,000 station entries and 2,000
// favourites beside the same frame with 10,000 file entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "../tests/ui/fake_backend.h"
#include "bench_home.h"
#include "host/host.h"
#include "ui/app.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;

// Builds synthetic stations and playlists in memory, then times headless frames over them.
// RadioBench owns the app and the headless host; both benchmarks fill the app's state directly,
// draw three frames untimed, and only then enter the timed loop, so first-frame work stays out of
// the figures. The search benchmark draws the radio body alone, while the playlist benchmark runs
// the app's logic and whole interface each frame.
host::FontOptions fonts() {
    host::FontOptions f;
    f.fonts = ui::app_fonts();
    return f;
}

// The result depends on i alone, so equal indices give the same station: that is how favourites
// match results or playlist entries. Adding 10000 keeps the identifier's suffix at five digits for
// i below 90000, e.g. i = 7 ends in 10007.
radio::Station station(size_t i) {
    radio::Station s;
    s.stationuuid = "9617a958-0601-11e8-ae97-52543be04c" + std::to_string(10000 + i);
    s.name = "Radio " + std::to_string(i % 211) + " — jazz & blues " + std::to_string(i);
    s.url = "http://127.0.0.1:9/" + std::to_string(i);
    s.codec = i % 2 ? "MP3" : "AAC";
    s.bitrate = 128;
    s.country = "France";
    s.tags = "jazz,blues";
    s.votes = static_cast<std::int64_t>(i);
    return s;
}

// Member order matters: home is constructed before app and destroyed after it, and h goes away
// first.
struct RadioBench {
    bench::TempHome home;
    ui::App app;
    host::Headless h;

    explicit RadioBench(ImVec2 size) : h(size, fonts()) {
        app.player = std::make_unique<test::FakeBackend>();
        app.main_restore_size = {size.x, size.y};
        app.apply_theme();
    }
    void frame() {
        h.frame([&](host::Frame& f) {
            app.logic(f);
            app.ui(f);
        });
    }
};

void BM_RadioWindowFrame5kResults(benchmark::State& state) {
    RadioBench b({480, 460});
    for (size_t i = 0; i < 5000; ++i)
        b.app.radio.results.push_back(station(i));
    std::vector<radio::Station> favs;
    // Indices 0, 7, ... 343 all lie among the 5,000 results, so the favourites are stations that
    // the list also holds.
    for (size_t i = 0; i < 50; ++i)
        favs.push_back(station(i * 7));
    b.app.set_favs(std::move(favs));
    b.app.radio.tab_search = true;
    b.app.radio.search_more = true;
    // The window's body alone, in a window of the radio window's default size.
    auto draw = [&] {
        b.h.frame([&](host::Frame&) {
            // End runs whatever begin_full_panel returns, since ImGui wants each Begin paired with
            // an End.
            if (host::begin_full_panel("radio_bench", {8, 8})) b.app.draw_radio();
            ImGui::End();
        });
    };
    for (int k = 0; k < 3; ++k)
        draw();
    for (auto _ : state)
        draw();
}
BENCHMARK(BM_RadioWindowFrame5kResults)->Unit(benchmark::kMillisecond);

// One main-window frame with 10,000 entries, all stations (with their data, 2,000 of them
// favourites) or all files.
void BM_MainWindow10kEntries(benchmark::State& state) {
    const bool stations = state.range(0) == 1;
    RadioBench b({800, 900});
    std::vector<radio::Station> favs;
    for (size_t i = 0; i < 10000; ++i) {
        ui::Track t;
        // The id must be set before the metadata is stored, as radio.meta is keyed by it, and t is
        // moved away at the end of the pass.
        t.id = b.app.playlist.next_track_id++;
        if (stations) {
            const radio::Station s = station(i);
            t.name = s.name;
            t.source.kind = ui::TrackSource::Radio{s.url};
            auto m = radio::RadioMeta::from_station(s);
            // Multiples of 3 are Unknown and the rest Working, so both states are mixed through
            // the list.
            m.status = i % 3 ? radio::RadioStatus::Working : radio::RadioStatus::Unknown;
            b.app.radio.meta[t.id] = m;
            if (i % 5 == 0) favs.push_back(s);
        } else {
            t.name =
                "Artiste " + std::to_string(i % 97) + " - Morceau " + std::to_string(i) + ".flac";
            t.duration = 180.0 + double(i % 300);
            t.source.kind = ui::TrackSource::File{"/music/" + t.name};
        }
        b.app.playlist.tracks.push_back(std::move(t));
    }
    b.app.set_favs(std::move(favs));
    // The middle entry is current, selected and scrolled to; the request is made once, ahead of
    // the warm-up frames.
    b.app.playlist.current = 5000;
    b.app.playlist.selected = 5000;
    b.app.main_view.scroll_request = 5000;
    for (int k = 0; k < 3; ++k)
        b.frame();
    for (auto _ : state)
        b.frame();
    state.counters["favourites"] = double(b.app.radio.favs.size());
    state.counters["rows_drawn"] = double(b.app.main_view.row_rects.size());
}
// Argument 0 runs the file playlist, 1 the stations.
BENCHMARK(BM_MainWindow10kEntries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
