// Library folder-scan and browse-index benchmarks over a generated tree (20,000 files by
// default, 100,000 with the argument): about 10 tracks per album and 1–5 albums per artist,
// 90 % MP3 (CBR and VBR seeds with an Info/Xing frame behind an ID3v2.4 tag of TPE1, TIT2,
// TALB, TRCK n/total, TDRC, half with ReplayGain TXXX frames, 256–2,047 bytes of padding),
// 10 % FLAC; names in accented Latin, Cyrillic and Japanese; times spread over five years.
// Files are grown to 4 MiB with a hole after their audio, so sizes look real without the
// disk space.
//
// - BM_Scan_First/N/cold: a first scan into an empty store, with every file's pages dropped
//   first when cold; runs kavri_library_scan (built beside this program) as a process of its
//   own, whose CPU time and peak memory are reported.
// - BM_Scan_Rescan/N: a scan of the unchanged tree.
// - BM_Floor_Heads/N/cold/low: one thread, open + fstat + read(256 KiB) per file; with `low`
//   at the priority of the scan's reader threads (nice 10, lowest I/O level), which on a
//   loaded machine gets a small share of a processor.
// - BM_Refresh_LockWait: a refresh of 100,000 unchanged tracks while another thread takes the
//   store's lock and writes a loudness in a loop; reports the longest wait for the lock and
//   the longest whole write (which includes its own disk flush).
// - BM_Browse_List / BM_Browse_Build: the index thread's two steps for 100,000 tracks, one
//   after the other; BM_Browse_ListAndBuild: the index thread itself (the two overlapped).
// bench/library_scan_vs_mpd.sh runs these beside MPD and `find` on the same tree.
// Trees live in $KAVRI_BENCH_DIR (default /tmp/kavri-bench).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "loudness.h"
#include "ui/app.h"
#include "util/channel.h"
#include "util/thread.h"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
    const char* d = std::getenv("KAVRI_BENCH_DIR");
    fs::path p = d && *d ? d : "/tmp/kavri-bench";
    fs::create_directories(p);
    return p;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The MPEG frames of an ffmpeg encoding, without ffmpeg's own tag.
std::string seed_frames(const std::string& name, const std::string& codec_args) {
    fs::path out = bench_dir() / name;
    if (!fs::exists(out)) {
        fs::path tmp = bench_dir() / (".tmp-" + name);
        if (run(fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                            "'anoisesrc=d=3:c=pink:r=44100:seed=3' -ac 2 {} -write_xing 1 '{}'",
                            codec_args, tmp.string())) != 0) {
            throw std::runtime_error("ffmpeg failed");
        }
        fs::rename(tmp, out);
    }
    std::string b = read_all(out);
    if (b.rfind("ID3", 0) == 0) {
        size_t size = (size_t(b[6] & 0x7f) << 21) | (size_t(b[7] & 0x7f) << 14) |
                      (size_t(b[8] & 0x7f) << 7) | size_t(b[9] & 0x7f);
        b = b.substr(10 + size);
    }
    return b;
}

std::string synchsafe(size_t n) {
    return {char((n >> 21) & 0x7f), char((n >> 14) & 0x7f), char((n >> 7) & 0x7f), char(n & 0x7f)};
}

// An ID3v2.4 text frame in UTF-8.
std::string frame(const std::string& id, const std::string& text) {
    std::string body = std::string(1, '\3') + text;
    return id + synchsafe(body.size()) + std::string(2, '\0') + body;
}

std::string id3(const std::string& frames, size_t padding) {
    std::string body = frames + std::string(padding, '\0');
    return std::string("ID3\x04\x00\x00", 6) + synchsafe(body.size()) + body;
}

constexpr const char* kFirst[] = {"Élodie", "Jürgen", "Zoë",    "Сергей", "Мария",
                                  "坂本",   "宇多田", "Ólafur", "Ana",    "François"};
constexpr const char* kLast[] = {"Müller", "Prokofiev", "Ødegård", "Прокофьев", "Иванова",
                                 "龍一",   "ヒカル",    "Arnalds", "Núñez",     "Señor"};
constexpr const char* kWords[] = {"Nuit",  "Été",   "Зима", "Весна", "夜",   "海",
                                  "Light", "Noise", "Café", "Dawn",  "Ночь", "空"};

constexpr int64_t kYear = 365 * 24 * 3600;
constexpr uint64_t kFileSize = 4 << 20;

// Builds the tree of `n` files once; returns its folder.
fs::path tree(size_t n) {
    fs::path dir = bench_dir() / fmt::format("scan{}", n);
    if (fs::exists(dir / ".complete")) return dir;
    fs::remove_all(dir);
    const std::string seeds[] = {seed_frames("seed_cbr.mp3", "-b:a 128k"),
                                 seed_frames("seed_vbr.mp3", "-q:a 4"),
                                 seed_frames("seed_cbr2.mp3", "-b:a 192k")};
    fs::path flac_seed = bench_dir() / "seed.flac";
    if (!fs::exists(flac_seed)) {
        run(
            fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=d=3' -metadata "
                        "artist=Vorbis '{}'",
                        flac_seed.string()));
    }
    const std::string flac = read_all(flac_seed);
    std::mt19937 rng(20261217);
    size_t made = 0;
    for (int artist = 0; made < n; ++artist) {
        std::string name =
            fmt::format("{} {} {}", kFirst[artist % 10], kLast[(artist / 10) % 10], artist);
        int albums = 1 + int(rng() % 5);
        for (int album = 0; album < albums && made < n; ++album) {
            std::string alb =
                fmt::format("{} {} {}", kWords[rng() % 12], kWords[rng() % 12], album);
            fs::path adir = dir / name / alb;
            fs::create_directories(adir);
            int tracks = 8 + int(rng() % 5);
            for (int t = 1; t <= tracks && made < n; ++t, ++made) {
                std::string title = fmt::format("{} {}", kWords[rng() % 12], t);
                bool is_flac = made % 10 == 9;
                fs::path f =
                    adir / fmt::format("{:02} - {}.{}", t, title, is_flac ? "flac" : "mp3");
                std::string bytes;
                if (is_flac) {
                    bytes = flac;
                } else {
                    std::string frames = frame("TPE1", name) + frame("TIT2", title) +
                                         frame("TALB", alb) +
                                         frame("TRCK", fmt::format("{}/{}", t, tracks)) +
                                         frame("TDRC", std::to_string(1970 + rng() % 50));
                    if (made % 2 == 0) {
                        frames += frame("TXXX",
                                        std::string("REPLAYGAIN_TRACK_GAIN") + '\0' +
                                            fmt::format("{:.2f} dB", -12.0 + rng() % 900 / 100.0));
                        frames +=
                            frame("TXXX", std::string("REPLAYGAIN_ALBUM_GAIN") + '\0' + "-7.50 dB");
                    }
                    bytes = id3(frames, 256 + rng() % 1792) + seeds[made % 3];
                }
                int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
                    ::ftruncate(fd, kFileSize) != 0) {
                    throw std::runtime_error("cannot write " + f.string());
                }
                ::close(fd);
                int64_t t0 = 1'600'000'000 + int64_t(rng() % uint64_t(5 * kYear));
                timespec ts[2] = {{time_t(t0), 0}, {time_t(t0), 0}};
                ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
            }
        }
    }
    std::ofstream(dir / ".complete") << n;
    return dir;
}

std::vector<std::string> files_of(const fs::path& dir) {
    std::vector<library::FoundFile> found;
    library::Library::walk(dir, found);
    std::vector<std::string> out;
    for (auto& f : found)
        out.push_back(f.path);
    return out;
}

// Drops every file's pages from the cache (no root needed).
void drop_pages(const std::vector<std::string>& files) {
    for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void warm(const std::vector<std::string>& files) {
    std::vector<char> buf(loudness::kHeadBytes);
    for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::read(fd, buf.data(), buf.size());
        ::close(fd);
    }
}

// The store's folder: $KAVRI_BENCH_STORE_DIR, else the bench folder.
fs::path fresh_store(const std::string& name) {
    const char* d = std::getenv("KAVRI_BENCH_STORE_DIR");
    fs::path p = (d && *d ? fs::path(d) : bench_dir()) / name;
    for (auto ext : {"", "-journal", "-wal", "-shm"})
        fs::remove(p.string() + ext);
    return p;
}

double cpu_secs(const rusage& ru) {
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A first scan in a child process: wall time, CPU time and peak memory of that process.
void BM_Scan_First(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const bool cold = state.range(1) != 0;
    fs::path dir = tree(n);
    auto files = files_of(dir);
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "kavri_library_scan";
    double cpu = 0, rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path store = fresh_store("scan_first.sqlite");
        if (cold) {
            drop_pages(files);
        } else {
            warm(files);
        }
        state.ResumeTiming();
        pid_t pid = fork();
        if (pid == 0) {
            // A process of its own (not a copy of this one), so its peak memory is the scan's.
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDOUT_FILENO);
            ::execl(tool.c_str(), tool.c_str(), store.c_str(), dir.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("scan failed");
        cpu += cpu_secs(ru);
        rss = std::max(rss, double(ru.ru_maxrss) / 1024.0);
    }
    double iters = double(state.iterations());
    state.counters["files_per_s"] =
        benchmark::Counter(double(n) * iters, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_file"] = cpu / iters / double(n) * 1e6;
    state.counters["peak_rss_MB"] = rss;
}

void BM_Scan_Rescan(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    fs::path dir = tree(n);
    auto lib = library::Library::open_at(fresh_store("scan_rescan.sqlite")).value();
    if (!lib->add_folder(dir)) state.SkipWithError("first scan failed");
    for (auto _ : state) {
        auto r = lib->add_folder(dir);
        if (!r || *r != n / 10) state.SkipWithError("rescan read more than the untagged files");
    }
    state.counters["files_per_s"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Floor_Heads(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const bool cold = state.range(1) != 0;
    const bool low = state.range(2) != 0;
    auto files = files_of(tree(n));
    std::vector<char> buf(loudness::kHeadBytes);
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) {
            drop_pages(files);
        } else {
            warm(files);
        }
        state.ResumeTiming();
        auto heads = [&] {
            if (low) util::lower_thread_priority();
            for (const auto& f : files) {
                int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                struct stat st {};
                ::fstat(fd, &st);
                benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
                ::close(fd);
            }
        };
        std::thread(heads).join();
    }
    state.counters["files_per_s"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// 100,000 tracks in the store: refresh of the unchanged library while another thread stores
// a loudness every millisecond, waiting for the lock as the UI thread does.
void BM_Refresh_LockWait(benchmark::State& state) {
    fs::path dir = tree(100000);
    auto lib = library::Library::open_at(fresh_store("scan_refresh.sqlite")).value();
    if (!lib->add_folder(dir)) state.SkipWithError("first scan failed");
    const std::string probe = files_of(dir).front();
    double worst_wait_ms = 0, worst_write_ms = 0, worst_idle_ms = 0;
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    };
    // The same loop with nothing else holding the lock, as long as the refresh takes: what
    // the machine's scheduling alone adds to a wait.
    auto idle_loop = [&](double secs) {
        auto start = clock::now();
        while (ms_since(start) < secs * 1000) {
            auto t0 = clock::now();
            lib->with_db([](library::Library::Db&) { return 0; });
            worst_idle_ms = std::max(worst_idle_ms, ms_since(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (auto _ : state) {
        std::atomic<bool> done{false};
        auto start = clock::now();
        std::thread writer([&] {
            while (!done) {
                // The wait for the lock alone, then a whole write (its own disk flush too).
                auto t0 = clock::now();
                lib->with_db([](library::Library::Db&) { return 0; });
                worst_wait_ms = std::max(worst_wait_ms, ms_since(t0));
                t0 = clock::now();
                (void)lib->set_loudness(probe, {-14.0, 0.9});
                worst_write_ms = std::max(worst_write_ms, ms_since(t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        if (!lib->refresh()) state.SkipWithError("refresh failed");
        done = true;
        writer.join();
        state.PauseTiming();
        idle_loop(ms_since(start) / 1000);
        state.ResumeTiming();
    }
    state.counters["worst_lock_wait_ms"] = worst_wait_ms;
    state.counters["worst_set_loudness_ms"] = worst_write_ms;
    state.counters["worst_free_lock_ms"] = worst_idle_ms;
}

// 100,000 rows stored directly (no files): what the index thread does.
std::shared_ptr<library::Library> big_store() {
    fs::path p = bench_dir() / "browse100k.sqlite";
    bool fresh = !fs::exists(p);
    auto lib = library::Library::open_at(p).value();
    if (fresh) {
        (void)lib->with_db([](library::Library::Db& db) {
            (void)db.exec("BEGIN");
            auto st = db.prepare(
                            "INSERT INTO tracks(path, size, mtime, name, artist, album, title, "
                            "track_no, integrated, true_peak) VALUES (?1, 1, 1, ?2, ?3, ?4, ?5, "
                            "?6, ?7, 0.9)")
                          .value();
            std::mt19937 rng(7);
            for (int i = 0; i < 100000; ++i) {
                int artist = i / 14, album = i / 12;
                std::string a =
                    fmt::format("{} {} {}", kFirst[artist % 10], kLast[artist / 10 % 10], artist);
                std::string al = fmt::format("{} {}", kWords[album % 12], album);
                std::string t = fmt::format("{} {}", kWords[i % 12], i);
                std::string name = fmt::format("{:02} - {}.mp3", i % 12 + 1, t);
                std::string path = fmt::format("/home/user/Musique/{}/{}/{}", a, al, name);
                st.reset();
                (void)st.bind_all(path, name, a, al, t, fmt::format("{}/12", i % 12 + 1),
                                  -20.0 + rng() % 100 / 10.0);
                (void)st.run();
            }
            return db.exec("COMMIT");
        });
    }
    return lib;
}

void BM_Browse_List(benchmark::State& state) {
    auto lib = big_store();
    for (auto _ : state)
        benchmark::DoNotOptimize(lib->list(library::Order::Path, {}).value());
}

void BM_Browse_Build(benchmark::State& state) {
    auto lib = big_store();
    auto rows = lib->list(library::Order::Path, {}).value();
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = rows;
        state.ResumeTiming();
        auto ix = library::BrowseIndex::build(std::move(copy));
        benchmark::DoNotOptimize(ix);
        if (ix.size() != rows.size()) state.SkipWithError("rows lost");
    }
}

// Milliseconds the calling thread has spent ready to run but waiting for a processor (the
// machine's other load), from the scheduler's statistics.
double runqueue_wait_ms() {
    std::ifstream f("/proc/thread-self/schedstat");
    double run = 0, wait = 0;
    f >> run >> wait;
    return wait / 1e6;
}

// What the index thread does: the listing in pages on a thread of its own, indexed as the
// pages arrive. CPU is the whole process's; `waiting_ms` the time the indexing thread stood
// ready behind other work (a loaded machine's share of the wall time).
void BM_Browse_ListAndBuild(benchmark::State& state) {
    auto lib = big_store();
    double waiting = 0;
    size_t tracks = 0;
    for (auto _ : state) {
        auto [tx, rx] = util::channel<ui::BrowseBuilt>();
        double before = runqueue_wait_ms();
        ui::App::lib_browse_spawn_build(lib, 1, {}, std::move(tx));
        waiting += runqueue_wait_ms() - before;
        state.PauseTiming();
        auto built = rx.try_recv();
        if (!built || !built->index) state.SkipWithError("no index");
        tracks = built && built->index ? built->index->size() : 0;
        built.reset();  // freed outside the timing, as the window frees it off its thread
        state.ResumeTiming();
    }
    state.counters["tracks"] = double(tracks);
    state.counters["waiting_ms"] = waiting / double(state.iterations());
}

// Memory of one built index: the process's resident size before and after, in a child.
void BM_Browse_IndexMemory(benchmark::State& state) {
    auto lib = big_store();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            auto resident = [] {
                std::ifstream f("/proc/self/statm");
                long pages = 0, rss = 0;
                f >> pages >> rss;
                return double(rss) * double(sysconf(_SC_PAGESIZE)) / 1e6;
            };
            double before = resident();
            auto ix = library::BrowseIndex::build(lib->list(library::Order::Path, {}).value());
            double after = resident();
            benchmark::DoNotOptimize(ix);
            _exit(int(std::min(255.0, after - before)));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        state.counters["index_MB"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

}  // namespace

BENCHMARK(BM_Scan_First)
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Scan_Rescan)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Floor_Heads)
    ->Args({20000, 0, 0})
    ->Args({20000, 0, 1})
    ->Args({20000, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Refresh_LockWait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Browse_List)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Browse_Build)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Browse_ListAndBuild)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(5);
BENCHMARK(BM_Browse_IndexMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
