#pragma once
// The threads of radio streams (openings and downloaders), one group for the whole process:
// they are started deep inside stream code and each ends on its own. The exit hook waits for
// them before libcurl is cleaned up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace radio {

// Starts a named thread in the radio group; the body is dropped when no thread can start.
void spawn_task(std::string_view name, std::function<void()> body);
// Waits until every radio thread has ended and joins them; false when some still run after
// the time-out (those are left to end with the process).
bool wait_tasks(std::chrono::milliseconds timeout);
std::size_t running_tasks();

}  // namespace radio
