// Library benchmarks:
// - loudness of a folder of 3-minute tracks, ours against `ffmpeg -af ebur128=peak=true` on the
//   same files with the same parallelism, side by side in one run, plus where our time goes
//   (decoding, integrated loudness, true peak);
// - tag probing of file heads from a warm cache (files per second on one core);
// - peak memory of measuring a 3-hour file (in a child process).
// Fixtures are generated once with ffmpeg into $KAVRI_BENCH_DIR (default /tmp/kavri-bench).
// Parallelism: $KAVRI_BENCH_JOBS (default: half the processors, as the gain-scan pool).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loudness.h"
#include "whole_decode.h"
#include "pools.h"

// Times loudness measuring and tag reading against fixture files that are created on first use and
// reused by later runs. Fixture builders go through `ffmpeg`, which calls `run` to spawn the tool,
// and each benchmark obtains its fixtures before its timed loop so that generation is not
// measured. The two loudness benchmarks push the same tracks through `parallel_for`, while the
// breakdown ones work on a single track, mostly on samples decoded once and shared. Results are
// mainly given as rate counters, such as seconds of audio per second of running time.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Part of the fixtures' contents but not of their file names, so a new track length takes effect
// only once the old files are deleted.
constexpr int kTracks = 16;
constexpr int kTrackSecs = 180;
constexpr int kTagFiles = 4000;

// An empty variable counts as unset and gives the default directory.
fs::path bench_dir() {
    const char* d = std::getenv("KAVRI_BENCH_DIR");
    fs::path p = d && *d ? d : "/tmp/kavri-bench";
    fs::create_directories(p);
    return p;
}

// Text that is not a number, zero and negative values all end up as 1, since `atoi` gives 0 for
// non-numeric text and `max` lifts the result. `parallel_for` needs at least one thread, or no
// task would run.
unsigned jobs() {
    if (const char* j = std::getenv("KAVRI_BENCH_JOBS")) return std::max(1, std::atoi(j));
    return ui::default_norm_threads();
}

// Blocks until the program ends and returns its exit code, or -1 when it could not be spawned or
// was ended by a signal. `argv` must hold at least the program name, which is looked up in PATH.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which outlive the spawn call. The cast is
    // needed because `posix_spawnp` takes non-const pointers.
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Creates `out` only if it does not exist. The arguments are not compared with those that made an
// existing file, so changing them requires deleting it.
void ffmpeg(const std::vector<std::string>& args, const fs::path& out) {
    if (fs::exists(out)) return;
    // The prefix goes in front so that the extension survives, because ffmpeg chooses the output
    // format from it. Writing here and renaming at the end means an interrupted run never leaves a
    // partial file under the final name, and `-y` lets the next run overwrite the leftover.
    fs::path tmp = out.parent_path() / (".tmp-" + out.filename().string());
    std::vector<std::string> argv = {"ffmpeg",    "-nostdin", "-hide_banner",
                                     "-loglevel", "error",    "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(tmp.string());
    if (run(argv) != 0) throw std::runtime_error("ffmpeg failed for " + out.string());
    fs::rename(tmp, out);
}

// 3-minute stereo 44.1 kHz MP3 tracks of music-like noise, each a little different.
std::vector<fs::path> tracks() {
    auto dir = bench_dir() / "tracks";
    fs::create_directories(dir);
    std::vector<fs::path> out;
    for (int i = 0; i < kTracks; ++i) {
        auto f = dir / ("track" + std::to_string(i) + ".mp3");
        // Seeds run from 1 to 16 and amplitudes from 0.2 to 0.2 + 0.04 * 15 = 0.8, so the tracks
        // differ in both noise and level.
        std::string src = "anoisesrc=d=" + std::to_string(kTrackSecs) +
                          ":c=pink:r=44100:seed=" + std::to_string(i + 1) +
                          ":a=" + std::to_string(0.2 + 0.04 * i);
        ffmpeg({"-f", "lavfi", "-i", src, "-ac", "2", "-b:a", "192k"}, f);
        out.push_back(f);
    }
    return out;
}

// Runs `count` tasks on `parallel` threads pulling from a shared counter.
template <typename F>
void parallel_for(size_t count, unsigned parallel, F task) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < parallel; ++t) {
        threads.emplace_back([&] {
            // `fetch_add` hands each index to exactly one thread, so a slow file does not hold up
            // the others. Each thread stops at its first index past the end: with 16 tasks and 4
            // threads the counter finishes at 20.
            for (size_t i; (i = next.fetch_add(1)) < count;)
                task(i);
        });
    }
    for (auto& t : threads)
        t.join();
}

void report_audio(benchmark::State& state, size_t files) {
    // One iteration covers 16 * 180 = 2880 s of audio. Two iterations taking 60 s in total would
    // report 5760 / 60 = 96 times real time.
    double audio_secs = double(files) * kTrackSecs * double(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(audio_secs, benchmark::Counter::kIsRate);
    state.counters["jobs"] = jobs();
}

void BM_Loudness_Ours(benchmark::State& state) {
    auto files = tracks();
    for (auto _ : state) {
        std::atomic<int> ok{0};
        parallel_for(files.size(), jobs(), [&](size_t i) {
            if (loudness::measure_file(files[i])) ok.fetch_add(1);
        });
        if (ok != static_cast<int>(files.size())) state.SkipWithError("a track did not measure");
    }
    report_audio(state, files.size());
}

void BM_Loudness_FfmpegEbur128(benchmark::State& state) {
    auto files = tracks();
    for (auto _ : state) {
        std::atomic<int> ok{0};
        parallel_for(files.size(), jobs(), [&](size_t i) {
            // Each worker thread waits for its own ffmpeg process, so at most `jobs()` processes
            // run at once. The null muxer discards the audio, leaving decoding and the filter as
            // the work.
            int rc = run({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "quiet",
                          "-i", files[i].string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
            if (rc == 0) ok.fetch_add(1);
        });
        if (ok != static_cast<int>(files.size())) state.SkipWithError("ffmpeg failed");
    }
    report_audio(state, files.size());
}

// Where our time goes, on one core and one track: decoding (FFmpeg's decode-only run is the
// decoding floor), the gated loudness alone, and the whole meter on decoded samples.
void BM_Breakdown_DecodeOnlyFfmpeg(benchmark::State& state) {
    auto f = tracks().front();
    for (auto _ : state) {
        run({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i",
             f.string(), "-f", "null", "-"});
    }
    state.counters["x_realtime"] = benchmark::Counter(
        double(kTrackSecs) * double(state.iterations()), benchmark::Counter::kIsRate);
}

const bench::Decoded& decoded_track() {
    // Initialised on the first call and kept until exit, so the benchmarks that use it share one
    // decode. Callers fetch it before their timed loop.
    static bench::Decoded d = [] {
        auto f = tracks().front();
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        return bench::decode_whole(std::move(bytes)).value();
    }();
    return d;
}

void BM_Breakdown_IntegratedOnly(benchmark::State& state) {
    const auto& d = decoded_track();
    size_t frames = d.samples.size() / d.channels;
    // The decoded samples are planar, one channel after another, while libebur128 expects them
    // interleaved. With 2 channels of 3 frames, frame 1 of channel 1 is read from 1 * 3 + 1 = 4
    // and written to 1 * 2 + 1 = 3. This happens outside the timed loop.
    std::vector<float> inter(d.samples.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < d.channels; ++c)
            inter[i * d.channels + c] = d.samples[c * frames + i];
    for (auto _ : state) {
        // A state accumulates everything added to it, so each iteration needs a new one. Its
        // creation and destruction are therefore part of the measured time.
        auto* st = ebur128_init(static_cast<unsigned>(d.channels), d.rate, EBUR128_MODE_I);
        ebur128_add_frames_float(st, inter.data(), frames);
        double l = 0;
        ebur128_loudness_global(st, &l);
        benchmark::DoNotOptimize(l);
        ebur128_destroy(&st);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        double(frames) / d.rate * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Breakdown_MeterWithTruePeak(benchmark::State& state) {
    const auto& d = decoded_track();
    size_t frames = d.samples.size() / d.channels;
    for (auto _ : state) {
        // Takes the planar samples as they are, so no interleaved copy is prepared here.
        auto l = loudness::measure(d.samples, static_cast<uint32_t>(d.channels), d.rate);
        benchmark::DoNotOptimize(l);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        double(frames) / d.rate * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Breakdown_Libebur128TruePeak(benchmark::State& state) {
    const auto& d = decoded_track();
    size_t frames = d.samples.size() / d.channels;
    std::vector<float> inter(d.samples.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < d.channels; ++c)
            inter[i * d.channels + c] = d.samples[c * frames + i];
    for (auto _ : state) {
        auto* st = ebur128_init(static_cast<unsigned>(d.channels), d.rate,
                                EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_float(st, inter.data(), frames);
        // The peaks of all channels are worked out while frames are added. Reading channel 0 only
        // fetches a stored result, so the other channels' cost is still measured.
        double tp = 0;
        ebur128_true_peak(st, 0, &tp);
        benchmark::DoNotOptimize(tp);
        ebur128_destroy(&st);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        double(frames) / d.rate * double(state.iterations()), benchmark::Counter::kIsRate);
}

// A tagged MP3 head (ten text frames, ReplayGain TXXX frames, an Info frame) copied under
// many names.
std::vector<fs::path> tag_files() {
    auto dir = bench_dir() / "tags";
    auto proto = bench_dir() / "tag_proto.mp3";
    ffmpeg({"-f",        "lavfi",
            "-i",        "anoisesrc=d=30:c=pink:r=44100:seed=5",
            "-ac",       "2",
            "-b:a",      "192k",
            "-metadata", "artist=Some Artist",
            "-metadata", "title=Some Title",
            "-metadata", "album=Some Album",
            "-metadata", "track=3/12",
            "-metadata", "date=1999",
            "-metadata", "genre=Rock",
            "-metadata", "album_artist=Various",
            "-metadata", "composer=Someone",
            "-metadata", "REPLAYGAIN_TRACK_GAIN=-7.21 dB",
            "-metadata", "REPLAYGAIN_ALBUM_GAIN=-6.50 dB",
            "-metadata", "REPLAYGAIN_TRACK_PEAK=0.98"},
           proto);
    std::vector<fs::path> out;
    fs::create_directories(dir);
    // Every copy is the whole 30 s file, about 192000 / 8 * 30 = 720 kB, so 4000 of them hold
    // nearly 2.9 GB. Existing copies are kept even if the prototype has been regenerated.
    for (int i = 0; i < kTagFiles; ++i) {
        auto f = dir / ("f" + std::to_string(i) + ".mp3");
        if (!fs::exists(f)) fs::copy_file(proto, f);
        out.push_back(f);
    }
    return out;
}

void BM_TagProbe_WarmCache(benchmark::State& state) {
    auto files = tag_files();
    for (const auto& f : files)
        benchmark::DoNotOptimize(loudness::file_tags(f));  // warm
    for (auto _ : state) {
        for (const auto& f : files) {
            auto t = loudness::file_tags(f);
            // Guards against a fast but empty probe: the artist, track gain and duration must be
            // found in every file.
            if (!t.artist || !t.rg_track || !t.duration) state.SkipWithError("tags missing");
            benchmark::DoNotOptimize(t);
        }
    }
    state.counters["files_per_s"] = benchmark::Counter(
        double(files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Measures a 3-hour file in a child process and reports the child's peak resident memory.
void BM_PeakMemory_ThreeHourFile(benchmark::State& state) {
    // Two levels up from a track is the bench directory itself, which keeps this file out of the
    // tracks folder.
    auto three = tracks().front().parent_path().parent_path() / "three_hours.mp3";
    // Looping 59 more times plays the track 60 times, 60 * 180 s = 3 hours. Copying the stream
    // avoids encoding it again.
    ffmpeg({"-stream_loop", "59", "-i", tracks().front().string(), "-c", "copy"}, three);
    for (auto _ : state) {
        // Peak resident memory is a high-water mark that never falls within a process, so
        // measuring here would keep the peaks of earlier benchmarks.
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = loudness::measure_file(three).has_value();
            // `_exit` skips the exit handlers and the flushing of stdio buffers inherited from the
            // parent, which would otherwise run or print twice.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        struct rusage ru {};
        // `wait4` gives the usage of this one child, unmixed with the ffmpeg processes run
        // earlier. Linux reports `ru_maxrss` in KiB, hence the division by 1024.
        wait4(pid, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("no result");
        state.counters["peak_rss_MB"] = double(ru.ru_maxrss) / 1024.0;
    }
    state.counters["file_MB"] = double(fs::file_size(three)) / 1e6;
}

}  // namespace

// Wall time is needed because the work happens in other threads or processes, whose CPU time the
// default main-thread clock would not count.
BENCHMARK(BM_Loudness_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Loudness_FfmpegEbur128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Breakdown_DecodeOnlyFfmpeg)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// The metering runs on decoded samples in memory, so the default CPU time is used here, and the
// rate counter is based on it too.
BENCHMARK(BM_Breakdown_IntegratedOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Breakdown_MeterWithTruePeak)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Breakdown_Libebur128TruePeak)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TagProbe_WarmCache)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PeakMemory_ThreeHourFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
