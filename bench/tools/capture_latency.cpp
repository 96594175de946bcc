// Capture-to-output latency, for bench/capture_latency_bench.sh. A click every second goes
// into a feed sink; one process stamps each click, on one monotonic clock, as it comes out
// of the feed's monitor and out of each output, all running side by side:
//   - the program's destination route (the feed's loopback played on a sink of its own);
//   - its core-mixer route (an input made with module-remap-source over the feed's monitor,
//     mixed into a player whose output is another sink);
//   - its VBAN route (the same input mixed into a VBAN player started at once; its packets
//     stamped as they arrive on 127.0.0.1);
//   - the peer: `pactl load-module module-loopback` from the feed's monitor to a sink of its
//     own, at its defaults.
// Every sink monitor is recorded the same way (fragments of about 10 ms), so the recording's
// own delay falls out of the differences. Needs PULSE_SERVER (scripts/bench.sh starts one).
//
//   capture_latency SECS
// prints "ROW|measure|kavri|peer|unit" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/capture.h"
#include "device/pulse.h"
#include "player/player.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRate = 48000;

double now_s() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Runs one of this tool's fixed commands; its standard output, trimmed, or "" on failure.
std::string run(const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& a : args)
        cmd += "'" + a + "' ";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    if (::pclose(p) != 0) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A module loaded for the lifetime of the object.
struct Module {
    std::string index;
    explicit Module(std::vector<std::string> args) {
        args.insert(args.begin(), {"pactl", "load-module"});
        index = run(args);
    }
    ~Module() {
        if (!index.empty()) run({"pactl", "unload-module", index});
    }
    bool ok() const { return !index.empty(); }
};

std::vector<std::string> null_sink(const std::string& name, const std::string& desc) {
    return {"module-null-sink",
            "sink_name=" + name,
            "format=float32le",
            "rate=48000",
            "channels=2",
            "norewinds=1",
            "sink_properties=device.description=" + desc};
}

// Click onsets on one clock: a sample above 0.25 after at least 0.3 s of quiet. A fragment's
// samples are placed back from its arrival time at the sample rate.
class Clicks {
  public:
    void feed(std::span<const float> x, int channels, double arrival) {
        const std::size_t n = x.size() / static_cast<std::size_t>(channels);
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = std::abs(x[i * static_cast<std::size_t>(channels)]);
            if (v > 0.25f && quiet_ >= 0.3 * kRate)
                onsets_.push_back(arrival - static_cast<double>(n - i) / kRate);
            quiet_ = v < 0.05f ? quiet_ + 1 : 0;
        }
    }
    std::vector<double> onsets() {
        std::lock_guard lock(mu_);
        return onsets_;
    }

  private:
    std::mutex mu_;
    std::vector<double> onsets_;
    std::uint64_t quiet_ = 0;
};

std::unique_ptr<device::CaptureStream> record(const std::string& source, Clicks& c) {
    auto s = device::CaptureStream::open(
        source, 48000, 2, [&c](std::span<const float> x) { c.feed(x, 2, now_s()); },
        [](const std::string&) {});
    if (!s) {
        std::fprintf(stderr, "recording %s: %s\n", source.c_str(), s.error().c_str());
        return nullptr;
    }
    return std::move(s.value());
}

// Each feed click from `from` on: its delay to the first output click within 0.9 s after
// it, in ms.
std::vector<double> delays(const std::vector<double>& feed, const std::vector<double>& out,
                           double from) {
    std::vector<double> d;
    for (double f : feed) {
        if (f < from) continue;
        auto it = std::upper_bound(out.begin(), out.end(), f);
        if (it != out.end() && *it - f < 0.9) d.push_back((*it - f) * 1000);
    }
    return d;
}

struct Figures {
    double median = 0, spread = 0;
    std::size_t n = 0;
};

Figures figures(std::vector<double> d) {
    Figures f;
    f.n = d.size();
    if (d.empty()) return f;
    std::sort(d.begin(), d.end());
    f.median = d[d.size() / 2];
    f.spread = d.back() - d.front();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double secs = argc > 1 ? std::atof(argv[1]) : 60;
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "PULSE_SERVER is not set\n");
        return 2;
    }
    Module feed(null_sink("kvlat_feed", "KvLatFeed")), dest(null_sink("kvlat_dest", "KvLatDest")),
        mixout(null_sink("kvlat_out", "KvLatOut")), peer(null_sink("kvlat_peer", "KvLatPeer"));
    // An input device over the feed's monitor: a loopback without destination is drained
    // unheard, so the core-mixer and VBAN routes take an input.
    Module mic({"module-remap-source", "master=kvlat_feed.monitor", "source_name=kvlat_mic",
                "source_properties=device.description=KvLatMic"});
    if (!feed.ok() || !dest.ok() || !mixout.ok() || !peer.ok() || !mic.ok()) {
        std::fprintf(stderr, "could not make the sinks\n");
        return 1;
    }

    // The clicks: 1 ms at 0.8 every second.
    std::uint64_t n = 0;
    auto clicker = device::OutputStream::open("kvlat_feed", [&n](std::span<float> out) {
        for (std::size_t i = 0; i < out.size() / 2; ++i, ++n)
            out[2 * i] = out[2 * i + 1] = n % 48000 < 48 ? 0.8f : 0.0f;
        return out.size();
    });
    if (!clicker) {
        std::fprintf(stderr, "clicks: %s\n", clicker.error().c_str());
        return 1;
    }

    // The VBAN receiver: each packet's samples end at its arrival.
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
    Clicks at_feed, at_dest, at_mix, at_vban, at_peer;
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        std::vector<std::uint8_t> pkt(2048);
        std::vector<float> x;
        while (!stop) {
            pollfd p{rx, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(rx, pkt.data(), pkt.size(), 0);
            const double t = now_s();
            if (got < 28) continue;
            x.resize(static_cast<std::size_t>(got - 28) / 2);
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = static_cast<std::int16_t>(pkt[28 + 2 * i] | pkt[29 + 2 * i] << 8) / 32768.0f;
            at_vban.feed(x, 2, t);
        }
    });

    auto r_feed = record("kvlat_feed.monitor", at_feed);
    auto r_dest = record("kvlat_dest.monitor", at_dest);
    auto r_mix = record("kvlat_out.monitor", at_mix);
    auto r_peer = record("kvlat_peer.monitor", at_peer);
    if (!r_feed || !r_dest || !r_mix || !r_peer) return 1;

    // The program's three routes.
    auto p_dest = player::Player::manual();
    auto s1 = p_dest->set_source("KvLatFeed", true, 1.0f, std::string("KvLatDest"));
    auto p_mix = player::Player::new_out("KvLatOut");
    vban::VbanConfig cfg;
    cfg.targets = vban::parse_targets("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 6980).first;
    cfg.stream_name = "Kavri";
    cfg.sample_rate = 48000;
    auto p_vban = player::Player::new_vban(cfg);
    if (!s1.ok() || !p_mix || !p_vban) {
        std::fprintf(stderr, "players: %s %s %s\n", s1.ok() ? "" : s1.error().c_str(),
                     p_mix ? "" : p_mix.error().c_str(), p_vban ? "" : p_vban.error().c_str());
        return 1;
    }
    // As at start-up: the driver has parked (nothing loaded) before the source joins.
    for (int i = 0; i < 500; ++i) {
        if (p_mix.value()->clock()->parked.load() && p_vban.value()->clock()->parked.load()) break;
        std::this_thread::sleep_for(20ms);
    }
    auto s2 = p_mix.value()->set_source("KvLatMic", false, 1.0f, std::nullopt);
    auto s3 = p_vban.value()->set_source("KvLatMic", false, 1.0f, std::nullopt);
    // The peer, at its defaults.
    Module loop({"module-loopback", "source=kvlat_feed.monitor", "sink=kvlat_peer"});
    if (!s2.ok() || !s3.ok() || !loop.ok()) {
        std::fprintf(stderr, "routes: %s %s loopback %d\n", s2.ok() ? "" : s2.error().c_str(),
                     s3.ok() ? "" : s3.error().c_str(), loop.ok());
        return 1;
    }

    // The first 5 s settle (the peer's loopback adjusts its latency at first).
    const double from = now_s() + 5;
    // With KAVRI_LATENCY_TRACE, the driver-to-output buffers' fill once a second, in ms: a
    // delay that is not in the capture ring shows there.
    const bool trace = std::getenv("KAVRI_LATENCY_TRACE") != nullptr;
    std::string fills_mix = "core-mixer route output buffer:", fills_vban = "VBAN sender buffer:";
    for (double t = now_s(), end = t + secs + 5.5; t < end; t = now_s()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(1.0, end - t)));
        if (!trace) continue;
        fills_mix += " " + std::to_string(p_mix.value()->local_buf()->queued() / 96);
        fills_vban += " " + std::to_string(p_vban.value()->vban_buf()->queued() / 96);
    }
    if (trace) std::fprintf(stderr, "%s\n%s\n", fills_mix.c_str(), fills_vban.c_str());
    stop = true;
    receiver.join();
    ::close(rx);

    const auto feed_on = at_feed.onsets();
    const Figures peer_f = figures(delays(feed_on, at_peer.onsets(), from));
    struct Row {
        const char* name;
        Clicks& c;
        double target;
    };
    for (const Row& r : {Row{"destination route", at_dest, 60}, Row{"core-mixer route", at_mix, 60},
                         Row{"VBAN packets", at_vban, 100}}) {
        const auto d = delays(feed_on, r.c.onsets(), from);
        if (std::getenv("KAVRI_LATENCY_TRACE")) {
            std::fprintf(stderr, "%s:", r.name);
            for (double x : d)
                std::fprintf(stderr, " %.0f", x);
            std::fprintf(stderr, "\n");
        }
        const Figures f = figures(d);
        std::printf(
            "ROW|capture to output latency, %s, median of %zu clicks vs module-loopback (ms; "
            "target peer + %.0f)|%.1f|%.1f|ms\n",
            r.name, f.n, r.target, f.median, peer_f.median);
        std::printf(
            "ROW|capture to output latency, %s, spread over %.0f s (ms; target 20)|%.1f|%.1f|ms\n",
            r.name, secs, f.spread, peer_f.spread);
    }
    return 0;
}
