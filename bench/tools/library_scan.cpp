// One folder scan in a process of its own, for the library benchmark scripts: the store is
// opened (created when missing) and the folder scanned as the library window's "+ FOLDER"
// does. Prints one line: files written, wall ms, CPU ms of the process, peak resident MB.
// With KAVRI_SCAN_LOG set, the log lines (the "[perf]" ones among them) follow on stderr.
//   kavri_library_scan STORE FOLDER

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "dlog.h"
#include "library.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STORE FOLDER\n", argv[0]);
        return 2;
    }
    if (std::getenv("KAVRI_SCAN_LOG")) {
        dlog::init();
        dlog::set_enabled(true);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto lib = library::Library::open_at(argv[1]);
    if (!lib) {
        std::fprintf(stderr, "%s\n", lib.error().c_str());
        return 1;
    }
    auto written = (*lib)->add_folder(argv[2]);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                 double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    std::printf("written %llu wall_ms %.0f cpu_ms %.0f peak_rss_MB %.1f\n",
                static_cast<unsigned long long>(*written), wall, cpu,
                double(ru.ru_maxrss) / 1024.0);
    if (dlog::is_enabled())
        for (const auto& line : dlog::lines())
            std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
}
