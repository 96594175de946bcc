#include "e2e/app_process.h"

#include <cmath>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "e2e/x11.h"
#include "support.h"

extern char** environ;

namespace test {

void usleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

PrivateDisplay::PrivateDisplay() {
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end may sit on fd 3: close it before the write end takes that number.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb",        "-displayfd", "3",   "-screen",   "0",
                                     "1280x800x24", "-nolisten",  "tcp", "-nolisten", "unix"};
    // Abstract sockets only would make xdotool fail on some set-ups: keep the unix socket.
    args.resize(args.size() - 2);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (pid_ > 0) {
        std::string num;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            num.push_back(c);
        if (!num.empty()) {
            display_ = ":" + num;
            setenv("DISPLAY", display_.c_str(), 1);
        }
    }
    close(fds[0]);
}

PrivateDisplay::~PrivateDisplay() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (old_display_.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", old_display_.c_str(), 1);
}

AppProcess::AppProcess(const std::filesystem::path& home, const std::string& path_first) {
    err_path_ = (home / "stderr.txt").string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (kv.rfind("HOME=", 0) == 0 || kv.rfind("USERPROFILE=", 0) == 0) continue;
        if (!path_first.empty() && kv.rfind("PATH=", 0) == 0)
            kv = "PATH=" + path_first + ":" + kv.substr(5);
        env.push_back(kv);
    }
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = KAVRI_BINARY;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

AppProcess::~AppProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool AppProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
    eventually([&] { return !running(); }, timeout);
    return status_;
}

std::optional<unsigned long> find_window(const std::string& title,
                                         std::chrono::milliseconds timeout) {
    std::optional<unsigned long> found;
    eventually(
        [&] {
            std::string out;
            if (run({"xdotool", "search", "--name", "^" + title + "$"}, &out) != 0) return false;
            std::istringstream in(out);
            unsigned long id;
            if (in >> id) found = id;
            return found.has_value();
        },
        timeout);
    return found;
}

std::optional<Geometry> geometry(unsigned long window) {
    std::string out;
    if (run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, &out) != 0)
        return std::nullopt;
    Geometry g;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq);
        int v = std::atoi(line.c_str() + eq + 1);
        if (k == "X") g.x = v;
        if (k == "Y") g.y = v;
        if (k == "WIDTH") g.w = v;
        if (k == "HEIGHT") g.h = v;
    }
    return g;
}

bool wait_size(unsigned long window, int w, int h, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            auto g = geometry(window);
            return g && std::abs(g->w - w) <= 2 && std::abs(g->h - h) <= 2;
        },
        timeout);
}

bool wait_past_splash(unsigned long window, std::chrono::milliseconds timeout, float scale) {
    const int w = static_cast<int>(std::lround(221.25 * scale)),
              h = static_cast<int>(std::lround(149.5 * scale));
    // The splash's 2 s count from start-up, so on a loaded machine the first frame can come
    // when they have nearly or wholly run out: the splash then shows between two looks, or not
    // at all. What is waited for is the main view itself, at another size than the splash's:
    // many colours, little of the splash's light fill (which a splash frame drawn before its
    // resize shows all over). A look counts only if the window kept its place and size across
    // it: a picture taken while the window shrinks into the splash holds the splash's logo in
    // a larger, mostly empty area, and passes for the main view.
    return eventually(
        [&] {
            const auto before = client_area(window);
            if (!before || (std::abs(before->w - w) <= 2 && std::abs(before->h - h) <= 2))
                return false;
            const auto shot = capture_on_screen(*before);
            const auto after = client_area(window);
            return shot && after && *after == *before && shot->colours() > 100 &&
                   shot->count_near(0xF5F6FA, 2) * 2 < shot->px.size();
        },
        timeout);
}

bool send_keys(unsigned long window, const std::vector<std::string>& keys) {
    std::string w = std::to_string(window);
    run({"xdotool", "windowfocus", "--sync", w});
    for (auto& k : keys) {
        if (run({"xdotool", "key", "--clearmodifiers", k}) != 0) return false;
        usleep_ms(120);
    }
    return true;
}

}  // namespace test
