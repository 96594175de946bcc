// The setup window: every global setting, applied at once.
#include <imgui.h>

#include "ui/app.h"

namespace ui {

void App::draw_setup() {}

}  // namespace ui
