#pragma once
// Named threads whose body never lets an exception escape: an escaping exception is written
// to panic.log and reported on the error stream, and only that thread ends.

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "util/panic.h"

namespace util {

// Linux limits thread names to 15 bytes; longer names are cut.
void set_thread_name(std::string_view name);

// Processors this process may run on (its affinity mask); none when unknown.
std::optional<unsigned> processor_count();

// Puts the calling thread below playback: nice 10 (or nicer when it is already) and the
// lowest best-effort I/O priority. For bulk work such as library scans.
void lower_thread_priority();

// Starts a thread named `name` (util/thread_names.h) for an owner that joins it. Background
// work that no single object owns runs on a util::Tasks group instead.
template <typename F>
std::thread spawn(std::string_view thread_name, F&& body) {
    return std::thread([name = std::string(thread_name), body = std::forward<F>(body)]() mutable {
        if (!name.empty()) set_thread_name(name);
        guarded(name, body);
    });
}

}  // namespace util
