// Engine benchmarks: the equaliser, the full playback chain of a 44.1 kHz FLAC as the driver
// pulls it (×real time), and whole-file decoding side by side with the ffmpeg command line
// on the same files (`ffmpeg -i FILE -f f32le -y /dev/null`).
//
// Input files are generated once with ffmpeg into $TMPDIR/kavri-bench.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

// decode → resample → tap → equaliser (six bands) → gate → mixer → output buffer, as one
// driver step after another. The "x_realtime" counter is seconds of audio per second.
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
    std::int64_t blocks = 0;
    for (auto _ : state) {
        p->render_block();
        p->local_buf()->take(sink, std::chrono::milliseconds(0));
        if (++blocks % 256 == 0 && p->tick()) {
            if (!p->load("bench.flac", data).ok()) break;
        }
    }
    const double audio_secs = static_cast<double>(blocks) * 512.0 / 48000.0;
    state.counters["x_realtime"] = benchmark::Counter(audio_secs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullChainFlac44k)->Unit(benchmark::kMicrosecond);

// The caller hands over bytes it already holds: their copy is not timed.
void BM_Decode(benchmark::State& state, fs::path (*file)()) {
    const auto data = bytes(file());
    for (auto _ : state) {
        state.PauseTiming();
        auto in = data;
        state.ResumeTiming();
        auto d = decode::decode(std::move(in));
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
            auto d = decode::decode(std::move(in));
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

}  // namespace
