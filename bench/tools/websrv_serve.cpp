// Serves the files named on the command line with the local web server, for the benchmark
// scripts: prints the address, then runs until SIGINT or SIGTERM. With KAVRI_SERVE_LOG set,
// the debug log is on (kavri_debug.log in the configuration folder of $HOME).
//   kavri_websrv_serve FILE...

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "dlog.h"
#include "websrv.h"

namespace {
volatile std::sig_atomic_t stop = 0;
void on_signal(int) {
    stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (std::getenv("KAVRI_SERVE_LOG")) {
        dlog::init();
        dlog::set_enabled(true);
    }
    std::vector<std::string> files(argv + 1, argv + argc);
    auto server = websrv::start(std::make_shared<websrv::PathList>(files), nullptr);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    std::printf("%s\n", server->url().c_str());
    std::fflush(stdout);
    while (!stop)
        ::pause();
    return 0;
}
