#pragma once
// The debug log: every record at error, warning and information level, from any thread.
// While switched on it keeps the newest 50,000 lines in memory and appends each line to
// kavri_debug.log in the configuration folder. Never call it from the real-time audio thread.

#include <filesystem>
#include <fmt/format.h>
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

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

// Writes one line and a line feed to the error stream (store openings, decoder failures).
void eprintln(std::string_view text);

}  // namespace dlog
