#pragma once
// What changed between two frames of a window: the draw data of each frame is kept as a flat
// list of triangles, and the rectangles where the new list differs from the old one are the
// only parts of the window to draw again. Pure logic, no GL.

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace host::detail {

// One triangle as drawn: its vertices, clip rectangle and texture.
struct DrawnTri {
    ImTextureID tex;
    float clip[4];
    float pos[6];
    float uv[6];
    std::uint32_t col[3];
    std::uint32_t pad = 0;
};

struct DamageRect {
    float x0, y0, x1, y1;  // in the draw data's coordinates (points)
};

class FrameDamage {
  public:
    // Takes the frame's triangles; false when the frame cannot be compared (a paint callback,
    // or an image whose pixels the application may change in place).
    bool snapshot(const ImDrawData* dd, ImTextureID font_tex);

    // Rectangles that differ between the last two snapshots, merged into at most max_rects,
    // each grown by a small margin, into `out` (its storage reused). Empty when the frames look
    // the same.
    void changed_into(std::vector<DamageRect>& out, int max_rects = 6) const;
    std::vector<DamageRect> changed(int max_rects = 6) const {
        std::vector<DamageRect> out;
        changed_into(out, max_rects);
        return out;
    }

    // Whether the last two snapshots are of the same display size and scale.
    bool same_display() const;

    // Forgets the previous frame (the next comparison covers everything).
    void reset() { prev_.clear(), have_prev_ = false; }
    // Makes the current snapshot the previous one.
    void commit() {
        prev_.swap(cur_);
        prev_display_ = cur_display_;
        have_prev_ = true;
    }
    bool has_previous() const { return have_prev_; }

  private:
    std::vector<DrawnTri> prev_, cur_;
    ImVec4 prev_display_{}, cur_display_{};  // position and size
    bool have_prev_ = false;
};

}  // namespace host::detail
