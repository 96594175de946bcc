/*
 * Gives tests throwaway folders, child processes run without a shell, audio files generated by
 * ffmpeg, and file access that sees pending saves. Both folder classes get their directory from
 * one mkdtemp helper and delete it on destruction. Fixture generation and time-limited commands go
 * through the same spawn routine, which collects output through a pipe. Helpers that look at saved
 * files flush the shared file writer first, so a test doesn't race a queued write.
 */
#include "support.h"

#include "util/file_writer.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test {
namespace fs = std::filesystem;

static fs::path make_temp(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the template must be a mutable string,
    // which then holds the real path.
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

TempHome::TempHome() : dir_(make_temp("kavri-home-")) {
    // The value is copied before setenv, which may invalidate getenv's pointer. The flag keeps an
    // unset HOME distinct from an empty one.
    if (const char* h = std::getenv("HOME")) {
        had_home_ = true;
        old_home_ = h;
    }
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("USERPROFILE");
}

TempHome::~TempHome() {
    if (had_home_)
        setenv("HOME", old_home_.c_str(), 1);
    else
        unsetenv("HOME");
    // A save still queued would write into the folder as it goes.
    util::file_writer().flush();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

TempDir::TempDir() : dir_(make_temp("kavri-tmp-")) {}
TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

int run(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    // These pointers borrow from argv's strings, which must outlive the spawn call; the null entry
    // ends the array.
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds a write end, read never reports end of file and the loop below would
    // hang.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return -1;
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drain before waitpid: a child blocked on a full pipe would never exit.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = out;
    // Death by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_for(std::chrono::seconds limit, const std::vector<std::string>& argv) {
    // A 10 s limit gives "timeout -k 5 10 ...": TERM at 10 s, KILL 5 s later if it is still
    // running.
    std::vector<std::string> bounded{"timeout", "-k", "5", std::to_string(limit.count())};
    bounded.insert(bounded.end(), argv.begin(), argv.end());
    return run(bounded);
}

fs::path fixture(const std::string& name, const std::vector<std::string>& ffmpeg_args) {
    fs::path dir = KAVRI_FIXTURES_DIR;
    fs::create_directories(dir);
    fs::path out = dir / name;
    // The name alone is the cache key, so changed arguments need a new name.
    if (fs::exists(out)) return out;
    // Write beside the final name and rename, so parallel test processes never see a half file.
    std::random_device rd;
    // Keeping the name last preserves the extension, from which ffmpeg picks the output format.
    fs::path tmp = dir / (".tmp" + std::to_string(rd()) + "-" + name);
    std::vector<std::string> argv = {"ffmpeg",    "-nostdin", "-hide_banner",
                                     "-loglevel", "error",    "-y"};
    argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    argv.push_back(tmp.string());
    std::string log;
    if (run(argv, &log) != 0) throw std::runtime_error("ffmpeg failed for " + name + ": " + log);
    fs::rename(tmp, out);
    return out;
}

std::string read_file(const fs::path& p) {
    // A file the player saves may still wait in its writer's queue.
    util::file_writer().flush();
    // A file that can't be opened reads as an empty string.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool saved_exists(const fs::path& p) {
    util::file_writer().flush();
    return fs::exists(p);
}

void forget_saved(const fs::path& p) {
    // Otherwise a queued write could recreate the file after its removal.
    util::file_writer().flush();
    fs::remove(p);
}

void write_file(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

}  // namespace test
