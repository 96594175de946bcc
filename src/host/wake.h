#pragma once
// Internal to the window host: where host::wake() goes. The window loop while it runs, else a
// headless host; with neither, a wake-up does nothing.

namespace host::detail {

class WakeTarget {
  public:
    // Any thread, under the wake lock: it must return quickly and never call wake().
    virtual void woken() = 0;

  protected:
    ~WakeTarget() = default;
};

// Makes t the target (nullptr: none) and returns the one it replaces. Once it returns, the
// replaced target is called no more.
WakeTarget* set_wake_target(WakeTarget* t);
// Puts `previous` back when t is still the target.
void restore_wake_target(WakeTarget* t, WakeTarget* previous);

}  // namespace host::detail
