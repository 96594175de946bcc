#pragma once
// The favourite stations, kept in radio.sqlite in the configuration folder.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "radio/directory.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace radio {

class FavStore {
  public:
    // radio.sqlite in the configuration folder (created when missing).
    static util::Result<std::unique_ptr<FavStore>> open();
    static util::Result<std::unique_ptr<FavStore>> open_at(const std::filesystem::path& path);

    // Adds or refreshes a favourite; its first `added_at` stays.
    util::Status add(const Station& s);
    // Ordered by name, ASCII letter case ignored.
    util::Result<std::vector<Station>> list();
    // False on any error.
    bool is_fav(std::string_view uuid);
    util::Status remove(std::string_view uuid);

  private:
    explicit FavStore(util::sqlite::Db db) : db_(std::move(db)) {}
    std::mutex mu_;
    util::sqlite::Db db_;  // guarded by mu_
};

// Sorts stably by name compared in Unicode lower case.
void sort_by_lower_name(std::vector<Station>& v);

}  // namespace radio
