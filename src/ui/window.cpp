/*
 * Stores window places and sizes in window.json and decides, frame by frame, whether a window has
 * to be moved, resized or saved. Loading runs through parse_windows, which tries the versioned
 * form before the bare one and converts older units. sync_window compares the toolkit's report
 * with the slots its caller keeps, answers with commands in points at the current zoom, and hands
 * a real change to save_window. That save runs later on the shared file writer, so code that reads
 * the file flushes the writer first.
 */
#include "ui/window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dlog.h"
#include "util/file_writer.h"
#include "util/fs.h"
#include "util/json.h"

namespace ui::window {
namespace {

using Json = nlohmann::ordered_json;

// Time of the last emitted "[win]" line (ms since 1970); shared by every window.
int64_t g_win_log_ms = 0;

std::optional<Vec2> read_pair(const Json& j) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number())
        return std::nullopt;
    return Vec2{j[0].get<float>(), j[1].get<float>()};
}

std::optional<WindowState> read_state(const Json& j) {
    if (!j.is_object() || !j.contains("position") || !j.contains("inner_size")) return std::nullopt;
    auto p = read_pair(j["position"]);
    auto s = read_pair(j["inner_size"]);
    if (!p || !s) return std::nullopt;
    return WindowState{*p, *s};
}

WindowState divided(WindowState s, float k) {
    for (auto* v : {&s.position[0], &s.position[1], &s.inner_size[0], &s.inner_size[1]})
        *v /= k;
    return s;
}

// The current form: {"v": n, "windows": {...}} with no other top-level key.
std::optional<std::pair<uint32_t, WindowMap>> read_file_form(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    // Without a "v" key the version stays 0, which makes parse_windows divide the entries by the
    // start-up scale. An empty object is accepted too, as a file with no windows.
    uint32_t v = 0;
    WindowMap map;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "v") {
            if (!it->is_number_integer()) return std::nullopt;
            if (it->is_number_unsigned()) {
                auto n = it->get<uint64_t>();
                if (n > UINT32_MAX) return std::nullopt;
                v = static_cast<uint32_t>(n);
            } else {
                auto n = it->get<int64_t>();
                if (n < 0 || n > UINT32_MAX) return std::nullopt;
                v = static_cast<uint32_t>(n);
            }
        } else if (it.key() == "windows") {
            if (!it->is_object()) return std::nullopt;
            for (auto w = it->begin(); w != it->end(); ++w) {
                auto st = read_state(*w);
                // One malformed entry rejects the whole file form, whereas an entry that is merely
                // out of range passes here and is dropped alone by parse_windows.
                if (!st) return std::nullopt;
                map[w.key()] = *st;
            }
        } else {
            return std::nullopt;
        }
    }
    return std::make_pair(v, std::move(map));
}

int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::optional<std::filesystem::path> window_file() {
    auto dir = dlog::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "window.json";
}

// A NaN has to be caught here, because the min and clamp in capped let it through.
bool valid_window(const WindowState& s) {
    for (float v : {s.position[0], s.position[1], s.inner_size[0], s.inner_size[1]})
        if (!std::isfinite(v)) return false;
    return s.inner_size[0] >= 50.0f && s.inner_size[1] >= 50.0f;
}

WindowState capped(WindowState s) {
    for (float* v : {&s.inner_size[0], &s.inner_size[1]})
        *v = std::min(*v, kMaxExtent);
    for (float* v : {&s.position[0], &s.position[1]})
        *v = std::clamp(*v, -kMaxExtent, kMaxExtent);
    return s;
}

WindowState fit_to_screen(WindowState s, const std::optional<Rect>& bounds) {
    s = capped(s);
    if (!bounds) return s;
    // Room is left for the window's frame, as when a change of zoom restores a size.
    s.inner_size[0] = std::min(s.inner_size[0], std::max(50.0f, bounds->w - 16.0f));
    s.inner_size[1] = std::min(s.inner_size[1], std::max(50.0f, bounds->h - 48.0f));
    // The place is fitted last because it depends on the reduced size: on 1920x1080 bounds at the
    // origin, a 3000x2000 window shrinks to 1904x1032 and its x can then be at most 16.
    s.position[0] = fit_coord(s.position[0], s.inner_size[0], bounds->x, bounds->w);
    s.position[1] = fit_coord(s.position[1], s.inner_size[1], bounds->y, bounds->h);
    return s;
}

bool usable_window_text(std::string_view text) {
    auto parsed = util::parse_strict(text);
    if (!parsed) return false;
    return read_file_form(*parsed) || read_state(*parsed);
}

WindowMap parse_windows(std::string_view text, float startup_scale) {
    auto parsed = util::parse_strict(text);
    if (!parsed) return {};
    if (auto file = read_file_form(*parsed)) {
        auto& [v, map] = *file;
        WindowMap out;
        for (auto& [name, st] : map) {
            // Only version 0 is divided, and validity is judged on the result: at a start-up scale
            // of 2, a width of 90 becomes 45 and the entry is dropped.
            WindowState s = v == 0 ? divided(st, startup_scale) : st;
            if (valid_window(s)) out[name] = capped(s);
        }
        return out;
    }
    // The oldest form: one bare state, the main window's.
    if (auto st = read_state(*parsed); st && valid_window(*st))
        return WindowMap{{"main", capped(divided(*st, startup_scale))}};
    return {};
}

bool set_aside_unusable() {
    auto path = window_file();
    if (!path) return false;
    // Queued saves land first, so the text judged below is the latest and none of them recreates
    // the file after the rename.
    util::file_writer().flush();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec)) return false;
    auto text = util::read_file(*path);
    if (text && usable_window_text(*text)) return false;
    auto bad = *path;
    bad += ".bad";
    std::filesystem::rename(*path, bad, ec);
    if (ec) {
        dlog::warn("[win] {} inutilisable, mise de côté impossible : {}", path->string(),
                   ec.message());
        return false;
    }
    dlog::warn("[win] fichier de fenêtres inutilisable conservé sous {}", bad.string());
    return true;
}

WindowMap load_windows(float startup_scale) {
    auto path = window_file();
    if (!path) return {};
    util::file_writer().flush();  // the geometry of the last save, still queued or not
    auto text = util::read_file(*path);
    if (!text) return {};
    return parse_windows(*text, startup_scale);
}

std::string dump_windows(const WindowMap& map) {
    Json windows = Json::object();
    for (auto& [name, st] : map) {  // std::map: byte order of names
        // JSON has no NaN or infinity, so these are written as 0; a size written that way fails
        // valid_window at the next load, while a position is kept.
        auto num = [](float f) {
            return std::isfinite(f) ? Json(util::f32_for_json(f)) : Json(0.0);
        };
        windows[name] = Json{{"position", {num(st.position[0]), num(st.position[1])}},
                             {"inner_size", {num(st.inner_size[0]), num(st.inner_size[1])}}};
    }
    Json root = Json::object();
    root["v"] = 2;
    root["windows"] = std::move(windows);
    return root.dump(2);
}

// The edit also upgrades the file: older units are converted once and written back as version 2.
// Text in none of the forms parses to an empty map and would be replaced by this window alone, so
// set_aside_unusable has to run before the first save.
void save_window(const std::string& name, const WindowState& state, float startup_scale) {
    auto path = window_file();
    if (!path) return;
    // Read, changed and written on the writer thread, after the saves queued before.
    util::file_writer().edit(*path, [name, state, startup_scale](const std::string& old) {
        WindowMap map = parse_windows(old, startup_scale);
        map[name] = state;
        return dump_windows(map);
    });
}

// Keeps the window inside the span when it fits, otherwise centres it. With min 0 and span 1920, a
// size of 800 at 2500 moves to 1120, and a size of 2000 goes to -40.
float fit_coord(float v, float size, float min, float span) {
    if (span > size) return std::clamp(v, min, min + span - size);
    return min + (span - size) / 2.0f;
}

std::optional<Rect> screen_bounds(float scale, float startup_scale,
                                  const std::optional<VirtualScreen>& screen) {
    float s = scale > 0.01f ? scale : startup_scale;
    if (!screen) return std::nullopt;
    float w = screen->w / s, h = screen->h / s;
    if (!(w > 0 && h > 0)) return std::nullopt;
    return Rect{screen->x / s, screen->y / s, w, h};
}

// The 500 ms limit is shared, so a line that comes too soon is dropped, even when it concerns
// another window.
void win_log(std::string_view name, std::string_view message) {
    int64_t now = now_ms();
    if (now - g_win_log_ms <= 500) return;
    g_win_log_ms = now;
    dlog::info("[win] {} {}", name, message);
}

Commands sync_window(std::string_view name, const ViewportInfo& info,
                     const std::optional<VirtualScreen>& screen, float startup_scale,
                     Slots& slots) {
    Commands cmd;
    float z = info.zoom;
    if (!(z >= 0.01f)) z = 0.01f;

    // Full-screen geometry stays out of the slots, so the windowed place and size survive. The
    // zoom is still recorded, so a change made meanwhile does not trigger the restore below on
    // leaving.
    if (info.fullscreen.value_or(false)) {
        slots.zoom = z;
        return cmd;
    }
    if (info.outer && info.monitor_size &&
        std::fabs(info.outer->w - (*info.monitor_size)[0]) < 3.0f &&
        std::fabs(info.outer->h - (*info.monitor_size)[1]) < 3.0f) {
        win_log(name, fmt::format("plein écran détecté ({:.0f}x{:.0f}) : non persisté",
                                  info.outer->w * z, info.outer->h * z));
        slots.zoom = z;
        return cmd;
    }
    // Comes before the reported geometry is used, which would otherwise overwrite the size to
    // restore. A stored 900x600 at zoom 1.5 is requested as 600x400, and recording the new zoom
    // keeps the request from repeating next frame.
    if (slots.zoom && slots.position && slots.inner_size && std::fabs(z - *slots.zoom) > 0.01f) {
        auto& p = *slots.position;
        auto& s = *slots.inner_size;
        // The stored geometry in the new zoom: the window keeps its physical size and place.
        cmd.inner_size = Vec2{s[0] / z, s[1] / z};
        cmd.position = Vec2{p[0] / z, p[1] / z};
        win_log(name, fmt::format("zoom {:.2f}->{:.2f} -> restaure ({:.0f},{:.0f}) {:.0f}x{:.0f}",
                                  *slots.zoom, z, p[0], p[1], s[0], s[1]));
        slots.zoom = z;
        return cmd;
    }
    slots.zoom = z;
    if (info.minimized.value_or(false) || !info.outer || !info.inner) return cmd;

    Vec2 pos{info.outer->x * z, info.outer->y * z};
    Vec2 size{info.inner->w * z, info.inner->h * z};

    float s = info.native_ppp && *info.native_ppp > 0.01f ? *info.native_ppp : startup_scale;
    if (screen && screen->w / s > 0 && screen->h / s > 0) {
        // Dividing by s turns pixels into points at zoom 1, and by z into the unit of info.outer:
        // with s = 1 and z = 1.5, a 1920-pixel screen at the origin ends at 1280.
        float left = screen->x / s / z, top = screen->y / s / z;
        float right = (screen->x + screen->w) / s / z, bottom = (screen->y + screen->h) / s / z;
        const Rect& o = *info.outer;
        bool visible = o.x <= right && o.x + o.w >= left && o.y <= bottom && o.y + o.h >= top;
        if (!visible) {
            // The slots take the fitted place at once, in points at zoom 1, while the command is
            // divided by z.
            float nx = fit_coord(pos[0], o.w * z, screen->x / s, screen->w / s);
            float ny = fit_coord(pos[1], o.h * z, screen->y / s, screen->h / s);
            slots.position = Vec2{nx, ny};
            slots.inner_size = size;
            cmd.position = Vec2{nx / z, ny / z};
            return cmd;
        }
    }
    // The first geometry seen only becomes the reference; it is not saved.
    if (!slots.position || !slots.inner_size) {
        slots.position = pos;
        slots.inner_size = size;
        win_log(name, fmt::format("init ({:.0f},{:.0f}) {:.0f}x{:.0f} zoom={:.2f}", pos[0], pos[1],
                                  size[0], size[1], z));
        return cmd;
    }
    auto& sp = *slots.position;
    auto& ss = *slots.inner_size;
    // Compared with the last recorded geometry, not the previous frame, so a slow drag of 0.4
    // points a frame adds up and is saved at the third (1.2).
    if (std::fabs(pos[0] - sp[0]) > 1.0f || std::fabs(pos[1] - sp[1]) > 1.0f ||
        std::fabs(size[0] - ss[0]) > 1.0f || std::fabs(size[1] - ss[1]) > 1.0f) {
        slots.position = pos;
        slots.inner_size = size;
        save_window(std::string(name), WindowState{pos, size}, startup_scale);
        win_log(name, fmt::format("-> ({:.0f},{:.0f}) {:.0f}x{:.0f} zoom={:.2f}", pos[0], pos[1],
                                  size[0], size[1], z));
    }
    return cmd;
}

}  // namespace ui::window
