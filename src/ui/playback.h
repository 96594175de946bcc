#pragma once
// Types of the playback controller (playback.cpp): the running volume transition, the
// pending seek, the preload slot and the preload reader's protocol.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/channel.h"
#include "util/fs.h"
#include "util/result.h"

namespace ui {

using Clock = std::chrono::steady_clock;

// The `transition` setting.
struct TransitionMode {
    static constexpr std::uint8_t INSTANT = 0;
    static constexpr std::uint8_t FADE = 1;
    static constexpr std::uint8_t CROSSFADE = 2;
};

enum class Phase { Idle, Outgoing, Incoming };

// The running volume transition, driven frame by frame by App::transition_step.
struct Transition {
    Phase phase = Phase::Idle;
    size_t target = 0;  // playlist index of the entry being switched to
    Clock::time_point start{};
    float from = 0.0f;
    float to = 0.0f;
    float secs = 0.0f;
    bool crossfade = false;
    bool xfade_ok = false;  // the engine accepted the incoming entry
    bool fade_in = false;
};

// Files up to this size are read whole and decoded from memory. Larger ones are decoded from
// disk as they play: neither the UI thread nor the preload reader reads a file of any size,
// and what a playing file holds in memory is its decoder's blocks, whatever its length.
inline constexpr std::uint64_t kWholeFileMax = std::uint64_t{64} << 20;

// An entry's audio as the engine takes it: the whole file (or the entry's bytes), or a file
// above the whole-file size, open on disk.
using EntryAudio = std::variant<std::vector<std::uint8_t>, util::OpenFile>;

// A position to seek to when that entry is next played.
struct PendingSeek {
    size_t index = 0;
    double secs = 0.0;
};

// The last preload reply. The entry is identified by id so that the bytes never reach
// another entry after the playlist changed; `index` follows the entry like the others.
struct PreloadSlot {
    std::uint64_t id = 0;
    size_t index = 0;
    std::vector<std::uint8_t> bytes;
};

// Preload reader protocol: a request is a file path; the reply carries the same path and
// the whole file, or none when it could not be read.
using PreloadReply = std::pair<std::filesystem::path, std::optional<std::vector<std::uint8_t>>>;

// What the writer thread reports of a store write made for the playback controller.
struct StoreDone {
    enum class Kind { Listen, History };
    Kind kind = Kind::Listen;
    std::string key;         // the listen key, or the path written to the history
    double secs = 0.0;       // Listen: the seconds added
    std::uint64_t play = 0;  // History: the play it was written for
    bool ok = false;
};

// The playback controller's state: the running transition, the pending seek and preload
// slot, the play modes, the listening-time counters and the position shown.
struct PlaybackState {
    Transition trans;  // the running volume transition (`transition` is the mode setting)
    std::optional<PendingSeek> pending_seek;
    std::optional<PreloadSlot> preload;
    // Files above this size play from disk (kWholeFileMax; tests lower it).
    std::uint64_t whole_file_max = kWholeFileMax;
    std::uint64_t shuffle_state = 0x9E3779B97F4A7C15ull;
    bool repeat = false;
    bool shuffle = false;
    // Listening time: the key being counted, seconds not yet in the listen store, seconds
    // since the entry was loaded, and the play's history mark.
    std::optional<std::string> listening_key;
    double listen_unflushed = 0.0;
    double play_clock = 0.0;
    std::optional<Clock::time_point> last_tick;
    std::optional<Clock::time_point> last_flush;
    bool history_written = false;   // set once its write is queued, cleared if it fails
    std::uint64_t play_serial = 0;  // counts plays, so a late history reply finds its own
    bool hist_dirty = false;        // a play was recorded; the history window rebuilds its rows
    std::unordered_map<std::string, double> listen_map;
    // Entries whose loudness is being measured.
    std::set<std::uint64_t> norm_in_flight;
    // Loudness queued for the library store and not yet written, by library path, with the
    // number of the write that carries it: the store still answers with what it held.
    struct QueuedLoudness {
        double integrated = 0;
        double true_peak = 0;
        std::uint64_t write = 0;
    };
    std::unordered_map<std::string, QueuedLoudness> loudness_queued;
    std::uint64_t loudness_writes = 0;
    // The playing position the drawing step last estimated, and when the engine last gave it.
    float displayed_pos = 0.0f;
    std::optional<Clock::time_point> pos_anchor;
};

// The rest of an open file; "fichier trop grand" once it holds more than `max` bytes (a file
// that grew since it was measured).
util::Result<std::vector<std::uint8_t>> read_whole(const util::OpenFile& file, std::uint64_t max);

// The whole file as bytes. Anything but a regular file (a FIFO, a device) is refused without
// waiting, and so is a file larger than `max`.
std::optional<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& p,
                                                    std::string* error = nullptr,
                                                    std::uint64_t max = kWholeFileMax);

// The preload reader's body (thread "preload"): reads each requested file whole and answers
// with its bytes, or none when it cannot be read. A file larger than `whole_file_max` is not
// read and not answered: it plays from disk. Ends when every request sender is gone or the
// reply receiver is.
void preload_reader(util::Receiver<std::filesystem::path> requests,
                    util::Sender<PreloadReply> replies, std::uint64_t whole_file_max);

}  // namespace ui
