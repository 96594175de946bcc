// Moving the saved state in and out of ui::App: App::save_state, the only writer of
// playlist.json, and the restore step of start-up.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "dlog.h"
#include "ui/app.h"
#include "util/fs.h"

namespace ui {
namespace {

struct Range {
    float lo, hi;
};

constexpr float kPi = 3.14159265358979323846f;

constexpr std::array<Range, 9> kQ3Ranges{
    {{0, 2}, {0.1f, 3}, {0, 3}, {0, 2}, {0, 2}, {0, 2}, {0.2f, 3}, {0, 2}, {0, 2}}};
constexpr std::array<Range, 5> kS2Ranges{{{0, 1}, {0.2f, 3}, {0.2f, 2}, {0, 2}, {0.2f, 3}}};
constexpr std::array<Range, 29> kS3Ranges{
    {{0, 1},    {0.2f, 3},   {0, 3},        {0.2f, 2}, {0, 2},   {0.2f, 3}, {0, 24},      {0, 3},
     {0.5f, 2}, {0, 3},      {0, 2},        {0, 2},    {0, 2},   {0, 1},    {0.4f, 2.5f}, {0, 2},
     {0, 3},    {-kPi, kPi}, {0.05f, 1.3f}, {0, 2},    {0, 3},   {0, 1},    {0, 1},       {0.3f, 3},
     {0, 3},    {0, 3},      {0, 3},        {0, 2},    {0.3f, 2}}};
constexpr std::array<Range, 9> kL2Ranges{
    {{0, 3}, {0.5f, 2}, {0.2f, 3}, {0, 3}, {0, 3}, {0, 1}, {0, 2}, {0, 3}, {0.3f, 2}}};

// Clamps list positions [from, to) into the block when the list reaches `need` values.
void load_positions(std::vector<float>& block, const FloatList& list, std::span<const Range> ranges,
                    size_t need, size_t from, size_t to) {
    if (list.size() < need) return;
    for (size_t k = from; k < to && k < block.size(); ++k)
        block[k] = std::clamp(list[k], ranges[k].lo, ranges[k].hi);
}

// Moves a scene number saved under an older numbering to the current one.
size_t migrate_copper_mode(size_t mode, std::uint32_t version) {
    switch (version) {
        case 0:
            return mode >= 5 && mode <= 15 ? mode + 1 : mode;
        case 1:
            return mode >= 6 && mode <= 16 ? mode + 1 : mode;
        case 2:
            return mode >= 10 && mode <= 18 ? mode + 1 : mode;
        default:
            return mode;
    }
}

// A preset slot of an accepted length, completed to the block's length.
std::optional<FloatList> fill_slot(const std::optional<FloatList>& v, char scene) {
    if (!v) return std::nullopt;
    FloatList s = *v;
    switch (scene) {
        case 'q':
            if (s.size() != 9) return std::nullopt;
            return s;
        case 's':
            if (s.size() != 5) return std::nullopt;
            return s;
        case 'l':
            if (s.size() == 8) s.push_back(1.0f);
            if (s.size() != 9) return std::nullopt;
            return s;
        default:  // SEASCAPE 3
            if (s.size() != 13 && s.size() != 14 && s.size() != 29) return std::nullopt;
            if (s.size() == 13) s.push_back(0.0f);
            for (size_t k = s.size(); k < 29; ++k)
                s.push_back(kS3Default[k]);
            return s;
    }
}

PresetSlots fill_slots(const std::optional<PresetSlots>& p, char scene) {
    PresetSlots out;
    if (!p) return out;
    for (size_t k = 0; k < 3; ++k)
        out[k] = fill_slot((*p)[k], scene);
    return out;
}

}  // namespace

SavedState App::saved_state() const {
    SavedState s;
    // A file name that is not valid UTF-8 is not written (it would not open again); the
    // saved indices skip it.
    std::vector<std::optional<size_t>> written(tracks.size());
    s.tracks.reserve(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i];
        if (const auto* p = t.source.file()) {
            auto text = exact_text(*p);
            if (!text) {
                dlog::warn("[state] nom de fichier non UTF-8 non enregistré : {}", lossy_text(*p));
                continue;
            }
            written[i] = s.tracks.size();
            s.tracks.push_back(std::move(*text));
        } else {
            // Station entries are written with their station data once the radio subsystem
            // keeps it; without it the entry is written as the empty text, as for bytes in
            // memory and stream addresses.
            written[i] = s.tracks.size();
            s.tracks.emplace_back();
        }
    }
    if (valid(current)) s.current = written[*current];
    if (valid(selected)) s.selected = written[*selected];
    s.copper_mode = copper_mode;
    s.copper_v = 3;
    s.q3 = q3;
    s.q3_presets = q3_presets;
    s.s2 = s2;
    s.s2_presets = s2_presets;
    s.s3 = s3;
    s.s3_presets = s3_presets;
    s.l2 = l2;
    s.l2_presets = l2_presets;
    if (player) {
        s.eq_enabled = player->eq_enabled();
        s.eq_gains = player->eq_gains();
    } else {
        s.eq_enabled = eq_enabled;
    }
    s.eq_visible = eq_visible;
    s.volume = volume;
    s.transition = transition;
    s.last_pos = last_pos;
    s.fade_secs = fade_secs;
    s.normalize = normalize;
    s.target_lufs = target_lufs;
    s.norm_mode = norm_mode;
    s.norm_threads = norm_threads;
    s.lang = lang;
    s.ui_scale = ui_scale;
    s.history_min_secs = history_min_secs;
    s.vban_enabled = vban_enabled;
    s.vban_ips = vban_ips;
    s.vban_port = vban_port;
    s.vban_name = vban_name;
    s.vban_sr = vban_sr;
    s.vban_vol = vban_vol;
    s.vban_vol_lock = vban_vol_lock;
    s.source_name = source_name;
    s.source_loopback = source_loopback;
    s.source_dest = source_dest;
    s.source_vol = source_vol;
    s.local_out = local_out;
    s.radio_buffer_secs = radio_buffer_secs;
    s.vis_mode = vis_mode;
    s.vis_cutoff = vis_cutoff;
    s.vis_persist_secs = vis_persist_secs;
    s.vis_persist_floor = vis_persist_floor;
    s.vis_glow = vis_glow;
    if (rec_dir) s.rec_dir = lossy_text(*rec_dir);
    s.debug_log = debug_log;
    s.theme = theme;
    return s;
}

void App::save_state() {
    auto path = playlist_file();
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (state_set_aside) {
        // The unreadable file is kept aside (replacing an older one) rather than overwritten.
        auto bad = set_aside_path(*path);
        std::filesystem::rename(*path, bad, ec);
        if (ec && std::filesystem::exists(*path)) {
            dlog::warn("[state] {} ne peut être mis de côté ({}) — état non enregistré",
                       path->string(), ec.message());
            return;
        }
        dlog::warn("[state] fichier d'état illisible conservé sous {}", bad.string());
        state_set_aside = false;
    }
    std::string json;
    SavedState s = saved_state();
    try {
        json = dump_state(s);
    } catch (const std::exception&) {
        return;
    }
    auto t0 = std::chrono::steady_clock::now();
    (void)util::write_atomic(*path, json);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms > 20.0)
        dlog::info("[perf] save_state : {:.1f} ms ({} pistes, {} octets)", ms, s.tracks.size(),
                   json.size());
}

void App::restore_state() {
    auto r = read_state();
    if (r.unreadable) {
        state_set_aside = true;
        dlog::warn("[state] playlist.json illisible ({}) — valeurs par défaut", r.error);
    }
    if (r.state) restore_from(*r.state);
}

void App::restore_from(const SavedState& s) {
    // 1. Playlist entries. Saved indices follow their entry through skipped texts.
    std::vector<std::optional<size_t>> restored(s.tracks.size());
    tracks.reserve(tracks.size() + s.tracks.size());
    for (size_t k = 0; k < s.tracks.size(); ++k) {
        const std::string& text = s.tracks[k];
        if (text.rfind("radio:", 0) == 0) continue;  // station data needs the radio subsystem
        if (text.empty()) continue;
        std::filesystem::path p(text);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec)) continue;
        Track t;
        t.name = last_component(p);
        t.source.kind = TrackSource::File{std::move(p)};
        t.id = next_track_id++;
        restored[k] = tracks.size();
        tracks.push_back(std::move(t));
        if (track_loudness(tracks.size() - 1)) measured_ids.insert(tracks.back().id);
        if (tag_pool)
            (void)tag_pool->send(TagProbeJob{*tracks.back().source.file(), tracks.back().id});
    }
    auto map = [&](std::optional<std::uint64_t> v) -> std::optional<size_t> {
        if (!v || *v >= restored.size()) return std::nullopt;
        return restored[*v];
    };
    // 2. Current entry and position.
    current = map(s.current);
    selected = map(s.selected);
    last_pos = s.last_pos;
    if (current) {
        scroll_request = current;
        if (s.last_pos > 1.0) pending_seek = PendingSeek{*current, s.last_pos};
    }
    // 3. Scene number.
    copper_mode = s.copper_mode ? migrate_copper_mode(*s.copper_mode, s.copper_v) : 0;
    if (copper_mode >= 19) copper_mode = 0;
    // 4. Scene blocks.
    if (s.q3) {
        load_positions(q3, *s.q3, kQ3Ranges, 6, 0, 6);
        load_positions(q3, *s.q3, kQ3Ranges, 9, 6, 9);
    }
    if (s.s2) load_positions(s2, *s.s2, kS2Ranges, 5, 0, 5);
    if (s.s3) {
        load_positions(s3, *s.s3, kS3Ranges, 13, 0, 13);
        load_positions(s3, *s.s3, kS3Ranges, 14, 13, 14);
        load_positions(s3, *s.s3, kS3Ranges, 29, 14, 29);
    }
    if (s.l2) {
        load_positions(l2, *s.l2, kL2Ranges, 8, 0, 8);
        load_positions(l2, *s.l2, kL2Ranges, 9, 8, 9);
    }
    // 5. Preset slots.
    q3_presets = fill_slots(s.q3_presets, 'q');
    s2_presets = fill_slots(s.s2_presets, 's');
    s3_presets = fill_slots(s.s3_presets, '3');
    l2_presets = fill_slots(s.l2_presets, 'l');
    // 6. Equaliser.
    eq_enabled = s.eq_enabled;
    eq_visible = s.eq_visible;
    if (player) {
        player->eq_set_enabled(eq_enabled);
        if (s.eq_gains.size() == player->eq_gains().size()) player->eq_set_all(s.eq_gains);
    }
    // 7. Other settings.
    volume = std::clamp(s.volume, 0.0f, 1.0f);
    transition = std::min<std::uint8_t>(s.transition, 2);
    normalize = s.normalize;
    target_lufs = std::clamp(s.target_lufs, -30.0, -5.0);
    norm_mode = s.norm_mode != 0 ? 1 : 0;
    norm_threads = std::max<std::uint32_t>(s.norm_threads, 1);
    lang = s.lang != 0 ? 1 : 0;
    ui_scale = std::clamp(s.ui_scale, 0.8f, 2.0f);
    fade_secs = std::clamp(s.fade_secs, 1.0f, 5.0f);
    history_min_secs = std::clamp(s.history_min_secs, 0.0f, 60.0f);
    vban_enabled = s.vban_enabled;
    vban_ips = s.vban_ips;
    vban_port = s.vban_port == 0 ? 1 : s.vban_port;
    vban_name = first_chars(s.vban_name, 16);
    vban_sr = s.vban_sr == 44100 ? 44100 : 48000;
    vban_vol_lock = s.vban_vol_lock;
    vban_vol = std::clamp(s.vban_vol, 0.0f, 1.0f);
    radio_buffer_secs = std::clamp(s.radio_buffer_secs, 1.0f, 30.0f);
    source_name = s.source_name;
    source_loopback = s.source_loopback;
    source_dest = s.source_dest;
    source_vol = std::clamp(s.source_vol, 0.0f, 1.5f);
    local_out = s.local_out;
    vis_mode = std::min<std::uint8_t>(s.vis_mode, 3);
    vis_cutoff = std::clamp(s.vis_cutoff, 20.0f, 16000.0f);
    rec_dir = s.rec_dir ? std::optional<std::filesystem::path>(*s.rec_dir) : std::nullopt;
    vis_persist_secs = std::clamp(s.vis_persist_secs, 0.0f, 10.0f);
    vis_persist_floor = std::clamp(s.vis_persist_floor, 0.0f, 1.0f);
    vis_glow = std::clamp(s.vis_glow, 0.0f, 1.0f);
    vban_ips_text = vban_ips;
    vban_port_text = std::to_string(vban_port);
    vban_name_text = vban_name;
    // 8. Volume to the engine.
    if (player) player->set_volume(effective_volume());
    // 9. Debug log.
    debug_log = s.debug_log;
    dlog::set_enabled(debug_log);
    // 10. Theme.
    theme = s.theme;
    if (!is_builtin_name(theme.active) &&
        std::none_of(theme.user.begin(), theme.user.end(),
                     [&](const auto& u) { return u.first == theme.active; }))
        theme.active = "phosphore";
}

}  // namespace ui
