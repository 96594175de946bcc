// Finding the audio files below a folder, and reading their tags on several threads.

#include "library.h"

#include "dlog.h"
#include "util/thread.h"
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

std::vector<std::optional<loudness::TagsMeta>> read_tags_parallel(
    std::span<const std::string> paths, std::optional<unsigned> processors, const TagReader& read) {
    std::vector<std::optional<loudness::TagsMeta>> out(paths.size());
    // Each index is taken once, so every thread writes only its own results.
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= paths.size()) return;
            try {
                out[i] = read(paths[i]);
            } catch (...) {
                // A reader that failed abnormally leaves this file without tags.
            }
        }
    };
    unsigned n = tag_threads(processors, paths.size());
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < n; ++k) {
        try {
            threads.push_back(util::spawn("kavri-tags", [&] {
                util::lower_thread_priority();
                run();
            }));
        } catch (const std::system_error& e) {
            dlog::warn("[library] lecture des tags sur le fil appelant : {}", e.what());
            break;
        }
    }
    // With one processor, or when a thread could not be started, the calling thread reads.
    if (threads.size() < n || n == 0) run();
    for (auto& t : threads)
        t.join();
    return out;
}

}  // namespace library
