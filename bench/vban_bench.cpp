// VBAN sender benchmarks: the cost of one packet (resampling and encoding), and pacing side
// by side with the floor, a plain sender of the same packets on absolute clock_nanosleep
// deadlines, both seen by the same kind of receiver on 127.0.0.1 (4 MiB buffer). Also the
// CPU time of each sending thread over the run.
//
// KAVRI_BENCH_SECS sets the length of each pacing run (default 60).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "player/audio_buf.h"
#include "vban.h"

namespace {

using Clock = std::chrono::steady_clock;

double bench_secs() {
    const char* s = std::getenv("KAVRI_BENCH_SECS");
    return s ? std::atof(s) : 60.0;
}

// CPU seconds of this process's thread named `name`.
double thread_cpu(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c != name) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream in(line.substr(line.rfind(')') + 2));
        std::string f;
        std::vector<std::string> fields;
        while (in >> f)
            fields.push_back(f);
        const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return -1;
}

// Of this process's thread named `name`: its run time in seconds from the scheduler's own
// count (/proc/.../schedstat, in nanoseconds, finer than `stat`'s clock ticks) and how many
// times it went to sleep of itself (voluntary context switches: its wake-ups).
struct ThreadRun {
    double run_s = -1;
    double wakeups = -1;
};
ThreadRun thread_run(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c != name) continue;
        ThreadRun t;
        std::ifstream sched(e.path() / "schedstat");
        double ns = 0;
        if (sched >> ns) t.run_s = ns / 1e9;
        std::ifstream status(e.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                t.wakeups = std::stod(line.substr(24));
        return t;
    }
    return {};
}

// The run times of two threads of this process over the same stretch, `a` against `b`:
// taken from when both have named themselves until `finish`, which sets the counters
// run_ratio (a ÷ b), run_pct and floor_run_pct and returns each thread's share.
class RunPair {
  public:
    RunPair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
        for (int i = 0; i < 1000 && (a0_.run_s < 0 || b0_.run_s < 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            a0_ = thread_run(a_);
            b0_ = thread_run(b_);
        }
        t0_ = Clock::now();
    }
    std::pair<ThreadRun, ThreadRun> finish(benchmark::State& state) const {
        const ThreadRun a1 = thread_run(a_), b1 = thread_run(b_);
        const double wall = std::chrono::duration<double>(Clock::now() - t0_).count();
        const ThreadRun a{a1.run_s - a0_.run_s, a1.wakeups - a0_.wakeups};
        const ThreadRun b{b1.run_s - b0_.run_s, b1.wakeups - b0_.wakeups};
        state.counters["run_ratio"] = b.run_s > 0 ? a.run_s / b.run_s : 0;
        state.counters["run_pct"] = 100.0 * a.run_s / wall;
        state.counters["floor_run_pct"] = 100.0 * b.run_s / wall;
        return {a, b};
    }

  private:
    std::string a_, b_;
    ThreadRun a0_, b0_;
    Clock::time_point t0_;
};

struct Receiver {
    int fd;
    std::uint16_t port;
    Receiver() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }

    struct Stats {
        std::size_t packets = 0, gaps = 0;
        double rate = 0, sd_ms = 0, p99_ms = 0;
    };
    // Receives for `secs` after a 1 s warm-up.
    Stats run(double secs, std::uint32_t sample_rate) {
        std::vector<std::uint8_t> buf(2048);
        std::vector<double> gaps_ms;
        std::optional<Clock::time_point> first, last;
        std::optional<std::uint32_t> prev;
        Stats st;
        const auto warm = Clock::now() + std::chrono::seconds(1);
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) break;
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            const auto t = Clock::now();
            if (n < 28 || t < warm) continue;
            const std::uint32_t c =
                buf[24] | buf[25] << 8 | buf[26] << 16 | std::uint32_t(buf[27]) << 24;
            if (prev && c != *prev + 1) ++st.gaps;
            prev = c;
            if (last)
                gaps_ms.push_back(std::chrono::duration<double, std::milli>(t - *last).count());
            if (!first) first = t;
            last = t;
            ++st.packets;
            if (t - *first >= std::chrono::duration<double>(secs)) break;
        }
        if (gaps_ms.size() < 2) return st;
        const double elapsed = std::chrono::duration<double>(*last - *first).count();
        st.rate = (st.packets - 1) * 256.0 / elapsed / sample_rate;
        const double mean = std::accumulate(gaps_ms.begin(), gaps_ms.end(), 0.0) / gaps_ms.size();
        double var = 0;
        for (double g : gaps_ms)
            var += (g - mean) * (g - mean);
        st.sd_ms = std::sqrt(var / gaps_ms.size());
        std::sort(gaps_ms.begin(), gaps_ms.end());
        st.p99_ms = gaps_ms[gaps_ms.size() * 99 / 100];
        return st;
    }
};

void report(benchmark::State& state, const Receiver::Stats& st, double cpu, double secs) {
    state.counters["gaps"] = static_cast<double>(st.gaps);
    state.counters["rate_ratio"] = st.rate;
    state.counters["sd_ms"] = st.sd_ms;
    state.counters["p99_ms"] = st.p99_ms;
    state.counters["cpu_pct"] = 100.0 * cpu / secs;
}

// The engine's driver as the sender sees it: a 1 kHz tone in 1,024-sample blocks every
// 10.667 ms into the buffer, until `stop`.
std::thread feeding_driver(player::AudioBuf& buf, std::atomic<bool>& stop) {
    return std::thread([&buf, &stop] {
        std::vector<float> block(1024);
        std::uint64_t n = 0;
        auto deadline = Clock::now();
        while (!stop) {
            for (std::size_t i = 0; i < 512; ++i, ++n)
                block[2 * i] = block[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 1000.0 * n / 48000.0);
            buf.push(block);
            deadline += std::chrono::nanoseconds(10'666'667);
            std::this_thread::sleep_until(deadline);
        }
    });
}

// The program's sender, fed like the engine feeds it: 1,024-sample blocks every 10.667 ms.
void BM_VbanPacing(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const double secs = bench_secs();
    for (auto _ : state) {
        Receiver rx;
        auto buf = std::make_shared<player::AudioBuf>();
        std::atomic<bool> stop{false};
        std::thread driver = feeding_driver(*buf, stop);
        vban::VbanConfig cfg;
        cfg.targets = vban::parse_targets("127.0.0.1:" + std::to_string(rx.port), 6980).first;
        cfg.stream_name = "Kavri";
        cfg.sample_rate = rate;
        auto tx = vban::start(cfg, std::make_unique<player::BufReaderSource>(buf));
        const auto st = rx.run(secs, rate);
        const double cpu = thread_cpu("kavri-vban-tx");
        tx.value().reset();
        stop = true;
        driver.join();
        report(state, st, cpu, secs + 1);
    }
}
BENCHMARK(BM_VbanPacing)->Arg(48000)->Arg(44100)->Iterations(1)->Unit(benchmark::kSecond);

// The floor: the same packets from a plain loop on absolute deadlines, on a thread named
// `name`, until `stop`.
std::thread floor_sender(std::uint16_t port, std::uint32_t rate, std::atomic<bool>& stop,
                         const char* name = "floor-tx") {
    return std::thread([port, rate, &stop, name] {
        pthread_setname_np(pthread_self(), name);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        std::vector<std::uint8_t> pkt(vban::kPacketBytes);
        std::memcpy(pkt.data(), "VBAN", 4);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long long period_num = 256LL * 1'000'000'000LL;
        long long acc = 0;
        for (std::uint32_t c = 0; !stop; ++c) {
            std::memcpy(pkt.data() + 24, &c, 4);
            ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            acc += period_num;
            const long long step = acc / rate;
            acc -= step * rate;
            next.tv_nsec += step;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        ::close(fd);
    });
}

void BM_FloorPacing(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const double secs = bench_secs();
    for (auto _ : state) {
        Receiver rx;
        std::atomic<bool> stop{false};
        std::thread sender = floor_sender(rx.port, rate, stop);
        const auto st = rx.run(secs, rate);
        const double cpu = thread_cpu("floor-tx");
        stop = true;
        sender.join();
        report(state, st, cpu, secs + 1);
    }
}
BENCHMARK(BM_FloorPacing)->Arg(48000)->Arg(44100)->Iterations(1)->Unit(benchmark::kSecond);

// The sender's processor use beside the floor's, both running at the same time towards
// receivers of their own, so that a busy spell of the machine weighs on both alike.
void BM_VbanCpuBesideFloor(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const double secs = bench_secs();
    for (auto _ : state) {
        Receiver rx, floor_rx;
        auto buf = std::make_shared<player::AudioBuf>();
        std::atomic<bool> stop{false};
        std::thread driver = feeding_driver(*buf, stop);
        vban::VbanConfig cfg;
        cfg.targets = vban::parse_targets("127.0.0.1:" + std::to_string(rx.port), 6980).first;
        cfg.stream_name = "Kavri";
        cfg.sample_rate = rate;
        auto tx = vban::start(cfg, std::make_unique<player::BufReaderSource>(buf));
        std::thread floor = floor_sender(floor_rx.port, rate, stop);
        std::thread floor_drain([&] { floor_rx.run(secs, rate); });
        // Both threads name themselves once started.
        const RunPair runs("kavri-vban-tx", "floor-tx");
        const auto st = rx.run(secs, rate);
        const double cpu = thread_cpu("kavri-vban-tx");
        const double floor_cpu = thread_cpu("floor-tx");
        // The same over the receiver's run, from the scheduler's nanoseconds, and the
        // wake-ups per packet received.
        const auto [tx_run, floor_run] = runs.finish(state);
        floor_drain.join();
        tx.value().reset();
        stop = true;
        driver.join();
        floor.join();
        state.counters["gaps"] = static_cast<double>(st.gaps);
        state.counters["cpu_pct"] = 100.0 * cpu / (secs + 1);
        state.counters["floor_cpu_pct"] = 100.0 * floor_cpu / (secs + 1);
        state.counters["ratio"] = floor_cpu > 0 ? cpu / floor_cpu : 0;
        const double packets = static_cast<double>(std::max<std::size_t>(st.packets, 1));
        state.counters["wakeups_per_packet"] = tx_run.wakeups / packets;
        state.counters["floor_wakeups_per_packet"] = floor_run.wakeups / packets;
    }
}
BENCHMARK(BM_VbanCpuBesideFloor)->Arg(44100)->Arg(48000)->Iterations(1)->Unit(benchmark::kSecond);

// How far apart two runs of the same floor measure, both at once as above: the spread of the
// sender-to-floor ratio that comes from the machine alone (which processors the senders and
// receivers land on), not from either sender.
void BM_FloorBesideFloor(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const double secs = bench_secs();
    for (auto _ : state) {
        Receiver rx, floor_rx;
        std::atomic<bool> stop{false};
        std::thread other = floor_sender(rx.port, rate, stop, "other-floor-tx");
        std::thread floor = floor_sender(floor_rx.port, rate, stop);
        std::thread floor_drain([&] { floor_rx.run(secs, rate); });
        const RunPair runs("other-floor-tx", "floor-tx");
        const auto st = rx.run(secs, rate);
        runs.finish(state);
        floor_drain.join();
        stop = true;
        other.join();
        floor.join();
        state.counters["gaps"] = static_cast<double>(st.gaps);
    }
}
BENCHMARK(BM_FloorBesideFloor)->Arg(44100)->Iterations(1)->Unit(benchmark::kSecond);

// The peer for the sender's processor use: ffmpeg sending a 1 kHz sine resampled to 44.1 kHz
// as 16-bit stereo in 1,024-byte UDP packets, paced by -re, to the same kind of receiver.
// Its whole process's processor time over its run.
void BM_FfmpegUdp(benchmark::State& state) {
    const double secs = bench_secs();
    for (auto _ : state) {
        Receiver rx;
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            std::vector<std::uint8_t> buf(2048);
            while (!stop) {
                pollfd p{rx.fd, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) ::recv(rx.fd, buf.data(), buf.size(), 0);
            }
        });
        const std::string input = "sine=f=1000:r=48000:d=" + std::to_string(secs);
        const std::string url = "udp://127.0.0.1:" + std::to_string(rx.port) + "?pkt_size=1024";
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f",
                                      "lavfi",  "-i",       input,       "-ac",   "2",   "-ar",
                                      "44100",  "-f",       "s16le",     url};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const auto t0 = Clock::now();
        const int err = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        rusage ru{};
        if (err == 0) wait4(pid, &status, 0, &ru);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        stop = true;
        drain.join();
        if (err != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_FfmpegUdp)->Iterations(1)->Unit(benchmark::kSecond);

// One packet at 44.1 kHz as the sender makes it: resampling 256 frames and encoding them.
void BM_VbanPacket(benchmark::State& state) {
    vban::Interpolator in;
    std::vector<float> input(2 * 4096, 0.25f);
    std::vector<std::uint8_t> pkt(vban::kPacketBytes);
    const auto name = vban::stream_name("Kavri");
    std::uint32_t c = 0;
    for (auto _ : state) {
        in.push(std::span(input).first(2 * in.frames_needed(44100)));
        in.make_packet(44100, 1.0f, pkt.data() + vban::kHeaderBytes);
        vban::encode_header(name, c++, 16, vban::kFrames, pkt.data());
        benchmark::DoNotOptimize(pkt.data());
    }
}
BENCHMARK(BM_VbanPacket)->Unit(benchmark::kMicrosecond);

}  // namespace
