#pragma once
// The start most end-to-end window tests share: an X server of the test's own (with openbox
// when asked), a null sink of its own, a fresh HOME whose playlist holds a 30-s 440 Hz tone
// played on that sink, the built player started there and its main window past the splash.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "e2e/app_process.h"
#include "e2e/private_sink.h"
#include "e2e/x11.h"
#include "support.h"

namespace test {

class ToneDesktop {
  public:
    // settings: more playlist.json keys beside the tone, "selected" and "local_out".
    explicit ToneDesktop(const nlohmann::json& settings = nlohmann::json::object(),
                         bool window_manager = false);
    ToneDesktop(const ToneDesktop&) = delete;
    ToneDesktop& operator=(const ToneDesktop&) = delete;

    // Empty once the main window is past its splash; else what did not start.
    const std::string& error() const { return error_; }
    const PrivateSink& sink() const { return sink_; }
    const std::filesystem::path& state() const { return state_; }
    unsigned long main_window() const { return main_; }
    std::string main_id() const { return std::to_string(main_); }
    const AppProcess& app() const { return *app_; }

  private:
    PrivateDisplay display_;
    std::optional<WindowManager> wm_;
    PrivateSink sink_;
    TempDir home_;
    std::filesystem::path state_;
    std::unique_ptr<AppProcess> app_;
    unsigned long main_ = 0;
    std::string error_;
};

}  // namespace test
