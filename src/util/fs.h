#pragma once
// File helpers for the files the player keeps.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Writes bytes to a fresh temporary file beside path (created exclusively), flushes it to disk,
// renames it over path and flushes the folder, so a crash or a full disk never leaves a
// truncated file. The file keeps its permissions (0600 when new). Creates the parent folders.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace util
