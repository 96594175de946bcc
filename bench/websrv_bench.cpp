// Web server benchmarks, each beside the system work it stands on, in the same run:
// - /api/playlist's answer for 1,000 listed files against reading the first 256 KiB of each;
// - the path check of a request against 10,000 entries against realpath(3) on each of them.
// Fixtures go to $KAVRI_BENCH_DIR (default /tmp/kavri-bench), made once.
// (Throughput, streams and memory are whole-process figures: bench/web_*.sh.)

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loudness.h"
#include "websrv.h"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
    const char* d = std::getenv("KAVRI_BENCH_DIR");
    fs::path p = d && *d ? d : "/tmp/kavri-bench";
    fs::create_directories(p);
    return p;
}

// n files of `size` bytes each, a tagged MP3 head followed by filler, in their own folder.
std::vector<std::string> listed_files(int n, std::size_t size) {
    const fs::path dir =
        bench_dir() / ("web_list_" + std::to_string(n) + "_" + std::to_string(size));
    const fs::path head = bench_dir() / "web_head.mp3";
    if (!fs::exists(head)) {
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=20 -metadata album=Album "
            "-metadata REPLAYGAIN_TRACK_GAIN='-6.5 dB' " +
            head.string();
        if (std::system(cmd.c_str()) != 0) return {};
    }
    std::vector<std::string> out;
    fs::create_directories(dir);
    std::string bytes;
    {
        std::ifstream f(head, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    bytes.resize(size, '\0');
    for (int i = 0; i < n; ++i) {
        const fs::path p = dir / ("track " + std::to_string(i) + ".mp3");
        if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << bytes;
        out.push_back(p.string());
    }
    return out;
}

void BM_PlaylistAnswer1000(benchmark::State& state) {
    const auto list = listed_files(1000, 300 * 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(websrv::playlist_json(list));
}
BENCHMARK(BM_PlaylistAnswer1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadHeads1000(benchmark::State& state) {
    const auto list = listed_files(1000, 300 * 1024);
    std::vector<char> buf(loudness::kHeadBytes);
    for (auto _ : state) {
        for (const auto& p : list) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
            ::close(fd);
        }
    }
}
BENCHMARK(BM_ReadHeads1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 entries; the request names the last one, so every entry is resolved.
void BM_PathCheck10000(benchmark::State& state) {
    const auto list = listed_files(10000, 4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(websrv::authorized_path(list, list.back()));
}
BENCHMARK(BM_PathCheck10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Realpath10000(benchmark::State& state) {
    const auto list = listed_files(10000, 4096);
    char buf[PATH_MAX];
    for (auto _ : state) {
        for (const auto& p : list)
            benchmark::DoNotOptimize(::realpath(p.c_str(), buf));
    }
}
BENCHMARK(BM_Realpath10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
