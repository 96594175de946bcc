/*
 * Keeps the thread list of a group and builds a job queue on it. A started thread has an entry in
 * tasks_, marks it ended through end() as its body finishes, and is joined later by the next
 * start, by join() or by release_at_exit(). running_ counts bodies rather than thread handles, so
 * it can reach zero before the last join. JobQueue runs work() on such threads, which sleep on
 * wake_ until a job or the stop flag comes.
 */
#include "util/tasks.h"

#include <vector>

namespace util {

Tasks::Entry Tasks::add_locked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->ended) {
            // Its body is over: the join returns at once. (join() may have taken it already.)
            if (it->thread.joinable()) it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    ++running_;
    return tasks_.emplace(tasks_.end());
}

// Undoes add_locked() when the thread could not be spawned; the caller still holds mu_, so no one
// saw the entry.
void Tasks::drop_locked(Entry it) {
    tasks_.erase(it);
    --running_;
}

// start() holds mu_ until the handle is stored, so an entry cannot be marked ended before its
// thread is in place.
void Tasks::end(Entry it) {
    {
        std::lock_guard lock(mu_);
        it->ended = true;
        --running_;
    }
    ended_.notify_all();
}

std::size_t Tasks::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

bool Tasks::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void Tasks::release_at_exit() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        for (auto& t : tasks_) {
            if (!t.thread.joinable()) continue;
            if (t.ended) {
                threads.push_back(std::move(t.thread));
            } else {
                t.thread.detach();  // its entry stays: the group is never destroyed
            }
        }
    }
    for (auto& t : threads)
        t.join();  // their bodies are over: each join returns at once
}

void Tasks::join() {
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(mu_);
            if (tasks_.empty()) return;
            // Moving a handle out leaves its entry unjoinable, which tells a second caller that
            // the thread is already being joined.
            for (auto& t : tasks_)
                if (t.thread.joinable()) threads.push_back(std::move(t.thread));
            if (threads.empty()) {
                // Another caller is joining them: wait until they have ended.
                ended_.wait(lock, [&] { return running_ == 0; });
                std::erase_if(tasks_, [](const Task& t) { return !t.thread.joinable(); });
                continue;
            }
        }
        // Joined without the lock: an ending thread takes it to mark itself.
        for (auto& t : threads)
            t.join();
        std::lock_guard lock(mu_);
        std::erase_if(tasks_, [](const Task& t) { return t.ended && !t.thread.joinable(); });
    }
}

JobQueue::JobQueue(std::string_view name, unsigned workers) {
    unsigned started = 0;
    while (started < workers && workers_.start(name, [this] { work(); }))
        ++started;
    // Fewer workers than asked is accepted; zero asked does not throw either, and jobs then only
    // queue.
    if (workers > 0 && started == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

JobQueue::~JobQueue() {
    shutdown(false);
}

bool JobQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stop_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void JobQueue::shutdown(bool run_queued) {
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        if (!run_queued) dropped.swap(jobs_);
    }
    wake_.notify_all();
    workers_.join();
}

void JobQueue::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // Tests the queue rather than stop_, so jobs kept by shutdown(true) are drained before
            // the worker leaves.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace util
