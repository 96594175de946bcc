// Which body each secondary window draws.
#include "ui/app.h"

namespace ui {

// Routes a secondary window's drawing to the method that fills it, passing the host window on to
// just the Copper and Visualizer bodies. A value without a case draws nothing, which leaves that
// window an empty panel.
void App::draw_window_body(Win w, host::Window& hw) {
    switch (w) {
        case Win::Copper:
            draw_copper(hw);
            break;
        case Win::Help:
            draw_help();
            break;
        case Win::Setup:
            draw_setup();
            break;
        case Win::Radio:
            draw_radio();
            break;
        case Win::Visualizer:
            draw_visualizer(hw);
            break;
        case Win::Library:
            draw_library();
            break;
        case Win::History:
            draw_history();
            break;
        case Win::Theme:
            draw_theme();
            break;
        default:
            break;
    }
}

}  // namespace ui
