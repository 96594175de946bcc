#pragma once
// The playlist's entries and the small helpers around them. The list itself and its edits
// are operations of ui::App (playlist.cpp); everything here runs on the UI thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ui {

// Where an entry's audio comes from.
struct TrackSource {
    struct File {
        std::filesystem::path path;
    };
    struct Memory {
        std::vector<std::uint8_t> bytes;
    };
    struct Stream {
        std::string url;
    };
    struct Radio {
        std::string url;  // the station's play address
    };

    std::variant<File, Memory, Stream, Radio> kind;

    const std::filesystem::path* file() const {
        return std::get_if<File>(&kind) ? &std::get<File>(kind).path : nullptr;
    }
    const std::vector<std::uint8_t>* memory() const {
        return std::get_if<Memory>(&kind) ? &std::get<Memory>(kind).bytes : nullptr;
    }
    const std::string* stream() const {
        return std::get_if<Stream>(&kind) ? &std::get<Stream>(kind).url : nullptr;
    }
    const std::string* radio() const {
        return std::get_if<Radio>(&kind) ? &std::get<Radio>(kind).url : nullptr;
    }
};

// One playlist entry. Only the source is saved; the rest is rebuilt at every start.
struct Track {
    std::optional<double> duration;  // seconds
    std::string name;
    std::optional<std::string> album;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    TrackSource source;
    std::optional<float> rg_track;  // dB
    std::optional<float> rg_album;  // dB
    std::uint64_t id = 0;           // unique while the program runs, never saved
};

// The playlist model: the entries and the indices that follow their entry through every edit.
struct PlaylistModel {
    std::vector<Track> tracks;
    std::optional<size_t> current;         // the entry the engine plays or played last
    std::optional<size_t> selected;        // the highlighted row
    std::uint64_t next_track_id = 0;       // never reused while the program runs, never saved
    std::set<std::uint64_t> measured_ids;  // entries whose loudness the library store knows
    // Radio entries: the entry to go back to when a station fails, the station being opened
    // and when a failing station was last relaunched. They follow their entry like current.
    std::optional<size_t> radio_prev;
    std::optional<size_t> radio_pending;
    std::optional<std::chrono::steady_clock::time_point> radio_relaunch;
};

// A path as UTF-8 text, each invalid byte sequence replaced by U+FFFD.
std::string lossy_text(const std::filesystem::path& p);
// The path as text when its bytes are valid UTF-8; none otherwise.
std::optional<std::string> exact_text(const std::filesystem::path& p);
bool is_utf8(std::string_view s);

// The last non-empty component of a path as lossy text ("" when there is none).
std::string last_component(std::string_view path);

// The dropped paths the playlist takes: extension exactly flac, opus, mp3, wav or ogg.
std::vector<std::filesystem::path> dropped_file_paths(
    std::span<const std::filesystem::path> dropped);

// An optional index in the debug form the log lines use: "Some(3)" or "None".
std::string fmt_opt(std::optional<size_t> v);

}  // namespace ui
