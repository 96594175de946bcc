#include "util/file_writer.h"

#include "util/fs.h"
#include "util/thread.h"
#include "util/thread_names.h"

namespace util {

FileWriter::FileWriter() {
    thread_ = spawn(thread_name::kFileWriter, [this] { run(); });
}

FileWriter::~FileWriter() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void FileWriter::replace(std::filesystem::path path, std::string bytes, Done done) {
    {
        std::lock_guard lk(mu_);
        // The path's last queued job takes the new bytes when it is a plain write. Behind an
        // edit of the path they queue after it: the edit reads the bytes before, and the new
        // ones still land last.
        for (auto j = queue_.rbegin(); j != queue_.rend(); ++j) {
            if (j->call || j->path != path) continue;
            if (j->edit) break;
            j->bytes = std::move(bytes);
            j->done = std::move(done);
            return;
        }
        queue_.push_back(Job{std::move(path), std::move(bytes), {}, std::move(done), {}});
    }
    wake_.notify_one();
}

void FileWriter::edit(std::filesystem::path path, Edit edit) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(Job{std::move(path), {}, std::move(edit), {}, {}});
    }
    wake_.notify_one();
}

void FileWriter::call(std::function<void()> job) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(Job{{}, {}, {}, {}, std::move(job)});
    }
    wake_.notify_one();
}

void FileWriter::flush() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return queue_.empty() && !busy_; });
}

void FileWriter::run() noexcept {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything is written
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lk.unlock();
        try {
            if (job.call) {
                job.call();
            } else {
                if (job.edit) {
                    auto old = read_file(job.path);
                    job.bytes = job.edit(old ? *old : std::string());
                }
                const auto t0 = std::chrono::steady_clock::now();
                Status st = write_atomic(job.path, job.bytes);
                if (job.done)
                    job.done(st, std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - t0));
            }
        } catch (...) {
            // A job that fails (out of memory) costs its own write only.
        }
        job = Job{};
        lk.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

FileWriter& file_writer() {
    static FileWriter writer;
    return writer;
}

}  // namespace util
