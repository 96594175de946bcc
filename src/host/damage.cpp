/*
 * Finds which rectangles of a window differ between two frames by comparing their triangles in
 * drawing order. snapshot flattens the draw data into cur_; changed_into strips what both lists
 * share at their ends and passes the bounds of the rest to a Collector, which merges them. The
 * caller takes a snapshot, checks same_display, asks for the rectangles and then calls commit,
 * which swaps the lists, so cur_ holds the older frame until the next snapshot clears it.
 */
#include "host/damage.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace host::detail {
namespace {

static_assert(sizeof(DrawnTri) == sizeof(ImTextureID) + 4 * (4 + 6 + 6 + 3 + 1),
              "DrawnTri is compared with memcmp: no padding");

bool same(const DrawnTri& a, const DrawnTri& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The part of the triangle inside its clip rectangle (empty rectangles have x1 <= x0).
DamageRect bounds(const DrawnTri& t) {
    DamageRect r{std::min({t.pos[0], t.pos[2], t.pos[4]}), std::min({t.pos[1], t.pos[3], t.pos[5]}),
                 std::max({t.pos[0], t.pos[2], t.pos[4]}),
                 std::max({t.pos[1], t.pos[3], t.pos[5]})};
    r.x0 = std::max(r.x0, t.clip[0]);
    r.y0 = std::max(r.y0, t.clip[1]);
    r.x1 = std::min(r.x1, t.clip[2]);
    r.y1 = std::min(r.y1, t.clip[3]);
    return r;
}

bool empty(const DamageRect& r) {
    return r.x1 <= r.x0 || r.y1 <= r.y0;
}

// Neither side may be empty: an inverted rectangle would distort the result, so callers filter
// with empty first.
void unite(DamageRect& a, const DamageRect& b) {
    a.x0 = std::min(a.x0, b.x0);
    a.y0 = std::min(a.y0, b.y0);
    a.x1 = std::max(a.x1, b.x1);
    a.y1 = std::max(a.y1, b.y1);
}

bool near(const DamageRect& a, const DamageRect& b, float margin) {
    return a.x0 <= b.x1 + margin && b.x0 <= a.x1 + margin && a.y0 <= b.y1 + margin &&
           b.y0 <= a.y1 + margin;
}

float area(const DamageRect& r) {
    return (r.x1 - r.x0) * (r.y1 - r.y0);
}

// Adds the rectangles of consecutive triangles as one: neighbours in drawing order mostly
// belong to one widget.
class Collector {
  public:
    explicit Collector(std::vector<DamageRect>& out) : out_(out) { out_.clear(); }
    void add(const DamageRect& r) {
        if (empty(r)) return;
        // Only the run in progress is tested, so a distant triangle closes it and a later one near
        // the first run opens another; finish joins those.
        if (run_ && near(*run_, r, 2.0f)) {
            unite(*run_, r);
            return;
        }
        flush();
        run_ = r;
    }
    void finish(int max_rects) {
        flush();
        // Overlapping or touching rectangles become one; past the limit, the two whose union
        // adds the least area are merged.
        bool merged = true;
        // A union can reach a rectangle already passed over, so the search restarts after each
        // merge. Every round but the last removes a rectangle, so it ends.
        while (merged) {
            merged = false;
            for (size_t i = 0; i < out_.size() && !merged; ++i)
                for (size_t j = i + 1; j < out_.size() && !merged; ++j)
                    if (near(out_[i], out_[j], 4.0f)) {
                        unite(out_[i], out_[j]);
                        out_.erase(out_.begin() + static_cast<long>(j));
                        merged = true;
                    }
        }
        // The limit is at least 1 because the pair search needs two rectangles. Two 10x10 squares
        // side by side with a gap of 10 cost 300 - 200 = 100.
        while (out_.size() > static_cast<size_t>(std::max(max_rects, 1))) {
            size_t bi = 0, bj = 1;
            float best = -1;
            for (size_t i = 0; i < out_.size(); ++i)
                for (size_t j = i + 1; j < out_.size(); ++j) {
                    DamageRect u = out_[i];
                    unite(u, out_[j]);
                    const float cost = area(u) - area(out_[i]) - area(out_[j]);
                    if (best < 0 || cost < best) best = cost, bi = i, bj = j;
                }
            unite(out_[bi], out_[bj]);
            out_.erase(out_.begin() + static_cast<long>(bj));
        }
        // The first loop leaves gaps over 4 on some axis, so growing by 2 a side makes none of its
        // rectangles overlap.
        for (DamageRect& r : out_) {
            // Antialiased edges reach a pixel beyond the geometry.
            r.x0 -= 2, r.y0 -= 2, r.x1 += 2, r.y1 += 2;
        }
    }

  private:
    void flush() {
        if (run_) out_.push_back(*run_);
        run_.reset();
    }
    std::optional<DamageRect> run_;
    std::vector<DamageRect>& out_;
};

}  // namespace

bool FrameDamage::snapshot(const ImDrawData* dd, ImTextureID font_tex) {
    cur_.clear();
    cur_display_ =
        ImVec4(dd->DisplayPos.x, dd->DisplayPos.y, dd->DisplaySize.x * dd->FramebufferScale.x,
               dd->DisplaySize.y * dd->FramebufferScale.y);
    for (int l = 0; l < dd->CmdListsCount; ++l) {
        const ImDrawList* list = dd->CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // cur_ is left partly filled here, so after false the caller must call reset, not
            // commit.
            if (cmd.UserCallback || cmd.TextureId != font_tex) return false;
            for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
                DrawnTri t{};
                t.tex = cmd.TextureId;
                std::memcpy(t.clip, &cmd.ClipRect, sizeof t.clip);
                for (int k = 0; k < 3; ++k) {
                    // Indices are resolved to vertex values: a vertex inserted earlier in the list
                    // shifts later indices but leaves those triangles equal.
                    const ImDrawIdx idx = list->IdxBuffer[static_cast<int>(cmd.IdxOffset + e) + k];
                    const ImDrawVert& v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + idx)];
                    t.pos[2 * k] = v.pos.x;
                    t.pos[2 * k + 1] = v.pos.y;
                    t.uv[2 * k] = v.uv.x;
                    t.uv[2 * k + 1] = v.uv.y;
                    t.col[k] = v.col;
                }
                cur_.push_back(t);
            }
        }
    }
    return true;
}

bool FrameDamage::same_display() const {
    return have_prev_ && std::memcmp(&prev_display_, &cur_display_, sizeof cur_display_) == 0;
}

void FrameDamage::changed_into(std::vector<DamageRect>& out, int max_rects) const {
    Collector c(out);
    const size_t np = prev_.size(), nc = cur_.size();
    size_t head = 0;
    while (head < np && head < nc && same(prev_[head], cur_[head]))
        ++head;
    size_t tail = 0;
    // The bounds keep the tail from counting triangles the head already matched: going from A A to
    // A, head is 1 and tail 0, which leaves one old triangle as the change.
    while (tail < np - head && tail < nc - head && same(prev_[np - 1 - tail], cur_[nc - 1 - tail]))
        ++tail;
    const size_t mp = np - head - tail, mc = nc - head - tail;
    if (mp == mc) {
        // The same triangles, some of them changed (a moving bar, a new digit).
        for (size_t i = head; i < head + mc; ++i)
            if (!same(prev_[i], cur_[i])) {
                // The old place must be repainted as well as the new one: a bar shrinking from 60
                // to 50 wide still damages all 60.
                DamageRect r = bounds(prev_[i]);
                const DamageRect n = bounds(cur_[i]);
                if (empty(r))
                    r = n;
                else if (!empty(n))
                    unite(r, n);
                c.add(r);
            }
    } else {
        // Triangles came or went: everything between the common ends is drawn again.
        for (size_t i = head; i < head + mp; ++i)
            c.add(bounds(prev_[i]));
        for (size_t i = head; i < head + mc; ++i)
            c.add(bounds(cur_[i]));
    }
    // Also pushes the run still open, which out would otherwise miss.
    c.finish(max_rects);
}

}  // namespace host::detail
