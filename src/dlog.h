#pragma once
// The debug log: every record at error, warning and information level, from any thread.
// While switched on it keeps the newest 50,000 lines in memory and appends each line to
// kavri_debug.log in the configuration folder. Never call it from the real-time audio thread.

#include <filesystem>
#include <fmt/format.h>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dlog {

inline constexpr size_t kMaxLines = 50000;

enum class Level { Error, Warn, Info, Debug };

// $USERPROFILE (else $HOME) / ".config" / "kavri"; none when neither is usable.
std::optional<std::filesystem::path> config_dir();

void init();
void push(std::string line);
void set_enabled(bool on);
bool is_enabled();
std::vector<std::string> lines();
void clear();
std::string export_text();
std::optional<std::filesystem::path> log_path();

// "[+{:>9.3}] {:<5} {}" from the seconds since the first record.
std::string format_line(double secs, Level level, std::string_view message);

// Sends one record through the process-wide logger.
void record(Level level, std::string_view message);

namespace detail {
// A formatted record; lines up to 500 bytes are kept on the stack, so logging allocates
// nothing while the log is switched off.
class Line {
  public:
    template <typename... Args>
    explicit Line(fmt::format_string<Args...> f, Args&&... args) {
        fmt::format_to(std::back_inserter(buf_), f, std::forward<Args>(args)...);
    }
    std::string_view view() const { return {buf_.data(), buf_.size()}; }

  private:
    fmt::memory_buffer buf_;
};
}  // namespace detail

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Info, detail::Line(f, std::forward<Args>(args)...).view());
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Warn, detail::Line(f, std::forward<Args>(args)...).view());
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Error, detail::Line(f, std::forward<Args>(args)...).view());
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Debug, detail::Line(f, std::forward<Args>(args)...).view());
}

// Writes one line and a line feed to the error stream (store openings, decoder failures).
void eprintln(std::string_view text);

}  // namespace dlog
