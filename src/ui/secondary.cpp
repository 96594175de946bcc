/*
 * Turns sizes and places kept at zoom 1 into points at the current zoom, for the secondary windows
 * and for the splash. Saved geometry is first copied into the window slots, which describe_window
 * reads when a window comes up. The splash step keeps what it learns in SplashState across calls,
 * so its target does not drift as the window shrinks and moves.
 */
#include "ui/secondary.h"

#include <algorithm>
#include <cmath>

namespace ui {

WinDescription describe_window(const WinSpec& spec, SecondaryWindow& w, std::string_view title,
                               bool fullscreen, bool comes_up, float zoom, float system_scale,
                               const std::optional<window::VirtualScreen>& screen) {
    WinDescription d;
    d.title = title;
    d.min_size = spec.min_size;
    d.fullscreen = fullscreen;
    if (!comes_up) return d;
    // A zoom seen while the window was last up would make the per-frame check put it back at
    // its saved, unfitted place.
    w.geom.zoom.reset();
    float z = std::max(zoom, 0.01f);
    window::Vec2 inner = spec.default_size;
    // Only the saved size is divided, since the default is already in points: a saved 640 at zoom
    // 2 gives 320.
    if (w.geom.inner_size) inner = {(*w.geom.inner_size)[0] / z, (*w.geom.inner_size)[1] / z};
    d.inner_size = inner;
    if (w.geom.position) {
        float s = std::max(system_scale, 0.01f);
        window::Vec2 p = *w.geom.position;
        // The fit works at zoom 1, so z * inner undoes the division above and the screen is
        // divided by the system scale. With no screen, or an empty one, the saved position is kept
        // unfitted.
        if (screen && screen->w / s > 0 && screen->h / s > 0) {
            p[0] = window::fit_coord(p[0], z * inner[0], screen->x / s, screen->w / s);
            p[1] = window::fit_coord(p[1], z * inner[1], screen->y / s, screen->h / s);
        }
        d.position = window::Vec2{p[0] / z, p[1] / z};
    }
    return d;
}

void restore_saved_geometry(const window::WindowMap& saved,
                            std::array<SecondaryWindow, kWinCount>& windows) {
    for (Win w : {Win::Copper, Win::Library, Win::History, Win::Radio}) {
        auto it = saved.find(std::string(spec_of(w).key));
        if (it == saved.end()) continue;
        window::Slots& slots = windows[static_cast<size_t>(w)].geom;
        slots.position = it->second.position;
        slots.inner_size = it->second.inner_size;
    }
}

window::Vec2 at_zoom(window::Vec2 size, float zoom) {
    const float z = std::max(zoom, 0.01f);
    return {size[0] / z, size[1] / z};
}

window::Vec2 main_restore_points(window::Vec2 restore_size, float zoom) {
    // The minimum applies before the division, so at zoom 2 a width of 300 becomes 400, then 200
    // points.
    return at_zoom(
        {std::max(restore_size[0], kMainMinSize[0]), std::max(restore_size[1], kMainMinSize[1])},
        zoom);
}

SplashCommands splash_step(const SplashInput& in, SplashState& st) {
    const window::Vec2 r = main_restore_points(in.restore_size, in.zoom);
    // Latched once, because later outer positions may be the splash's own.
    if (!st.restore_position) {
        if (in.outer)
            st.restore_position = window::Vec2{in.outer->x, in.outer->y};
        else if (in.monitor_size)
            st.restore_position = window::Vec2{((*in.monitor_size)[0] - r[0]) / 2,
                                               ((*in.monitor_size)[1] - r[1]) / 2};
    }
    window::Vec2 area = r;
    if (st.start_size) {
        area = *st.start_size;
    } else if (in.inner_size) {
        // A size within 10 of the splash on both axes may be the splash itself, so it is not
        // recorded as the starting size.
        if (std::fabs((*in.inner_size)[0] - kSplashSize[0]) > 10 ||
            std::fabs((*in.inner_size)[1] - kSplashSize[1]) > 10) {
            st.start_size = *in.inner_size;
            area = *st.start_size;
        }
    }
    std::optional<window::Vec2> target;
    if (st.restore_position)
        target = window::Vec2{(*st.restore_position)[0] + (area[0] - kSplashSize[0]) / 2,
                              (*st.restore_position)[1] + (area[1] - kSplashSize[1]) / 2};
    auto near_target = [&] {
        // Without a reported outer rectangle the move is requested again on each call.
        if (!target || !in.outer) return false;
        return std::hypot(in.outer->x - (*target)[0], in.outer->y - (*target)[1]) <= 4.0f;
    };
    SplashCommands cmd;
    if (in.inner_size && std::fabs((*in.inner_size)[0] - kSplashSize[0]) <= 2 &&
        std::fabs((*in.inner_size)[1] - kSplashSize[1]) <= 2) {
        if (target && !near_target()) cmd.move_to = target;
        return cmd;
    }
    cmd.set_size = true;
    if (target && !near_target()) cmd.move_to = target;
    return cmd;
}

}  // namespace ui
