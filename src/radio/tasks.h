#pragma once
// The threads of radio streams (openings and downloaders). Each ends on its own; they are
// counted so that the exit hook can wait for them before libcurl is cleaned up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace radio {

// Starts a named, detached, counted thread.
void spawn_task(std::string name, std::function<void()> body);
// Waits until every counted thread has ended; false when some still run after the time-out.
bool wait_tasks(std::chrono::milliseconds timeout);
std::size_t running_tasks();

}  // namespace radio
