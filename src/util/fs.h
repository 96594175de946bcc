#pragma once
// File helpers for the files the player keeps.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Writes bytes to a temporary file beside path, flushes it to disk and renames it over path,
// so a crash or a full disk never leaves a truncated file. Creates the parent folders.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace util
