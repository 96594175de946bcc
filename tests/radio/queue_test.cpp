/*
 * Exercises the byte queue that sits between a download and its reader, along with the reader, the
 * abort handle and two helpers for retry delays and playlist addresses. A producer pushes chunks
 * and waits while the queue is full; finishing or failing the queue refuses later pushes and lets
 * the reader run to the end. Waiting is tested with short sleeps and a second thread. The log and
 * the shutdown flag belong to the whole process, so the tests that use them isolate themselves.
 */
#include "radio/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "dlog.h"
#include "radio/stream.h"

using namespace std::chrono_literals;
using radio::BoundedQueue;
using radio::Chunk;

namespace {
Chunk chunk(std::size_t n, std::uint8_t v = 1) {
    return Chunk{0, std::nullopt, std::vector<std::uint8_t>(n, v)};
}
// Returns only when a read gives 0, so the queue must have been ended before the call.
std::string drain(radio::StreamBuf& b) {
    std::string out;
    std::uint8_t buf[100000];
    for (;;) {
        const std::size_t n = b.read(buf);
        if (n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), n);
    }
}
}  // namespace

// Requests are raised to at least 64 KiB and cut to at most 32 MiB, so even the largest integer is
// accepted.
TEST(RadioQueue, CapacityFloorAndCap) {
    EXPECT_EQ(BoundedQueue(1000).capacity(), 65536u);
    EXPECT_EQ(BoundedQueue(1'000'000).capacity(), 1'000'000u);
    EXPECT_EQ(BoundedQueue(~0ull).capacity(), 32u * 1024 * 1024);
}

TEST(RadioQueue, FinishAndStartWaitTexts) {
    {
        BoundedQueue q(0);
        // Asking for 0 bytes succeeds at once, even on an empty queue.
        EXPECT_TRUE(q.wait_filled_timeout(0, 10ms));
        ASSERT_TRUE(q.push(chunk(300)));
        // Only 300 of the 1000 bytes are there, so the wait runs out; less than a second is shown
        // as 0 s in the text.
        auto w = q.wait_filled_timeout(1000, 150ms);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "aucune donnée suffisante (300 o) après 0 s — timeout de démarrage");
        q.finish();
        // Once the queue is finished, the shortfall has its own text, different from the
        // timeout's.
        w = q.wait_filled_timeout(1000, 1s);
        EXPECT_EQ(w.error(), "flux terminé avant le tampon de démarrage (300 o)");
        EXPECT_FALSE(q.push(chunk(1)));
    }
    {
        dlog::init();
        // The log is shared by the process, so older lines must go before the finishes are
        // counted.
        dlog::clear();
        dlog::set_enabled(true);
        BoundedQueue q(0);
        q.fail("e1");
        q.finish();  // keeps e1
        EXPECT_EQ(q.wait_filled_timeout(1, 1s).error(), "e1");
        q.fail("e2");  // replaces it
        EXPECT_EQ(q.wait_filled_timeout(1, 1s).error(), "e2");
        // Each finish logs the error it was given, not the one the queue keeps.
        std::vector<std::string> finishes;
        for (const auto& l : dlog::lines())
            if (l.find("[radio] file terminée") != std::string::npos)
                finishes.push_back(l.substr(l.find("[radio]")));
        EXPECT_EQ(finishes, (std::vector<std::string>{
                                "[radio] file terminée (0 o en tampon, err=Some(\"e1\"))",
                                "[radio] file terminée (0 o en tampon, err=None)",
                                "[radio] file terminée (0 o en tampon, err=Some(\"e2\"))"}));
        dlog::set_enabled(false);
    }
}

TEST(RadioQueue, PushWaitsWhileFull) {
    auto q = std::make_shared<BoundedQueue>(0);
    // A requested size of 0 becomes 65536, so this one chunk fills the queue exactly and the next
    // push has to wait.
    ASSERT_TRUE(q->push(chunk(65536)));
    std::atomic<bool> pushed{false};
    std::thread t([&] { pushed = q->push(chunk(10)); });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(pushed);
    radio::StreamBuf b(q, nullptr);
    std::uint8_t buf[100];
    // Only 100 bytes are asked for, but the reader takes the whole chunk and keeps the rest, which
    // frees the queue for the waiting push.
    EXPECT_EQ(b.read(buf), 100u);  // takes the big chunk out of the queue
    t.join();
    EXPECT_TRUE(pushed);
}

TEST(RadioQueue, AbortDrainsHardEofDoesNot) {
    for (const bool hard : {false, true}) {
        auto q = std::make_shared<BoundedQueue>(0);
        // Shared by the reader and the abort handle: this is how a hard end reaches bytes that are
        // already queued.
        auto forced = std::make_shared<std::atomic<bool>>(false);
        radio::StreamBuf b(q, forced);
        q->push(chunk(5000));
        q->push(chunk(3000));
        radio::StreamAbort a(q, forced);
        if (hard) {
            a.hard_eof();
        } else {
            a.abort();
        }
        // A plain abort still lets the 5000 + 3000 queued bytes be read; a hard end drops them.
        EXPECT_EQ(drain(b).size(), hard ? 0u : 8000u) << hard;
        std::uint8_t one[1];
        EXPECT_EQ(b.read(one), 0u);  // every later read is the end again
    }
}

TEST(RadioQueue, ReaderKeepsTheEndError) {
    auto q = std::make_shared<BoundedQueue>(0);
    radio::StreamBuf b(q, nullptr);
    q->push(chunk(10));
    q->fail("flux HLS (playlist m3u8) non supporté");
    // The 10 bytes queued before the failure are still delivered; after them the reader sees a
    // plain end.
    EXPECT_EQ(drain(b).size(), 10u);
    std::uint8_t one[1];
    EXPECT_EQ(b.read(one), 0u);
}

TEST(RadioQueue, DroppingTheReaderFinishesTheQueue) {
    auto q = std::make_shared<BoundedQueue>(0);
    { radio::StreamBuf b(q, nullptr); }
    // The reader's destructor finishes the queue, so a producer is refused instead of waiting for
    // a reader that is gone.
    EXPECT_TRUE(q->done());
}

TEST(RadioQueue, SilentSeconds) {
    auto q = std::make_shared<BoundedQueue>(0);
    radio::StreamAbort a(q, nullptr);
    q->push(chunk(1));
    // Just over one second, because silence is counted in whole seconds.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(a.silent_secs(), 0u);  // a byte is queued
    // Emptying the queue does not restart the count: the 1100 ms since the push show up as 1.
    q->flush();
    EXPECT_EQ(a.silent_secs(), 1u);
    a.abort();
    EXPECT_EQ(a.silent_secs(), 0u);  // finished
}

TEST(RadioQueue, ShutdownEndsEveryWait) {
    // The flag is process-wide and never cleared: this runs in a child process, started
    // afresh so that threads of earlier tests in this process play no part.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the wait ended with the shutdown text and a later push was
    // refused.
    EXPECT_EXIT(
        {
            auto q = std::make_shared<BoundedQueue>(0);
            std::thread t([] {
                std::this_thread::sleep_for(50ms);
                radio::shutdown();
            });
            // A wait that only the shutdown can end: were it to run its course, the test would
            // outlast its time limit.
            auto w = q->wait_filled_timeout(10, 24h);
            t.join();
            const bool text = !w && w.error() == "fermeture de l'application";
            const bool refused = !q->push(chunk(1));
            std::exit(text && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RadioQueue, DelaySchedule) {
    const radio::StreamConfig cfg;
    using ms = std::chrono::milliseconds;
    // After a good connection: back to the base.
    EXPECT_EQ(radio::next_delay(ms(12800), 8192, cfg), ms(200));
    // 8191 bytes is one short of a good connection, so the delay doubles. Doubling 25600 would
    // give 51200, which is cut to 30000.
    EXPECT_EQ(radio::next_delay(ms(200), 8191, cfg), ms(400));
    EXPECT_EQ(radio::next_delay(ms(25600), 0, cfg), ms(30000));
    EXPECT_EQ(radio::next_delay(ms(30000), 0, cfg), ms(30000));
}

// Only the end of the path decides, in either letter case; the query and the fragment are left
// out.
TEST(RadioQueue, HlsAddresses) {
    struct Case {
        const char* url;
        bool hls;
    } cases[] = {
        {"http://h/live.M3U8?token=1", true},
        {"http://h/a.m3u8#x", true},
        {"http://h/a.m3u8", true},
        {"http://h/a.m3u8x", false},
        {"http://h/a?x=.m3u8", false},
        {"http://h/stream", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(radio::is_hls_address(c.url), c.hls) << c.url;
}
