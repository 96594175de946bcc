// The playlist path list and the path check: which files the server may read.

#include <climits>
#include <cstdlib>
#include <mutex>

#include "websrv.h"

namespace websrv {

namespace fs = std::filesystem;

std::vector<std::string> PathList::snapshot() const {
    std::shared_lock lk(mu_);
    return paths_;
}

void PathList::replace(std::vector<std::string> paths) {
    std::unique_lock lk(mu_);
    paths_.swap(paths);
    lk.unlock();
    // The old list is freed outside the lock.
}

namespace {

// realpath(3) into a buffer of our own: every link and relative segment resolved. None for
// a path that does not resolve (or holds a NUL, which the system call would cut short).
std::optional<std::string> resolve(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    char buf[PATH_MAX];
    const std::string p(path);
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::variant<Authorized, Refusal> authorized_path(std::span<const std::string> list,
                                                  std::string_view requested) {
    auto want = resolve(requested);
    if (!want) return Refusal{404, kNotFound};
    // Both sides are canonical (absolute, no "." or "..", no repeated '/'), so comparing
    // them component by component is comparing their bytes.
    for (const auto& entry : list) {
        auto have = resolve(entry);
        if (have && *have == *want) return Authorized{fs::path(std::move(*want)), entry};
    }
    return Refusal{403, kForbidden};
}

}  // namespace websrv
