#pragma once
// The rig's App driven through whole frames of a headless window: the work step, then the
// drawing step, with keys and the pointer injected the way the window system delivers them.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/host.h"
#include "ui/main_window.h"
#include "ui/rig.h"

namespace test {

inline host::FontOptions app_font_options() {
    host::FontOptions f;
    f.fonts = ui::app_fonts();
    return f;
}

struct Screen {
    Rig rig;
    host::Headless h;
    ui::App& app;

    // entries: a.mp3, b.mp3, … (at most 26); more are named t0000.mp3, t0001.mp3, …
    explicit Screen(int entries = 3, ImVec2 size = {600, 600})
        : rig(std::min(entries, 26)), h(size, app_font_options()), app(rig.app) {
        std::vector<std::filesystem::path> more;
        for (int k = 26; k < entries; ++k)
            more.push_back(rig.file(fmt::format("t{:04}.mp3", k)));
        app.push_tracks(more);
        rig.eng->clear();
        app.apply_theme();  // the program's style, as at start-up
        // The first drawn frame sizes the window to the size to restore.
        app.main_restore_size = {size.x, size.y};
        frame();
        frame();  // the panels take the heights measured in the first frame
    }

    host::Window& main() { return h.main(); }

    void frame() {
        h.frame([&](host::Frame& f) {
            app.logic(f);
            app.ui(f);
        });
    }

    // A key press as the window system sends it: the press, the character it typed (if any),
    // the release; then one frame.
    void key(host::Key k, int mods = 0, std::string typed = "") {
        h.key(main(), k, host::KeyAction::Press, mods);
        if (!typed.empty()) h.text(main(), typed);
        h.key(main(), k, host::KeyAction::Release, mods);
        frame();
    }

    // The rectangle of the visible row showing playlist index i (from the last frame).
    std::optional<host::Rect> row(size_t i) const {
        for (const auto& [v, r] : app.main_view.row_rects)
            if (v == i) return r;
        return std::nullopt;
    }
    static ImVec2 centre(const host::Rect& r) {
        return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2};
    }

    // Closes a secondary window and brings it up again with this client size (points at the
    // current interface size), as the window file would place it; the window, once up.
    host::Window* reopen(ui::Win win, ImVec2 size) {
        app.win(win).open = false;
        frame();
        const float z = app.settings.ui_scale;
        app.win(win).geom.inner_size = ui::window::Vec2{size.x * z, size.y * z};
        app.win(win).open = true;
        frame();
        frame();
        return h.window(ui::spec_of(win).id);
    }

    void click(ImVec2 at, int button = 0) {
        h.mouse_move(main(), at);
        frame();
        h.mouse_button(main(), button, true);
        frame();
        h.mouse_button(main(), button, false);
        frame();
    }
    void double_click(ImVec2 at, int button = 0) {
        h.mouse_move(main(), at);
        frame();
        for (int k = 0; k < 2; ++k) {
            h.mouse_button(main(), button, true);
            frame();
            h.mouse_button(main(), button, false);
            frame();
        }
    }
};

}  // namespace test
