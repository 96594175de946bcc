// The worker pools (resizing while jobs run, the stop flag) and the jobs they run.

#include "pools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>

#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::LibScanDone;

namespace {

// Work that blocks until opened, counting the jobs taken.
struct Gate {
    // Guards both the open flag and the counter.
    std::mutex mu;
    // Serves two kinds of waiter, workers waiting for the gate to open and the test waiting for
    // the count, so each change has to wake all of them.
    std::condition_variable cv;
    bool open = false;
    // Never goes down, so it counts the jobs since the gate was made, not those running now.
    int taken = 0;

    // The returned function keeps a pointer to this gate, so the gate must outlive the pool. The
    // tests declare it first, which makes it the last to be destroyed.
    ui::LibPool::Work work() {
        return [this](std::string& job) {
            std::unique_lock lk(mu);
            ++taken;
            cv.notify_all();
            // Waiting gives up the lock, which lets the other workers in to be counted and block
            // too.
            cv.wait(lk, [&] { return open; });
            return LibScanDone{job, std::nullopt};
        };
    }
    // The gate stays open afterwards, so later jobs pass straight through.
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    // Returns false after 10 s, so a stuck pool fails the test and does not hang it.
    bool wait_taken(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return taken >= n; });
    }
};

// Worker threads start and end in their own time, so their count is polled: up to 1000 tries 10 ms
// apart, then one last look.
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Workers finish in any order, so the paths are compared as a multiset, which also keeps
// duplicates. On a timeout the result is short and the caller's comparison fails.
std::multiset<std::string> collect(util::Receiver<LibScanDone>& rx, size_t n) {
    std::multiset<std::string> got;
    while (got.size() < n) {
        auto r = rx.recv_for(10s);
        if (!r) break;
        got.insert(r->path);
    }
    return got;
}

}  // namespace

TEST(Pools, ShrinkWhileJobsRun) {
    Gate gate;
    auto [tx, rx] = util::channel<LibScanDone>();
    ui::LibPool pool(4, tx, gate.work());
    for (auto j : {"a", "b", "c", "d"})
        ASSERT_TRUE(pool.send(j));
    // All four workers must be inside a job before the pool shrinks, or the test would only cover
    // idle workers.
    ASSERT_TRUE(gate.wait_taken(4));
    pool.set_size(1);
    // The target changes at once, while the surplus workers are still blocked and can end only
    // after the release.
    EXPECT_EQ(pool.target(), 1u);
    gate.release();
    // Shrinking must not lose a job that was already taken.
    EXPECT_EQ(collect(rx, 4), (std::multiset<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(eventually([&] { return pool.alive() == 1; }));
    // The one left still works.
    ASSERT_TRUE(pool.send("e"));
    EXPECT_EQ(collect(rx, 1), std::multiset<std::string>{"e"});
    EXPECT_EQ(pool.alive(), 1u);
}

TEST(Pools, GrowAndResizeBeforeNoticed) {
    Gate gate;
    // Opened in advance, because this test is about thread counts and its jobs should not block.
    gate.release();
    auto [tx, rx] = util::channel<LibScanDone>();
    ui::LibPool pool(1, tx, gate.work());
    EXPECT_TRUE(eventually([&] { return pool.alive() == 1; }));
    pool.set_size(4);
    EXPECT_EQ(pool.handle_count(), 4u);
    EXPECT_TRUE(eventually([&] { return pool.alive() == 4; }));
    // Down and back up before any worker noticed: no thread started, none ends.
    pool.set_size(1);
    pool.set_size(4);
    EXPECT_EQ(pool.handle_count(), 4u);
    for (auto j : {"a", "b", "c", "d", "e", "f"})
        ASSERT_TRUE(pool.send(j));
    EXPECT_EQ(collect(rx, 6).size(), 6u);
    EXPECT_EQ(pool.alive(), 4u);
    pool.set_size(0);  // treated as 1
    EXPECT_EQ(pool.target(), 1u);
}

TEST(Pools, StopDropsQueuedPathsAndRestartRestores) {
    Gate gate;
    auto [tx, rx] = util::channel<LibScanDone>();
    ui::LibPool pool(2, tx, gate.work());
    for (auto j : {"a", "b", "c", "d", "e"})
        ASSERT_TRUE(pool.send(j));
    // Both workers must hold a job before the stop, otherwise more than three paths could still be
    // queued.
    ASSERT_TRUE(gate.wait_taken(2));
    EXPECT_EQ(pool.stop(), 3u);  // c, d, e were still queued
    gate.release();
    // The two files being measured still report; then both workers end.
    EXPECT_EQ(collect(rx, 2), (std::multiset<std::string>{"a", "b"}));
    EXPECT_TRUE(eventually([&] { return pool.alive() == 0; }));
    // A short silence shows that the dropped paths are not reported later.
    EXPECT_FALSE(rx.recv_for(50ms));
    // A new scan lowers the flag and brings the workers back.
    pool.restart();
    EXPECT_FALSE(pool.stopped());
    EXPECT_TRUE(eventually([&] { return pool.alive() == 2; }));
    ASSERT_TRUE(pool.send("f"));
    EXPECT_EQ(collect(rx, 1), std::multiset<std::string>{"f"});
}

// The table fits half the CPUs rounded down, with a minimum of 1: 3 gives 1 and 8 gives 4. An
// unknown CPU count also gives 1.
TEST(Pools, DefaultThreads) {
    const std::pair<std::optional<unsigned>, unsigned> cases[] = {
        {1, 1}, {2, 1}, {3, 1}, {8, 4}, {std::nullopt, 1}};
    for (auto [cpus, want] : cases)
        EXPECT_EQ(ui::default_norm_threads(cpus), want);
    // Without an argument the result depends on the machine, so only the lower bound can be
    // checked.
    EXPECT_GE(ui::default_norm_threads(), 1u);
}

// The jobs run directly on this thread, without a pool. The two tones differ in loudness, so the
// gain reveals which members and which rule were used.
TEST(Pools, NormJobs) {
    auto loud = test::fixture("pool_loud.flac",
                              {"-f", "lavfi", "-i", "sine=f=1000:d=3,volume=6", "-ac", "2"});
    auto quiet = test::fixture("pool_quiet.flac",
                               {"-f", "lavfi", "-i", "sine=f=500:d=3,volume=0.3", "-ac", "2"});
    auto silent = test::fixture("pool_silent.flac",
                                {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "2"});
    test::TempDir dir;
    auto junk = dir.path() / "junk.mp3";
    test::write_file(junk, "not audio");
    // The expected values come from the same meter, so the checks below test the gain rules and
    // not the measurement.
    auto ml = loudness::measure_file(loud).value();
    auto mq = loudness::measure_file(quiet).value();
    // Size 10 and time 20 are not the file's real values. Finding them in the stored record shows
    // that the job passes on what it was given.
    auto member = [](const fs::path& p, uint64_t id) {
        return ui::NormJobMember{p, p.string(), id, 10, 20};
    };

    // Track mode: the target's own rule, stored under its library path.
    ui::NormJob track{{member(loud, 1)}, {}, 1, -16, 0, false};
    auto d = ui::run_norm_job(track);
    EXPECT_FLOAT_EQ(d.gain, loudness::track_gain(ml, -16));
    ASSERT_EQ(d.store.size(), 1u);
    EXPECT_EQ(d.store[0].path, loud.string());
    EXPECT_EQ(d.store[0].size, 10u);
    EXPECT_EQ(d.store[0].mtime, 20);
    EXPECT_EQ(d.store[0].loudness, ml);

    // Album mode with one known pair: the album rule over known + measured.
    ui::NormJob album{{member(loud, 1), member(quiet, 2)}, {{-20.0, 0.25}}, 2, -16, 3, true};
    d = ui::run_norm_job(album);
    std::vector<loudness::Loudness> all = {{-20.0, 0.25}, ml, mq};
    EXPECT_FLOAT_EQ(d.gain, loudness::album_gain_of(all, -16).value());
    // Only members measured by this job are listed; the pair known beforehand adds to the gain but
    // not to this list.
    EXPECT_EQ(d.measured, (std::vector<uint64_t>{1, 2}));

    // One member fails: the target's track rule; the target failing gives 1.0.
    ui::NormJob broken{{member(loud, 1), member(junk, 2), member(quiet, 3)}, {}, 3, -16, 3, true};
    // The album rule needs every member, so the failure of id 2 brings the gain back to the
    // target's own, here id 3.
    d = ui::run_norm_job(broken);
    EXPECT_FLOAT_EQ(d.gain, loudness::track_gain(mq, -16));
    EXPECT_EQ(d.members, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(d.measured, (std::vector<uint64_t>{1, 3}));
    // The other two members still measure well, but neither stands in for a failed target.
    broken.target = 2;
    EXPECT_FLOAT_EQ(ui::run_norm_job(broken).gain, 1.0f);

    // A silent only member: nothing measured, nothing stored, gain 1.
    d = ui::run_norm_job({{member(silent, 7)}, {}, 7, -16, 0, false});
    EXPECT_TRUE(d.store.empty());
    EXPECT_TRUE(d.measured.empty());
    EXPECT_EQ(d.members, std::vector<uint64_t>{7});
    EXPECT_EQ(d.target, 7u);
    EXPECT_FLOAT_EQ(d.gain, 1.0f);

    // Bytes in memory: measured and used, never stored.
    auto bytes = test::read_file(loud);
    // With no library path there is no key to store the result under.
    ui::NormJobMember mem{std::vector<uint8_t>(bytes.begin(), bytes.end()), std::nullopt, 9, 0, -1};
    d = ui::run_norm_job({{mem}, {}, 9, -16, 0, false});
    EXPECT_TRUE(d.store.empty());
    EXPECT_EQ(d.measured, std::vector<uint64_t>{9});
    EXPECT_FLOAT_EQ(d.gain, loudness::track_gain(ml, -16));
}

TEST(Pools, RealPoolsReport) {
    auto [ntx, nrx] = util::channel<ui::NormDone>();
    auto [ttx, trx] = util::channel<ui::TagProbeDone>();
    auto [ltx, lrx] = util::channel<LibScanDone>();
    // No work function is passed, so these pools run their built-in jobs.
    ui::NormPool norm(2, ntx);
    ui::TagPool tags(2, ttx);
    ui::LibPool lib(2, ltx);
    auto tagged = test::fixture(
        "pool_tagged.mp3", {"-f", "lavfi", "-i", "sine=d=1", "-metadata", "artist=Pool Artist"});
    ASSERT_TRUE(tags.send({tagged, 5}));
    // A file that cannot be read must still send a report, or the loop below would wait for its
    // second result in vain.
    ASSERT_TRUE(tags.send({"/nonexistent/file.mp3", 6}));
    ASSERT_TRUE(lib.send(tagged.string()));
    ASSERT_TRUE(lib.send("/nonexistent/file.mp3"));
    ASSERT_TRUE(norm.send({{{fs::path("/nonexistent/x.mp3"), "/nonexistent/x.mp3", 3, 0, -1}},
                           {},
                           3,
                           -16,
                           0,
                           false}));
    std::map<uint64_t, ui::TagProbeDone> probes;
    for (int i = 0; i < 2; ++i) {
        auto r = trx.recv_for(10s);
        ASSERT_TRUE(r);
        // Two workers may answer in either order, so results are filed by id and not by arrival.
        probes[r->id] = *r;
    }
    EXPECT_EQ(probes[5].artist, "Pool Artist");
    EXPECT_TRUE(probes[5].duration);
    EXPECT_FALSE(probes[6].artist);
    EXPECT_FALSE(probes[6].duration);
    std::map<std::string, std::optional<loudness::Loudness>> scans;
    for (int i = 0; i < 2; ++i) {
        auto r = lrx.recv_for(10s);
        ASSERT_TRUE(r);
        scans[r->path] = r->loudness;
    }
    EXPECT_TRUE(scans[tagged.string()]);
    EXPECT_FALSE(scans["/nonexistent/file.mp3"]);
    auto n = nrx.recv_for(10s);
    ASSERT_TRUE(n);
    // A failed job still names its members and gives a neutral gain.
    EXPECT_EQ(n->members, std::vector<uint64_t>{3});
    EXPECT_FLOAT_EQ(n->gain, 1.0f);
}
