// Reads a station directory answer (a JSON file) into station records, as the search task
// does with a body; prints how many it read. For bench/radio_directory_bench.sh.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "radio/directory.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    auto stations = radio::parse_stations(std::move(body).str());
    if (!stations) {
        std::fprintf(stderr, "%s\n", stations.error().c_str());
        return 1;
    }
    std::printf("%zu\n", stations->size());
    return 0;
}
