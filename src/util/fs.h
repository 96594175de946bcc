#pragma once
// File helpers for the files the player keeps.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Writes bytes to a fresh temporary file beside path (created exclusively), flushes it to disk,
// renames it over path and flushes the folder, so a crash or a full disk never leaves a
// truncated file. The file keeps its permissions (0600 when new). Creates the parent folders.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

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
