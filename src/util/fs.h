#pragma once
// File helpers for the files the player keeps.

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

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace util
