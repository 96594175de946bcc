#pragma once
// Premultiplied-alpha drawing inside an ImGui draw list: vertices added between
// begin_premultiplied and end_premultiplied carry premultiplied colours and are blended with
// (ONE, ONE_MINUS_SRC_ALPHA) instead of ImGui's straight alpha. Paint callbacks: they run when
// the window is rendered; a headless host records them only.

#include <imgui.h>

namespace host {

void begin_premultiplied(ImDrawList& dl);
void end_premultiplied(ImDrawList& dl);

}  // namespace host
