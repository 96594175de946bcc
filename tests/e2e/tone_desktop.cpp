/*
 * Runs the whole start inside the constructor and returns at the first step that fails, leaving
 * the reason in error_. app() must not be called until error() is seen empty, since app_ stays
 * null when a step before the launch fails.
 */
#include "e2e/tone_desktop.h"

#include <chrono>

namespace test {

using namespace std::chrono_literals;

ToneDesktop::ToneDesktop(const nlohmann::json& settings, bool window_manager)
    : state_(home_.path() / ".config" / "kavri" / "playlist.json") {
    if (!display_.ok()) {
        error_ = "Xvfb did not start";
        return;
    }
    if (window_manager && !wm_.emplace().ok()) {
        error_ = "openbox did not start";
        return;
    }
    if (!sink_.ok()) {
        error_ = "pactl could not add a null sink";
        return;
    }
    const auto tone =
        fixture("sine440_30s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=30"});
    // The three keys set below replace the same keys in settings; its other keys pass through.
    nlohmann::json state = settings;
    state["tracks"] = {tone.string()};
    state["selected"] = 0;
    state["local_out"] = sink_.description();
    write_file(state_, state.dump());

    app_ = std::make_unique<AppProcess>(home_.path());
    const auto main = find_window("Kavri", 60s);
    if (!main) {
        error_ = "no window titled Kavri: " + read_file(app_->stderr_path());
        return;
    }
    main_ = *main;
    if (!wait_past_splash(main_, 60s)) error_ = "splash not seen to end";
}

}  // namespace test
