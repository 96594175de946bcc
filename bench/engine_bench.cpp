// Engine benchmarks: the equaliser, the full playback chain of a 44.1 kHz FLAC as the driver
// pulls it (×real time), and whole-file decoding side by side with the ffmpeg command line
// on the same files (`ffmpeg -i FILE -f f32le -y /dev/null`).
//
// Input files are generated once with ffmpeg into $TMPDIR/kavri-bench.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "whole_decode.h"
#include "audio/decoder.h"
#include "decode.h"
#include "eq.h"
#include "device/pulse.h"
#include "player/player.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int spawn_wait(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Five minutes of a music-like signal (chords over noise), 44.1 kHz stereo.
fs::path input(const std::string& ext, const std::vector<std::string>& codec) {
    const fs::path dir = fs::temp_directory_path() / "kavri-bench";
    fs::create_directories(dir);
    const fs::path out = dir / ("music300." + ext);
    if (fs::exists(out)) return out;
    std::vector<std::string> argv = {
        "ffmpeg",
        "-nostdin",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "aevalsrc=0.2*sin(2*PI*220*t)+0.15*sin(2*PI*277*t*(1+0.001*sin(t)))+0.1*sin(2*PI*330*t):"
        "c=stereo:s=44100:d=300",
        "-f",
        "lavfi",
        "-i",
        "anoisesrc=c=pink:r=44100:a=0.05:d=300:seed=7",
        "-filter_complex",
        "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(out.string());
    spawn_wait(argv);
    return out;
}

// A minute of a 1 kHz tone at half scale, 44.1 kHz stereo.
std::vector<std::uint8_t> input_tone();

fs::path flac() {
    return input("flac", {"-c:a", "flac"});
}
fs::path mp3() {
    return input("mp3", {"-c:a", "libmp3lame", "-b:a", "256k"});
}

std::vector<std::uint8_t> bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::uint8_t> input_tone() {
    const fs::path out = fs::temp_directory_path() / "kavri-bench" / "tone60.flac";
    if (!fs::exists(out)) {
        spawn_wait({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=0.5*sin(2*PI*1000*t):c=stereo:s=44100:d=60", out.string()});
    }
    return bytes(out);
}

void BM_EqBlockAllBands(benchmark::State& state) {
    eq::Eq e(std::vector<float>{3, -2, 4, -5, 6, 2}, 2, 44100);
    std::vector<float> block(1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::sin(0.03f * i) * 0.5f;
    for (auto _ : state) {
        e.process_block(block);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_EqBlockAllBands);

double process_cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// decode (on the chain's decode thread) → resample → tap → equaliser (six bands) → gate →
// mixer → output buffer, driver step after driver step as fast as the decoding keeps up.
// "x_realtime" is seconds of audio per second of the whole process's processor time: the
// full chain's cost on one core, whichever thread spends it.
void BM_FullChainFlac44k(benchmark::State& state) {
    audio::flush_denormals();
    const auto data = bytes(flac());
    auto p = player::Player::manual();
    p->eq_set_all(std::vector<float>{3, -2, 4, -5, 6, 2});
    if (!p->load("bench.flac", data).ok()) {
        state.SkipWithError("load failed");
        return;
    }
    std::vector<float> sink;
    std::uint64_t samples = 0;  // at the file's rate, both channels
    std::int64_t blocks = 0;
    const double cpu0 = process_cpu_secs();
    for (auto _ : state) {
        const std::uint64_t before = p->produced();
        p->render_block();
        p->local_buf()->take(sink, std::chrono::milliseconds(0));
        // The ring ran dry: let the decode thread catch up (sleeping costs no processor).
        if (p->produced() - before < 2 * 470)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (++blocks % 256 == 0 && p->tick()) {
            samples += p->produced();
            if (!p->load("bench.flac", data).ok()) break;
        }
    }
    samples += p->produced();
    const double cpu = process_cpu_secs() - cpu0;
    const double audio_secs = static_cast<double>(samples) / (2.0 * 44100.0);
    state.counters["x_realtime"] = cpu > 0 ? audio_secs / cpu : 0;
}
BENCHMARK(BM_FullChainFlac44k)->Unit(benchmark::kMicrosecond)->MinTime(3);

// Heap allocations made by the thread "kavri-core-driver" while a file plays with the
// output running in real time: seeks every 0.4 s, pause and play, a crossfade to an MP3, a
// new load. The first second (warm-up) is not counted. 0 is the target.
void BM_DriverAllocations(benchmark::State& state) {
    const auto a = bytes(flac());
    const auto b = bytes(mp3());
    for (auto _ : state) {
        auto made = player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, nullptr,
                                              std::nullopt);
        if (!made.ok()) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        auto& p = *made.value();
        std::atomic<bool> done{false};
        // The local output's reader, as a device would take the blocks.
        std::thread reader([&] {
            std::vector<float> chunk;
            chunk.reserve(player::AudioBuf::kChunk);
            while (!done.load())
                p.local_buf()->take(chunk, std::chrono::milliseconds(20));
        });
        (void)p.load("a.flac", a);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const pid_t driver = bench::find_thread("kavri-core-driv");
        if (driver == 0) state.SkipWithError("driver thread not found");
        const std::uint64_t a0 = bench::allocations(), f0 = bench::frees();
        bench::watch_thread(driver);
        const auto t0 = std::chrono::steady_clock::now();
        std::uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        for (int step = 0; step < 25; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            p.tick();
            if (step == 5) p.pause();
            if (step == 6) p.play();
            if (step == 10) (void)p.xfade_start("b.mp3", b);
            if (step > 10 && step < 15) {
                p.set_volume(1.0f - 0.25f * static_cast<float>(step - 10));
                p.xfade_set_volume(0.25f * static_cast<float>(step - 10));
            }
            if (step == 15) p.xfade_finish();
            if (step == 20) (void)p.load("a.flac", a);
            p.seek(std::chrono::milliseconds(next() % 280'000));
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bench::watch_thread(0);
        const auto allocs = bench::allocations() - a0, frees = bench::frees() - f0;
        done = true;
        reader.join();
        state.counters["driver_allocs"] = static_cast<double>(allocs);
        state.counters["driver_frees"] = static_cast<double>(frees);
        state.counters["allocs_per_s"] = static_cast<double>(allocs) / secs;
    }
}
BENCHMARK(BM_DriverAllocations)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The caller hands over bytes it already holds: their copy is not timed.
void BM_Decode(benchmark::State& state, fs::path (*file)()) {
    const auto data = bytes(file());
    for (auto _ : state) {
        state.PauseTiming();
        auto in = data;
        state.ResumeTiming();
        auto d = bench::decode_whole(std::move(in));
        if (!d.ok()) state.SkipWithError(d.error().c_str());
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK_CAPTURE(BM_Decode, flac, &flac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, mp3, &mp3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whole-file decoding (result freed included) and the ffmpeg command line, one after the
// other in each iteration, so that a change in the machine's load weighs on both alike. "ratio" is
// our time over ffmpeg's (below 1: faster). The command is ffmpeg's default, which decodes FLAC on
// several threads; "_1thread" limits its decoder to one thread as ours is.
void BM_DecodeVsFfmpeg(benchmark::State& state, fs::path (*file)(), bool one_thread) {
    const auto data = bytes(file());
    const std::string path = file().string();
    std::vector<std::string> cmd = {"ffmpeg", "-nostdin"};
    if (one_thread) cmd.insert(cmd.end(), {"-threads", "1"});
    cmd.insert(cmd.end(), {"-i", path, "-f", "f32le", "-y", "/dev/null"});
    using Clock = std::chrono::steady_clock;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (spawn_wait(cmd) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        auto in = data;
        const auto t1 = Clock::now();
        {
            auto d = bench::decode_whole(std::move(in));
            if (!d.ok()) state.SkipWithError(d.error().c_str());
            benchmark::DoNotOptimize(d);
        }
        const auto t2 = Clock::now();
        theirs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        ours += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["kavri_ms"] = ours / n;
    state.counters["ffmpeg_ms"] = theirs / n;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK_CAPTURE(BM_DecodeVsFfmpeg, flac, &flac, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK_CAPTURE(BM_DecodeVsFfmpeg, mp3, &mp3, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK_CAPTURE(BM_DecodeVsFfmpeg, flac_1thread, &flac, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK_CAPTURE(BM_DecodeVsFfmpeg, mp3_1thread, &mp3, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);

// The playback decoder over the same bytes into one reused buffer: decoding and sample
// conversion alone, without holding the whole signal in memory.
void BM_DecoderStream(benchmark::State& state, fs::path (*file)()) {
    const auto data = std::make_shared<const std::vector<std::uint8_t>>(bytes(file()));
    std::vector<float> block(8192);
    for (auto _ : state) {
        auto d = audio::Decoder::open_memory(data);
        if (!d.ok()) {
            state.SkipWithError(d.error().c_str());
            break;
        }
        audio::ReadStatus st = audio::ReadStatus::Ok;
        while (st != audio::ReadStatus::Ended)
            d.value()->read(block, st);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK_CAPTURE(BM_DecoderStream, flac, &flac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecoderStream, mp3, &mp3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegCli(benchmark::State& state, fs::path (*file)()) {
    const std::string path = file().string();
    for (auto _ : state) {
        spawn_wait({"ffmpeg", "-nostdin", "-i", path, "-f", "f32le", "-y", "/dev/null"});
    }
}
BENCHMARK_CAPTURE(BM_FfmpegCli, flac, &flac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FfmpegCli, mp3, &mp3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mp3Duration(benchmark::State& state) {
    const auto data = bytes(mp3());
    for (auto _ : state)
        benchmark::DoNotOptimize(decode::mp3_duration(data));
}
BENCHMARK(BM_Mp3Duration)->Unit(benchmark::kMicrosecond);

void BM_WindowInto1024(benchmark::State& state) {
    auto p = player::Player::manual();
    (void)p->load("bench.flac", bytes(flac()));
    for (int i = 0; i < 40; ++i)
        p->render_block();
    std::vector<float> out;
    for (auto _ : state) {
        p->window_into(1024, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WindowInto1024)->Unit(benchmark::kMicrosecond);

// Plays the FLAC through the default PulseAudio sink for $KAVRI_PLAY_SECS seconds (default
// 10) as the UI would (a tick every 16 ms) and counts the output's underruns. Run it with
// bench/underrun_under_load.sh to load every core meanwhile. Skipped without PULSE_SERVER.
void BM_PlayUnderLoad(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER is not set");
        return;
    }
    const char* env = std::getenv("KAVRI_PLAY_SECS");
    const int secs = env ? std::max(1, std::atoi(env)) : 10;
    const auto data = bytes(flac());
    for (auto _ : state) {
        auto made = player::Player::new_out(std::nullopt);
        if (!made.ok()) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        auto& p = *made.value();
        (void)p.load("bench.flac", data);
        // Let the stream settle before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::uint64_t before = p.local_sink()->stream().underruns();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(secs);
        std::uint64_t seen = before;
        while (std::chrono::steady_clock::now() < end) {
            p.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            // When they happen tells a start-up fault from stalls during play.
            if (const auto u = p.local_sink()->stream().underruns(); u != seen) {
                seen = u;
                std::fprintf(stderr, "underrun at %.2f s\n",
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                 .count());
            }
        }
        state.counters["underruns"] =
            static_cast<double>(p.local_sink()->stream().underruns() - before);
        state.counters["played_s"] = std::chrono::duration<double>(p.position()).count();
    }
}
BENCHMARK(BM_PlayUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// How long a change takes to reach the ear: pause, play, volume, and the first sound of a
// load after the player went idle (driver parked, stream corked). The default sink's
// monitor is read through parec in 5 ms windows; a change counts as heard when the first
// window showing it arrives, so the figures include the recorder's own latency. Medians
// over $KAVRI_REACTION_TRIALS trials (default 10). Skipped without PULSE_SERVER.
class MonitorLevel {
  public:
    MonitorLevel() {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv = {"parec",           "--device=@DEFAULT_MONITOR@",
                                         "--raw",           "--format=float32le",
                                         "--rate=48000",    "--channels=1",
                                         "--latency-msec=5"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "parec", &fa, nullptr, args.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        fd_ = fds[0];
        thread_ = std::thread([this] { run(); });
    }
    ~MonitorLevel() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    // Waits until a window arriving after `from` satisfies `pred` on its RMS; returns the
    // arrival time, or none after `limit`.
    template <typename Pred>
    std::optional<std::chrono::steady_clock::time_point> wait(
        std::chrono::steady_clock::time_point from, Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + limit;
        std::size_t seen = 0;
        for (;;) {
            for (; seen < windows_.size(); ++seen) {
                if (windows_[seen].first >= from && pred(windows_[seen].second))
                    return windows_[seen].first;
            }
            if (cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
        }
    }

  private:
    void run() {
        std::vector<float> buf(240);
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = read(fd_, reinterpret_cast<char*>(buf.data()) + have,
                                   buf.size() * sizeof(float) - have);
            if (n <= 0) return;
            have += static_cast<std::size_t>(n);
            if (have < buf.size() * sizeof(float)) continue;
            have = 0;
            double e = 0;
            for (float x : buf)
                e += double(x) * x;
            std::lock_guard lock(mutex_);
            windows_.emplace_back(std::chrono::steady_clock::now(),
                                  std::sqrt(e / static_cast<double>(buf.size())));
            cv_.notify_all();
        }
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, double>> windows_;
};

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_Reaction(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER is not set");
        return;
    }
    const char* env = std::getenv("KAVRI_REACTION_TRIALS");
    const int trials = env ? std::max(1, std::atoi(env)) : 10;
    const auto tone = input_tone();
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::duration<double, std::milli>;
    for (auto _ : state) {
        auto made = player::Player::new_out(std::nullopt);
        if (!made.ok()) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        auto& p = *made.value();
        MonitorLevel level;
        auto loud = [](double r) { return r > 0.1; };
        auto quiet = [](double r) { return r < 0.01; };
        const auto limit = std::chrono::milliseconds(3000);
        std::vector<double> pause_ms, play_ms, volume_ms, idle_ms;
        bool ok = true;
        auto settle = [&](std::chrono::milliseconds d) {
            const auto until = Clock::now() + d;
            while (Clock::now() < until) {
                p.tick();
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        };
        for (int i = 0; i < trials && ok; ++i) {
            // From idle: stopped long enough for the driver to park.
            p.stop();
            settle(std::chrono::milliseconds(1500));
            auto t0 = Clock::now();
            (void)p.load("tone.flac", tone);
            auto heard = level.wait(t0, loud, limit);
            if (!(ok = heard.has_value())) break;
            idle_ms.push_back(ms(*heard - t0).count());
            settle(std::chrono::milliseconds(400));
            t0 = Clock::now();
            p.pause();
            heard = level.wait(t0, quiet, limit);
            if (!(ok = heard.has_value())) break;
            pause_ms.push_back(ms(*heard - t0).count());
            settle(std::chrono::milliseconds(300));
            t0 = Clock::now();
            p.play();
            heard = level.wait(t0, loud, limit);
            if (!(ok = heard.has_value())) break;
            play_ms.push_back(ms(*heard - t0).count());
            settle(std::chrono::milliseconds(400));
            t0 = Clock::now();
            p.set_volume(0.0f);
            heard = level.wait(t0, quiet, limit);
            if (!(ok = heard.has_value())) break;
            volume_ms.push_back(ms(*heard - t0).count());
            p.set_volume(1.0f);
        }
        if (!ok) state.SkipWithError("a change was never heard");
        state.counters["idle_start_ms"] = median(idle_ms);
        state.counters["pause_ms"] = median(pause_ms);
        state.counters["play_ms"] = median(play_ms);
        state.counters["volume_ms"] = median(volume_ms);
        state.counters["underruns"] = static_cast<double>(p.local_sink()->stream().underruns());
    }
}
BENCHMARK(BM_Reaction)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
