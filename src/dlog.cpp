#include "dlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "build_info.h"
#include "util/utf8.h"

namespace dlog {
namespace {

using Clock = std::chrono::steady_clock;

// Process-wide state, created at first use and never freed: threads may still log while
// static objects are being destroyed.
struct State {
    std::atomic<bool> enabled{false};
    std::mutex lines_mu;
    std::deque<std::string> lines;  // guarded by lines_mu
    std::mutex start_mu;
    std::optional<Clock::time_point> start;  // guarded by start_mu
    std::once_flag init;
    std::shared_ptr<spdlog::logger> logger;  // set once, in init
    // The logger as other threads see it: published after it is made, so a thread logging
    // while init runs sees either no logger or a whole one.
    std::atomic<spdlog::logger*> published{nullptr};
};

State& state() {
    static State* s = new State;
    return *s;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
    }
    return "INFO";
}

Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::info:
            return Level::Info;
        default:
            return Level::Debug;
    }
}

// The logger's one sink; its locking is ours (list and time origin each have their mutex).
class Dlog final : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& msg) override {
        double secs;
        {
            auto& s = state();
            std::lock_guard lk(s.start_mu);
            auto now = Clock::now();
            if (!s.start) s.start = now;
            secs = std::chrono::duration<double>(now - *s.start).count();
        }
        // Switched off, a record costs no formatting and no allocation.
        if (!state().enabled.load(std::memory_order_acquire)) return;
        push(format_line(secs, from_spdlog(msg.level),
                         std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

void append_file(const std::string& line) {
    auto dir = config_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    std::string path = (*dir / "kavri_debug.log").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string buf = line;
    buf.push_back('\n');
    // One write call per line, so lines of different threads never interleave.
    ssize_t w = ::write(fd, buf.data(), buf.size());
    (void)w;
    ::close(fd);
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
    // An empty USERPROFILE counts as unset, so the folder never lands in the working folder.
    const char* home = std::getenv("USERPROFILE");
    if (!home || !*home || !util::is_utf8(home)) home = std::getenv("HOME");
    if (!home || !util::is_utf8(home)) return std::nullopt;
    return std::filesystem::path(home) / ".config" / "kavri";
}

std::string format_line(double secs, Level level, std::string_view message) {
    return fmt::format("[+{:>9.3f}] {:<5} {}", secs, level_name(level), message);
}

void init() {
    auto& s = state();
    std::call_once(s.init, [&] {
        s.logger = std::make_shared<spdlog::logger>("kavri", std::make_shared<Dlog>());
        spdlog::set_default_logger(s.logger);
        s.published.store(s.logger.get(), std::memory_order_release);
    });
    s.logger->set_level(spdlog::level::info);
    info("[Kavri] journal de debug initialisé (plafond {} lignes)", kMaxLines);
}

void record(Level level, std::string_view message) {
    spdlog::logger* logger = state().published.load(std::memory_order_acquire);
    if (!logger) return;
    spdlog::level::level_enum l = level == Level::Error  ? spdlog::level::err
                                  : level == Level::Warn ? spdlog::level::warn
                                  : level == Level::Info ? spdlog::level::info
                                                         : spdlog::level::debug;
    logger->log(l, spdlog::string_view_t(message.data(), message.size()));
}

void push(std::string line) {
    auto& s = state();
    if (!s.enabled.load(std::memory_order_acquire)) return;
    {
        std::lock_guard lk(s.lines_mu);
        s.lines.push_back(line);
        while (s.lines.size() > kMaxLines)
            s.lines.pop_front();
    }
    append_file(line);
}

void set_enabled(bool on) {
    bool was = state().enabled.exchange(on);
    if (on && !was) push(fmt::format("[Kavri] version v0.13.0 (commit {})", build_info::commit));
}

bool is_enabled() {
    return state().enabled.load();
}

std::vector<std::string> lines() {
    auto& s = state();
    std::lock_guard lk(s.lines_mu);
    return {s.lines.begin(), s.lines.end()};
}

void clear() {
    auto& s = state();
    std::lock_guard lk(s.lines_mu);
    s.lines.clear();
}

std::string export_text() {
    auto& s = state();
    std::lock_guard lk(s.lines_mu);
    std::string out;
    for (size_t i = 0; i < s.lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += s.lines[i];
    }
    return out;
}

std::optional<std::filesystem::path> log_path() {
    auto d = config_dir();
    if (!d) return std::nullopt;
    return *d / "kavri_debug.log";
}

void eprintln(std::string_view text) {
    std::string buf(text);
    buf.push_back('\n');
    std::fwrite(buf.data(), 1, buf.size(), stderr);
}

}  // namespace dlog
