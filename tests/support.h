#pragma once
// Shared test helpers: a temporary HOME per test and audio fixtures generated with ffmpeg.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

// Points HOME at a fresh temporary folder (USERPROFILE unset) for the test's lifetime.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path config() const { return dir_ / ".config" / "kavri"; }

  private:
    std::filesystem::path dir_;
    std::string old_home_;
    bool had_home_ = false;
};

// A fresh temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

// Runs a program directly (no shell); returns its exit status (-1 when it could not start).
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
// The same, killed after `limit` (exit status 124 then). For commands that wait for something
// that may never come, such as xdotool's --sync when the window manager ignores a request.
int run_for(std::chrono::seconds limit, const std::vector<std::string>& argv);

// An audio fixture made once by ffmpeg (arguments between the input and output parts) and
// cached in the build folder. Example:
//   fixture("sine440_3s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"})
std::filesystem::path fixture(const std::string& name, const std::vector<std::string>& ffmpeg_args);

// Reads a file whole. The player's own files are read as its last save left them, writes
// still queued for them included (as are the two calls below).
std::string read_file(const std::filesystem::path& p);
bool saved_exists(const std::filesystem::path& p);
// Removes a file the player saves, so that the next save shows.
void forget_saved(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace test
