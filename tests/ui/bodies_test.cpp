// Every secondary window draws its body: opened through its flag, the window holds more than
// its background after a few frames.
#include <gtest/gtest.h>

#include <imgui.h>

#include "ui/screen.h"

namespace {

// Vertices the window drew in its last frame (its background alone is one rectangle).
int drawn_vertices(host::Window& w) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    const ImDrawData* dd = ImGui::GetDrawData();
    const int n = dd && dd->Valid ? dd->TotalVtxCount : 0;
    ImGui::SetCurrentContext(prev);
    return n;
}

}  // namespace

TEST(SecondaryBodies, EveryWindowDrawsItsBody) {
    for (uint8_t lang : {0, 1}) {
        for (size_t i = 0; i < ui::kWinCount; ++i) {
            const auto w = static_cast<ui::Win>(i);
            test::Screen s(3);
            s.app.settings.lang = lang;
            s.app.win(w).open = true;
            for (int k = 0; k < 3; ++k)
                s.frame();
            host::Window* hw = s.h.window(ui::spec_of(w).id);
            ASSERT_NE(hw, nullptr) << ui::spec_of(w).key;
            const int n = drawn_vertices(*hw);
            EXPECT_GT(n, 50) << ui::spec_of(w).key << " opens blank (lang " << int(lang) << ")";
        }
    }
}
