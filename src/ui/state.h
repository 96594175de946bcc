#pragma once
// The state file playlist.json: its record, the strict reader and the writer's JSON form.
// App::save_state and App::restore_state (state.cpp) move the record in and out of ui::App.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/theme.h"
#include "util/result.h"

namespace ui {

using FloatList = std::vector<float>;
using PresetSlots = std::array<std::optional<FloatList>, 3>;

// Defaults of the four tunable scenes' parameter blocks.
inline constexpr std::array<float, 9> kQ3Default{1, 1, 0, 1, 1, 1, 1, 1, 1};
inline constexpr std::array<float, 5> kS2Default{1, 1, 1, 1, 1};
inline constexpr std::array<float, 29> kS3Default{0.5f, 1, 1,    1, 1, 1, 5, 1,       1,      1,
                                                  0.2f, 1, 1,    0, 1, 1, 1, 0.4125f, 0.371f, 1,
                                                  1,    1, 0.5f, 1, 1, 1, 1, 1,       1};
inline constexpr std::array<float, 9> kL2Default{1, 1, 1, 1, 1, 0, 1, 1, 1};

// The 48 keys of playlist.json, in the order they are written.
struct SavedState {
    std::vector<std::string> tracks;
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> selected;
    std::optional<std::uint64_t> copper_mode;
    std::uint32_t copper_v = 0;
    std::optional<FloatList> q3;
    std::optional<PresetSlots> q3_presets;
    std::optional<FloatList> s2;
    std::optional<PresetSlots> s2_presets;
    std::optional<FloatList> s3;
    std::optional<PresetSlots> s3_presets;
    std::optional<FloatList> l2;
    std::optional<PresetSlots> l2_presets;
    bool eq_enabled = true;
    bool eq_visible = true;
    FloatList eq_gains;
    float volume = 1.0f;
    std::uint8_t transition = 0;
    double last_pos = 0.0;
    float fade_secs = 2.0f;
    bool normalize = true;
    double target_lufs = -16.0;
    std::uint8_t norm_mode = 0;
    std::uint32_t norm_threads = 1;  // set to default_norm_threads() by the reader
    std::uint8_t lang = 0;
    float ui_scale = 1.0f;
    float history_min_secs = 15.0f;
    bool vban_enabled = false;
    std::string vban_ips;
    std::uint16_t vban_port = 6980;
    std::string vban_name = "Kavri";
    std::uint32_t vban_sr = 48000;
    float vban_vol = 1.0f;
    bool vban_vol_lock = false;
    std::optional<std::string> source_name;
    bool source_loopback = false;
    std::optional<std::string> source_dest;
    float source_vol = 1.0f;
    std::optional<std::string> local_out;
    float radio_buffer_secs = 5.0f;
    std::uint8_t vis_mode = 0;
    float vis_cutoff = 500.0f;
    float vis_persist_secs = 1.8f;
    float vis_persist_floor = 0.1f;
    float vis_glow = 0.16f;
    std::optional<std::string> rec_dir;
    bool debug_log = false;
    ThemeState theme;
};

// Config folder / "playlist.json"; none without a config folder. Creates nothing.
std::optional<std::filesystem::path> playlist_file();
// The unreadable state file is moved here before the next save replaces it.
std::filesystem::path set_aside_path(const std::filesystem::path& state_file);

std::string default_vban_name();

// The strict reader: any error (BOM, trailing text, deep nesting, duplicate key, wrong type
// or range, preset slots without exactly three elements, missing `tracks`) refuses the
// whole text. Keys that name no field are skipped.
util::Result<SavedState> parse_state(std::string_view text);
// Pretty JSON, keys in field order, 2-space indent, no trailing newline. `current` and
// `selected` are left out when none. Non-finite floats are written as the field's default.
std::string dump_state(const SavedState& s);

// The result of reading the state file.
struct StateRead {
    std::optional<SavedState> state;
    bool unreadable = false;  // a file exists but could not be read or parsed
    std::string error;
};
StateRead read_state();

// The saved local output device: none when the file cannot be read, when VBAN is enabled
// in it, or when none is saved.
std::optional<std::string> saved_local_out();

// First `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, size_t n);

}  // namespace ui
