#pragma once
// File helpers for the files the player keeps.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Writes bytes to a fresh temporary file beside path (created exclusively), flushes it to disk,
// renames it over path and flushes the folder, so a crash or a full disk never leaves a
// truncated file. The file keeps its permissions (0600 when new). Creates the parent folders.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The name write_atomic gives its temporary file beside `name`: `name` + ".tmp-" + six
// letters or digits.
bool is_temp_of(std::string_view file_name, std::string_view name);

// Removes the temporary files that write_atomic left in `folder` for the files named in
// `names` (a process killed between creating and renaming one). Only regular files of that
// exact form go; links, folders and every other name stay. Returns how many were removed.
size_t remove_stale_temps(const std::filesystem::path& folder,
                          std::initializer_list<std::string_view> names);

// Absent, unreadable or empty: a disk that is not plugged in (its mount point, if any,
// stays as an empty folder). What was below such a folder may come back.
bool folder_unavailable(const std::filesystem::path& folder);

// Reads a whole file (a regular file only: see open_regular).
Result<std::string> read_file(const std::filesystem::path& path);

// An open descriptor, closed with the object. Move-only.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    // Hands the descriptor over; the object no longer closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// A regular file opened for reading, and its size.
struct OpenFile {
    Fd fd;
    std::uint64_t size = 0;
};

// Opens a file for reading without ever waiting: the open does not block (a FIFO with no
// writer, a device), and anything but a regular file is refused with "pas un fichier
// ordinaire". The descriptor is blocking again once returned.
Result<OpenFile> open_regular(const std::filesystem::path& path);

}  // namespace util
