// Finding the audio files below a folder, and reading their tags on several threads.

#include "library.h"

#include "dlog.h"
#include "library/read_ahead.h"
#include "util/thread.h"
#include "util/thread_names.h"
#include "util/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>

namespace library {

namespace {

constexpr std::array<std::string_view, 8> kAudioExtensions = {"mp3", "flac", "ogg",  "wav",
                                                              "m4a", "aac",  "opus", "wma"};
constexpr unsigned kMaxTagThreads = 16;
constexpr unsigned kUnknownTagThreads = 4;

struct DirId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const DirId&) const = default;
};

class Walker {
  public:
    explicit Walker(std::vector<FoundFile>& out) : out_(out) {}

    // dir_fd is owned by the caller; `prefix` is the directory's path text.
    void walk_fd(int dir_fd, const std::string& prefix) {
        struct stat self {};
        if (::fstat(dir_fd, &self) != 0) return;
        if (!visited_.insert({self.st_dev, self.st_ino}).second) return;
        for (const auto& [name, type] : list(dir_fd)) {
            bool maybe_dir = type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN;
            bool audio = is_audio_name(name);
            if (!maybe_dir && !audio) continue;
            std::string path = prefix == "/" ? "/" + name : prefix + "/" + name;
            if (!util::is_utf8(name)) {
                // Stored under a lossy name, the row would point at a file that does not exist.
                dlog::warn("[library] nom de fichier non UTF-8 ignoré : {}",
                           util::lossy_utf8(path));
                continue;
            }
            struct stat st {};
            if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;  // dangling link
            if (S_ISDIR(st.st_mode)) {
                int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) continue;
                walk_fd(fd, path);
                ::close(fd);
            } else if (audio && S_ISREG(st.st_mode)) {
                // A FIFO or a device with an audio name would block the tag reader at open.
                int64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
                out_.push_back({std::move(path), static_cast<int64_t>(st.st_size), mtime});
            }
        }
    }

  private:
    // The entries of the directory in listing order, before any is visited, so that no
    // directory stream stays open across the recursion.
    static std::vector<std::pair<std::string, unsigned char>> list(int dir_fd) {
        std::vector<std::pair<std::string, unsigned char>> entries;
        int fd = ::dup(dir_fd);
        if (fd < 0) return entries;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return entries;
        }
        ::rewinddir(d);
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            entries.emplace_back(name, e->d_type);
        }
        ::closedir(d);
        return entries;
    }

    std::vector<FoundFile>& out_;
    std::set<DirId> visited_;
};

}  // namespace

bool is_audio_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 8 || !util::is_utf8(ext)) return false;
    std::string folded = fold_case(ext);
    return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), folded) !=
           kAudioExtensions.end();
}

void Library::walk(const std::filesystem::path& dir, std::vector<FoundFile>& out) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::string prefix = dir.native();
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    Walker(out).walk_fd(fd, prefix);
    ::close(fd);
}

unsigned tag_threads(std::optional<unsigned> processors, size_t n) {
    if (processors == 1u) return 0;
    unsigned budget = processors ? std::min(*processors, kMaxTagThreads) : kUnknownTagThreads;
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(budget, n)));
}

TagReadAhead::TagReadAhead(size_t n, PathOf path_of, std::optional<unsigned> processors,
                           TagReader read, size_t chunk, size_t ahead)
    : n_(n),
      path_of_(std::move(path_of)),
      read_(std::move(read)),
      chunk_(std::max<size_t>(chunk, 1)),
      ahead_(std::max<size_t>(ahead, 1)),
      slots_(ahead_) {
    for (auto& s : slots_)
        s.tags.resize(chunk_);
    if (n_ == 0) return;
    unsigned want = tag_threads(processors, n_);
    for (unsigned k = 0; k < want; ++k) {
        try {
            threads_.push_back(util::spawn(util::thread_name::kFolderScanTags, [this] {
                util::lower_thread_priority();
                run();
            }));
        } catch (const std::system_error& e) {
            dlog::warn("[library] lecture des tags sur le fil appelant : {}", e.what());
            break;
        }
    }
    // With one processor, or when a thread could not be started, the consumer reads too.
    helper_ = threads_.size() < want || want == 0;
}

TagReadAhead::~TagReadAhead() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    space_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void TagReadAhead::run() {
    for (;;) {
        size_t i = next_.fetch_add(1);
        if (i >= n_ || !read_one(i)) return;
    }
}

// Reads file i into its chunk's slot, once that chunk is within reach; false when stopped.
bool TagReadAhead::read_one(size_t i) {
    const size_t c = i / chunk_;
    {
        std::unique_lock lk(mu_);
        space_.wait(lk, [&] { return stop_ || c < taken_ + ahead_; });
        if (stop_) return false;
    }
    std::optional<loudness::TagsMeta> tags;
    try {
        tags = read_(path_of_(i));
    } catch (...) {
        // A reader that failed abnormally leaves this file without tags.
    }
    // The slot belongs to chunk c until the consumer takes it: each index is written once,
    // by one thread, and read by the consumer only after the count below (under the lock).
    Slot& s = slots_[c % ahead_];
    s.tags[i % chunk_] = std::move(tags);
    std::lock_guard lk(mu_);
    if (++s.done == chunk_size(c)) ready_.notify_all();
    return true;
}

std::vector<std::optional<loudness::TagsMeta>> TagReadAhead::next() {
    size_t c = 0;
    {
        std::lock_guard lk(mu_);
        c = taken_;
    }
    if (c * chunk_ >= n_) return {};
    const size_t size = chunk_size(c);
    if (helper_) {
        // Take what no reader thread has taken, up to the end of this chunk.
        const size_t end = c * chunk_ + size;
        for (size_t i = next_.load(); i < end;) {
            if (next_.compare_exchange_weak(i, i + 1)) {
                read_one(i);
                i = next_.load();
            }
        }
    }
    Slot& s = slots_[c % ahead_];
    std::vector<std::optional<loudness::TagsMeta>> out;
    {
        std::unique_lock lk(mu_);
        ready_.wait(lk, [&] { return s.done == size; });
        out.assign(std::make_move_iterator(s.tags.begin()),
                   std::make_move_iterator(s.tags.begin() + static_cast<ptrdiff_t>(size)));
        s.done = 0;
        ++taken_;
    }
    space_.notify_all();
    return out;
}

std::vector<std::optional<loudness::TagsMeta>> read_tags_parallel(
    std::span<const std::string> paths, std::optional<unsigned> processors, const TagReader& read) {
    TagReadAhead reader(
        paths.size(), [&](size_t i) -> const std::string& { return paths[i]; }, processors, read,
        paths.size(), 1);
    return reader.next();
}

}  // namespace library
