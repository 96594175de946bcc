#pragma once
// Listening time: listen.sqlite in the configuration folder, the seconds listened per listen
// key (a file path or a station address), which only ever grow. One connection behind a
// mutex; used from the UI thread. The namespace is `listening`: a C++ namespace named
// `listen` would clash with the POSIX socket function of that name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/result.h"
#include "util/sqlite.h"

namespace listening {

using SecsMap = std::unordered_map<std::string, double>;

class Listen {
  public:
    using Db = util::sqlite::Db;

    static util::Result<std::shared_ptr<Listen>> open();
    static util::Result<std::shared_ptr<Listen>> open_at(const std::filesystem::path& file);

    Listen(const Listen&) = delete;
    Listen& operator=(const Listen&) = delete;

    // Adds to the key's seconds; secs ≤ 0 (or not a number) does nothing and succeeds.
    util::Status add_secs(const std::string& key, double secs);
    // Every key with more than 0 seconds.
    static util::Result<SecsMap> map_with(Db& db);
    util::Result<SecsMap> map();
    std::optional<SecsMap> map_try();
    util::Result<int64_t> count();
    util::Status remove(const std::string& key);

  private:
    explicit Listen(Db db) : db_(std::move(db)) {}
    std::mutex mu_;
    Db db_;  // guarded by mu_
};

// "59 s", "59 min", "2 h 3 min".
std::string fmt_listen(double secs);

}  // namespace listening
