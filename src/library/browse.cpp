// The browse index: folder tree and artist → album → tracks tree of the whole library.

#include "library.h"

#include <algorithm>
#include <limits>

#include "util/utf8.h"

namespace library {

namespace {

constexpr char kSep = '/';

}  // namespace

LastKey::LastKey(std::string text) : text_(std::move(text)), folded_(fold_case(text_)) {}

bool LastKey::operator<(const LastKey& o) const {
    if (folded_.empty() || o.folded_.empty()) return !folded_.empty() && o.folded_.empty();
    return folded_ < o.folded_;
}

int64_t leading_number(std::string_view s) {
    while (size_t n = util::space_len_front(s))
        s.remove_prefix(n);
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
        ++digits;
    if (digits == 0) return -1;
    int64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = s[i] - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return -1;
        v = v * 10 + d;
    }
    return v;
}

TrackSortKey track_sort_key(const TrackRow& row) {
    return {leading_number(row.track_no), row.track_no, row.title};
}

// What the build keeps between rows. Rows come in path order: most share their folder,
// artist and album with the row before, so the counters and lists of the last ones are kept,
// which spares the folder walk, a case fold and several map searches per row.
struct BrowseIndex::Builder::State {
    BrowseIndex ix;
    // Rows so far in strictly increasing path order and none in a long-path notation hold no
    // duplicates (the listing's usual case); only other inputs need the set of seen keys.
    bool plain = true;
    bool any = false;
    std::string_view last_path;  // of the row before
    std::unordered_set<std::string_view> seen;
    std::string_view last_parent, last_artist, last_album;
    bool last_in_folder = false;           // last_parent came from a path with a separator
    std::vector<uint64_t*> parent_counts;  // folder_counts of every prefix of last_parent
    Rows* parent_files = nullptr;
    uint64_t* artist_count = nullptr;
    Albums* albums = nullptr;
    Rows* album_rows = nullptr;

    // The key of a row: its normalised path.
    std::string_view key_of(const TrackRow& row) {
        std::string_view path = row.path;
        if (path.starts_with("\\\\")) {
            std::string normed = norm_path(path);
            if (normed != path) path = ix.keys_.emplace_back(std::move(normed));
        }
        return path;
    }

    // From here on duplicates are possible: the keys of every row before this one (all
    // indexed, all plain paths) are remembered.
    void leave_plain() {
        plain = false;
        size_t left = ix.indexed_;
        for (const auto& page : ix.pages_)
            for (size_t i = 0; i < page.size() && left > 0; ++i, --left)
                seen.insert(page[i].path);
    }

    void add(const TrackRow& row);
};

void BrowseIndex::Builder::State::add(const TrackRow& row) {
    std::string_view path = key_of(row);
    if (plain && (row.path.starts_with("\\\\") || (any && !(last_path < row.path)))) leave_plain();
    any = true;
    last_path = row.path;
    // Paths compare exactly here, so the duplicate key is the normalised path itself.
    if (!plain && !seen.insert(path).second) return;
    ++ix.indexed_;

    size_t last = path.rfind(kSep);
    std::string_view parent =
        last == std::string_view::npos ? path.substr(0, 0) : path.substr(0, last);
    const bool in_folder = last != std::string_view::npos;
    if (!parent_files || parent != last_parent || in_folder != last_in_folder) {
        parent_counts.clear();
        size_t first = path.find(kSep);
        if (first == std::string_view::npos) {
            if (!path.empty()) ix.roots.insert(path);
        } else {
            ix.roots.insert(path.substr(0, first));  // "" for an absolute path: the root
            size_t at = first;
            for (;;) {
                std::string_view prefix = path.substr(0, at);
                parent_counts.push_back(&ix.folder_counts[prefix]);
                size_t next = path.find(kSep, at + 1);
                if (next == std::string_view::npos) break;
                ix.children[prefix].insert(path.substr(at + 1, next - at - 1));
                at = next;
            }
        }
        parent_files = &ix.folder_files[parent];
        last_parent = parent;
        last_in_folder = in_folder;
    } else if (!in_folder && !path.empty()) {
        ix.roots.insert(path);  // another name without a folder
    }
    for (uint64_t* n : parent_counts)
        ++*n;
    parent_files->push_back(&row);

    if (!albums || row.artist != last_artist) {
        LastKey key(row.artist);
        artist_count = &ix.artist_counts[key];
        albums = &ix.artists[std::move(key)];
        last_artist = row.artist;
        album_rows = nullptr;
    }
    ++*artist_count;
    if (!album_rows || row.album != last_album) {
        album_rows = &(*albums)[LastKey(row.album)];
        last_album = row.album;
    }
    album_rows->push_back(&row);
}

BrowseIndex::Builder::Builder() : s_(std::make_unique<State>()) {}
BrowseIndex::Builder::~Builder() = default;
BrowseIndex::Builder::Builder(Builder&&) noexcept = default;
BrowseIndex::Builder& BrowseIndex::Builder::operator=(Builder&&) noexcept = default;

void BrowseIndex::Builder::add(std::vector<TrackRow> page) {
    if (page.empty()) return;
    // Moving the page keeps its rows where they are: the maps point into them.
    const std::vector<TrackRow>& rows = s_->ix.pages_.emplace_back(std::move(page));
    for (const TrackRow& row : rows)
        s_->add(row);
}

BrowseIndex BrowseIndex::build(std::vector<TrackRow> rows) {
    Builder b;
    b.add(std::move(rows));
    return std::move(b).finish();
}

BrowseIndex BrowseIndex::Builder::finish() && {
    BrowseIndex ix = std::move(s_->ix);
    s_.reset();
    std::vector<std::pair<std::string, const TrackRow*>> by_name;
    for (auto& [key, files] : ix.folder_files) {
        if (files.size() < 2) continue;
        by_name.clear();
        for (const TrackRow* r : files)
            by_name.emplace_back(fold_case(r->name), r);
        std::stable_sort(by_name.begin(), by_name.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < files.size(); ++i)
            files[i] = by_name[i].second;
    }
    std::vector<std::pair<TrackSortKey, const TrackRow*>> by_track;
    for (auto& [artist, albums_of] : ix.artists) {
        for (auto& [album, tracks] : albums_of) {
            if (tracks.size() < 2) continue;
            by_track.clear();
            for (const TrackRow* r : tracks)
                by_track.emplace_back(track_sort_key(*r), r);
            std::stable_sort(by_track.begin(), by_track.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (size_t i = 0; i < tracks.size(); ++i)
                tracks[i] = by_track[i].second;
        }
    }
    return ix;
}

}  // namespace library
