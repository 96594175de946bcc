#pragma once
// State of the history window, held by ui::App: the prepared rows, the selection, the
// keyboard cursor and the range anchor. None of it is saved.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"

namespace ui {

// One prepared row of the history window.
struct HistRowView {
    std::string path;
    std::string name;
    std::string artist;
    std::string album;
    std::string title;
    int64_t played_at = 0;
};

// The five column widths of the history window for an available width.
struct HistColumns {
    float name, artist, album, title, date;
};
HistColumns hist_columns(float available);

struct HistoryWindowState {
    std::vector<HistRowView> rows;  // newest first
    std::optional<int64_t> count;   // the store's row count, read with the rows
    std::set<std::string> sel;
    // Paths whose removal is queued on the writer thread: left out of the rows meanwhile.
    std::multiset<std::string> forgetting;
    std::optional<size_t> cursor;
    std::optional<size_t> scroll_to;
    std::optional<std::string> anchor;
    std::vector<host::InputEvent> kept_events;  // scratch of the key handler
    float list_top = 0;  // top of the list's visible area in the last frame (screen points)
};

}  // namespace ui
