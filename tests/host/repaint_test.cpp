/*
 * Feeds the repaint scheduler made-up time points instead of sleeping, so no result depends on
 * machine speed. Each test gets a fresh scheduler with an 8 ms minimum period, records requests
 * and frame starts, then checks when the next frame is due; an empty wait means that no frame is
 * wanted.
 */
#include "host/repaint.h"

#include <gtest/gtest.h>

using host::RepaintScheduler;
using namespace std::chrono_literals;

namespace {

struct RepaintTest : ::testing::Test {
    RepaintScheduler sched{8ms};
    RepaintScheduler::TimePoint t0 = RepaintScheduler::Clock::now();
};

TEST_F(RepaintTest, IdleWaitsForAnEvent) {
    EXPECT_FALSE(sched.wait_for(t0));
    EXPECT_FALSE(sched.due(t0));
    sched.frame_started(t0);
    EXPECT_FALSE(sched.wait_for(t0 + 1s));
}

TEST_F(RepaintTest, EarliestDeadlineWinsAndAFrameMeetsIt) {
    sched.request_after(t0, 200ms);
    sched.request_after(t0, 50ms);
    sched.request_after(t0, 100ms);
    EXPECT_EQ(*sched.wait_for(t0), 50ms);
    EXPECT_FALSE(sched.due(t0 + 49ms));
    EXPECT_TRUE(sched.due(t0 + 50ms));
    EXPECT_EQ(*sched.wait_for(t0 + 70ms), RepaintScheduler::Clock::duration::zero());
    // The frame meets every request; a frame that still needs repaints asks again.
    sched.frame_started(t0 + 50ms);
    EXPECT_FALSE(sched.wait_for(t0 + 50ms));
}

TEST_F(RepaintTest, ImmediateFramesCountDownAndRespectTheMinimumPeriod) {
    sched.request_frames(3);
    sched.request_frames(1);  // does not lower the count
    EXPECT_TRUE(sched.due(t0));
    sched.frame_started(t0);
    EXPECT_FALSE(sched.due(t0 + 7ms));
    EXPECT_EQ(*sched.wait_for(t0 + 2ms), 6ms);
    EXPECT_TRUE(sched.due(t0 + 8ms));
    // This start and the next use up the three requested frames, so nothing is left to wait for.
    sched.frame_started(t0 + 8ms);
    sched.frame_started(t0 + 16ms);
    EXPECT_FALSE(sched.wait_for(t0 + 16ms));
}

TEST_F(RepaintTest, DeadlineInsideTheMinimumPeriodIsPostponed) {
    sched.frame_started(t0);
    sched.request_after(t0, 1ms);
    // The 1 ms deadline falls before t0 + 8 ms, the earliest start after the frame at t0.
    EXPECT_EQ(*sched.wait_for(t0), 8ms);
    sched.request_after(t0, 0ms);
    EXPECT_FALSE(sched.due(t0 + 5ms));
}

}  // namespace
