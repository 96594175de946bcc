#include "vban.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "audio/chain_player.h"
#include "audio/pcm16.h"
#include "dlog.h"
#include "player/audio_buf.h"
#include "util/thread.h"
#include "util/thread_names.h"
#include "util/utf8.h"

namespace vban {
namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<Target> parse_socket_addr(std::string_view s) {
    Target t;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string host(s.substr(1, close - 1));
        auto port = parse_port(s.substr(close + 2));
        if (!port || host.find('%') != std::string::npos ||
            inet_pton(AF_INET6, host.c_str(), t.addr.data()) != 1)
            return std::nullopt;
        char canon[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, t.addr.data(), canon, sizeof canon);
        t.v6 = true;
        t.port = *port;
        t.text = fmt::format("[{}]:{}", canon, *port);
        return t;
    }
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(s.substr(0, colon));
    auto port = parse_port(s.substr(colon + 1));
    if (!port || host.find(':') != std::string::npos ||
        inet_pton(AF_INET, host.c_str(), t.addr.data()) != 1)
        return std::nullopt;
    t.port = *port;
    t.text = host + ":" + std::to_string(*port);
    return t;
}

}  // namespace

std::pair<std::vector<Target>, std::vector<std::string>> parse_targets(std::string_view text,
                                                                       uint16_t default_port) {
    std::vector<Target> ok;
    std::vector<std::string> rejected;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = util::trim_space(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        if (auto t = parse_socket_addr(piece)) {
            ok.push_back(std::move(*t));
            continue;
        }
        std::string with_port = std::string(piece) + ":" + std::to_string(default_port);
        if (auto t = parse_socket_addr(with_port))
            ok.push_back(std::move(*t));
        else
            rejected.emplace_back(piece);
    }
    return {std::move(ok), std::move(rejected)};
}

// ---- Packets

StreamName stream_name(std::string_view name) {
    StreamName out{};
    std::memcpy(out.data(), name.data(), std::min(name.size(), out.size()));
    return out;
}

std::uint8_t rate_index(std::uint32_t rate) {
    return rate == 44100 ? 16 : 3;
}

std::uint32_t output_rate(std::uint32_t rate) {
    return rate == 44100 ? 44100 : 48000;
}

void encode_header(const StreamName& name, std::uint32_t counter, std::uint8_t rate_idx,
                   std::size_t frames, std::uint8_t* p) {
    std::memcpy(p, "VBAN", 4);
    p[4] = rate_idx;
    p[5] = static_cast<std::uint8_t>(frames - 1);
    p[6] = 1;
    p[7] = 1;
    std::memcpy(p + 8, name.data(), name.size());
    for (int i = 0; i < 4; ++i)
        p[24 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

void encode_packet_into(const StreamName& name, std::uint32_t counter,
                        std::span<const float> samples, std::uint8_t rate_idx,
                        std::span<std::uint8_t> out) {
    encode_header(name, counter, rate_idx, samples.size() / 2, out.data());
    audio::to_s16le(samples, out.data() + kHeaderBytes);
}

std::vector<std::uint8_t> encode_packet(const StreamName& name, std::uint32_t counter,
                                        std::span<const float> samples, std::uint8_t rate_idx) {
    std::vector<std::uint8_t> out(kHeaderBytes + 2 * samples.size());
    encode_packet_into(name, counter, samples, rate_idx, out);
    return out;
}

// ---- Resampling

const std::vector<float>& kernel() {
    static const std::vector<float> table = [] {
        std::vector<float> k(kPhases * kTaps);
        for (std::size_t i = 0; i < kPhases; ++i) {
            for (int t = -8; t <= 8; ++t) {
                const double x = static_cast<double>(i) / kPhases - t;
                double h = 1.0;
                if (x != 0.0) {
                    const double px = std::numbers::pi * x;
                    h = std::sin(px) / px * (0.5 + 0.5 * std::cos(px / 8.0));
                }
                k[i * kTaps + static_cast<std::size_t>(t + 8)] = static_cast<float>(h);
            }
        }
        return k;
    }();
    return table;
}

namespace {

// Positions count 147ths of an input frame: an output frame at 44,100 Hz is exactly 160 of
// them (48,000 ÷ 44,100 = 160 ÷ 147), one at 48,000 Hz 147.
constexpr std::uint64_t kDen = 147;

std::uint64_t step_of(std::uint32_t rate) {
    return output_rate(rate) == 44100 ? 160 : 147;
}

// The kernel rows a position can use: position modulo 147 = m uses row floor(m × 4,096 ÷
// 147). They are stored in the order a 44,100 Hz packet walks them (each output frame adds
// 160 ≡ 13 to m, and 13 × 34 ≡ 1 modulo 147): entry i holds the row of m = 13 × i, so m's
// entry is 34 × m, and successive frames read successive entries. 147 × 17 floats (10 KB),
// read front to back, instead of 147 rows scattered over the whole 278 KB table.
constexpr std::uint64_t kWalk = 13, kWalkInverse = 34;
static_assert(kWalk * kWalkInverse % kDen == 1);

std::uint64_t entry_of(std::uint64_t position) {
    return position % kDen * kWalkInverse % kDen;
}

const std::vector<float>& compact_rows() {
    static const std::vector<float> rows = [] {
        std::vector<float> r(kDen * kTaps);
        const float* k = kernel().data();
        for (std::uint64_t i = 0; i < kDen; ++i) {
            const std::uint64_t phase = kWalk * i % kDen * kPhases / kDen;
            std::copy_n(k + phase * kTaps, kTaps,
                        r.begin() + static_cast<std::ptrdiff_t>(i * kTaps));
        }
        return r;
    }();
    return rows;
}

// To [-1, 1], without branches (minss/maxss).
inline float clamp1(float x) {
    x = x < -1.0f ? -1.0f : x;
    return x > 1.0f ? 1.0f : x;
}

// Four floats in one vector register (the compiler's vector extension: SSE on x86-64, NEON
// on ARM).
using V4 = float __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One output frame from 17 interleaved frames `x` and a row `k`: four running sums (left,
// right, left, right) in one vector register, two taps at a time.
inline void dot_row(const float* k, const float* x, float& l, float& r) {
    V4 a = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t t = 0; t + 2 <= kTaps; t += 2)
        a += V4{k[t], k[t], k[t + 1], k[t + 1]} * load4(x + 2 * t);
    l = a[0] + a[2] + k[kTaps - 1] * x[2 * kTaps - 2];
    r = a[1] + a[3] + k[kTaps - 1] * x[2 * kTaps - 1];
}

}  // namespace

Interpolator::Interpolator() : rows_(compact_rows().data()) {
    buf_.resize(2 * 4096);
}

std::size_t Interpolator::frames_needed(std::uint32_t rate) const {
    const std::uint64_t need = (position_ + kFrames * step_of(rate)) / kDen + 8 - offset_;
    const std::uint64_t have = used_ / 2;
    return need > have ? static_cast<std::size_t>(need - have) : 0;
}

std::span<float> Interpolator::tail(std::size_t frames) {
    if (used_ + 2 * frames > buf_.size()) buf_.resize(used_ + 2 * frames);
    return std::span(buf_).subspan(used_, 2 * frames);
}

void Interpolator::commit(std::size_t frames) {
    used_ = std::min(used_ + 2 * frames, buf_.size());
}

void Interpolator::push(std::span<const float> frames) {
    const auto to = tail(frames.size() / 2);
    std::copy_n(frames.begin(), to.size(), to.begin());
    commit(to.size() / 2);
}

template <class Emit>
void Interpolator::walk(std::uint32_t rate, Emit&& emit) {
    constexpr std::size_t kGroup = 16;
    const std::uint64_t step = step_of(rate);
    const auto frames = static_cast<std::int64_t>(used_ / 2);
    // Each frame moves the read position by `step`: whole frames and 147ths apart, and the
    // row entry (34 × 147ths, modulo 147) by the 147ths' share, so no division per frame.
    const auto whole_step = static_cast<std::int64_t>(step / kDen);
    const std::uint64_t part_step = step % kDen;
    const std::size_t row_step = part_step * kWalkInverse % kDen * kTaps;
    const float* const rows_end = rows_ + kDen * kTaps;
    auto qi = static_cast<std::int64_t>(position_ / kDen - offset_);
    std::uint64_t part = position_ % kDen;
    const float* k = rows_ + entry_of(position_) * kTaps;
    alignas(16) float group[2 * kGroup];
    for (std::size_t j0 = 0; j0 < kFrames; j0 += kGroup) {
        for (std::size_t j = 0; j < kGroup; ++j) {
            float l = 0.0f, r = 0.0f;
            if (qi >= 8 && qi + 8 < frames) {
                // Every tap inside the buffer: the common case, without a test per tap.
                dot_row(k, buf_.data() + static_cast<std::size_t>(qi - 8) * 2, l, r);
            } else {
                for (int t = -8; t <= 8; ++t) {
                    const std::int64_t at = qi + t;
                    if (at < 0 || at >= frames) continue;
                    l += k[t + 8] * buf_[static_cast<std::size_t>(at) * 2];
                    r += k[t + 8] * buf_[static_cast<std::size_t>(at) * 2 + 1];
                }
            }
            group[2 * j] = clamp1(l);
            group[2 * j + 1] = clamp1(r);
            qi += whole_step;
            part += part_step;
            if (part >= kDen) {
                part -= kDen;
                ++qi;
            }
            k += row_step;
            if (k >= rows_end) k -= kDen * kTaps;
        }
        emit(j0, group);
    }
    position_ += kFrames * step;
    // Keep the 24 frames before the next read position.
    const std::uint64_t whole = position_ / kDen;
    if (whole > offset_ + 24) {
        const auto drop =
            static_cast<std::size_t>(std::min<std::uint64_t>(whole - offset_ - 24, used_ / 2));
        std::memmove(buf_.data(), buf_.data() + 2 * drop, (used_ - 2 * drop) * sizeof(float));
        used_ -= 2 * drop;
        offset_ += drop;
    }
}

void Interpolator::make(std::uint32_t rate, std::span<float> out) {
    walk(rate, [&](std::size_t j0, const float(&group)[32]) {
        std::copy_n(group, 32, out.begin() + static_cast<std::ptrdiff_t>(2 * j0));
    });
}

void Interpolator::make_packet(std::uint32_t rate, float volume, std::uint8_t* pcm) {
    walk(rate, [&](std::size_t j0, float(&group)[32]) {
        if (volume != 1.0f) {
            for (float& x : group)
                x *= volume;
        }
        audio::to_s16le(group, pcm + 4 * j0);
    });
}

// ---- The sender

namespace {

using Clock = std::chrono::steady_clock;

// Late packets up to this far behind the grid are sent at once to make the time up; beyond,
// the grid restarts from the next samples to arrive.
constexpr std::int64_t kCatchUpNs = 50'000'000;
constexpr auto kReadWait = std::chrono::milliseconds(20);
// How far the grid runs behind the arrival of the samples it starts on: one of the engine's
// blocks (1,024 samples, 10.67 ms). The engine hands samples over a block at a time, so a
// grid started on their arrival finds the next block missing at about every other packet and
// waits for it, a second wake-up (and futex calls) for those packets; one block behind,
// every packet's samples are there by its time with at least 4.7 ms to spare.
constexpr std::int64_t kLeadNs = 10'666'667;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t t) {
    timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

class Socket {
  public:
    Socket() = default;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    // A UDP socket bound to every interface on a port the system picks.
    static util::Result<Socket> bind_any(bool v6) {
        Socket s;
        s.fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s.fd_ < 0) return util::err(std::strerror(errno));
        int rc;
        if (v6) {
            const int only = 1;
            setsockopt(s.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            rc = ::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            rc = ::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc < 0) return util::err(std::strerror(errno));
        return s;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct Dest {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int fd = -1;
    std::string text;
};

void run(std::unique_ptr<player::BufReaderSource> reader, Socket s4, Socket s6,
         std::vector<Dest> dests, StreamName name,
         std::shared_ptr<VbanTx::Controls> controls) noexcept {
    VbanTx::Controls& sh = *controls;
    audio::flush_denormals();
    // The sender keeps the normal scheduling class: sleeping to absolute deadlines, it keeps
    // its packets on time with every core busy, and a real-time class costs more per wake-up.
    Interpolator interp;
    std::array<std::uint8_t, kPacketBytes> packet{};
    // Deadlines on a fixed grid, so sleeping errors never accumulate: `due` is the time of the
    // packet being made (unset before the grid starts), `rem` its fraction of a nanosecond in
    // 1/rate units.
    std::optional<std::int64_t> due;
    std::uint64_t rem = 0;
    std::uint32_t grid_rate = sh.rate.load();
    while (!sh.stop.load(std::memory_order_acquire)) {
        const std::uint32_t r = sh.rate.load(std::memory_order_relaxed);
        bool stopping = false;
        for (std::size_t need = interp.frames_needed(r); need > 0;) {
            const std::size_t want = std::min<std::size_t>(need, 1024);
            const std::size_t got = reader->read(interp.tail(want), kReadWait) / 2;
            interp.commit(got);
            need -= got;
            if (got < want && sh.stop.load(std::memory_order_acquire)) {
                stopping = true;
                break;
            }
        }
        if (stopping) break;
        if (!due) {
            due = now_ns() + kLeadNs;
            rem = 0;
            sleep_until_ns(*due);
        }
        interp.make_packet(r, sh.volume.load(std::memory_order_relaxed),
                           packet.data() + kHeaderBytes);
        const std::uint32_t counter = FRAME_COUNTER.fetch_add(1, std::memory_order_relaxed);
        encode_header(name, counter, rate_index(r), kFrames, packet.data());
        for (const Dest& d : dests) {
            if (::sendto(d.fd, packet.data(), packet.size(), 0,
                         reinterpret_cast<const sockaddr*>(&d.addr), d.len) < 0) {
                dlog::warn("[vban] envoi vers {} impossible : {}", d.text, std::strerror(errno));
            }
        }
        sh.packets.fetch_add(1, std::memory_order_relaxed);
        if (r != grid_rate) {
            rem = 0;
            grid_rate = r;
        }
        rem += kFrames * 1'000'000'000ULL;
        *due += static_cast<std::int64_t>(rem / r);
        rem %= r;
        const std::int64_t now = now_ns();
        if (now - *due > kCatchUpNs)
            due.reset();
        else if (now < *due)
            sleep_until_ns(*due);
    }
    (void)s4;
    (void)s6;
}

}  // namespace

VbanTx::~VbanTx() {
    controls_->stop.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

void VbanTx::set_rate(std::uint32_t rate) {
    controls_->rate.store(output_rate(rate), std::memory_order_relaxed);
}

void VbanTx::set_volume(float volume) {
    const float v = volume == volume ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
    controls_->volume.store(v, std::memory_order_relaxed);
}

util::Result<std::unique_ptr<VbanTx>> start(const VbanConfig& config,
                                            std::unique_ptr<player::BufReaderSource> reader) {
    if (config.targets.empty()) return util::err("VBAN : aucune adresse de destination valide");
    const bool any4 = std::any_of(config.targets.begin(), config.targets.end(),
                                  [](const Target& t) { return !t.v6; });
    const bool any6 = std::any_of(config.targets.begin(), config.targets.end(),
                                  [](const Target& t) { return t.v6; });
    Socket s4, s6;
    if (any4) {
        auto s = Socket::bind_any(false);
        if (!s) return util::err(s.error());
        s4 = std::move(s.value());
    }
    if (any6) {
        auto s = Socket::bind_any(true);
        if (!s) return util::err(s.error());
        s6 = std::move(s.value());
    }
    std::vector<Dest> dests;
    std::string list;
    for (const Target& t : config.targets) {
        Dest d;
        d.text = t.text;
        if (t.v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&d.addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(t.port);
            std::memcpy(&a->sin6_addr, t.addr.data(), 16);
            d.len = sizeof(sockaddr_in6);
            d.fd = s6.fd();
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&d.addr);
            a->sin_family = AF_INET;
            a->sin_port = htons(t.port);
            std::memcpy(&a->sin_addr, t.addr.data(), 4);
            d.len = sizeof(sockaddr_in);
            d.fd = s4.fd();
        }
        if (!list.empty()) list += ", ";
        list += t.text;
        dests.push_back(std::move(d));
    }
    compact_rows();  // built here, once, rather than on the sender's first packet
    const std::uint32_t rate = output_rate(config.sample_rate);
    dlog::info("[vban] émission démarrée : {} cible(s) [{}] — flux « {} » @ {} Hz",
               config.targets.size(), list, config.stream_name, rate);
    std::unique_ptr<VbanTx> tx(new VbanTx());
    tx->controls_ = std::make_shared<VbanTx::Controls>();
    tx->controls_->rate.store(rate, std::memory_order_relaxed);
    try {
        tx->thread_ =
            util::spawn(util::thread_name::kVbanTx,
                        [reader = std::move(reader), s4 = std::move(s4), s6 = std::move(s6),
                         dests = std::move(dests), name = stream_name(config.stream_name),
                         controls = tx->controls_]() mutable {
                            run(std::move(reader), std::move(s4), std::move(s6), std::move(dests),
                                name, std::move(controls));
                        });
    } catch (const std::system_error& e) {
        return util::err(e.what());
    }
    return tx;
}

}  // namespace vban
