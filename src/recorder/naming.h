#pragma once
// Names of recording files, shared by the stream recorder and the WAV recorder: the local
// date stamp, the cleaned title, free names that never replace an existing file, and the
// default recordings folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace recorder {

// The longest cleaned title, in characters and in bytes: with the stamp, "_partial_", a
// "-N" and the extension the file name stays within the 255 bytes Linux allows.
inline constexpr std::size_t kTitleMaxChars = 120;
inline constexpr std::size_t kTitleMaxBytes = 200;

// Local date and time as 14 digits, YYYYMMDDhhmmss; fourteen "0" when it cannot be formed.
std::string date_stamp();

// The title made safe as a file-name part: "live" when blank or absent; NUL, blank, the
// characters " * / : < > ? \ | and every other control character become "_"; cut to
// 120 characters, then to 200 bytes, at a character boundary.
std::string sanitize_title(std::optional<std::string_view> title);

// "{stamp}-{clean title}_partial_.{ext}".
std::string rec_filename(std::optional<std::string_view> title, std::string_view ext,
                         std::string_view stamp);
std::string rec_filename(std::optional<std::string_view> title, std::string_view ext);

// folder/name when nothing exists there, else the first free folder/"{stem}-{n}.{ext}" for
// n = 2, 3, … ("{stem}-{n}" without an extension). Only looks; see create_unique.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// A file created exclusively under the name unique_path gives (never truncating or replacing
// a file, even one that appears meanwhile), opened for writing; the folder and its parents
// are created first.
struct CreatedFile {
    std::filesystem::path path;
    int fd = -1;
};
util::Result<CreatedFile> create_unique(const std::filesystem::path& folder, std::string_view name);

// Renames path to `name` in the same folder without ever replacing a file: when the name is
// taken, the next free "-n" form is used. Returns the final path or the system error text.
util::Result<std::filesystem::path> rename_noreplace(const std::filesystem::path& path,
                                                     std::string_view name);

// Replaces the last "_partial_" of the file's name by "_error_" (nothing without one), and
// logs the outcome.
void error_path(const std::filesystem::path& path);

// The user's music folder (xdg-user-dir MUSIC, else $HOME/Music) / "Kavri" / "recording";
// none without a home folder. Not created here.
std::optional<std::filesystem::path> default_rec_dir();

// The folder recordings go to: the saved setting when set, else default_rec_dir, else the
// relative folder "recordings".
std::filesystem::path rec_folder(const std::optional<std::string>& rec_dir);

}  // namespace recorder
