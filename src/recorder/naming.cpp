/*
 * Builds the names of recording files and puts them on disk without replacing a file that exists.
 * A new name runs from title and stamp through sanitize_title and rec_filename; create_unique then
 * looks for a free form of it and lets an exclusive open settle any race. Renames work the other
 * way round: they try the wanted name first and number it only when the system says it is taken.
 * No state is kept between calls, so what is free is asked of the file system each time.
 */
#include "recorder/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "dlog.h"
#include "util/process.h"

namespace recorder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartial = "_partial_";

// UTF-8 continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The stem and extension of a file name, split at its last dot.
void split_name(std::string_view name, std::string_view& stem, std::string_view& ext) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        stem = name;
        ext = {};
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
}

// Puts the number before the last dot: "a.b.mp3" with 2 gives "a.b-2.mp3".
std::string numbered(std::string_view name, unsigned n) {
    std::string_view stem, ext;
    split_name(name, stem, ext);
    if (ext.empty()) return fmt::format("{}-{}", stem, n);
    return fmt::format("{}-{}.{}", stem, n, ext);
}

// lstat does not follow links, so a dangling symbolic link counts as taken, just as O_EXCL in
// create_unique would refuse it.
bool exists_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Renames `from` to `to`, failing with EEXIST instead of replacing.
int rename_exclusive(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes lead to the fallback; EEXIST must reach the caller, which answers it
    // with the next number.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link fails when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::string date_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32] = {};
    // strftime returns the length without the terminator: 4 for the year and 2 for each of the
    // five other fields, 14 in all.
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &tm) ||
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm) != 14) {
        return std::string(14, '0');
    }
    return buf;
}

std::string sanitize_title(std::optional<std::string_view> title) {
    if (!title || title->find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
        return "live";
    }
    std::string out;
    out.reserve(title->size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < title->size();) {
        const auto c = static_cast<unsigned char>((*title)[i]);
        std::size_t len = 1;
        // Takes a lead byte and its continuation bytes as one character, so neither the cut nor
        // the replacement below can split one.
        while (i + len < title->size() && is_cont(static_cast<unsigned char>((*title)[i + len])))
            ++len;
        // Both limits are tested before the character is added. With 3-byte characters, 66 make
        // 198 bytes and the 67th would make 201, so 66 are kept although 120 are allowed.
        if (chars == kTitleMaxChars || out.size() + len > kTitleMaxBytes) break;
        const bool bad = c < 0x20 || c == 0x7F || c == ' ' || c == '"' || c == '*' || c == '/' ||
                         c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
        if (bad) {
            out += '_';
        } else {
            out.append(*title, i, len);
        }
        ++chars;
        i += len;
    }
    return out;
}

std::string rec_filename(std::optional<std::string_view> title, std::string_view ext,
                         std::string_view stamp) {
    return fmt::format("{}-{}{}.{}", stamp, sanitize_title(title), kPartial, ext);
}

std::string rec_filename(std::optional<std::string_view> title, std::string_view ext) {
    return rec_filename(title, ext, date_stamp());
}

fs::path unique_path(const fs::path& folder, std::string_view name) {
    fs::path candidate = folder / fs::path(std::string(name));
    if (!exists_at(candidate)) return candidate;
    for (unsigned n = 2;; ++n) {
        candidate = folder / fs::path(numbered(name, n));
        if (!exists_at(candidate)) return candidate;
    }
}

util::Result<CreatedFile> create_unique(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return util::err(ec.message());
    // A name that appears between the look and the creation is simply skipped.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // The search restarts each round, since the name found last time has just been taken by
        // someone else.
        const fs::path candidate = unique_path(folder, name);
        // O_EXCL makes the look and the creation one step; on success the descriptor passes to the
        // caller, who must close it.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return CreatedFile{candidate, fd};
        if (errno != EEXIST) return util::err(std::strerror(errno));
    }
    return util::err(std::strerror(EEXIST));
}

util::Result<fs::path> rename_noreplace(const fs::path& path, std::string_view name) {
    const fs::path folder = path.parent_path();
    fs::path target = folder / fs::path(std::string(name));
    for (unsigned n = 2;; ++n) {
        const int e = rename_exclusive(path, target);
        if (e == 0) return target;
        if (e != EEXIST) return util::err(std::strerror(e));
        // Numbers the requested name, not the last one tried, so "a.mp3" is followed by "a-2.mp3"
        // and then "a-3.mp3".
        target = folder / fs::path(numbered(name, n));
    }
}

void error_path(const fs::path& path) {
    const std::string name = path.filename().string();
    // The last marker is the one rec_filename added; an earlier one can only come from the title
    // and stays.
    const auto at = name.rfind(kPartial);
    if (at == std::string::npos) return;
    const std::string renamed =
        fmt::format("{}_error_{}", name.substr(0, at), name.substr(at + kPartial.size()));
    auto r = rename_noreplace(path, renamed);
    if (!r) {
        dlog::warn("[rec] marquage erreur : {}", r.error());
    } else {
        dlog::info("[rec] erreur (flux) : {}", r->string());
    }
}

std::optional<fs::path> default_rec_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    fs::path music;
    if (auto out = util::run_capture({"xdg-user-dir", "MUSIC"})) {
        while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
            out->pop_back();
        // xdg-user-dir answers the home folder itself when no music folder is configured.
        if (!out->empty() && out->front() == '/' && fs::path(*out) != fs::path(home)) {
            music = *out;
        }
    }
    if (music.empty()) music = fs::path(home) / "Music";
    return music / "Kavri" / "recording";
}

fs::path rec_folder(const std::optional<std::string>& rec_dir) {
    // An empty setting counts as no setting.
    if (rec_dir && !rec_dir->empty()) return fs::path(*rec_dir);
    if (auto d = default_rec_dir()) return *d;
    return "recordings";
}

}  // namespace recorder
