// The frame loop: the work step (logic) and the drawing step (ui), once per frame on the UI
// thread, in that order.
#include <cmath>

#include "backend.h"
#include "dlog.h"
#include "library.h"
#include "pattern.h"
#include "pools.h"
#include "ui/app.h"
#include "ui/widgets.h"
#include "util/file_writer.h"

namespace ui {
namespace {

// Takes in finished background work, advances playback, then draws either the splash or the main
// window and its open secondary windows. Window geometry goes round a loop: host readings are
// converted for the window module, and the commands it returns are applied to the native window.
// Playback state is shared by both steps, with the work step moving the player on and the drawing
// step deriving the shown position and saving it from time to time. Branches that need another
// frame ask for it themselves, with a delay that suits them. Both steps add their timings to
// shared statistics, which are logged after every 120 fully drawn frames.
double ms_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Corner pairs become origin plus size: a rectangle from (100, 50) to (900, 650) turns into 100,
// 50, 800, 600. Rectangles and a monitor size the host does not report stay unset instead of
// becoming zero.
window::ViewportInfo to_geometry(const host::Window& w) {
    const auto& i = w.info();
    window::ViewportInfo v;
    auto rect = [](const host::Rect& r) {
        return window::Rect{r.min.x, r.min.y, r.width(), r.height()};
    };
    if (i.outer_rect) v.outer = rect(*i.outer_rect);
    if (i.inner_rect) v.inner = rect(*i.inner_rect);
    v.native_ppp = i.native_pixels_per_point;
    v.minimized = i.minimized;
    v.fullscreen = i.full_screen;
    if (i.monitor_size) v.monitor_size = window::Vec2{i.monitor_size->x, i.monitor_size->y};
    v.zoom = w.zoom_factor();
    return v;
}

// Absent commands leave that side of the window untouched, so an empty set changes nothing.
void apply(host::Window& w, const window::Commands& c) {
    if (c.inner_size) w.set_inner_size({(*c.inner_size)[0], (*c.inner_size)[1]});
    if (c.position) w.set_outer_position({(*c.position)[0], (*c.position)[1]});
}

}  // namespace

// Called from logic once the splash deadline has passed; until then ui sizes and places the main
// window through splash_step.
void App::sync_main_geometry(host::Window& main) {
    apply(main,
          window::sync_window("main", to_geometry(main), virtual_screen, startup_scale, main_geom));
}

void App::logic(host::Frame& frame) {
    auto t0 = now();
    frame.set_pixels_per_point(settings.ui_scale);
    // The scenes' GPU programs are built once the first frame is on screen (compiling them
    // takes a while with a software rasteriser), the main window's GL context current.
    if (scenes.drawn_once && !std::exchange(scenes.gpu_tried, true))
        scenes.gpu_scenes = pattern::init(scenes.patterns);
    if (style_pending) {
        frame.set_style(style);
        style_pending = false;
    }

    // The queues are drained before playback_step, so the step works with the results that have
    // arrived by this frame.
    take_norm_results();
    take_tag_results();
    take_lib_scan_results();
    take_lib_index();
    take_folder_scan_msgs();
    take_refresh_msgs();
    take_repair_msgs();
    take_preload_replies();
    take_store_replies();
    take_radio_events();
    // A cancelled picker sends an empty list, which also passes through push_tracks.
    while (auto paths = added_files_rx.try_recv())
        push_tracks(*paths);
    stream_watchdog();

    host::Window& main = frame.main();
    if (now() >= splash_deadline) sync_main_geometry(main);
    if (!main.dropped_files().empty()) handle_dropped_files(main.dropped_files());

    if (player->has_track() && !player->is_stopped() && !player->is_paused()) {
        // This step can end or stop the track, which is why the same three conditions are tested
        // again before another frame is requested.
        playback_step();
        // Nothing drawn (iconified, no other window): the next step comes when playback
        // needs it rather than at the drawing rate.
        if (player->has_track() && !player->is_stopped() && !player->is_paused())
            frame.request_repaint_after(frame.drawing() ? std::chrono::milliseconds(16)
                                                        : hidden_play_wait());
    } else {
        // Cleared while nothing plays, so no tick from before a pause is left over when playback
        // resumes.
        playback.last_tick.reset();
    }
    // Asked for even when nothing is drawn or playback is paused: ui still runs transition_step on
    // a hidden frame, and a fade would otherwise advance at the slower hidden rate.
    if (wav_recording() || playback.trans.phase != Phase::Idle)
        frame.request_repaint_after(std::chrono::milliseconds(16));
    if (recorder_follow_up()) frame.request_repaint_after(std::chrono::milliseconds(16));
    // A capture device that died goes after the stream recorder had its step.
    if (supervise_capture()) frame.request_repaint_after(std::chrono::milliseconds(16));

    stats.logic_ms += ms_since(t0, now());
    stats.logic_n += 1;
}

void App::take_tag_results() {
    while (auto done = tag_rx.try_recv()) {
        // Results are matched by id, not by position, since the playlist may have changed while
        // the tags were being read. A track that has gone is skipped.
        auto i = index_of_id(done->id);
        if (!i) continue;
        Track& t = playlist.tracks[*i];
        // Must be read before the next line overwrites the duration; it limits the library write
        // below to a duration that was not known before.
        bool had_duration = t.duration.has_value();
        t.duration = done->duration;
        t.artist = done->artist;
        t.title = done->title;
        t.album = done->album;
        t.rg_track = done->rg_track;
        t.rg_album = done->rg_album;
        if (!had_duration && t.duration && library) {
            if (const auto* path = t.source.file()) {
                // A path that exact_text cannot express yields nothing, and its duration is then
                // not stored in the library.
                if (auto text = exact_text(*path)) {
                    // The job carries its own copies of the library handle, path text and
                    // duration, so it does not depend on the track staying in the playlist.
                    util::file_writer().call(
                        [store = library, text = std::move(*text), secs = t.duration] {
                            (void)store->set_duration(text, secs);
                        });
                }
            }
        }
    }
}

void App::ui(host::Frame& frame) {
    host::Window& main = frame.main();
    // logic reads this flag on the next frame to build the scenes' GPU programs. It marks the
    // attempt as made at the same time, so a failed build is not tried again.
    scenes.drawn_once = true;
    auto t_now = now();
    if (t_now < splash_deadline) {
        // The floor keeps a zero zoom out of the size conversions.
        float z = std::max(main.zoom_factor(), 0.01f);
        SplashInput in;
        in.restore_size = main_restore_size;
        in.zoom = z;
        if (auto& o = main.info().outer_rect)
            in.outer = window::Rect{o->min.x, o->min.y, o->width(), o->height()};
        if (auto& i = main.info().inner_rect) in.inner_size = window::Vec2{i->width(), i->height()};
        if (auto& m = main.info().monitor_size) in.monitor_size = window::Vec2{m->x, m->y};
        auto cmd = splash_step(in, splash);
        if (cmd.set_size) {
            // The minimum goes first, so the splash size requested next is not below the limit in
            // force.
            main.set_min_inner_size({kSplashSize[0], kSplashSize[1]});
            main.set_inner_size({kSplashSize[0], kSplashSize[1]});
        }
        if (cmd.move_to) main.set_outer_position({(*cmd.move_to)[0], (*cmd.move_to)[1]});
        // Auto-repeats are left out: a key held through the splash acts once.
        for (const auto& e : main.take_events())
            if (e.kind != host::InputEvent::Kind::Key || e.action != host::KeyAction::Repeat)
                main_view.splash_events.push_back(e);
        if (frame.drawing()) {
            prepare_logo(main);
            if (host::begin_full_panel("kavri_splash", {24, 24}, IM_COL32(245, 246, 250, 255)))
                show_splash();
            // ImGui needs End after Begin even when Begin returned false, so it stands outside the
            // condition.
            ImGui::End();
        }
        // About 30 frames a second, which also lets the end of the splash be noticed when no input
        // arrives.
        frame.request_repaint_after(std::chrono::milliseconds(33));
        return;
    }
    if (splash_logo.tex) release_logo(main);
    if (!main_view.splash_events.empty()) {
        for (const auto& e : main.take_events())
            main_view.splash_events.push_back(e);
        // The held events come first and this frame's are appended after them, so handle_keys
        // further down gets them in the order they were typed.
        main.requeue_events(main_view.splash_events);
        // Emptied so that the events are replayed once.
        main_view.splash_events = {};
    }
    if (!geometry_restored) {
        // The saved place and size are applied on the first frame after the splash only; later
        // frames leave the window to the user and to sync_main_geometry.
        geometry_restored = true;
        float z = std::max(main.zoom_factor(), 0.01f);
        if (splash.restore_position)
            main.set_outer_position({(*splash.restore_position)[0], (*splash.restore_position)[1]});
        const window::Vec2 min = at_zoom(kMainMinSize, z);
        main.set_min_inner_size({min[0], min[1]});
        // Remembering the zoom here keeps the check below from setting the same minimum again in
        // this frame.
        min_size_zoom = z;
        const window::Vec2 size = main_restore_points(main_restore_size, z);
        main.set_inner_size({size[0], size[1]});
    }
    // The smallest size keeps its physical size when the interface size changes.
    if (const float z = std::max(main.zoom_factor(), 0.01f); z != min_size_zoom) {
        const window::Vec2 min = at_zoom(kMainMinSize, z);
        main.set_min_inner_size({min[0], min[1]});
        min_size_zoom = z;
    }
    // prev_draw is unset on the first frame, so the time spent on the splash is not reported as a
    // gap.
    if (prev_draw && t_now - *prev_draw > std::chrono::milliseconds(500))
        dlog::info("[perf] frame gap : {:.0f} ms", ms_since(*prev_draw, t_now));
    prev_draw = t_now;
    auto t_draw = t_now;

    auto t = now();
    transition_step();
    handle_keys(main);
    stats.fade_ms += ms_since(t, now());
    t = now();
    // Placed after the transition and the keys, so whatever they did to the player is in the
    // position shown this frame.
    position_display();
    stats.pos_ms += ms_since(t, now());
    // An iconified main window shows nothing: its panels and the spectrum (unless a scene or
    // the visualizer shows it) are left out until it comes back.
    const bool hidden = main.info().minimized.value_or(false);
    t = now();
    if (!hidden || win(Win::Copper).open || win(Win::Visualizer).open) update_spectrum();
    stats.spec_ms += ms_since(t, now());
    // Stands before the drawing test, so the phases move on even while nothing is visible.
    advance_scene_phases();
    // Iconified with no other window open: nothing to draw this frame.
    if (!frame.drawing()) return;

    // Web-server mode: the panel alone, no secondary window, no frame statistics.
    if (web.websrv) {
        if (host::begin_full_panel("kavri_websrv", {0, 0}, to_u32(palette().bg)))
            show_websrv_panel();
        ImGui::End();
        return;
    }

    // The panels time themselves (disp, transp, center).
    if (host::begin_full_panel("kavri_main", {0, 0}) && !hidden) draw_main_window();
    // The panel is begun before hidden is tested, so this End has its Begin even when the main
    // window's content is left out.
    ImGui::End();
    if (main_view.main_relayout) main.request_repaint_after(std::chrono::milliseconds(0));

    auto t_center = now();
    for (size_t i = 0; i < kWinCount; ++i) {
        // The loop index is cast straight to Win, so its values must run from 0 to kWinCount - 1
        // without gaps; spec_of, win and window_descs rely on the same numbering.
        Win w = static_cast<Win>(i);
        if (!win(w).open) continue;
        auto tw = now();
        host_window(frame, w);
        if (w == Win::Copper) stats.copper_ms += ms_since(tw, now());
    }
    stats.center_ms += ms_since(t_center, now());
    // Splash, web-server and undrawn frames return earlier, so they do not enter these statistics.
    record_frame_stats(ms_since(t_draw, now()));
}

void App::host_window(host::Frame& frame, Win w) {
    const WinSpec& spec = spec_of(w);
    SecondaryWindow& sw = win(w);
    // Whatever opened the window, it gets its place and size when its native window is made.
    auto d = describe_window(
        spec, sw, t()[spec.title_text], w == Win::Copper && scenes.copper_fullscreen,
        !frame.has_window(spec.id), frame.zoom_factor(), startup_scale, virtual_screen);
    host::WindowDesc& desc = window_descs[static_cast<size_t>(w)];
    // The description is kept from frame to frame, and an unchanged title is not copied again.
    if (desc.title != d.title) desc.title.assign(d.title);
    desc.min_inner_size = {d.min_size[0], d.min_size[1]};
    // Size and position are cleared because the description persists: a value given when the
    // window was made would otherwise be sent again on later frames and undo the user's moving or
    // resizing.
    desc.inner_size.reset();
    desc.position.reset();
    if (d.inner_size) desc.inner_size = ImVec2{(*d.inner_size)[0], (*d.inner_size)[1]};
    if (d.position) desc.position = ImVec2{(*d.position)[0], (*d.position)[1]};
    desc.full_screen = d.fullscreen;
    // Two words of capture: the body is stored in the std::function itself, not on the heap.
    frame.show_window(spec.id, desc, [this, w](host::Window& hw) {
        // Looked up again instead of captured, which keeps the lambda down to this and w.
        const WinSpec& spec = spec_of(w);
        SecondaryWindow& sw = win(w);
        if (w == Win::Copper) {
            copper_shortcuts(hw);
            handle_keys(hw);
        }
        if (hw.close_requested()) {
            // The body is still drawn in this call; the loop in ui skips the window from the next
            // frame on.
            sw.open = false;
            // Without this the scene window would come back full screen when reopened.
            if (w == Win::Copper) scenes.copper_fullscreen = false;
            if (!spec.close_log.empty()) dlog::info("{}", spec.close_log);
        }
        apply(hw, window::sync_window(spec.key, to_geometry(hw), virtual_screen, startup_scale,
                                      sw.geom));
        if ((w == Win::Library || w == Win::Copper) && !hw.dropped_files().empty())
            handle_dropped_files(hw.dropped_files());
        if (w == Win::History) history_handle_keys(hw);
        // The scene window is drawn edge to edge.
        const ImVec2 padding = w == Win::Copper ? ImVec2(0, 0) : ImVec2(8, 8);
        // The id is passed as a bare pointer, so its text must be null-terminated.
        if (host::begin_full_panel(spec.id.data(), padding)) draw_window_body(w, hw);
        ImGui::End();
        hw.request_repaint_after(std::chrono::milliseconds(spec.repaint_ms));
    });
}

void App::position_display() {
    auto dur = player->duration();
    double d = dur ? std::chrono::duration<double>(*dur).count() : 0.0;
    // With an unknown duration there is no upper limit, so a live stream's time can keep growing.
    auto cap = [&](double v) { return d > 0 ? std::min(v, d) : v; };
    bool has = player->has_track();
    if (!has || player->is_stopped() || player->is_paused()) {
        playback.pos_anchor.reset();
        double p = std::chrono::duration<double>(player->position()).count();
        playback.displayed_pos = static_cast<float>(cap(p));
        // A stopped or empty player leaves last_pos as it was, so stopping does not overwrite the
        // saved position with the player's own.
        if (has && !player->is_stopped()) settings.last_pos = playback.displayed_pos;
        return;
    }
    auto t = now();
    double real = std::chrono::duration<double>(player->position()).count();
    // The shown time runs on the clock between frames: 10.000 s shown and 16 ms elapsed gives
    // 10.016 s. The position slider sets the same two fields after a seek, so the count goes on
    // from the chosen place.
    double e = playback.pos_anchor
                   ? playback.displayed_pos +
                         std::chrono::duration<double>(t - *playback.pos_anchor).count()
                   : real;
    // Small differences are ignored to keep the display smooth. Against 10.016 s, a player at 10.2
    // s changes nothing, while one at 10.9 s is more than half a second off and is taken over.
    if (std::fabs(real - e) > 0.5) e = real;
    playback.displayed_pos = static_cast<float>(cap(e));
    playback.pos_anchor = t;
    settings.last_pos = playback.displayed_pos;
    // Saves at once on the first playing frame, then at most about every five seconds, so an
    // abrupt exit loses little of the position.
    if (!last_periodic_save || t - *last_periodic_save > std::chrono::seconds(5)) {
        last_periodic_save = t;
        save_state();
    }
}

void App::record_frame_stats(double ms) {
    auto t = now();
    stats.ui_ms += ms;
    stats.ui_n += 1;
    if (!stats.start) stats.start = t;
    stats.frames += 1;
    stats.sum_ms += ms;
    stats.max_ms = std::max(stats.max_ms, ms);
    // The one-second spacing keeps a run of slow frames from flooding the log.
    if (ms > 50.0 && t - stats.last_slow > std::chrono::seconds(1)) {
        stats.last_slow = t;
        dlog::info("[perf] frame lente : {:.1f} ms", ms);
    }
    // The mean divides by a fixed 120, so it holds only because the sums are reset after each
    // report: 720 ms over the period gives 6.00 ms. The logic and ui times are printed as totals,
    // with their counts beside them.
    if (stats.frames % 120 == 0) {
        double secs = std::chrono::duration<double>(t - *stats.start).count();
        dlog::info(
            "[perf] {:.0f} s : {} frames | moy {:.2f} ms, max {:.1f} ms | logic {:.2f} ms ({}), ui "
            "{:.2f} ms ({}), lib {:.2f} ms ({}), playlist {:.2f} ms ({})",
            secs, stats.frames, stats.sum_ms / 120.0, stats.max_ms, stats.logic_ms, stats.logic_n,
            stats.ui_ms, stats.ui_n, stats.lib_ms, stats.lib_n, stats.playlist_ms,
            stats.playlist_n);
        dlog::info(
            "[perf]   ui décomp : fade {:.2f}, pos {:.2f}, spec {:.2f}, disp {:.2f}, transp "
            "{:.2f}, center {:.2f}, copper {:.2f} ms",
            stats.fade_ms, stats.pos_ms, stats.spec_ms, stats.disp_ms, stats.transp_ms,
            stats.center_ms, stats.copper_ms);
        stats.reset_accumulators();
    }
}

}  // namespace ui
