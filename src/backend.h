#pragma once
// backend::AudioBackend: the only interface between the user interface and audio. The UI
// owns exactly one implementation (player::Player on the desktop) and calls every operation
// from its own thread, one at a time, most of them every frame. Operations return promptly:
// only load, load_file, xfade_start, xfade_start_file, set_output and set_source do real
// work (probing a decoder, opening a device).
//
// Durations cross this interface as std::chrono::nanoseconds (backend::Duration): whole
// seconds and the nanoseconds below them fit in it for any length a file can have.
//
// Calling order the implementation relies on:
//  1. load / load_source / xfade_finish install a main chain. For a file the UI loads, sets
//     the track gain once the load succeeded, then calls set_volume; until then the chain
//     plays at volume 1.
//  2. Every frame the UI calls tick() once; tick() is the only operation that advances
//     position() while an entry plays.
//  3. A crossfade: xfade_start, xfade_set_gain, per frame set_volume (falling) and
//     xfade_set_volume (rising), then xfade_finish or xfade_cancel.
//  4. set_output, set_vban_rate and set_vban_volume may be called at any time; they never
//     interrupt the chains.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/source.h"
#include "util/fs.h"
#include "util/result.h"

namespace recorder {
class WavRec;
}
namespace vban {
struct VbanConfig;
}

namespace backend {

using Duration = std::chrono::nanoseconds;

// A stream's current title: rewritten by the stream reader's thread when the stream
// announces a new title, only read by the engine.
struct StreamTitle {
    std::mutex mutex;
    std::optional<std::string> text;  // guarded by mutex; none until a title is announced
};
using SharedTitle = std::shared_ptr<StreamTitle>;

// Result of drain_frames_into: the cursor to pass back next time, whether the active chain
// was replaced since (the cursor lay beyond what the chain has produced), and whether this
// backend cannot drain at all (then the caller reads produced() and window_into instead; the
// desktop engine always drains).
struct Drain {
    std::uint64_t cursor = 0;
    bool restarted = false;
    bool cannot_drain = false;
};

// Result of drain_frames: the mono frames plus the same two values.
struct DrainedFrames {
    std::vector<float> frames;
    std::uint64_t cursor = 0;
    bool restarted = false;
};

// The active capture source: its device description and whether it is a loopback.
struct SourceDesc {
    std::string description;
    bool loopback = false;
};

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;

    // ---- Loading and streams

    // Cancels a crossfade and replaces the main chain by a file chain over the bytes,
    // playing from 0. On a decoding error the previous chain keeps playing. The path is
    // informational only.
    virtual util::Status load(std::string_view path, std::vector<std::uint8_t> bytes) = 0;
    // As load, over a file too large to hold in memory: it is decoded from disk as it plays
    // (the opening reads only its head). Its length comes from an Xing/Info header, else
    // from the container.
    virtual util::Status load_file(std::string_view /*path*/, util::OpenFile /*file*/) {
        return util::err("lecture depuis le disque non supportée par ce backend");
    }
    // Cancels a crossfade and replaces the main chain by a stream chain over the source;
    // resets the track gain to 1 and keeps the title handle.
    virtual util::Status load_source(std::string_view label, audio::SourcePtr source,
                                     SharedTitle title) = 0;
    // A copy of the current stream title; none without a handle or before any title.
    virtual std::optional<std::string> icy_title() = 0;
    virtual bool is_stream() = 0;
    // Whole seconds since the stream's samples last advanced; 0 unless a stream is loaded,
    // not finished and not paused.
    virtual std::uint64_t stream_silent_secs() = 0;
    virtual util::Status load_stream(std::string_view /*address*/) {
        return util::err("load_stream non supporté par ce backend");
    }

    // ---- Transport

    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void eject() = 0;
    virtual void seek(Duration position) = 0;

    // ---- Volume and gains

    // Main chain volume := volume × track gain.
    virtual void set_volume(float volume) = 0;
    // Track gain := gain clamped to [0, 8]; heard from the next set_volume.
    virtual void set_track_gain(float gain) = 0;
    // Incoming-chain gain := gain clamped to [0, 8] while a crossfade runs; heard from the
    // next xfade_set_volume.
    virtual void xfade_set_gain(float gain) = 0;

    // ---- Crossfade

    virtual util::Status xfade_start(std::string_view path, std::vector<std::uint8_t> bytes) = 0;
    // As xfade_start, over a file decoded from disk as it plays (see load_file).
    virtual util::Status xfade_start_file(std::string_view /*path*/, util::OpenFile /*file*/) {
        return util::err("lecture depuis le disque non supportée par ce backend");
    }
    virtual void xfade_set_volume(float volume) = 0;
    virtual void xfade_finish() = 0;
    virtual void xfade_cancel() = 0;
    virtual bool xfade_active() = 0;
    virtual bool xfade_is_empty() = 0;
    virtual std::optional<Duration> xfade_duration() = 0;

    // ---- Equaliser

    virtual std::size_t eq_band_count() = 0;
    virtual std::optional<float> eq_band_freq(std::size_t band) = 0;
    // The band gains in dB into `out` (cleared and filled; its storage is reused).
    virtual void eq_gains_into(std::vector<float>& out) = 0;
    std::vector<float> eq_gains() {
        std::vector<float> g;
        eq_gains_into(g);
        return g;
    }
    virtual void eq_set_all(std::span<const float> gains_db) = 0;
    virtual void eq_set_gain(std::size_t band, float gain_db) = 0;
    virtual bool eq_enabled() = 0;
    virtual void eq_set_enabled(bool on) = 0;

    // ---- State queries

    virtual bool has_track() = 0;
    virtual bool is_paused() = 0;
    virtual bool is_stopped() = 0;
    virtual bool is_empty() = 0;

    // ---- Output routing

    virtual bool is_vban() = 0;
    // The local output device last requested; none means the system's default device.
    virtual std::optional<std::string> local_out_name() = 0;
    virtual bool set_vban_rate(std::uint32_t rate) = 0;
    virtual bool set_vban_volume(float volume) = 0;
    // With VBAN settings (non-null): starts a new sender and stops local output. Without:
    // (re)opens the local device named `device` (none: the default) when needed and stops
    // the sender. The playing chains are never touched.
    virtual util::Status set_output(const vban::VbanConfig* vban,
                                    std::optional<std::string> device) = 0;
    // The local output failed (its device or the sound server went away) and is being
    // reopened; the chains keep playing meanwhile.
    virtual bool output_lost() { return false; }

    // ---- Capture source

    // Without a description: removes the capture source. Otherwise opens it (an input
    // device, or the loopback of an output device, optionally played on `dest`) and
    // replaces the current one.
    virtual util::Status set_source(std::optional<std::string> description, bool loopback,
                                    float volume, std::optional<std::string> dest) = 0;
    virtual bool set_source_volume(float volume) = 0;
    virtual bool source_audible() = 0;
    virtual bool source_active() = 0;
    virtual bool source_dead() = 0;
    virtual std::optional<SourceDesc> source_desc() = 0;
    virtual std::shared_ptr<recorder::WavRec> wav_rec() = 0;

    // ---- Position and visualizer reads (the active chain: the capture chain while a
    //      capture source is active, else the main chain)

    virtual Duration position() = 0;
    virtual std::optional<Duration> duration() = 0;
    // The last n frames of the active chain's tap, channels averaged, 0 where missing.
    virtual std::vector<float> window(std::size_t n) = 0;
    virtual void window_into(std::size_t n, std::vector<float>& out) = 0;
    // Samples the active chain has produced since it started.
    virtual std::uint64_t produced() = 0;
    virtual DrainedFrames drain_frames(std::uint64_t cursor) = 0;
    // The whole frames produced after `cursor` still held by the tap, channels averaged.
    virtual Drain drain_frames_into(std::uint64_t cursor, std::vector<float>& out) = 0;
    virtual std::uint16_t channels() = 0;
    virtual std::uint32_t rate() = 0;
    // Per-frame update: refreshes the position and detects the end of the main chain;
    // true exactly once per chain end.
    virtual bool tick() = 0;
    virtual bool audio_unlocked() { return true; }
    virtual bool take_unlock() { return false; }
};

// A duration as seconds with three decimals, for log lines ("183.458s").
std::string readable_secs(Duration d);

}  // namespace backend
