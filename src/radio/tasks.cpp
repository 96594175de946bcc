#include "radio/tasks.h"

#include <cstdlib>

#include "util/tasks.h"

namespace radio {

namespace {
util::Tasks& tasks();
void release_at_exit() {
    tasks().release_at_exit();
}
util::Tasks& tasks() {
    // Never destroyed: its threads may outlive main. At exit those that have ended are
    // joined and the others left to end with the process.
    static util::Tasks* t = [] {
        auto* g = new util::Tasks;
        std::atexit(release_at_exit);
        return g;
    }();
    return *t;
}
}  // namespace

void spawn_task(std::string_view name, std::function<void()> body) {
    (void)tasks().start(name, std::move(body));
}

bool wait_tasks(std::chrono::milliseconds timeout) {
    if (!tasks().wait_idle(timeout)) return false;
    tasks().join();
    return true;
}

std::size_t running_tasks() {
    return tasks().running();
}

}  // namespace radio
