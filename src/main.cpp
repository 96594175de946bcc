// Entry point: panic log, debug log, the main window's options, then the window host's loop.
#include <curl/curl.h>

#include <cstdio>

#include "dlog.h"
#include "host/host.h"
#include "radio/directory.h"
#include "radio/tasks.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/scenes.h"
#include "ui/secondary.h"
#include "ui/state.h"
#include "ui/texts.h"
#include "ui/window.h"
#include "util/fs.h"
#include "util/panic.h"
#include "util/quit_signals.h"

int main() {
    util::install_panic_hook(dlog::config_dir());
    // libcurl's global state, before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dlog::init();
    // SIGTERM and SIGINT close the main window the way its close button does.
    util::QuitSignals quit_signals([] { host::request_quit(); });
    // Temporary files of saves cut short by a killed process.
    if (auto dir = dlog::config_dir()) {
        if (size_t n = util::remove_stale_temps(*dir, {"playlist.json", "window.json"}))
            dlog::info("[state] {} fichier(s) temporaire(s) abandonné(s) supprimé(s)", n);
    }
    ui::window::set_aside_unusable();

    host::MainOptions options;
    options.title = "Kavri";
    float scale = host::system_scale();
    // The window is made at the interface size the first frame sets: sizes and the position
    // are given in points at that zoom, so the window keeps its physical size.
    const float ppp = ui::saved_ui_scale();
    const float zoom = ppp / scale;
    options.pixels_per_point = ppp;
    ui::window::Vec2 restore = ui::kMainMinSize;
    auto saved = ui::window::load_windows(scale);
    if (auto it = saved.find("main"); it != saved.end()) {
        std::optional<ui::window::VirtualScreen> screen;
        if (auto vs = host::virtual_screen())
            screen = ui::window::VirtualScreen{vs->min.x, vs->min.y, vs->width(), vs->height()};
        // Size and place as the screens can show them.
        const auto st =
            ui::window::fit_to_screen(it->second, ui::window::screen_bounds(scale, scale, screen));
        restore = st.inner_size;
        options.position = ImVec2{st.position[0] / zoom, st.position[1] / zoom};
    }
    const auto inner = ui::main_restore_points(restore, zoom);
    options.inner_size = {inner[0], inner[1]};
    const auto min = ui::at_zoom(ui::kMainMinSize, zoom);
    options.min_inner_size = {min[0], min[1]};
    options.fonts.fonts = ui::app_fonts();
    for (uint8_t lang : {0, 1})
        for (auto text : ui::tr(lang).text)
            options.fonts.glyph_text.append(text);
    options.fonts.glyph_text.append(ui::scene_glyph_text());

    auto status = host::run(
        options, [&options](host::Creation& c) -> util::Result<std::unique_ptr<host::App>> {
            auto app = ui::App::create(c, radio::DirectoryConfig{});
            if (!app) return util::err(app.error());
            // The saved place the window was opened at is where it goes back after the splash.
            if (options.position)
                app.value()->splash.restore_position =
                    ui::window::Vec2{options.position->x, options.position->y};
            return std::unique_ptr<host::App>(std::move(app.value()));
        });
    // Radio threads end within a second of the shut-down flag; libcurl is cleaned up only
    // once none runs.
    const bool radio_done = radio::wait_tasks(std::chrono::seconds(2));
    if (radio_done) curl_global_cleanup();
    if (!status) {
        dlog::eprintln(status.error());
        return 1;
    }
    return 0;
}
