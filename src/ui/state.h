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

#include "ui/scenes.h"
#include "ui/settings.h"
#include "ui/theme.h"
#include "util/result.h"

namespace ui {

// The 48 keys of playlist.json: the playlist, the scene blocks and the theme, and every
// setting of the settings table. The keys are written in this order: `tracks` to
// `l2_presets`, the settings in table order, then `theme`.
struct SavedState : Settings {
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
    ThemeState theme;
};

// Config folder / "playlist.json"; none without a config folder. Creates nothing.
std::optional<std::filesystem::path> playlist_file();
// The unreadable state file is moved here before the next save replaces it.
std::filesystem::path set_aside_path(const std::filesystem::path& state_file);
// The file as read before a restore that skipped missing files is kept here.
std::filesystem::path prev_path(const std::filesystem::path& state_file);
// Writes the state file as it stands to `prev`, adding the entries that only the older
// `prev` held (when both read as state files), so that an entry once there is never lost.
util::Status keep_previous(const std::filesystem::path& state_file,
                           const std::filesystem::path& prev);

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

// The interface size the state file gives (`ui_scale` as the restore step keeps it), or the
// first-start value when it cannot be read: the main window is made at that size.
float saved_ui_scale();

}  // namespace ui
