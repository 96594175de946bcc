#pragma once
// State of the library window, held by ui::App. None of it is saved: the window starts at
// the root of the folder view with nothing selected at every start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "host/host.h"
#include "library.h"
#include "pools.h"
#include "ui/inbox.h"
#include "util/channel.h"
#include "util/result.h"

namespace ui {

enum class LibMode : uint8_t { Arbo = 0, Artist = 1 };

// Milliseconds since 1970 by the system clock (0 before 1970).
int64_t wall_clock_ms();
// How a folder key's component is shown: the root of absolute paths ("") as "/".
std::string lib_display_root(std::string_view component);

// Entries of the UI text table the library and history windows show.
inline constexpr size_t kTxtDate = 43, kTxtName = 44, kTxtHistEmpty = 36, kTxtLibRoot = 33,
                        kTxtLibEmpty = 101, kTxtAddFolder = 102, kTxtPickFolder = 103,
                        kTxtRemove = 104, kTxtScanGain = 105, kTxtClearGain = 106,
                        kTxtConfirm = 107, kTxtSelAll = 108, kTxtRefresh = 109, kTxtRepair = 110,
                        kTxtTracks = 111, kTxtGains = 112, kTxtSelected = 113, kTxtScan = 114,
                        kTxtStop = 115, kTxtScanStopped = 116, kTxtArtistCol = 119,
                        kTxtAlbumCol = 120, kTxtTitleCol = 121, kTxtArbo = 122,
                        kTxtArtistMode = 123, kTxtNumber = 126, kTxtUnknownArtist = 127,
                        kTxtNoAlbum = 128, kTxtEmpty = 129;

// The status items share what is left of the buttons' last line when it is at least this wide
// (points), else a line of their own.
inline constexpr float kLibStatusMinWidth = 200.0f;

// One status item of the toolbar: its text and colour.
struct LibStatusItem {
    ImU32 color = 0;
    std::string text;
};

// Where a navigation row leads.
struct NavFolder {
    std::vector<std::string> components;  // the whole folder, outermost first
};
struct NavArtist {
    std::string key;
};
struct NavAlbum {
    std::string key;
};
using NavTarget = std::variant<NavFolder, NavArtist, NavAlbum>;

// One row of the library view: a folder, artist or album to open, or a track.
struct NavRow {
    NavTarget target;
    std::string label;
    uint64_t count = 0;
};
struct TrackViewRow {
    std::optional<double> lufs;
    std::string name;
    std::string number;  // empty: nothing shown
    std::string artist;
    std::string album;
    std::string path;
};
using ViewRow = std::variant<NavRow, TrackViewRow>;

// The five column widths of the library view for an available width.
struct LibColumns {
    float name, artist, album, gain, number;
};
LibColumns lib_columns(float available);

// What a frame of the list asks for, applied after the list.
struct LibClick {
    std::string path;
    size_t index = 0;  // among the visible tracks
    bool ctrl = false;
    bool shift = false;
};
struct LibRowsOutcome {
    std::optional<NavTarget> target;
    std::optional<LibClick> click;
    std::optional<std::string> double_clicked;
    bool back = false;
};

// What the rows of the library view are computed from.
struct LibRowsKey {
    const library::BrowseIndex* index = nullptr;
    LibMode mode = LibMode::Arbo;
    std::vector<std::string> nav;
    std::optional<std::string> artist, album;
    uint8_t lang = 0;
    bool operator==(const LibRowsKey&) const = default;
};
// The rows of one view, and the `path` of each of its track rows in order.
struct LibViewRows {
    std::vector<ViewRow> rows;
    std::vector<std::string> track_paths;
};
// The rows of the view `key` in the index `key.index` (any thread).
LibViewRows lib_rows_of(const LibRowsKey& key);

// A browse index handed over by the build thread, with the generation it was built for;
// none when the listing failed. With it, the rows of the view that was open when the build
// started, so that installing it costs the UI thread no more than a swap.
struct BrowseBuilt {
    uint64_t gen = 0;
    std::shared_ptr<library::BrowseIndex> index;
    LibRowsKey view;  // `index` is the new index
    LibViewRows rows;
    std::pair<uint64_t, uint64_t> counts;  // (tracks, measured) in the listing
};

// The library window: navigation, selection, the index and the jobs it starts.
struct LibraryWindowState {
    // Navigation and selection (UI thread only).
    LibMode mode = LibMode::Arbo;
    std::vector<std::string> nav;  // folder components, outermost first; empty: the roots
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::unordered_set<std::string> sel;  // library paths
    std::optional<std::string> anchor;

    // The index and its rebuilds.
    std::shared_ptr<const library::BrowseIndex> index;  // never null once the window drew
    uint64_t gen = 0;
    bool dirty = true;
    bool building = false;
    std::optional<Inbox<BrowseBuilt>> build_rx;
    int64_t build_failed_ms = -1;  // when the last build's listing failed (retry after 1 s)
    uint64_t build_failed_gen = 0;
    // (tracks, measured) of the last listing the build thread delivered: the status line
    // never asks the store, and shows the old counts until the build after a change arrives.
    std::optional<std::pair<uint64_t, uint64_t>> counts;

    // The rows of the current view, rebuilt when any of their inputs changed.
    std::optional<LibRowsKey> rows_key;
    std::vector<ViewRow> rows;
    std::vector<std::string> track_paths;  // `path` of each track row, in order
    std::vector<size_t> track_index;       // per row: its index among the track rows
    // The rectangle the list had in the last frame that drew it (a right click in it goes
    // back one level).
    ImVec2 list_min{0, 0}, list_max{0, 0};

    // Wall-clock milliseconds since 1970 (tests replace it).
    std::function<int64_t()> clock_ms = wall_clock_ms;
    // Toolbar.
    bool clear_armed = false;
    std::string picker_status;  // last folder-picker failure, the last status item
    // The status items of the last frame and the line they were drawn on.
    std::vector<LibStatusItem> status_items;
    ImVec2 status_min{0, 0}, status_max{0, 0};

    // Gain scan on the library-scan pool.
    bool scan_running = false;
    bool scan_stopped = false;
    uint64_t scan_total = 0;
    uint64_t scan_done = 0;
    // A folder scan ended well, or SCAN GAIN found the store busy: retried while it is.
    bool scan_due = false;
    int64_t last_mark_ms = 0;
    int64_t last_log_ms = 0;

    // One-off jobs.
    bool folder_scan_running = false;
    std::pair<uint64_t, uint64_t> folder_scan_progress{0, 0};
    std::optional<Inbox<FolderScanMsg>> folder_scan_rx;
    bool refresh_running = false;
    std::pair<uint64_t, uint64_t> refresh_progress{0, 0};
    std::optional<Inbox<RefreshMsg>> refresh_rx;
    bool repair_running = false;
    std::pair<uint64_t, uint64_t> repair_progress{0, 0};
    std::optional<Inbox<RepairMsg>> repair_rx;
    // Folders chosen in the picker, and its failures.
    std::optional<Inbox<util::Result<std::optional<std::filesystem::path>>>> picked_rx;
    bool picking = false;
};

}  // namespace ui
