#include "radio/tasks.h"

#include <condition_variable>
#include <mutex>

#include "util/thread.h"

namespace radio {

namespace {
struct Count {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;  // guarded by mu
};
Count& count() {
    static Count* c = new Count;  // never destroyed: detached threads may outlive main
    return *c;
}
struct Done {
    ~Done() {
        Count& c = count();
        {
            std::lock_guard lock(c.mu);
            --c.running;
        }
        c.cv.notify_all();
    }
};
}  // namespace

void spawn_task(std::string name, std::function<void()> body) {
    {
        std::lock_guard lock(count().mu);
        ++count().running;
    }
    try {
        util::spawn(std::move(name), [body = std::move(body)]() mutable {
            Done done;
            body();
        }).detach();
    } catch (...) {
        Done undo;  // the thread could not start
    }
}

bool wait_tasks(std::chrono::milliseconds timeout) {
    Count& c = count();
    std::unique_lock lock(c.mu);
    return c.cv.wait_for(lock, timeout, [&] { return c.running == 0; });
}

std::size_t running_tasks() {
    std::lock_guard lock(count().mu);
    return count().running;
}

}  // namespace radio
