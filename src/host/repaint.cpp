/*
 * Keeps one earliest deadline and a count of pending frames; due and wait_for both judge them
 * through next_frame.
 */
#include "host/repaint.h"

#include <algorithm>

namespace host {

void RepaintScheduler::request_at(TimePoint t) {
    if (!deadline_ || t < *deadline_) deadline_ = t;
}

void RepaintScheduler::request_frames(int n) {
    frames_ = std::max(frames_, n);
}

std::optional<RepaintScheduler::TimePoint> RepaintScheduler::next_frame(TimePoint now) const {
    std::optional<TimePoint> t;
    if (frames_ > 0)
        t = now;
    else if (deadline_)
        t = *deadline_;
    // With the last start at 100 ms and a period of 8 ms, a request for 103 gives 108.
    if (t && last_start_) t = std::max(*t, *last_start_ + min_period_);
    return t;
}

bool RepaintScheduler::due(TimePoint now) const {
    auto t = next_frame(now);
    return t && *t <= now;
}

std::optional<RepaintScheduler::Clock::duration> RepaintScheduler::wait_for(TimePoint now) const {
    auto t = next_frame(now);
    if (!t) return std::nullopt;
    return *t <= now ? Clock::duration::zero() : *t - now;
}

void RepaintScheduler::frame_started(TimePoint now) {
    last_start_ = now;
    // Drops any deadline set before this call, so a frame must ask for its next one afterwards.
    deadline_.reset();
    if (frames_ > 0) --frames_;
}

}  // namespace host
