#pragma once
// When the next frame is due. Deadlines asked for during a frame (repaint after n ms) and
// immediate frames (after input, a wake-up or a change that needs settling) are merged into one
// next-frame time; frames never start closer together than the minimum period, so a stream of
// pointer events cannot spin the loop. With nothing asked for, the loop waits for an event.

#include <chrono>
#include <optional>

namespace host {

class RepaintScheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    explicit RepaintScheduler(Clock::duration min_period = std::chrono::milliseconds(8))
        : min_period_(min_period) {}

    // A frame at the latest at t (the earliest of all requests wins).
    void request_at(TimePoint t);
    void request_after(TimePoint now, Clock::duration d) { request_at(now + d); }
    // At least n frames, the first as soon as the minimum period allows.
    void request_frames(int n);

    // The start time of the next frame; none when nothing is asked for.
    std::optional<TimePoint> next_frame(TimePoint now) const;
    bool due(TimePoint now) const;
    // How long the loop may sleep from now (zero: run a frame now; none: until an event).
    std::optional<Clock::duration> wait_for(TimePoint now) const;

    // A frame starts: its requests are met (the frame asks again if it still needs frames).
    void frame_started(TimePoint now);

  private:
    Clock::duration min_period_;
    std::optional<TimePoint> deadline_;
    std::optional<TimePoint> last_start_;
    int frames_ = 0;
};

}  // namespace host
