// Only what changed between two frames is drawn again: the rectangles found by comparing the
// frames' triangles, for frames drawn in a headless window.
#include "host/damage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/host.h"

using host::detail::DamageRect;
using host::detail::FrameDamage;

namespace {

// Draws a frame with body inside a full panel and takes its snapshot.
bool draw(host::Headless& h, FrameDamage& d, const std::function<void()>& body) {
    h.frame([&](host::Frame&) {
        host::begin_full_panel("p", ImVec2(8, 8));
        body();
        ImGui::End();
    });
    ImGui::SetCurrentContext(h.main().context());
    return d.snapshot(ImGui::GetDrawData(), ImGui::GetIO().Fonts->TexID);
}

float area(const std::vector<DamageRect>& rects) {
    float a = 0;
    for (const auto& r : rects)
        a += (r.x1 - r.x0) * (r.y1 - r.y0);
    return a;
}

}  // namespace

TEST(FrameDamage, OnlyTheChangedPartsAreDamaged) {
    host::Headless h({400, 320});
    FrameDamage d;
    std::string time = "00:09 / 03:00";
    float bar = 10;
    bool extra = false;
    auto body = [&] {
        ImGui::TextUnformatted("Artist : Kavri");
        ImGui::TextUnformatted(time.c_str());
        ImGui::Button("PLAY", ImVec2(46, 26));
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(p.x, p.y + 40 - bar),
                                                  ImVec2(p.x + 8, p.y + 40), IM_COL32_WHITE);
        ImGui::Dummy(ImVec2(8, 40));
        for (int i = 0; i < 10; ++i)
            ImGui::Text("row %d", i);
        if (extra) ImGui::TextUnformatted("a tooltip-like newcomer");
    };
    ASSERT_TRUE(draw(h, d, body));
    d.commit();
    // The same frame again: nothing to draw.
    ASSERT_TRUE(draw(h, d, body));
    EXPECT_TRUE(d.same_display());
    EXPECT_TRUE(d.changed().empty());
    d.commit();

    // A digit and a bar change: two small rectangles, far from the whole window.
    time = "00:10 / 03:00";
    bar = 25;
    ASSERT_TRUE(draw(h, d, body));
    auto rects = d.changed();
    ASSERT_FALSE(rects.empty());
    EXPECT_LE(rects.size(), 2u);
    EXPECT_LT(area(rects), 400.0f * 320.0f * 0.05f);
    bool covers_bar = false;
    for (const auto& r : rects)
        covers_bar = covers_bar || (r.y1 - r.y0 >= 25 && r.x1 - r.x0 < 40);
    EXPECT_TRUE(covers_bar);
    d.commit();

    // Something new at the end: drawn where it lands only.
    extra = true;
    ASSERT_TRUE(draw(h, d, body));
    rects = d.changed();
    ASSERT_FALSE(rects.empty());
    for (const auto& r : rects)
        EXPECT_GT(r.y0, 150.0f) << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
    d.commit();

    // A longer text in the middle: the rows after it are unchanged and not drawn again.
    time = "1:00:10 / 3:00:00";
    ASSERT_TRUE(draw(h, d, body));
    rects = d.changed();
    ASSERT_FALSE(rects.empty());
    EXPECT_LT(area(rects), 400.0f * 320.0f * 0.05f);
}
