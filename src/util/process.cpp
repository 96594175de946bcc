/*
 * Starts programs from argument vectors through posix_spawnp and collects their output or exit
 * status. run_capture uses the piped helpers in the order they need: spawn, drain the pipe, then
 * wait. spawn_detached instead remembers its children and reaps the finished ones on later calls.
 */
#include "util/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace util {

int spawn_piped(const std::vector<std::string>& argv, PipedChild& child) {
    if (argv.empty()) return EINVAL;
    // The spawn call wants mutable char pointers. They point into this copy, so it must outlive
    // the call and not change once they are taken.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the duplicate on descriptor 1
    // does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, read_to_end would never see the end of the pipe.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    child.pid = pid;
    child.out = fds[0];
    return 0;
}

std::string read_to_end(PipedChild& child) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(child.out, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(child.out);
    child.out = -1;
    return out;
}

int wait_child(PipedChild& child) {
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
    PipedChild child;
    if (spawn_piped(argv, child) != 0) return std::nullopt;
    // Reading comes before waiting: a child that fills the pipe blocks until it is drained, so the
    // reverse order could deadlock.
    std::string out = read_to_end(child);
    const int status = wait_child(child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

bool spawn_detached(const std::vector<std::string>& argv) {
    static std::mutex mu;
    static std::vector<pid_t> children;  // guarded by mu
    if (argv.empty()) return false;
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::lock_guard lock(mu);
    // waitpid gives 0 for a child still running, which stays listed. An ended child gives its pid
    // and an unknown one -1, and both are dropped.
    std::erase_if(children, [](pid_t c) { return waitpid(c, nullptr, WNOHANG) != 0; });
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    children.push_back(pid);
    return true;
}

}  // namespace util
