#include "radio/tasks.h"

#include "util/tasks.h"

namespace radio {

namespace {
util::Tasks& tasks() {
    static auto* t = new util::Tasks;  // never destroyed: its threads may outlive main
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
