#pragma once
// The panic log: one line "[ts={}] panique @ {}:{} : {}" appended to panic.log for every
// panic (an exception escaping a thread body, util::panic, a fatal signal), before the
// default handling.

#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace util {

// An exception that carries where it was raised, so the panic line can name the place.
class Panic : public std::runtime_error {
  public:
    Panic(const std::string& msg, std::source_location loc) : std::runtime_error(msg), loc_(loc) {}
    const std::source_location& where() const { return loc_; }

  private:
    std::source_location loc_;
};

[[noreturn]] void panic(const std::string& msg,
                        std::source_location loc = std::source_location::current());

// Builds the panic-log line (ending with a line feed).
std::string panic_line(long long unix_secs, std::string_view file, unsigned line,
                       std::string_view message);

// Sets the folder that receives panic.log (none: panics are only reported on stderr), and
// installs the terminate handler and the fatal-signal handlers.
void install_panic_hook(const std::optional<std::filesystem::path>& config_dir);

// Writes the panic line for the exception in flight (or ptr) and the standard report on stderr.
void report_panic(std::exception_ptr ptr, std::string_view thread_name);

// Runs body, reporting anything it throws as a panic of this thread.
template <typename F>
void guarded(std::string_view thread_name, F& body) {
    try {
        body();
    } catch (...) {
        report_panic(std::current_exception(), thread_name);
    }
}

}  // namespace util
