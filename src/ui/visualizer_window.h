#pragma once
// The visualizer window's state: reused drawing buffers and the LIVE scope, which keeps its
// traces while the window is closed or shows another view. Pure data, no toolkit calls.

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"
#include "ui/theme.h"
#include "visualizer.h"

namespace ui {

// Rectangles painted in order, colours premultiplied (LIVE paints them into an image).
struct Quad {
    float x0, y0, x1, y1;
    ImU32 col;
};
struct Mesh {
    std::vector<Quad> quads;
    void clear() { quads.clear(); }
};

// The LIVE view's feed, cursor and traces. Fed only in frames that show LIVE.
struct LiveState {
    visualizer::Scope live_raw;  // the raw mono samples
    visualizer::Scope live_lp;   // the same through live_filter
    visualizer::Lowpass live_filter;
    float live_filter_cutoff = 0, live_filter_rate = 0;  // what live_filter's coefficients are for
    std::uint64_t live_since = 0;                        // drain cursor in the tap's samples
    double live_cursor = 0;  // display cursor, in samples on live_raw's total scale
    std::optional<std::chrono::steady_clock::time_point> live_last_frame;
    std::vector<float> live_drain_buf;        // drained samples, reused
    std::vector<visualizer::Column> columns;  // one lane's columns, reused
    Mesh trace[2], glow[2];                   // each lane's meshes of the last frame, reused
    // Bytes held by the state (scopes and buffers).
    std::size_t memory() const;
};

// The drawing area's edges, in points.
struct VisArea {
    float left = 0, top = 0, right = 0, bottom = 0;
    float w() const { return std::max(right - left, 1.0f); }
    float h() const { return std::max(bottom - top, 1.0f); }
};

// The LIVE lanes' columns as premultiplied RGBA pixels on the window's pixel grid, drawn as one
// image. Stored one pixel column after another (the texture is drawn transposed), so that each
// column is filled as one run.
struct LiveImage {
    std::vector<std::uint32_t> px;  // cols × rows, RGBA bytes in memory order
    int cols = 0, rows = 0;
    int x0 = 0, y0 = 0;  // the top-left pixel in the window
    float ppp = 1;
    // The rows each column holds pixels in, [first, end), repainted or cleared by the next
    // raster.
    std::vector<std::pair<int, int>> written;
    // Reused by raster: each column's rectangles, in painting order.
    struct Run {
        int r0, r1;
        std::uint32_t col;
    };
    std::vector<Run> runs;
    std::vector<int> starts;
    ImTextureID tex = nullptr;  // its texture and that texture's size (rows × cols)
    int tex_cols = 0, tex_rows = 0;

    // Places the image at (x0, y0), cols × rows pixels; when that changes, it is cleared to
    // transparent.
    void reset(int x0, int y0, int cols, int rows, float ppp);
    std::uint32_t at(int x, int y) const {  // window pixel (x, y), 0 outside
        const int c = x - x0, r = y - y0;
        return c < 0 || r < 0 || c >= cols || r >= rows ? 0u : px[std::size_t(c) * rows + r];
    }
    std::size_t memory() const;
};

// One text of a LIVE lane, by its top-left corner.
struct LiveLabel {
    float x = 0, y = 0, w = 0;
    std::string_view text;
};

struct VisualizerState {
    LiveState live;
    LiveImage image;                // LIVE's columns as drawn
    VisArea area;                   // of the last frame
    host::Rect cutoff_rect;         // the cutoff slider of the last frame
    std::vector<float> filtered;    // LOWPASS's filtered samples, reused
    std::vector<ImVec2> points;     // polyline points, reused
    std::vector<LiveLabel> labels;  // LIVE's texts of one lane, reused
};

// One lane of the LIVE view: where it lies and how its columns are drawn.
struct ScopeLane {
    float left = 0, top = 0, right = 0, bottom = 0;  // the plot (its left after the labels)
    double cursor = 0;                               // display cursor in samples
    std::uint32_t rate = 0;
    float persist_secs = 0, persist_floor = 0, glow = 0;
    float ppp = 1;  // pixels per point
};

// The texts of one LIVE lane (the lane spans top–bottom, its plot plot_left–right; the area
// starts at area_left), in a font of height fs whose widths `width` gives: the time ticks
// under the lane, the amplitude values left of it, "time (second)" and, with `amplitude`, the
// word "amplitude" above it. Kept inside [area_left, right]; a text that would overlap one
// placed before it is left out, so that a small lane keeps its most useful texts readable.
void live_labels(std::vector<LiveLabel>& out, float area_left, float plot_left, float right,
                 float top, float bottom, float fs, bool amplitude,
                 const std::function<float(std::string_view)>& width);

// One LIVE setting row: the label, a slider over [0, maximum] editing the value in place, then
// "{:.1f} {unit}" of the value (×100 when the maximum is 1 or less). label_w aligns the sliders
// of consecutive rows. True when the slider moved.
bool vis_slider_row(const char* label, float& value, float maximum, std::string_view unit,
                    Color32 dim, float label_w);

// The LIVE view's column meshes.
namespace vis_scope_bins {

// The columns of `scope` (one per physical pixel, newest at the right edge, up to the cursor)
// into the trace mesh and, with glow, the glow mesh; `columns` is a reused buffer.
void add(Mesh& trace, Mesh& glow, const visualizer::Scope& scope, Color32 accent,
         const ScopeLane& lane, std::vector<visualizer::Column>& columns);

// Appends the rectangle (x0, y0)–(x1, y1) in the colour.
void quad(Mesh& mesh, float x0, float y0, float x1, float y1, ImU32 col);

// Paints the meshes, one after another and each rectangle in order, blended as premultiplied
// colours over transparent pixels, into the image in place of what the last raster painted: a
// pixel is covered when its centre lies inside the rectangle, as the GPU rasterises it.
void raster(LiveImage& img, std::initializer_list<const Mesh*> meshes);

// Adds the mesh to the draw list: per rectangle the vertices (x0, y0), (x1, y0), (x1, y1),
// (x0, y1) with the texture coordinate uv (the font atlas's white texel) and the triangles
// (v, v+1, v+2), (v, v+2, v+3).
void paint(ImDrawList& dl, const Mesh& mesh, ImVec2 uv);

// Buckets per column for a plot nPx pixels wide: about six seconds across the plot.
std::uint64_t buckets_per_column(std::uint32_t rate, std::uint64_t n_px);

}  // namespace vis_scope_bins

}  // namespace ui
