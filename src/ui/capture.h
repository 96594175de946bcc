#pragma once
// The window-free state of output routing and the capture source (capture.cpp).

#include <optional>
#include <string>
#include <vector>

#include "source.h"

namespace ui {

struct CaptureState {
    std::vector<source::SourceInfo> sources;  // listed once at start-up; empty on failure
    std::optional<std::string> source_error;  // why the saved capture source was not applied
};

}  // namespace ui
