// The help window: keys, mouse gestures and a short guide, in the current language.
#include <imgui.h>

#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/widgets.h"

namespace ui {

// Draws the help text inside one scrolling child, walking a table of text numbers so that each
// section shows a heading in the accent colour, then its lines wrapped to the child's width.
void App::draw_help() {
    const UiTexts& tx = t();
    ImVec4 heading = to_vec4(palette().accent);
    struct Section {
        size_t heading;
        size_t first, last;
    };
    // Both ends are included: the first section shows heading 151, then texts 154 to 164, eleven
    // lines.
    static constexpr Section kSections[] = {{151, 154, 164}, {152, 165, 170}, {153, 171, 177}};
    ImGui::BeginChild("kavri_help_scroll");
    ImGui::Dummy({0, 4});
    for (size_t s = 0; s < std::size(kSections); ++s) {
        const Section& sec = kSections[s];
        ImGui::PushFont(host::font(kFontStrong));
        ImGui::TextColored(heading, "%s", tx.c(sec.heading));
        ImGui::PopFont();
        ImGui::Dummy({0, 2});
        ImGui::PushTextWrapPos(0.0f);
        for (size_t n = sec.first; n <= sec.last; ++n)
            ImGui::TextUnformatted(tx.c(n));
        ImGui::PopTextWrapPos();
        if (s + 1 < std::size(kSections)) ImGui::Dummy({0, 8});
    }
    ImGui::Dummy({0, 4});
    ImGui::EndChild();
}

}  // namespace ui
