#pragma once
// Running a helper program directly (no shell) and reading what it prints.

#include <optional>
#include <string>
#include <vector>

namespace util {

// Runs argv[0] (searched in PATH) with the given arguments, its error stream discarded, and
// returns its standard output when it exits with status 0; none when it cannot start or
// fails. Blocks until the program ends.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

// Starts argv[0] (searched in PATH) with the given arguments and returns at once, its output
// streams discarded; false when it cannot start. Children that have ended are reaped at the
// next call.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace util
