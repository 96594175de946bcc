#include "util/tasks.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/thread_names.h"

namespace {

using namespace std::chrono_literals;

pid_t this_tid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::string comm_of(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string comm;
    std::getline(f, comm);
    return comm;
}

bool thread_exists(pid_t tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

}  // namespace

TEST(Tasks, NamedCountedAndJoined) {
    util::Tasks tasks;
    std::latch started(3), gate(1);
    std::vector<std::atomic<pid_t>> tids(3);
    const std::string names[] = {"kavri-one", "kavri-a-rather-long-name", "kavri-three"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tasks.start(names[i], [&, i] {
            tids[i] = this_tid();
            started.count_down();
            gate.wait();
        }));
    }
    started.wait();
    EXPECT_EQ(tasks.running(), 3u);
    EXPECT_FALSE(tasks.wait_idle(0ms));
    EXPECT_EQ(comm_of(tids[0]), "kavri-one");
    EXPECT_EQ(comm_of(tids[1]), "kavri-a-rather-");  // Linux keeps 15 bytes
    EXPECT_EQ(comm_of(tids[2]), "kavri-three");

    gate.count_down();
    EXPECT_TRUE(tasks.wait_idle(60s));
    EXPECT_EQ(tasks.running(), 0u);
    tasks.join();
    for (auto& t : tids)
        EXPECT_FALSE(thread_exists(t)) << "thread " << t << " left after join";
}

// A body that throws still counts as ended; one that finished is joined by the next start.
TEST(Tasks, EndedTasksAreReapedAndAThrowEndsOnlyItsTask) {
    util::Tasks tasks;
    std::atomic<pid_t> first{0};
    ASSERT_TRUE(tasks.start("kavri-throws", [&] {
        first = this_tid();
        throw std::runtime_error("test: deliberate");
    }));
    ASSERT_TRUE(tasks.wait_idle(60s));
    std::latch gate(1);
    ASSERT_TRUE(tasks.start("kavri-second", [&] { gate.wait(); }));
    EXPECT_FALSE(thread_exists(first)) << "an ended task was not joined at the next start";
    EXPECT_EQ(tasks.running(), 1u);
    gate.count_down();
    tasks.join();
    EXPECT_EQ(tasks.running(), 0u);
}

// join() also waits for tasks that the group's own tasks start while it joins.
TEST(Tasks, JoinWaitsForTasksStartedByTasks) {
    std::atomic<bool> joining{false}, inner_done{false};
    std::atomic<pid_t> inner{0};
    {
        util::Tasks tasks;
        std::latch inner_started(1);
        ASSERT_TRUE(tasks.start("kavri-outer", [&] {
            tasks.start("kavri-inner", [&] {
                inner = this_tid();
                inner_started.count_down();
                while (!joining)
                    std::this_thread::yield();
                inner_done = true;
            });
        }));
        inner_started.wait();
        joining = true;
        tasks.join();
        EXPECT_TRUE(inner_done);
        EXPECT_FALSE(thread_exists(inner));
        // The destructor finds nothing left to join.
    }
}

TEST(JobQueue, ShutdownRunsOrDropsWhatIsQueued) {
    for (bool run_queued : {true, false}) {
        std::latch busy(1), gate(1);
        std::atomic<int> ran{0};
        std::atomic<pid_t> worker{0};
        util::JobQueue q("kavri-jobs", 1);
        q.post([&] {
            worker = this_tid();
            busy.count_down();
            gate.wait();
            ++ran;
        });
        busy.wait();
        EXPECT_EQ(comm_of(worker), "kavri-jobs");
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(q.post([&] { ++ran; }));
        std::thread stopper([&] { q.shutdown(run_queued); });
        while (q.post([] {}))  // refused once the shut-down has begun
            std::this_thread::yield();
        gate.count_down();
        stopper.join();
        // The job in progress always finishes; the queued ones only when asked.
        EXPECT_EQ(ran.load(), run_queued ? 4 : 1) << "run_queued " << run_queued;
        EXPECT_FALSE(thread_exists(worker));
    }
}

// One name per kind of thread, distinct at the 15 bytes Linux keeps, each with the program's
// prefix but the two that carry their own established names.
TEST(ThreadNames, OneDistinctPrefixedNamePerKind) {
    std::set<std::string> kept;
    for (auto name : util::thread_name::kAll) {
        const std::string cut(name.substr(0, 15));
        EXPECT_TRUE(kept.insert(cut).second) << name << " shares its name with another kind";
        if (name != util::thread_name::kSourceDrain && name != util::thread_name::kAdtsFeeder) {
            EXPECT_TRUE(name.starts_with("kavri-")) << name;
        }
    }
}
