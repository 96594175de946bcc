#pragma once
// Opening a store at start-up: a store whose file is damaged is set aside and begun afresh,
// and whatever went wrong is shown to the user as well as logged.

#include <filesystem>
#include <string>
#include <vector>

#include "dlog.h"
#include "util/sqlite.h"

namespace ui {

// One line the display panel shows about a store that failed at start, in both languages.
struct StoreNotice {
    std::string fr, en;
};

// Calls `open` (the store's own opening, which names its file in the configuration folder).
// When it fails on a file SQLite finds damaged, the file is moved to `file_name`.bad and
// `open` is tried once more on a new, empty store. Every failure and every set-aside is
// logged and added to `notices`. UI thread, start-up only.
template <typename Open>
auto open_store(const char* file_name, Open open, std::vector<StoreNotice>& notices)
    -> decltype(open()) {
    auto r = open();
    if (r) return r;
    const std::string first_error = r.error();
    if (auto dir = dlog::config_dir()) {
        const auto path = *dir / file_name;
        if (util::sqlite::damaged(path)) {
            if (auto aside = util::sqlite::set_aside(path)) {
                const std::string bad = aside->filename().string();
                dlog::warn("[store] {} endommagée ({}) : mise de côté sous {}, base vide",
                           file_name, first_error, bad);
                auto again = open();
                if (again) {
                    notices.push_back({fmt::format("{} endommagée : mise de côté sous {}, "
                                                   "base vide",
                                                   file_name, bad),
                                       fmt::format("{} was damaged: set aside as {}, "
                                                   "store started empty",
                                                   file_name, bad)});
                    return again;
                }
                r = std::move(again);
            } else {
                dlog::warn("[store] {} endommagée, mise de côté impossible : {}", file_name,
                           aside.error());
            }
        }
    }
    dlog::error("[store] {} : ouverture impossible : {}", file_name, r.error());
    notices.push_back({fmt::format("{} : ouverture impossible : {}", file_name, r.error()),
                       fmt::format("{}: cannot be opened: {}", file_name, r.error())});
    return r;
}

}  // namespace ui
