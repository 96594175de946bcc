#pragma once
// What ui::App keeps for internet radio: the directory it talks to, the tasks' runtime and
// event channel, the shared stream recorder, the station data of the radio entries, the
// favourites and the playback state of the stream being opened or played.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "radio/directory.h"
#include "radio/events.h"
#include "radio/favorites.h"
#include "radio/meta.h"
#include "radio/stream.h"
#include "recorder/recorder.h"
#include "ui/inbox.h"
#include "util/channel.h"

namespace ui {

// The thread pool of the directory tasks (radio_control.cpp).
struct RadioRuntime;
struct RadioRuntimeDeleter {
    void operator()(RadioRuntime* r) const noexcept;
};

struct RadioState {
    radio::DirectoryConfig directory;
    radio::StreamConfig stream_config;
    // Absent when it could not be built: nothing opens, nothing is reported.
    std::unique_ptr<RadioRuntime, RadioRuntimeDeleter> runtime;
    util::Sender<radio::RadioEvent> events_tx;
    Inbox<radio::RadioEvent> events_rx;
    std::shared_ptr<recorder::Recorder> recorder = std::make_shared<recorder::Recorder>();

    // Station data of each radio entry, by track id.
    std::map<std::uint64_t, radio::RadioMeta> meta;
    // Entries whose opening runs.
    std::set<std::uint64_t> opening;
    // The stream the engine plays.
    std::optional<radio::StreamAbort> stream;
    // When the engine last accepted a stream, and why the watchdog last gave one up.
    std::optional<std::chrono::steady_clock::time_point> accepted_at;
    std::string failure;
    // The last radio error, shown in the search tab.
    std::optional<std::string> error;
    // The stream title at the last recorder rotation.
    std::optional<std::string> rec_last_title;

    // Favourites: the store (absent when it failed to open), the list in display order and
    // the mark that asks for a reload at the window's next opening. The store is written on
    // the writer thread, and read back through it; the list follows what it reports.
    std::shared_ptr<radio::FavStore> favstore;
    std::vector<radio::Station> favs;  // replaced through App::set_favs only
    // The favourites' station ids, for the playlist's stars (looked up for every row drawn).
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_set<std::string, IdHash, std::equal_to<>> fav_ids;
    bool favs_dirty = false;
    bool favs_reading = false;  // a read of the list is queued on the writer thread

    // Search tab.
    bool tab_search = false;  // false: MY STATIONS
    std::string query_name, query_tag, query_country = "FR", query_codec, query_bitrate_text;
    std::uint32_t query_bitrate = 0;
    std::vector<radio::Station> results;
    std::uint64_t search_offset = 0;
    bool search_more = false;
    bool search_busy = false;
    std::optional<std::uint64_t> search_pending;
    std::vector<radio::Country> countries;
    std::optional<std::uint64_t> countries_pending;
    std::uint64_t request_counter = 0;
};

}  // namespace ui
