#pragma once
// Runs the built player as a child process with its own HOME, for end-to-end tests under the
// test display and sound server, and finds its windows with xdotool.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

class AppProcess {
  public:
    // path_first, when given, is put in front of PATH (for stand-in programs).
    explicit AppProcess(const std::filesystem::path& home, const std::string& path_first = "");
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    bool running();
    // Waits for the process to end; its exit status, or none on time-out (-1: killed by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    const std::string& stderr_path() const { return err_path_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string err_path_;
};

bool have_display();

// An X server of the test's own (Xvfb), so that windows of tests running in parallel never
// take each other's focus or keys. Sets DISPLAY for this process and its children.
class PrivateDisplay {
  public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    bool ok() const { return pid_ > 0 && !display_.empty(); }

  private:
    pid_t pid_ = -1;
    std::string display_;
    std::string old_display_;
};
// The X window whose title is exactly `title`, waiting up to `timeout`.
std::optional<unsigned long> find_window(const std::string& title,
                                         std::chrono::milliseconds timeout);
std::optional<Geometry> geometry(unsigned long window);
void usleep_ms(int ms);
// True once the window has the given size (within 2 pixels), waiting up to `timeout`.
bool wait_size(unsigned long window, int w, int h, std::chrono::milliseconds timeout);
// Waits until the window is past the start-up splash (221 × 150 at the interface size
// `scale`): showing the main view at another size.
bool wait_past_splash(unsigned long window, std::chrono::milliseconds timeout, float scale = 1.0f);
// Polls until pred is true or the timeout passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        usleep_ms(50);
    }
    return pred();
}
// Sends keys (xdotool key names, e.g. "F2", "Return") to the focused window after focusing it.
bool send_keys(unsigned long window, const std::vector<std::string>& keys);

}  // namespace test
