// The VBAN sender against receivers on the loopback interface (127.0.0.0/8 and ::1 only).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "dlog.h"
#include "player/audio_buf.h"
#include "vban.h"
#include "vban_receiver.h"

namespace {

using namespace std::chrono_literals;

// Keeps the engine's VBAN buffer topped up with `gen(frame)` stereo frames without ever
// letting it drop a chunk, so the sender alone sets the pace.
class Feeder {
  public:
    Feeder(std::shared_ptr<player::AudioBuf> buf,
           std::function<std::pair<float, float>(std::uint64_t)> gen)
        : buf_(std::move(buf)), gen_(std::move(gen)), thread_([this] { run(); }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t frames() const { return frames_.load(); }

  private:
    void run() {
        std::vector<float> chunk(1024);
        while (!stop_) {
            if (buf_->queued() > 8192) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            for (std::size_t i = 0; i < 512; ++i) {
                auto [l, r] = gen_(frames_ + i);
                chunk[2 * i] = l;
                chunk[2 * i + 1] = r;
            }
            frames_ += 512;
            buf_->push(chunk);
        }
    }

    std::shared_ptr<player::AudioBuf> buf_;
    std::function<std::pair<float, float>(std::uint64_t)> gen_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
};

vban::VbanConfig config(const std::string& targets, std::uint32_t rate = 48000) {
    vban::VbanConfig c;
    c.targets = vban::parse_targets(targets, 6980).first;
    c.stream_name = "Kavri test stream name";
    c.sample_rate = rate;
    return c;
}

std::unique_ptr<player::BufReaderSource> reader_of(const std::shared_ptr<player::AudioBuf>& b) {
    return std::make_unique<player::BufReaderSource>(b);
}

bool consecutive(const std::vector<test::Packet>& ps) {
    for (std::size_t i = 1; i < ps.size(); ++i)
        if (ps[i].counter != ps[i - 1].counter + 1) return false;
    return true;
}

TEST(VbanSender, NoTargetIsRefused) {
    auto buf = std::make_shared<player::AudioBuf>();
    auto tx = vban::start(config(""), reader_of(buf));
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error(), "VBAN : aucune adresse de destination valide");
}

// A ramp at 48 kHz comes out sample for sample, from the first frame ever pulled.
TEST(VbanSender, RampAt48kIsExact) {
    test::Receiver rx("127.0.0.1");
    auto buf = std::make_shared<player::AudioBuf>();
    // (k + 0.5) / 32767 truncates to k whatever the rounding of the filter.
    auto value = [](std::uint64_t f) { return (static_cast<float>(f % 30000) + 0.5f) / 32767.0f; };
    Feeder feed(buf, [&](std::uint64_t f) { return std::pair{value(f), -value(f)}; });
    auto tx = vban::start(config(rx.target()), reader_of(buf));
    ASSERT_TRUE(tx.ok()) << tx.error();
    const auto ps = rx.receive(60, 5s);
    tx.value().reset();
    ASSERT_EQ(ps.size(), 60u);
    EXPECT_TRUE(consecutive(ps));
    const auto& h = ps[0].bytes;
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "VBAN");
    EXPECT_EQ(h[4], 3);
    EXPECT_EQ(h[5], 255);
    EXPECT_EQ(h[6], 1);
    EXPECT_EQ(h[7], 1);
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 24), "Kavri test strea");
    for (std::size_t p = 0; p < ps.size(); ++p) {
        ASSERT_EQ(ps[p].bytes.size(), vban::kPacketBytes);
        for (std::size_t j = 0; j < 256; ++j) {
            const std::uint64_t f = p * 256 + j;
            ASSERT_EQ(ps[p].sample(2 * j), static_cast<std::int16_t>(f % 30000)) << p << " " << j;
            ASSERT_EQ(ps[p].sample(2 * j + 1), -static_cast<std::int16_t>(f % 30000));
        }
    }
}

// 44.1 kHz: rate index 16, a 1 kHz tone stays 1 kHz; volume 0 sends silence; rate and
// volume apply from the next packet without restarting anything.
TEST(VbanSender, RateAndVolumeApplyLive) {
    test::Receiver rx("127.0.0.1");
    auto buf = std::make_shared<player::AudioBuf>();
    Feeder feed(buf, [](std::uint64_t f) {
        const float x = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * f / 48000.0));
        return std::pair{x, x};
    });
    auto tx = vban::start(config(rx.target(), 44100), reader_of(buf));
    ASSERT_TRUE(tx.ok()) << tx.error();
    auto& s = *tx.value();
    EXPECT_EQ(s.rate(), 44100u);
    auto ps = rx.receive(200, 5s);
    ASSERT_EQ(ps.size(), 200u);
    EXPECT_TRUE(consecutive(ps));
    EXPECT_EQ(ps.back().bytes[4], 16);
    EXPECT_NEAR(test::amplitude(ps, 20, 44100, 1000), 0.5, 0.01);

    s.set_volume(1.7f);
    EXPECT_EQ(s.volume(), 1.0f);
    s.set_volume(0.0f);
    s.set_rate(96000);
    EXPECT_EQ(s.rate(), 48000u);
    rx.receive(10, 2s);  // packets already on their way
    ps = rx.receive(50, 5s);
    ASSERT_EQ(ps.size(), 50u);
    for (const auto& p : ps) {
        EXPECT_EQ(p.bytes[4], 3);
        for (std::size_t i = 0; i < 512; ++i)
            ASSERT_EQ(p.sample(i), 0);
    }
}

// Every packet of the process takes the next counter: two senders at once, then a restart.
TEST(VbanSender, CountersAreSharedAndSurviveARestart) {
    test::Receiver a("127.0.0.1"), b("127.0.0.1");
    auto buf_a = std::make_shared<player::AudioBuf>();
    auto buf_b = std::make_shared<player::AudioBuf>();
    auto silence = [](std::uint64_t) { return std::pair{0.0f, 0.0f}; };
    Feeder fa(buf_a, silence), fb(buf_b, silence);
    auto ta = vban::start(config(a.target()), reader_of(buf_a));
    auto tb = vban::start(config(b.target()), reader_of(buf_b));
    ASSERT_TRUE(ta.ok() && tb.ok());
    std::this_thread::sleep_for(300ms);
    ta.value().reset();
    tb.value().reset();
    auto pa = a.receive(100000, 300ms);
    auto pb = b.receive(100000, 300ms);
    ASSERT_GT(pa.size(), 10u);
    ASSERT_GT(pb.size(), 10u);
    std::vector<std::uint32_t> all;
    for (auto& p : pa)
        all.push_back(p.counter);
    for (auto& p : pb)
        all.push_back(p.counter);
    std::sort(all.begin(), all.end());
    for (std::size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i], all[i - 1] + 1) << "no counter twice, none skipped";

    auto again = vban::start(config(a.target()), reader_of(buf_a));
    ASSERT_TRUE(again.ok());
    const auto pc = a.receive(1, 2s);
    ASSERT_EQ(pc.size(), 1u);
    EXPECT_EQ(pc[0].counter, all.back() + 1);
}

// A target whose sends fail (port 0) is reported, and the two others get every packet,
// one of them over IPv6.
TEST(VbanSender, OneFailingTargetOfThree) {
    test::Receiver a("127.0.0.2"), b("::1");
    dlog::init();
    dlog::clear();
    dlog::set_enabled(true);
    auto buf = std::make_shared<player::AudioBuf>();
    Feeder feed(buf, [](std::uint64_t) { return std::pair{0.1f, 0.1f}; });
    auto tx = vban::start(config(a.target() + ", 127.0.0.1:0, " + b.target()), reader_of(buf));
    ASSERT_TRUE(tx.ok()) << tx.error();
    const auto pa = a.receive(40, 5s);
    const auto pb = b.receive(40, 5s);
    tx.value().reset();
    dlog::set_enabled(false);
    ASSERT_EQ(pa.size(), 40u);
    ASSERT_EQ(pb.size(), 40u);
    EXPECT_TRUE(consecutive(pa));
    EXPECT_TRUE(consecutive(pb));
    EXPECT_EQ(pa[0].counter, pb[0].counter);
    std::size_t warnings = 0;
    for (const auto& l : dlog::lines())
        warnings += l.find("[vban] envoi vers 127.0.0.1:0 impossible : ") != std::string::npos;
    EXPECT_GE(warnings, 40u);
}

// Whether this process has a thread named `name`.
bool has_thread(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c == name) return true;
    }
    return false;
}

// Fed as the engine feeds it (512 frames every 10.67 ms, the first block there at the
// start), the sender starts its packet grid one block behind the first samples, so that each
// packet's samples are there by its time: the first packet leaves no sooner than one block
// after the start, and every packet carries the next samples, none padded. (The wake-ups per
// packet this saves are measured in bench/vban_bench.cpp.)
TEST(VbanSender, FedLikeTheEngineTheGridRunsOneBlockBehind) {
    auto buf = std::make_shared<player::AudioBuf>();
    std::atomic<bool> stop{false};
    const std::vector<float> block(1024, 0.25f);
    buf->push(block);
    std::thread driver([&] {
        auto deadline = std::chrono::steady_clock::now();
        while (!stop) {
            deadline += std::chrono::nanoseconds(10'666'667);
            std::this_thread::sleep_until(deadline);
            buf->push(block);
        }
    });
    test::Receiver rx("127.0.0.1");
    const auto t0 = std::chrono::steady_clock::now();
    auto tx = vban::start(config(rx.target()), reader_of(buf));
    ASSERT_TRUE(tx.ok());
    const auto ps = rx.receive(300, 60s);
    tx.value().reset();
    stop = true;
    driver.join();
    ASSERT_EQ(ps.size(), 300u);
    EXPECT_GE(ps[0].at - t0, std::chrono::nanoseconds(10'666'667));
    EXPECT_TRUE(consecutive(ps));
    const std::int16_t level = ps[0].sample(0);
    EXPECT_NEAR(level, 0.25 * 32767, 1);
    for (std::size_t p = 0; p < ps.size(); ++p)
        for (std::size_t j = 0; j < 512; ++j)
            ASSERT_EQ(ps[p].sample(j), level) << p << " " << j;
}

// Dropping the sender ends its thread, even while the buffer is not fed and nothing was sent.
TEST(VbanSender, DropEndsTheThreadWhileStarved) {
    test::Receiver rx("127.0.0.1");
    auto buf = std::make_shared<player::AudioBuf>();
    auto tx = vban::start(config(rx.target()), reader_of(buf));
    ASSERT_TRUE(tx.ok());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!has_thread("kavri-vban-tx") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(has_thread("kavri-vban-tx"));
    auto dropped = std::async(std::launch::async, [&] { tx.value().reset(); });
    ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
    // A joined thread's entry may outlive the join by a moment.
    while (has_thread("kavri-vban-tx") && std::chrono::steady_clock::now() < until + 60s)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(has_thread("kavri-vban-tx"));
    EXPECT_TRUE(rx.receive(1, 100ms).empty());  // nothing is padded while starved
}

}  // namespace
