/*
 * Replaces files atomically, clears the temporaries that an interrupted replacement leaves, and
 * reads regular files without hanging on a FIFO. A replacement depends on its order: write the
 * temporary, flush it, rename it, then flush the folder. The stale-file cleanup recognises
 * temporaries purely by name, so the mkostemp template and the matcher have to change together.
 * Reading takes its descriptor from open_regular, and the Fd wrapper closes it on every return
 * path.
 */
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace util {

namespace {

// Flushes a folder's entries (a rename is durable only once its folder is).
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    // The error is dropped here because a parent that is still missing makes mkostemp fail, and
    // that failure is reported.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // The file keeps its permissions; a new one is readable by its owner only.
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    // A fresh temporary name, created exclusively: nothing that already stands beside the file
    // (a leftover, a link planted there) is followed, truncated or written.
    std::string tmp = path.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return err(path.string() + " : " + std::strerror(errno));
    // The error number arrives as an argument, so it is read before close and unlink can overwrite
    // errno.
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(tmp + " : " + std::strerror(e));
    };
    // mkostemp creates the file as 0600, so the wanted mode is set explicitly; fchmod, unlike
    // open, ignores the umask.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A write may take only part of the bytes; the loop resumes after the part that was
        // accepted.
        p += w;
        left -= static_cast<size_t>(w);
    }
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at incomplete content.
    if (::fsync(fd) != 0) return fail(errno);
    // This path does not use fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(tmp + " : " + std::strerror(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(path.string() + " : " + std::strerror(e));
    }
    sync_folder(path.parent_path());
    return {};
}

bool is_temp_of(std::string_view file_name, std::string_view name) {
    constexpr std::string_view kTag = ".tmp-";
    // For "window.json" the only length accepted is 11 + 5 + 6 = 22. Checking it first also keeps
    // the substr calls below in range.
    if (file_name.size() != name.size() + kTag.size() + 6) return false;
    if (!file_name.starts_with(name) || file_name.substr(name.size(), kTag.size()) != kTag)
        return false;
    for (char c : file_name.substr(name.size() + kTag.size())) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

size_t remove_stale_temps(const std::filesystem::path& folder,
                          std::initializer_list<std::string_view> names) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    size_t removed = 0;
    // A folder that cannot be opened sets ec, so the loop is skipped and the result is 0.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        bool ours = false;
        for (auto n : names)
            ours |= is_temp_of(file, n);
        if (!ours) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

bool folder_unavailable(const std::filesystem::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return true;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    auto file = open_regular(path);
    if (!file) return err(path.string() + " : " + file.error());
    std::string out;
    out.resize(static_cast<std::size_t>(file->size));
    std::size_t got = 0;
    for (;;) {
        // The size from fstat is only a starting guess, as the file may grow or shrink meanwhile.
        // A 10-byte file fills the buffer, which grows to 4096; the next read returns 0 and the
        // final resize trims it back to 10.
        if (got == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
        const ssize_t n = ::read(file->fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(path.string() + " : lecture impossible");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> open_regular(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return err(std::strerror(errno));
    struct stat st {};
    // The type is checked on the open descriptor, not on the path, so it describes the very file
    // that will be read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return err(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return err("pas un fichier ordinaire");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace util
