// Radio stream figures against the loopback stream server of the tests, for
// bench/radio_stream_bench.sh. Each mode prints "ROW|measure|kavri|peer|unit" lines.
//
//   radio_stream_probe serve FILE BYTES_PER_SEC [METAINT]
//       serves FILE in a loop, paced, until stdin closes; prints the port first.
//   radio_stream_probe listen URL SECS
//       opens the station, pulls its samples at playback speed for SECS, then prints the CPU
//       seconds of the stream's own threads (downloader and decoding thread) as "CPU s".
//   radio_stream_probe start FILE RUNS
//       the start latency: from the moment the server has sent the start threshold's last
//       byte (it then pauses) to the opened source handed over.
//   radio_stream_probe reconnect FILE
//       the pause between the server's close and the next request against the delay rule,
//       20 reconnections after good connections and 20 after failed ones.
//   radio_stream_probe memory URL SECS
//       a station served at full speed (by `serve FILE 0` in another process, so that the
//       server's own buffers are not counted) played for SECS: the growth of the process's
//       resident memory beside the queue's capacity.
//   radio_stream_probe memory-paced URL SECS
//       the same against a station paced in real time: what the opening itself costs.
//   radio_stream_probe live URL SECS
//       a paced station (served by another process) played for SECS: resident memory after
//       the first minute and at the end.
//   radio_stream_probe title FILE
//       with a 16 ms loop doing what the window's follow-up does, how long after the reader
//       passes a title block the new file exists, and how far the split lies from the block.
#include <curl/curl.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "radio/stream.h"
#include "radio/stream_server.h"
#include "recorder/recorder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU seconds (user + system) of this process's threads, by thread name.
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::string name = read_all((e.path() / "comm").string());
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        std::string stat = read_all((e.path() / "stat").string());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream f(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int k = 3; k <= 15 && f >> field; ++k) {
            if (k == 14) utime = std::stod(field);
            if (k == 15) stime = std::stod(field);
        }
        out[name] += (utime + stime) / hz;
    }
    return out;
}

util::Result<radio::OpenedStream> open(const std::string& url, recorder::SharedRecorder rec,
                                       const radio::StreamConfig& cfg = {}) {
    return radio::open_stream(url, 5 * 65536, std::make_shared<backend::StreamTitle>(),
                              std::move(rec), cfg);
}

int serve(const std::string& file, double bps, std::size_t metaint) {
    test::ConnScript s;
    s.audio = read_all(file);
    s.bytes_per_sec = bps;
    s.loop = true;
    if (metaint) {
        s.metaint = metaint;
        s.title_at = [](std::size_t b) { return "Titre " + std::to_string(b / 8); };
    }
    test::StreamServer server({s});
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int listen(const std::string& url, double secs) {
    auto st = open(url, std::make_shared<recorder::Recorder>());
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    audio::Source& src = *st->source;
    const double rate = src.sample_rate() * src.channels();
    std::vector<float> buf(static_cast<std::size_t>(rate / 100));  // 10 ms blocks
    const auto t0 = Clock::now();
    double pulled = 0;
    std::size_t silent_blocks = 0;
    while (Clock::now() - t0 < std::chrono::duration<double>(secs)) {
        const double due = std::chrono::duration<double>(Clock::now() - t0).count() * rate;
        while (pulled < due) {
            audio::ReadStatus rs;
            const std::size_t n = src.read(buf, rs);
            if (n == 0) ++silent_blocks;
            pulled += static_cast<double>(buf.size());
            if (rs == audio::ReadStatus::Ended) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto cpu = thread_cpu();
    double ours = 0;
    for (const auto& [name, s] : cpu)
        if (name == "radio-dl" || name == "kavri-prefetch" || name == "adts-feeder") ours += s;
    std::printf("%.3f %zu\n", ours, silent_blocks);
    st->abort.abort();
    return 0;
}

// A line of /proc/self/status in kB ("VmRSS", "RssAnon", "RssFile"), in MiB.
double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// Resident memory of this process, in MiB.
double rss_mib() {
    return status_mib("VmRSS");
}

// Plays the source at playback speed for `secs`, calling `tick` every 10 ms.
template <typename Tick>
void play_for(audio::Source& src, double secs, Tick tick) {
    const double rate = src.sample_rate() * src.channels();
    std::vector<float> buf(static_cast<std::size_t>(rate / 100));
    const auto t0 = Clock::now();
    double pulled = 0;
    while (Clock::now() - t0 < std::chrono::duration<double>(secs)) {
        const double due = std::chrono::duration<double>(Clock::now() - t0).count() * rate;
        while (pulled < due) {
            audio::ReadStatus rs;
            src.read(buf, rs);
            pulled += static_cast<double>(buf.size());
        }
        tick(std::chrono::duration<double>(Clock::now() - t0).count());
        std::this_thread::sleep_for(10ms);
    }
}

// `paced`: the same opening against a station paced in real time, whose growth is only the
// opening's own (libcurl and its TLS library, the demuxer and decoder, the threads' stacks,
// the queue and the decoded ring filled to their start levels).
int memory(const std::string& url, double secs, bool paced) {
    const std::uint64_t prefetch = 5 * 65536;
    const double before = rss_mib();
    const double anon_before = status_mib("RssAnon"), file_before = status_mib("RssFile");
    auto st = radio::open_stream(url, prefetch, std::make_shared<backend::StreamTitle>(),
                                 std::make_shared<recorder::Recorder>());
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    const double opened = rss_mib();
    double peak = opened, settled = 0;
    play_for(*st->source, secs, [&](double t) {
        peak = std::max(peak, rss_mib());
        if (t >= 2 && settled == 0) settled = peak;
    });
    const double anon = status_mib("RssAnon") - anon_before;
    const double file = status_mib("RssFile") - file_before;
    st->abort.abort();
    const double capacity =
        static_cast<double>(std::max<std::uint64_t>(prefetch, 65536)) / 1048576.0;
    const char* how = paced ? "paced in real time" : "at full speed";
    if (!paced)
        std::printf(
            "ROW|radio RSS growth, a station at full speed played %.0f s (MiB; target "
            "%.2f)|%.2f|-|MiB\n",
            secs, capacity + 8, peak - before);
    else
        std::printf(
            "ROW|radio RSS growth, the same station paced in real time, %.0f s (MiB)|%.2f|-|MiB\n",
            secs, peak - before);
    std::printf("ROW|radio RSS growth by the opening itself, station %s (MiB)|%.2f|-|MiB\n", how,
                opened - before);
    std::printf("ROW|radio RSS growth after the first 2 s, station %s (MiB)|%.2f|-|MiB\n", how,
                peak - settled);
    // File pages are the libraries' code and data read in on first use (libcurl, the TLS
    // library, FFmpeg's demuxers and decoders): paid once per process, not per stream.
    std::printf("ROW|radio RSS growth in library file pages, station %s (MiB)|%.2f|-|MiB\n", how,
                file);
    std::printf("ROW|radio RSS growth in anonymous memory, station %s (MiB)|%.2f|-|MiB\n", how,
                anon);
    return 0;
}

int live(const std::string& url, double secs) {
    auto st = open(url, std::make_shared<recorder::Recorder>());
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    double at_minute = 0;
    play_for(*st->source, secs, [&](double t) {
        if (t >= 60 && at_minute == 0) at_minute = rss_mib();
    });
    const double end = rss_mib();
    st->abort.abort();
    std::printf(
        "ROW|radio RSS growth after the first minute of %.0f s live (MiB; target 2)|%.2f|-|MiB\n",
        secs, end - at_minute);
    return 0;
}

int start(const std::string& file, int runs) {
    std::vector<double> lat;
    for (int r = 0; r < runs; ++r) {
        test::ConnScript s;
        s.audio = read_all(file);
        s.burst = radio::kStartThreshold;
        s.pause_after_burst = 1500ms;
        s.bytes_per_sec = 16000;
        s.loop = true;
        test::StreamServer server({s});
        auto st = open(server.url(), std::make_shared<recorder::Recorder>());
        const auto got = Clock::now();
        if (!st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            return 1;
        }
        const auto sent = server.burst_times();
        if (sent.empty()) return 1;
        lat.push_back(ms(got - sent.front()));
        st->abort.abort();
    }
    std::printf(
        "ROW|radio start after the threshold's last byte (ms, median of %d; target "
        "150)|%.1f|-|ms\n",
        runs, median(lat));
    std::printf(
        "ROW|radio start after the threshold's last byte (ms, worst of %d; target 150)|%.1f|-|ms\n",
        runs, *std::max_element(lat.begin(), lat.end()));
    return 0;
}

int reconnect(const std::string& file) {
    const std::string audio = read_all(file);
    struct Schedule {
        const char* name;
        std::size_t close_after;
        radio::StreamConfig cfg;
    };
    radio::StreamConfig good;  // 200 ms after every good connection
    radio::StreamConfig failing;
    failing.delay_base = 20ms;  // doubling up to the cap within 20 reconnections
    failing.delay_cap = 500ms;
    for (const Schedule& sc : {Schedule{"after good connections", 40000, good},
                               Schedule{"after failed connections", 1000, failing}}) {
        test::ConnScript first;
        first.audio = audio;
        first.close_after = 40000;
        test::ConnScript later = first;
        later.close_after = sc.close_after;
        test::StreamServer server({first, later});
        auto st = open(server.url(), std::make_shared<recorder::Recorder>(), sc.cfg);
        if (!st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            return 1;
        }
        const auto until = Clock::now() + 60s;
        while (server.connections() < 22 && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        st->abort.abort();
        const auto acc = server.accepts();
        const auto cls = server.closes();
        std::vector<double> over;
        // The downloader's rule: after each connection, the next delay from the bytes it gave.
        std::chrono::milliseconds delay = sc.cfg.delay_base;
        for (std::size_t i = 0; i + 1 < acc.size() && over.size() < 20; ++i) {
            delay = radio::next_delay(delay, i == 0 ? 40000 : sc.close_after, sc.cfg);
            over.push_back(ms(acc[i + 1] - cls[i]) - static_cast<double>(delay.count()));
        }
        if (over.empty()) return 1;
        std::printf(
            "ROW|radio reconnection %s: overshoot, worst of %zu (ms; target 0-50)|%.1f|-|ms\n",
            sc.name, over.size(), *std::max_element(over.begin(), over.end()));
        std::printf(
            "ROW|radio reconnection %s: overshoot, least of %zu (ms; never below 0)|%.1f|-|ms\n",
            sc.name, over.size(), *std::min_element(over.begin(), over.end()));
    }
    return 0;
}

int title(const std::string& file) {
    const std::string audio = read_all(file);
    const std::size_t metaint = 16000;
    test::ConnScript s;
    s.audio = audio;
    s.metaint = metaint;
    s.title_at = [](std::size_t b) { return "Titre " + std::to_string(b); };  // every block
    s.bytes_per_sec = 32000;
    s.loop = true;
    test::StreamServer server({s});
    char tmpl[] = "/tmp/kavri-radio-rec.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path folder = tmpl;
    auto rec = std::make_shared<recorder::Recorder>();
    auto slot = std::make_shared<backend::StreamTitle>();
    auto st = radio::open_stream(server.url(), 5 * 65536, slot, rec);
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    rec->follow(st->stream_id, st->ext);
    auto read_title = [&] {
        std::lock_guard lock(slot->mutex);
        return slot->text;
    };
    // The reader pulls at playback speed on its own thread; a second thread notes when each
    // title reaches the slot (the moment the reader passed its block).
    std::atomic<bool> done{false};
    std::thread reader([&] {
        audio::Source& src = *st->source;
        std::vector<float> buf(src.sample_rate() * src.channels() / 100);
        const auto t0 = Clock::now();
        double pulled = 0;
        const double rate = src.sample_rate() * src.channels();
        while (!done) {
            const double due = std::chrono::duration<double>(Clock::now() - t0).count() * rate;
            while (pulled < due) {
                audio::ReadStatus rs;
                src.read(buf, rs);
                pulled += static_cast<double>(buf.size());
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::map<std::string, Clock::time_point> seen;
    std::mutex seen_mu;
    std::thread watcher([&] {
        std::optional<std::string> last;
        while (!done) {
            auto t = read_title();
            if (t && t != last) {
                std::lock_guard lock(seen_mu);
                seen.emplace(*t, Clock::now());
                last = t;
            }
            std::this_thread::sleep_for(200us);
        }
    });
    // The window's follow-up, every 16 ms: start once a title is known, rotate on a change.
    std::optional<std::string> last;
    std::vector<double> delays;
    const auto until = Clock::now() + 12s;
    while (Clock::now() < until) {
        auto t = read_title();
        if (t && !rec->active()) {
            if (!rec->start(folder, *t)) return 1;
            last = t;
        } else if (t && t != last) {
            if (!rec->rotate(folder, *t, true)) return 1;
            const auto made = Clock::now();
            std::lock_guard lock(seen_mu);
            if (seen.count(*t)) delays.push_back(ms(made - seen[*t]));
            last = t;
        }
        std::this_thread::sleep_for(16ms);
    }
    rec->stop();
    done = true;
    reader.join();
    watcher.join();
    st->abort.abort();

    // Where each split lies: the files' audio, in order, against the server's audio bytes
    // (metadata excluded), whose title blocks sit every `metaint` bytes.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        auto num = [](const fs::path& p) {
            const std::string n = p.filename().string();
            const auto at = n.find("Titre_");
            return at == std::string::npos ? -1 : std::stoi(n.substr(at + 6));
        };
        return num(a) < num(b);
    });
    std::vector<double> split_off;
    const std::string sent = server.sent_audio().front();
    std::size_t offset = 0;
    bool first = true;
    for (const auto& f : files) {
        const std::string body = read_all(f.string());
        if (first) {
            const std::string head = body.substr(0, std::min<std::size_t>(body.size(), 16384));
            const auto at = sent.find(head);
            if (at == std::string::npos || sent.find(head, at + 1) != std::string::npos) break;
            offset = at;
            first = false;
        } else {
            const double block = std::round(static_cast<double>(offset) / metaint) * metaint;
            split_off.push_back(std::abs(static_cast<double>(offset) - block));
        }
        offset += body.size();
    }
    fs::remove_all(folder);
    if (delays.empty() || split_off.empty()) {
        std::fprintf(stderr, "no rotation measured\n");
        return 1;
    }
    std::printf("ROW|radio title to new file, worst of %zu (ms; target 50)|%.1f|-|ms\n",
                delays.size(), *std::max_element(delays.begin(), delays.end()));
    std::printf(
        "ROW|radio split from the title block, worst of %zu (bytes; target 8192)|%.0f|-|bytes\n",
        split_off.size(), *std::max_element(split_off.begin(), split_off.end()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does in main, before any thread: its cost is the program's start-up,
    // not a stream's.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() >= 3 && a[0] == "serve")
        return serve(a[1], std::stod(a[2]), a.size() > 3 ? std::stoul(a[3]) : 0);
    if (a.size() == 3 && a[0] == "listen") return listen(a[1], std::stod(a[2]));
    if (a.size() == 3 && a[0] == "start") return start(a[1], std::stoi(a[2]));
    if (a.size() == 2 && a[0] == "reconnect") return reconnect(a[1]);
    if (a.size() == 2 && a[0] == "title") return title(a[1]);
    if (a.size() == 3 && a[0] == "memory") return memory(a[1], std::stod(a[2]), false);
    if (a.size() == 3 && a[0] == "memory-paced") return memory(a[1], std::stod(a[2]), true);
    if (a.size() == 3 && a[0] == "live") return live(a[1], std::stod(a[2]));
    std::fprintf(stderr, "usage: see the head of bench/tools/radio_stream_probe.cpp\n");
    return 2;
}
