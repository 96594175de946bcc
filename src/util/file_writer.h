#pragma once
// The thread that writes the player's own files (playlist.json, window.json), so that the
// window's thread never waits for the disk. Each write is a `write_atomic`: a crash leaves the
// old file or the new one, never a mix.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.h"

namespace util {

class FileWriter {
  public:
    // Runs on the writer thread after a write: its result and how long it took.
    using Done = std::function<void(const Status&, std::chrono::duration<double, std::milli>)>;
    // Makes a new value for a file from its bytes on disk (empty when it cannot be read).
    using Edit = std::function<std::string(const std::string&)>;

    FileWriter();
    // Writes everything still queued, then ends the thread.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Queues `bytes` as the next content of `path`. Bytes queued while an older write of the
    // same path still waits replace it: the file ends up holding the last bytes given, and a
    // newer content is never overwritten by an older one. Returns at once.
    void replace(std::filesystem::path path, std::string bytes, Done done = {});
    // Queues a read-modify-write of `path`, done in turn after every write queued before.
    void edit(std::filesystem::path path, Edit edit);
    // Queues `job`, run on the writer thread in turn after everything queued before: another
    // store's write that must not wait on the caller's thread (a database commit).
    void call(std::function<void()> job);
    // Returns once everything queued before the call is written (or has failed).
    void flush();

  private:
    struct Job {
        std::filesystem::path path;
        std::string bytes;
        Edit edit;  // when set, the bytes come from it
        Done done;
        std::function<void()> call;  // when set, the whole job
    };
    void run() noexcept;

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<Job> queue_;  // guarded by mu_
    bool busy_ = false;      // guarded by mu_: a job is being written
    bool stop_ = false;      // guarded by mu_
    std::thread thread_;
};

// The process's writer, started on first use and ended (after its last write) at exit.
FileWriter& file_writer();

}  // namespace util
