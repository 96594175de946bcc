#pragma once
// Running a helper program directly (no shell) and reading what it prints.

#include <optional>
#include <string>
#include <vector>

namespace util {

// A started program whose standard output comes through a pipe.
struct PipedChild {
    int pid = -1;
    int out = -1;  // read end of the pipe
};

// Starts argv[0] (searched in PATH) with the given arguments, each its own argv entry (no
// shell), its standard output to a pipe and its error stream discarded. 0, or the error
// number when it cannot start.
int spawn_piped(const std::vector<std::string>& argv, PipedChild& child);
// Reads the pipe to its end and closes it.
std::string read_to_end(PipedChild& child);
// Waits for the child to end; its wait status.
int wait_child(PipedChild& child);

// Runs argv[0] (searched in PATH) with the given arguments, its error stream discarded, and
// returns its standard output when it exits with status 0; none when it cannot start or
// fails. Blocks until the program ends.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

// Starts argv[0] (searched in PATH) with the given arguments and returns at once, its output
// streams discarded; false when it cannot start. Children that have ended are reaped at the
// next call.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace util
