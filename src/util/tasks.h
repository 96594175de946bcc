#pragma once
// A group of named background threads that its owner counts and joins. Starting never
// waits; a thread that has ended is joined at the next start, and join() (or the destructor)
// waits for every thread still running, including those started meanwhile by the group's
// own threads. The owner makes its threads end (closes their channel, raises their stop
// flag) before it joins them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/thread.h"

namespace util {

class Tasks {
  public:
    Tasks() = default;
    ~Tasks() { join(); }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Runs body on a new thread named `name` (cut to 15 bytes); an exception escaping body is
    // reported as a panic of that thread. False when the system refuses a thread (body is
    // dropped without running).
    template <typename F>
    bool start(std::string_view name, F&& body) {
        std::unique_lock lock(mu_);
        auto it = add_locked();
        try {
            it->thread = spawn(name, [this, it, body = std::forward<F>(body)]() mutable {
                Ending ending{*this, it};
                body();
            });
        } catch (const std::system_error&) {
            drop_locked(it);
            return false;
        }
        return true;
    }

    // Threads started and not yet ended.
    std::size_t running() const;
    // Waits until none runs; false when some still run after `timeout`.
    bool wait_idle(std::chrono::milliseconds timeout) const;
    // Waits for every thread to end and joins it.
    void join();
    // For a group that lives as long as the process, at exit: joins the threads that have
    // ended and lets those still running end with the process (never waits).
    void release_at_exit();

  private:
    struct Task {
        std::thread thread;
        bool ended = false;  // guarded by mu_
    };
    using Entry = std::list<Task>::iterator;  // list nodes stay put while others come and go
    // Marks the entry ended when the body returns or throws.
    struct Ending {
        Tasks& tasks;
        Entry it;
        ~Ending() { tasks.end(it); }
    };
    Entry add_locked();
    void drop_locked(Entry it);
    void end(Entry it);

    mutable std::mutex mu_;
    mutable std::condition_variable ended_;
    std::list<Task> tasks_;    // guarded by mu_
    std::size_t running_ = 0;  // guarded by mu_
};

// A fixed number of named workers taking jobs in turn from one queue.
class JobQueue {
  public:
    // Throws std::system_error when not one worker can start.
    JobQueue(std::string_view name, unsigned workers);
    // shutdown(false).
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Any thread. False (the job dropped) once shut down.
    bool post(std::function<void()> job);
    // Ends the workers and waits for them: jobs still queued run first when `run_queued`,
    // else they are dropped; jobs in progress always run to their end.
    void shutdown(bool run_queued);

  private:
    void work();

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mu_
    bool stop_ = false;                       // guarded by mu_
    Tasks workers_;
};

}  // namespace util
