// The main window: display panel, transport row and playlist.
#include <imgui.h>

#include "ui/app.h"

namespace ui {

void App::draw_main_window() {
    const UiTexts& tx = t();
    if (ImGui::Button(tx.c(0))) win(Win::Setup).open = !win(Win::Setup).open;
    ImGui::SameLine();
    if (ImGui::Button("F2")) win(Win::Help).open = !win(Win::Help).open;
}

}  // namespace ui
