// Capture-side benchmarks: the WAV tee's cost on the pulling thread over a real-time run, and
// resident memory over long runs of VBAN sending and of recording.
//
// KAVRI_BENCH_SECS sets the tee run (default 60); KAVRI_BENCH_MEMORY_SECS the memory run
// (default 600: ten minutes).

#include <arpa/inet.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "player/audio_buf.h"
#include "recorder/wav.h"
#include "vban.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double env_secs(const char* name, double fallback) {
    const char* s = std::getenv(name);
    return s ? std::atof(s) : fallback;
}

// Resident memory of this process, in MiB.
double rss_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A 1 kHz stereo sine at 48,000 Hz from a one-second table: the capture ring's stand-in,
// as cheap as a copy.
class Sine final : public audio::Source {
  public:
    Sine() : table_(2 * 48000) {
        for (std::size_t i = 0; i < 48000; ++i)
            table_[2 * i] = table_[2 * i + 1] =
                0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
    }
    std::size_t read(std::span<float> out, audio::ReadStatus&) noexcept override {
        for (std::size_t done = 0; done < out.size();) {
            const std::size_t n = std::min(out.size() - done, table_.size() - at_);
            std::memcpy(out.data() + done, table_.data() + at_, n * sizeof(float));
            done += n;
            at_ = (at_ + n) % table_.size();
        }
        return out.size();
    }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }

  private:
    std::vector<float> table_;
    std::size_t at_ = 0;
};

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kavri-capture-bench.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// This thread's processor time in µs: a read preempted by another process on the busy
// machine does not count the other process's time.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// This thread's monotonic clock in µs (no system call).
double wall_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Per-block costs of one tee, in µs: processor time and monotonic time.
struct BlockTimes {
    std::vector<double> cpu, wall;
    double cpu_pending = 0, wall_pending = 0;
};

// Pulls every tee two reads of 1,024 samples per 10.67 ms (as the capture chain's player
// pulls them) for `secs`, one after the other in an order that turns each period, so that
// each tee comes first after the wake-up as often as the others. Returns each tee's per-block
// (2,048 samples) times, sorted, and sets `allocations` to the heap allocations this thread
// made meanwhile.
std::vector<BlockTimes> tee_block_times(std::span<recorder::RecTee* const> tees, double secs,
                                        std::uint64_t& allocations) {
    std::vector<float> buf(1024);
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 *
                                                    static_cast<double>(i / 2) / 48000.0));
    std::vector<BlockTimes> times(tees.size());
    for (auto& t : times) {
        t.cpu.reserve(static_cast<std::size_t>(secs * 50) + 16);
        t.wall.reserve(static_cast<std::size_t>(secs * 50) + 16);
    }
    auto deadline = Clock::now();
    const auto end =
        deadline + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    const std::uint64_t a0 = bench::allocations();
    bench::watch_thread(gettid());
    for (std::size_t n = 0; Clock::now() < end; ++n) {
        for (std::size_t k = 0; k < tees.size(); ++k) {
            const std::size_t which = (k + n) % tees.size();
            BlockTimes& t = times[which];
            audio::ReadStatus rs = audio::ReadStatus::Ok;
            const double c0 = thread_cpu_us();
            const double w0 = wall_us();
            tees[which]->read(buf, rs);
            const double w1 = wall_us();
            t.cpu_pending += thread_cpu_us() - c0;
            t.wall_pending += w1 - w0;
            benchmark::DoNotOptimize(buf.data());
            if (n % 2 == 1) {
                t.cpu.push_back(t.cpu_pending);
                t.wall.push_back(t.wall_pending);
                t.cpu_pending = t.wall_pending = 0;
            }
        }
        deadline += std::chrono::nanoseconds(10'666'667);
        std::this_thread::sleep_until(deadline);
    }
    bench::watch_thread(0);
    allocations = bench::allocations() - a0;
    for (auto& t : times) {
        std::sort(t.cpu.begin(), t.cpu.end());
        std::sort(t.wall.begin(), t.wall.end());
    }
    return times;
}

double quantile(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0 : sorted[static_cast<std::size_t>(q * (sorted.size() - 1))];
}

// A stand-in for the capture ring that costs nothing: it leaves the buffer as it is (a
// sine written once), so the times below are the tee's own.
class Held final : public audio::Source {
  public:
    std::size_t read(std::span<float> out, audio::ReadStatus&) noexcept override {
        return out.size();
    }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }
};

// The tee's cost per block while recording (its writer thread writing the file meanwhile),
// beside a tee over a recorder that is not recording, which only passes samples through,
// pulled in the same periods. The stand-in source costs nothing, so "tee_" figures are the
// recording ones minus the idle ones at the same quantile: in processor time, whose
// reading is a system call each on a thread just woken (the idle figures are that cost),
// and in monotonic time ("wall"), read without a system call. The "sine_" figures are the
// processor times over a source that copies a sine from a table. Also the allocations made
// by the pulling thread while recording (none expected).
void BM_RecTeeBlockCost(benchmark::State& state) {
    const double secs = env_secs("KAVRI_BENCH_SECS", 60);
    for (auto _ : state) {
        TempDir dir;
        auto rec = std::make_shared<recorder::WavRec>();
        auto idle_rec = std::make_shared<recorder::WavRec>();
        recorder::RecTee tee(std::make_unique<Held>(), rec);
        recorder::RecTee idle_tee(std::make_unique<Held>(), idle_rec);
        recorder::RecTee sine_tee(std::make_unique<Sine>(), rec);
        recorder::RecTee sine_idle_tee(std::make_unique<Sine>(), idle_rec);
        if (!rec->start(dir.path, 48000, 2)) {
            state.SkipWithError("recording did not start");
            return;
        }
        recorder::RecTee* const tees[] = {&tee, &idle_tee, &sine_tee, &sine_idle_tee};
        std::uint64_t allocs = 0;
        const auto t = tee_block_times(tees, secs, allocs);
        rec->stop();
        const BlockTimes &recording = t[0], &idle = t[1], &sine = t[2], &sine_idle = t[3];
        state.counters["blocks"] = static_cast<double>(recording.cpu.size());
        state.counters["p50_us"] = quantile(recording.cpu, 0.5);
        state.counters["p99_us"] = quantile(recording.cpu, 0.99);
        state.counters["max_us"] = recording.cpu.back();
        state.counters["idle_p50_us"] = quantile(idle.cpu, 0.5);
        state.counters["idle_p99_us"] = quantile(idle.cpu, 0.99);
        state.counters["tee_p50_us"] = quantile(recording.cpu, 0.5) - quantile(idle.cpu, 0.5);
        state.counters["tee_p99_us"] = quantile(recording.cpu, 0.99) - quantile(idle.cpu, 0.99);
        state.counters["wall_p50_us"] = quantile(recording.wall, 0.5);
        state.counters["wall_p99_us"] = quantile(recording.wall, 0.99);
        state.counters["wall_max_us"] = recording.wall.back();
        state.counters["wall_idle_p99_us"] = quantile(idle.wall, 0.99);
        state.counters["tee_wall_p50_us"] =
            quantile(recording.wall, 0.5) - quantile(idle.wall, 0.5);
        state.counters["tee_wall_p99_us"] =
            quantile(recording.wall, 0.99) - quantile(idle.wall, 0.99);
        state.counters["sine_p50_us"] = quantile(sine.cpu, 0.5);
        state.counters["sine_p99_us"] = quantile(sine.cpu, 0.99);
        state.counters["sine_idle_p50_us"] = quantile(sine_idle.cpu, 0.5);
        state.counters["sine_idle_p99_us"] = quantile(sine_idle.cpu, 0.99);
        state.counters["overflows"] = static_cast<double>(rec->overflows());
        state.counters["allocations"] = static_cast<double>(allocs);
    }
}
BENCHMARK(BM_RecTeeBlockCost)->Iterations(1)->Unit(benchmark::kSecond);

// Ten minutes (KAVRI_BENCH_MEMORY_SECS) of VBAN sending and, at the same time, of recording
// through the tee, both fed in real time: resident memory after the first 10 s and at the
// end. The growth between the two is the figure (2 MB at most).
void BM_SendAndRecordMemory(benchmark::State& state) {
    const double secs = env_secs("KAVRI_BENCH_MEMORY_SECS", 600);
    for (auto _ : state) {
        TempDir dir;
        // The sender, fed like the engine feeds it, towards a socket nobody reads (its
        // buffer fills, then the system drops the packets).
        const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        auto buf = std::make_shared<player::AudioBuf>();
        vban::VbanConfig cfg;
        cfg.targets =
            vban::parse_targets("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 6980).first;
        cfg.stream_name = "Kavri";
        cfg.sample_rate = 44100;
        auto tx = vban::start(cfg, std::make_unique<player::BufReaderSource>(buf));
        if (!tx) {
            state.SkipWithError(tx.error().c_str());
            return;
        }
        auto rec = std::make_shared<recorder::WavRec>();
        recorder::RecTee tee(std::make_unique<Sine>(), rec);
        if (!rec->start(dir.path, 48000, 2)) {
            state.SkipWithError("recording did not start");
            return;
        }
        std::vector<float> block(1024);
        double at_10s = 0, peak = 0;
        const auto t0 = Clock::now();
        auto deadline = t0;
        while (true) {
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            if (t >= secs) break;
            audio::ReadStatus rs = audio::ReadStatus::Ok;
            tee.read(block, rs);
            buf->push(block);
            if (t >= 10 && at_10s == 0) at_10s = rss_mib();
            if (at_10s != 0) peak = std::max(peak, rss_mib());
            deadline += std::chrono::nanoseconds(10'666'667);
            std::this_thread::sleep_until(deadline);
        }
        const double end = rss_mib();
        rec->stop();
        const double packets = static_cast<double>(tx.value()->packets());
        tx.value().reset();
        ::close(sink);
        state.counters["rss_10s_mib"] = at_10s;
        state.counters["growth_mib"] = end - at_10s;
        state.counters["peak_growth_mib"] = peak - at_10s;
        state.counters["packets"] = static_cast<double>(packets);
    }
}
BENCHMARK(BM_SendAndRecordMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
