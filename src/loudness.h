#pragma once
// What the player knows about an audio file without playing it: the tags in front of the
// stream (ID3v2), the MP3 duration of a Xing/Info header, the EBU R128 loudness measured by
// decoding the file frame by frame, and the rules that turn either into a linear gain.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loudness {

// Tags of one file; every field may be absent.
struct TagsMeta {
    std::optional<double> duration;  // seconds, MP3 Xing/Info header only
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::string> album;
    std::optional<std::string> track_no;
    std::optional<float> rg_track;                           // dB
    std::optional<float> rg_album;                           // dB
    std::vector<std::pair<std::string, std::string>> other;  // (upper-cased key, value)

    bool operator==(const TagsMeta&) const = default;
};

// One measurement: gated integrated loudness (LUFS) and the highest true peak over all
// channels (linear, 1.0 = full scale).
struct Loudness {
    double integrated = 0;
    double true_peak = 0;
    bool operator==(const Loudness&) const = default;
};

// --- tags -------------------------------------------------------------------------------

// Bytes read from the start of a file for its tags.
inline constexpr size_t kHeadBytes = 262144;

// Tags of the file's first 256 KiB (one read); the empty value when it cannot be read.
TagsMeta file_tags(const std::filesystem::path& path);
// Tags and MP3 duration of a buffer that starts at the beginning of a file. Never fails.
TagsMeta probe_tags(std::span<const uint8_t> bytes);
// Files one (key, value) tag into meta by the key table: first value wins, a gain that does
// not parse lets the next one be tried, unknown keys go to `other` upper-cased.
void add_tag(TagsMeta& meta, std::string_view key, std::string_view value);
// "-7.21 dB" → -7.21; none when the rest is not a whole finite decimal number.
std::optional<float> parse_rg(std::string_view text);
// "3m12s before: Band" → "Band"; any other text unchanged.
std::string clean_artist(std::string_view text);

// --- measurement ------------------------------------------------------------------------

// Planar samples (channel c at [c*frames, (c+1)*frames)). None for silence, audio shorter
// than the gating block, fewer samples than channels or a meter failure.
std::optional<Loudness> measure(std::span<const float> samples, uint32_t channels, uint32_t rate);
// Decodes the file frame by frame into the meter: memory stays bounded whatever the length.
std::optional<Loudness> measure_file(const std::filesystem::path& path);
// The same over a whole file held in memory.
std::optional<Loudness> measure_bytes(std::span<const uint8_t> bytes);

// --- gain rules -------------------------------------------------------------------------

enum class NormMode { Track = 0, Album = 1 };

// 10^(dB/20) in single precision (ReplayGain tags).
float db_to_gain(float db);
// target − L, capped so the peak after the gain stays at or below −1 dBTP.
float track_gain(const Loudness& l, double target_lufs);
// 10·log10 of the mean energy; none for an empty list or no energy.
std::optional<double> album_loudness(std::span<const double> integrated);
// Linear album gain with the true-peak cap on the highest peak.
std::optional<double> album_gain(std::span<const double> integrated,
                                 std::span<const double> true_peaks, double target_lufs);
// Album gain over (integrated, true peak) pairs, as f32.
std::optional<float> album_gain_of(std::span<const Loudness> members, double target_lufs);

// The gain an entry plays at, when normalisation is on. The tag of the mode wins (album
// gain tag in album mode, track gain tag in track mode). Otherwise, in album mode, `stored`
// holds the stored loudness of every playlist entry of the entry's album (none when the
// entry has no album) and every one must be known; in track mode `stored` holds the entry's
// own stored loudness. None when no rule gives a gain.
std::optional<float> entry_gain(NormMode mode, std::optional<float> rg_track,
                                std::optional<float> rg_album, bool has_album,
                                std::span<const std::optional<Loudness>> stored,
                                double target_lufs);

}  // namespace loudness
