// The visualizer window: the mode row, the cutoff and LIVE setting sliders, and the four views
// (WAVEFORM, LOWPASS, SPECTRUM and the LIVE scope). UI thread only. Settings change in place;
// this window never saves them.
#include "ui/visualizer_window.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "backend.h"
#include "host/blend.h"
#include "host/host.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/widgets.h"
#include "util/sat.h"

namespace ui {

namespace {

// Frames requested from the player for each WAVEFORM or LOWPASS picture.
constexpr std::size_t kWindowFrames = 1024;
constexpr float kModeButtonW = 80.0f, kModeButtonH = 22.0f;
constexpr float kRowGap = 4.0f;

// A sample as drawn: NaN as silence, anything louder than full scale at full scale.
float drawable(float s) {
    // NaN is tested first because clamp would hand it through, and the point would have no
    // position.
    return std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
}

// Width of the label column shared by the slider rows, so their sliders line up.
float label_column(const UiTexts& tx) {
    float w = 0;
    // Measures all four labels even in modes that show fewer rows, so the sliders do not shift
    // between LOWPASS and LIVE.
    for (size_t t : {7, 8, 9, 10})
        w = std::max(w, ImGui::CalcTextSize(tx.c(t)).x);
    return w + ImGui::GetStyle().ItemSpacing.x;
}

// One slider row: label, a slider without text, then the value text. The slider takes what the
// row leaves; the value text keeps room for its widest form.
bool slider_row(const char* label, const char* id, float& value, float lo, float hi,
                const std::string& shown, Color32 dim, float label_w,
                host::Rect* slider_rect = nullptr) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dim));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::PopStyleColor();
    // SameLine counts from the window's left edge, while label_w holds only the text and its
    // spacing, so the window padding is added.
    ImGui::SameLine(label_w + ImGui::GetStyle().WindowPadding.x);
    const float value_w = ImGui::CalcTextSize("16000 Hz").x;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // In a very narrow window the slider keeps 40 points and the value text may run past the edge.
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - value_w - spacing, 40.0f));
    const bool changed = ImGui::SliderFloat(id, &value, lo, hi, "");
    // Read before the value text is submitted, since ImGui reports the rectangle of the last item.
    if (slider_rect) *slider_rect = host::Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dim));
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopStyleColor();
    return changed;
}

// Straight polyline of samples across [left, left + w], each at mid − scale·s within [lo, hi].
void trace_points(std::vector<ImVec2>& pts, const std::vector<float>& s, float left, float w,
                  float mid, float scale, float lo, float hi) {
    pts.clear();
    // Needs at least two samples: one would make this divisor zero, and none would wrap the
    // unsigned size. draw_vis_waves returns early below two.
    const float n1 = static_cast<float>(s.size() - 1);
    for (size_t j = 0; j < s.size(); ++j) {
        // Sample 0 lies on the left edge and the last one exactly on the right.
        const float x = left + (static_cast<float>(j) / n1) * w;
        pts.push_back({x, std::clamp(mid - scale * drawable(s[j]), lo, hi)});
    }
}

// A colour channel from its scaled value, rounded; NaN gives 0.
std::uint8_t channel(float v) {
    return util::sat_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

// ------------------------------------------------------------------ LIVE meshes

namespace vis_scope_bins {

void quad(Mesh& mesh, float x0, float y0, float x1, float y1, ImU32 col) {
    mesh.quads.push_back({x0, y0, x1, y1, col});
}

void paint(ImDrawList& dl, const Mesh& m, ImVec2 uv) {
    // In pieces small enough for 16-bit indices.
    constexpr size_t kQuadsPerPiece = 8192;
    const size_t quads = m.quads.size();
    for (size_t q0 = 0; q0 < quads; q0 += kQuadsPerPiece) {
        const size_t n = std::min(kQuadsPerPiece, quads - q0);
        // A piece of 8192 quads has 32,768 vertices, half of what a 16-bit index can reach. Where
        // the renderer allows vertex offsets, PrimReserve opens a new offset when the next piece
        // would pass that limit.
        dl.PrimReserve(static_cast<int>(n * 6), static_cast<int>(n * 4));
        for (size_t j = 0; j < n; ++j) {
            const Quad& q = m.quads[q0 + j];
            // Read after PrimReserve, which may set the running index back to 0.
            const auto v = static_cast<ImDrawIdx>(dl._VtxCurrentIdx);
            // Corners run from the top left through the top right. All use the same texture
            // coordinate, which the caller points at a white pixel so that only the vertex colour
            // shows.
            dl._VtxWritePtr[0] = {{q.x0, q.y0}, uv, q.col};
            dl._VtxWritePtr[1] = {{q.x1, q.y0}, uv, q.col};
            dl._VtxWritePtr[2] = {{q.x1, q.y1}, uv, q.col};
            dl._VtxWritePtr[3] = {{q.x0, q.y1}, uv, q.col};
            // Two triangles, 0-1-2 and 0-2-3, share the diagonal from top left to bottom right.
            dl._IdxWritePtr[0] = v;
            dl._IdxWritePtr[1] = static_cast<ImDrawIdx>(v + 1);
            dl._IdxWritePtr[2] = static_cast<ImDrawIdx>(v + 2);
            dl._IdxWritePtr[3] = v;
            dl._IdxWritePtr[4] = static_cast<ImDrawIdx>(v + 2);
            dl._IdxWritePtr[5] = static_cast<ImDrawIdx>(v + 3);
            // PrimReserve only makes room; the write pointers and the running index have to be
            // advanced by hand.
            dl._VtxWritePtr += 4;
            dl._IdxWritePtr += 6;
            dl._VtxCurrentIdx += 4;
        }
    }
}

namespace {

// The pixels [first, end) whose centres lie in [a, b) (pixel units from the image's edge),
// within [0, limit].
std::pair<int, int> covered(float a, float b, int limit) {
    // Pixel c has its centre at c + 0.5, so the range from 2.0 to 3.0 gives ceil(1.5) = 2 and
    // ceil(2.5) = 3, which is pixel 2 alone. Rectangles that share an edge never both claim a
    // pixel there.
    auto edge = [&](float v) {
        return std::clamp(util::sat_cast<int>(std::ceil(v - 0.5f)), 0, limit);
    };
    return {edge(a), edge(b)};
}

}  // namespace

// Composes the meshes into the image, the first mesh lowest. Pixels lie column after column, pixel
// (c, y) at c * rows + y, so a vertical run is contiguous memory. The image still holds the last
// frame; the written range of each column tells which rows may need clearing, so untouched rows
// cost nothing.
void raster(LiveImage& img, std::initializer_list<const Mesh*> meshes) {
    if (img.cols <= 0 || img.rows <= 0) return;
    const float ppp = img.ppp;
    const float ox = static_cast<float>(img.x0), oy = static_cast<float>(img.y0);
    // Each rectangle as runs of rows, one per pixel column it covers, grouped by column in
    // painting order (a counting sort: count, then place).
    std::vector<int>& starts = img.starts;
    starts.assign(std::size_t(img.cols) + 1, 0);
    // Runs twice and must yield the same runs in the same order both times: the first pass counts
    // them, the second puts them in place.
    auto each = [&](auto&& f) {
        for (const Mesh* m : meshes)
            for (const Quad& q : m->quads) {
                const auto [c0, c1] = covered(q.x0 * ppp - ox, q.x1 * ppp - ox, img.cols);
                const auto [r0, r1] = covered(q.y0 * ppp - oy, q.y1 * ppp - oy, img.rows);
                // Rectangles that cover no pixel centre are dropped here, so every stored run has
                // at least one row.
                if (r0 < r1)
                    for (int c = c0; c < c1; ++c)
                        f(c, LiveImage::Run{r0, r1, q.col});
            }
    };
    // Counts go one slot further on, so that the running sum turns starts[c] into the first slot
    // of column c. Counts of 2, 0 and 3 give 0, 2, 2, 5.
    each([&](int c, const LiveImage::Run&) { ++starts[std::size_t(c) + 1]; });
    for (std::size_t c = 1; c < starts.size(); ++c)
        starts[c] += starts[c - 1];
    img.runs.resize(std::size_t(starts.back()));
    // Placing a run moves its column's start forward, so 0, 2, 2, 5 ends as 2, 2, 5, 5. That is
    // why the loop below takes the begin of column c from entry c - 1.
    each([&](int c, const LiveImage::Run& r) {
        img.runs[std::size_t(starts[std::size_t(c)]++)] = r;
    });
    // starts[c] now ends column c, where column c + 1 begins.

    std::array<int, 64> cuts;
    for (int c = 0; c < img.cols; ++c) {
        const int begin = c == 0 ? 0 : starts[std::size_t(c) - 1], end = starts[std::size_t(c)];
        std::uint32_t* column = img.px.data() + std::size_t(c) * std::size_t(img.rows);
        std::pair<int, int>& written = img.written[std::size_t(c)];
        // The rows painted in the last frame; an empty range means that the column is clear.
        const bool had = written.first < written.second;
        const int n = end - begin;
        // Each run needs two cuts, so up to 32 runs fit the fixed array. Beyond that, and for an
        // empty column, the old rows are cleared first and the runs are blended one after another.
        if (n == 0 || 2 * n > static_cast<int>(cuts.size())) {
            if (had) std::fill(column + written.first, column + written.second, 0u);
            written = {0, 0};
            // Many rectangles over one column: pixel by pixel.
            for (int k = begin; k < end; ++k) {
                const LiveImage::Run& r = img.runs[std::size_t(k)];
                for (int y = r.r0; y < r.r1; ++y)
                    column[y] = host::over_premultiplied(r.col, column[y]);
                // Grows to span all the runs painted so far; the first run replaces the empty
                // range, whose zeros would otherwise pull the top up to row 0.
                written = written.first < written.second ? std::pair{std::min(written.first, r.r0),
                                                                     std::max(written.second, r.r1)}
                                                         : std::pair{r.r0, r.r1};
            }
            continue;
        }
        // The column is constant between the rectangles' edges: each piece is composed once,
        // and the rows the last frame painted outside them are cleared in the same pass.
        int m = 0;
        for (int k = begin; k < end; ++k) {
            cuts[std::size_t(m++)] = img.runs[std::size_t(k)].r0;
            cuts[std::size_t(m++)] = img.runs[std::size_t(k)].r1;
        }
        // Runs 2 to 6 and 4 to 9 give the cuts 2, 4, 6, 9: the first run alone, then both, then
        // the second alone.
        std::sort(cuts.begin(), cuts.begin() + m);
        const int lo = cuts[0], hi = cuts[std::size_t(m) - 1];
        // Starts at the higher of the old and the new top edge, so old rows above the new runs are
        // cleared by the first put.
        int y = had ? std::min(written.first, lo) : lo;
        // Fills from y down to the given row and moves y there. A target already passed is
        // ignored, so each row is written at most once.
        auto put = [&](int to, std::uint32_t v) {
            if (to <= y) return;
            std::fill(column + y, column + to, v);
            y = to;
        };
        for (int j = 0; j + 1 < m; ++j) {
            const int y0 = cuts[std::size_t(j)], y1 = cuts[std::size_t(j) + 1];
            if (y0 == y1) continue;
            // Starts transparent, so a piece between two separate runs is written as 0 and loses
            // what the last frame left there.
            std::uint32_t v = 0;
            for (int k = begin; k < end; ++k) {
                const LiveImage::Run& r = img.runs[std::size_t(k)];
                // Every run edge is a cut, so a run covers a piece wholly or not at all. Walking
                // the runs in stored order keeps the painting order.
                if (r.r0 <= y0 && y1 <= r.r1) v = host::over_premultiplied(r.col, v);
            }
            put(y0, 0);
            put(y1, v);
        }
        // Clears what the last frame painted below the new runs.
        put(had ? std::max(written.second, hi) : hi, 0);
        written = {lo, hi};
    }
}

// How many 64-sample buckets one pixel column sums up so that the plot spans about six seconds. At
// 48,000 Hz over 600 pixels a column needs 480 samples, 7.5 buckets, rounded to 8. The least is 1,
// so a wide plot at a low rate shows less than its full width. The caller passes at least one
// pixel.
std::uint64_t buckets_per_column(std::uint32_t rate, std::uint64_t n_px) {
    const float per_px =
        (static_cast<float>(rate) * 6.0f / static_cast<float>(n_px)) * (1.0f / 64.0f);
    return std::max<std::uint64_t>(util::sat_cast<std::uint64_t>(std::round(per_px)), 1);
}

// Appends one rectangle per visible scope column to the trace, and a larger, fainter one to the
// glow when that is on. The glow has its own mesh so that it can be painted whole before the
// trace. The column under the cursor touches the right edge, and older ones follow to the left,
// one pixel each.
void add(Mesh& trace, Mesh& glow, const visualizer::Scope& scope, Color32 accent,
         const ScopeLane& lane, std::vector<visualizer::Column>& columns) {
    if (lane.rate == 0) return;
    // Zero, negative, NaN and infinite scales all fall back to 1, since the scale is divided by
    // below.
    const float ppp = lane.ppp > 0 && std::isfinite(lane.ppp) ? lane.ppp : 1.0f;
    const float px = 1.0f / ppp;
    // The right edge is snapped to a whole pixel and the columns are counted from it, so each
    // fills exactly one pixel column.
    const float right = std::round(lane.right * ppp) / ppp;
    const std::uint64_t n_px = std::max<std::uint64_t>(
        util::sat_cast<std::uint64_t>(std::floor((lane.right - lane.left) * ppp)), 1);
    const std::uint64_t k = buckets_per_column(lane.rate, n_px);
    const std::uint64_t spc = 64 * k;
    // Columns are numbered from the start of the stream and not from the cursor, so the same
    // samples always share a column and its shape stays steady as it scrolls. With 512 samples per
    // column, cursor 100,000 falls in column 195.
    const std::uint64_t newest = util::sat_cast<std::uint64_t>(std::max(lane.cursor, 0.0)) / spc;
    const float mid = (lane.top + lane.bottom) * 0.5f;
    // Full scale reaches 48 percent of the lane to each side, which leaves a small margin at the
    // top and bottom.
    const float amp = 0.48f * (lane.bottom - lane.top);
    const float col_secs = static_cast<float>(spc) / static_cast<float>(lane.rate);
    // Only the columns that can be drawn: the n_px up to the cursor's.
    const std::uint64_t first = newest >= n_px ? newest - (n_px - 1) : 0;
    scope.columns_into(k, columns, first * k);
    for (const visualizer::Column& c : columns) {
        // The cursor trails the samples received, so the scope usually holds later columns.
        // Stopping here relies on the columns coming in rising order.
        if (c.index > newest) break;  // beyond the cursor: hidden
        const std::uint64_t age = newest - c.index;
        if (age >= n_px) continue;
        if (std::isnan(c.min) || std::isnan(c.max)) continue;  // nothing but NaN in it
        const float lo = std::clamp(c.min, -1.0f, 1.0f), hi = std::clamp(c.max, -1.0f, 1.0f);
        // Screen y grows downwards, so the maximum gives the top edge and the minimum the bottom
        // one.
        const float y_hi = std::clamp(mid - hi * amp, lane.top, lane.bottom);
        const float y_lo = std::clamp(mid - lo * amp, lane.top, lane.bottom);
        const float y_top = std::round(y_hi * ppp) / ppp;
        // At least one pixel high, so that silence still draws a line.
        const float y_bot = std::max(std::round(y_lo * ppp) / ppp, y_top + px);
        const float a = static_cast<float>(age);
        const float x1 = right - a * px, x0 = x1 - px;
        // Fades from 1 towards the floor with age. With a floor of 0.2 and 2 seconds of
        // persistence, a column 2 seconds old has 0.2 + 0.8 * 0.368, about 0.49. A persistence of
        // zero or less turns the fade off and avoids the division.
        const float m = lane.persist_secs <= 0
                            ? 1.0f
                            : lane.persist_floor + (1.0f - lane.persist_floor) *
                                                       std::exp(-a * col_secs / lane.persist_secs);
        // Colour and alpha are scaled by the same factor, which keeps the result premultiplied.
        std::uint8_t r = channel(m * accent.r), g = channel(m * accent.g),
                     b = channel(m * accent.b);
        std::uint8_t al;
        // The three newest columns are lightened by 90 per channel and made opaque, so the writing
        // edge stands out; 200 is held at 255.
        if (age < 3) {
            auto lift = [](std::uint8_t v) {
                return static_cast<std::uint8_t>(std::min(v + 90, 255));
            };
            r = lift(r), g = lift(g), b = lift(b);
            al = 255;
        } else {
            al = channel(m * accent.a);
        }
        quad(trace, x0, y_top, x1, y_bot, IM_COL32(r, g, b, al));
        if (lane.glow > 0) {
            const float gm = m * lane.glow;
            // One pixel larger on each side. It is held within the lane vertically but may pass
            // the plot's sides, for which draw_live_image leaves room.
            quad(glow, x0 - px, std::max(y_top - px, lane.top), x1 + px,
                 std::min(y_bot + px, lane.bottom),
                 IM_COL32(channel(gm * accent.r), channel(gm * accent.g), channel(gm * accent.b),
                          channel(gm * accent.a)));
        }
    }
}

}  // namespace vis_scope_bins

void LiveImage::reset(int nx0, int ny0, int ncols, int nrows, float nppp) {
    ppp = nppp;
    ncols = std::max(ncols, 0), nrows = std::max(nrows, 0);
    // A move clears the image just as a resize does, since its pixels belong to fixed places on
    // the screen. Otherwise the last frame's pixels stay, and raster clears them with the help of
    // the written ranges.
    if (nx0 != x0 || ny0 != y0 || ncols != cols || nrows != rows) {
        x0 = nx0, y0 = ny0, cols = ncols, rows = nrows;
        px.assign(std::size_t(cols) * std::size_t(rows), 0);
        written.assign(std::size_t(cols), {0, 0});
        return;
    }
}

// Counts capacities and not sizes, since the vectors keep their storage from frame to frame.
std::size_t LiveImage::memory() const {
    return sizeof(*this) + px.capacity() * sizeof(std::uint32_t) +
           written.capacity() * sizeof(written[0]) + runs.capacity() * sizeof(Run) +
           starts.capacity() * sizeof(int);
}

std::size_t LiveState::memory() const {
    std::size_t quads = 0;
    for (const Mesh* m : {&trace[0], &trace[1], &glow[0], &glow[1]})
        quads += m->quads.capacity();
    return sizeof(*this) + live_raw.memory() + live_lp.memory() +
           live_drain_buf.capacity() * sizeof(float) +
           columns.capacity() * sizeof(visualizer::Column) + quads * sizeof(Quad);
}

// ------------------------------------------------------------------ controls

bool vis_slider_row(const char* label, float& value, float maximum, std::string_view unit,
                    Color32 dim, float label_w) {
    // A maximum of 1 or less marks a fraction, shown as a percentage: 0.25 reads 25.0 while the
    // stored value stays 0.25.
    const float shown = maximum <= 1.0f ? value * 100.0f : value;
    // These rows share the slider id "##v", so the label tells them apart.
    ImGui::PushID(label);
    const bool changed = slider_row(label, "##v", value, 0.0f, maximum,
                                    fmt::format("{:.1f} {}", shown, unit), dim, label_w);
    ImGui::PopID();
    return changed;
}

void App::draw_visualizer(host::Window& hw) {
    const Palette pal = palette();
    const UiTexts& tx = t();
    VisualizerState& v = vis;

    // Mode row, wrapping when the window is narrow.
    static constexpr std::array<const char*, 4> kModes{"WAVEFORM", "LOWPASS", "SPECTRUM", "LIVE"};
    const float row_right = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x;
    for (size_t m = 0; m < kModes.size(); ++m) {
        const ImVec2 size = fit_label(kModes[m], {kModeButtonW, kModeButtonH});
        if (m > 0) {
            const float next = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
            // A button stays on the line only if its right edge fits; without SameLine ImGui
            // starts a new row.
            if (next + size.x <= row_right) ImGui::SameLine();
        }
        if (fill_button(kModes[m], settings.vis_mode == m ? pal.select : pal.btn, size))
            settings.vis_mode = static_cast<std::uint8_t>(m);
    }
    // Read after the buttons, so a click already changes the controls and the view below in this
    // frame.
    const std::uint8_t mode = settings.vis_mode;
    const float label_w = label_column(tx);

    if (mode == 1 || mode == 3) {
        ImGui::Dummy({0, kRowGap});
        float pos = visualizer::cutoff_to_pos(settings.vis_cutoff);
        // The slider works on a position from 0 to 1. The cutoff is written back only when the
        // slider moved, so converting there and back cannot make the setting drift.
        if (slider_row(tx.c(7), "##cutoff", pos, 0.0f, 1.0f,
                       fmt::format("{:.0f} Hz", settings.vis_cutoff), pal.accent_dim, label_w,
                       &v.cutoff_rect))
            settings.vis_cutoff = visualizer::pos_to_cutoff(pos);
    }
    if (mode == 3) {
        ImGui::Dummy({0, kRowGap});
        vis_slider_row(tx.c(8), settings.vis_persist_secs, 10.0f, "s", pal.accent_dim, label_w);
        vis_slider_row(tx.c(9), settings.vis_persist_floor, 1.0f, "%", pal.accent_dim, label_w);
        vis_slider_row(tx.c(10), settings.vis_glow, 1.0f, "%", pal.accent_dim, label_w);
    }

    // The drawing area: everything left, taken at once; it reacts to no clicks.
    ImGui::Dummy({0, kRowGap});
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Held at zero or more, so the drawing code never gets an area turned inside out.
    VisArea area{at.x, at.y, at.x + std::max(avail.x, 0.0f), at.y + std::max(avail.y, 0.0f)};
    if (avail.x > 0 && avail.y > 0) ImGui::Dummy(avail);
    v.area = area;
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    switch (mode) {
        case 0:
        case 1:
            draw_vis_waves(dl, area, pal, mode == 1);
            break;
        case 2:
            draw_vis_spectrum(dl, area, pal);
            break;
        case 3:
            // Passing the window selects the image route, used with software rendering; null has
            // the meshes drawn directly.
            draw_live(dl, area, pal, hw.pixels_per_point(), hw.software_rendered() ? &hw : nullptr);
            break;
        default:
            break;  // an unknown mode from a hand-edited state file: controls only
    }
    if (mode != 3 && (v.image.tex || !v.image.px.empty())) {
        // Another view: the LIVE picture's texture and pixels go (its traces stay).
        if (v.image.tex) hw.textures().destroy(v.image.tex);
        v.image = LiveImage{};
    }
}

// ------------------------------------------------------------------ WAVEFORM, LOWPASS, SPECTRUM

void App::draw_vis_waves(ImDrawList& dl, const VisArea& a, const Palette& pal, bool lowpass) {
    std::vector<float>& in = main_view.fft_input;
    player->window_into(kWindowFrames, in);
    if (in.size() < 2) return;
    const float w = a.w(), h = a.h();
    std::vector<ImVec2>& pts = vis.points;
    if (!lowpass) {
        trace_points(pts, in, a.left, w, (a.top + a.bottom) * 0.5f, 0.48f * h, a.top, a.bottom);
        dl.AddPolyline(pts.data(), static_cast<int>(pts.size()), to_u32(pal.accent), 0, 1.5f);
        return;
    }
    // Two lanes with 4 points above each: at a height of 208 they are 100 high and start at 4 and
    // 108, so the second ends on the area's bottom edge.
    const float lane = (h - 8.0f) * 0.5f;
    if (lane < 0) return;
    visualizer::lowpass_into(in, settings.vis_cutoff, static_cast<float>(player->rate()),
                             vis.filtered);
    const float top0 = a.top + 4.0f, top1 = a.top + 8.0f + lane;
    trace_points(pts, in, a.left, w, top0 + lane * 0.5f, 0.48f * lane, top0, top0 + lane);
    dl.AddPolyline(pts.data(), static_cast<int>(pts.size()), to_u32(pal.accent_dim), 0, 1.0f);
    // The point list can be refilled at once because AddPolyline has already turned the first
    // trace into vertices.
    trace_points(pts, vis.filtered, a.left, w, top1 + lane * 0.5f, 0.48f * lane, top1, top1 + lane);
    dl.AddPolyline(pts.data(), static_cast<int>(pts.size()), to_u32(pal.accent), 0, 1.5f);
}

void App::draw_vis_spectrum(ImDrawList& dl, const VisArea& a, const Palette& pal) {
    const std::vector<float>& bands = main_view.spectrum_bands;
    const float n = static_cast<float>(bands.size());
    const float w = a.w(), h = a.h();
    const ImU32 col = to_u32(pal.accent);
    // With no bands the loop does not run, so the division by n is never reached with zero.
    for (size_t i = 0; i < bands.size(); ++i) {
        const float v = std::isnan(bands[i]) ? 0.0f : std::clamp(bands[i], 0.0f, 1.0f);
        const float x = a.left + (static_cast<float>(i) / n) * w + 0.5f;
        dl.AddLine({x, a.bottom}, {x, a.bottom - 0.95f * v * h}, col, 1.0f);
    }
}

// ------------------------------------------------------------------ LIVE

void live_labels(std::vector<LiveLabel>& out, float area_left, float plot_left, float right,
                 float top, float bottom, float fs, bool amplitude,
                 const std::function<float(std::string_view)>& width) {
    // Each text is placed only if it keeps 2 points clear of those already placed, so the order of
    // the calls is the order of importance: when space is short, the later texts are left out.
    out.clear();
    constexpr float kGap = 2.0f;  // between two texts, in points
    auto overlaps = [&](float x, float y, float w) {
        for (const LiveLabel& l : out)
            if (x < l.x + l.w + kGap && l.x < x + w + kGap && y < l.y + fs + kGap &&
                l.y < y + fs + kGap)
                return true;
        return false;
    };
    // The text's top, or none when it was left out.
    auto place = [&](std::string_view text, float x, float y) -> std::optional<float> {
        const float w = width(text);
        // Pulled in from the right edge first, then from the left; a text too wide for both begins
        // at the left edge.
        x = std::max(std::min(x, right - w), area_left);
        if (overlaps(x, y, w)) return std::nullopt;
        out.push_back({x, y, w, text});
        return y;
    };
    // Time ticks under the lane: the ends first (kept inside the plot), then the middle.
    static constexpr std::array<std::string_view, 7> kTicks{"-6", "-5", "-4", "-3",
                                                            "-2", "-1", "0"};
    const float plot_w = right - plot_left;
    // Entry 6 is "0", the present, and entry 0 is "-6", the oldest; then comes "-3" in the middle,
    // and the others fill in where they fit.
    for (const int k : {6, 0, 3, 2, 4, 1, 5}) {
        const float x = plot_left + (static_cast<float>(k) / 6.0f) * plot_w;
        place(kTicks[static_cast<size_t>(k)],
              std::max(x - width(kTicks[static_cast<size_t>(k)]) * 0.5f, plot_left), bottom + 2.0f);
    }
    // Amplitude values, right-aligned before the plot: 0 first, then the full scale.
    const float mid = (top + bottom) * 0.5f, amp = 0.48f * (bottom - top);
    const float value_right = plot_left - 4.0f;
    const std::optional<float> zero = place("0", value_right - width("0"), mid - fs * 0.5f);
    const std::optional<float> one = place("1", value_right - width("1"), mid - amp - fs * 0.5f);
    place("-1", value_right - width("-1"), mid + amp - fs * 0.5f);
    const std::string_view axis = "time (second)";
    place(axis, (plot_left + right) * 0.5f - width(axis) * 0.5f, bottom + 14.0f);
    if (amplitude) {
        // Its bottom right corner just before the plot, above the lane and the values.
        float y = top - 1.0f - fs;
        // Lifted above whichever of the two values was really placed; in a low lane these can
        // stand higher than the lane's top.
        for (const std::optional<float>& v : {zero, one})
            if (v) y = std::min(y, *v - kGap - 1.0f - fs);
        place("amplitude", value_right - width("amplitude"), y);
    }
}

void App::live_feed(std::uint32_t rate) {
    LiveState& L = vis.live;
    auto refresh = [&](std::uint32_t r) {
        const float fr = static_cast<float>(r);
        // The filter is set up again only when the cutoff or the rate has changed.
        if (settings.vis_cutoff != L.live_filter_cutoff || fr != L.live_filter_rate) {
            L.live_filter.set_cutoff(settings.vis_cutoff, fr);
            L.live_filter_cutoff = settings.vis_cutoff;
            L.live_filter_rate = fr;
        }
    };
    auto push_all = [&] {
        // Both scopes get one sample for each input sample, so their totals stay equal and one
        // cursor serves both lanes.
        for (const float s : L.live_drain_buf) {
            L.live_raw.push(s);
            const float y = L.live_filter.process(s);
            L.live_lp.push(y);
            // A NaN or infinite sample would poison the filter's history for good.
            if (!std::isfinite(y)) L.live_filter.reset();
        }
    };
    refresh(rate);
    const backend::Drain d = player->drain_frames_into(L.live_since, L.live_drain_buf);
    if (!d.cannot_drain) {
        // After a restart the filter's history belongs to other audio, so it is dropped before the
        // new samples go in.
        if (d.restarted) L.live_filter.reset();
        L.live_since = d.cursor;
        push_all();
        return;
    }
    // A backend that cannot drain: its newest frames, at most about six seconds and the
    // tap's 16,384 samples.
    const std::uint32_t r = player->rate();
    if (r == 0) return;
    // At least 1, since it is used as a divisor.
    const std::uint64_t ch = std::max<std::uint64_t>(player->channels(), 1);
    const std::uint64_t p = player->produced();
    const std::uint64_t old = L.live_since;
    L.live_since = p;
    // The counter went backwards, so the player started anew. The new count is taken as the base,
    // and samples are picked up again from the next frame.
    if (p < old) {
        L.live_filter.reset();
        return;
    }
    // The counter runs in samples and is divided into frames: 1600 new samples in stereo make 800
    // frames. In stereo at 48,000 Hz the last limit, 8192 frames, is the tightest.
    const std::uint64_t frames =
        std::min({(p - old) / ch, util::sat_cast<std::uint64_t>(static_cast<double>(r) * 6.0) + 64,
                  16384 / ch});
    if (frames == 0) return;
    refresh(r);
    player->window_into(frames, L.live_drain_buf);
    push_all();
}

// Moves the drawing cursor by the clock and not by the sample count, because samples arrive in
// blocks and following them directly would make the picture jerk.
void App::live_cursor_step(std::uint32_t rate) {
    LiveState& L = vis.live;
    const Clock::time_point t = now();
    double dt = 0;
    // The first frame has no predecessor and counts as 0; a long pause counts as at most 0.1
    // second, so the cursor does not leap.
    if (L.live_last_frame)
        dt = std::clamp(std::chrono::duration<double>(t - *L.live_last_frame).count(), 0.0, 0.1);
    L.live_last_frame = t;
    const double total = static_cast<double>(L.live_raw.total());
    const double low = std::max(total - 8192.0, 0.0);
    L.live_cursor += dt * static_cast<double>(rate);
    // Aims 2048 samples behind the newest and corrects 3 percent of the error per frame: 1000
    // samples off moves it by 30, and the largest step is about 246.
    L.live_cursor += 0.03 * std::clamp(total - 2048.0 - L.live_cursor, -8192.0, 8192.0);
    // Never more than 8192 samples behind, and never past the newest sample.
    L.live_cursor = std::min(std::max(L.live_cursor, low), total);
}

void App::draw_live(ImDrawList& dl, const VisArea& a, const Palette& pal, float ppp,
                    host::Window* image) {
    LiveState& L = vis.live;
    const std::uint32_t rate = player->rate();
    if (rate != 0) {
        live_feed(rate);
        live_cursor_step(rate);
    }

    const float h = a.h();
    // The 86 points are 14 above the first lane, 44 between the lanes and 28 below for the tick
    // and axis texts. A height of 286 gives lanes of 100 that start at 14 and 158. In a low area
    // each lane keeps at least 10.
    const float lane_h = std::max(h - 86.0f, 20.0f) * 0.5f;
    const float plot_left = a.left + 20.0f, right = a.right;
    const float plot_w = right - plot_left;
    ImGui::PushFont(host::font(kFontMono10));
    ImFont* font = ImGui::GetFont();
    const float fs = ImGui::GetFontSize();
    const ImU32 dim = to_u32(pal.accent_dim), grid = to_u32(pal.grid);
    const auto measure = [&](std::string_view s) {
        // Measures with the same font and size that AddText uses below, so the overlap test
        // matches what is drawn.
        return font->CalcTextSizeA(fs, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
    };

    for (int lane = 0; lane < 2; ++lane) {
        const float top = a.top + 14.0f + static_cast<float>(lane) * (lane_h + 44.0f);
        const float bottom = top + lane_h;
        const float mid = (top + bottom) * 0.5f, amp = 0.48f * lane_h;
        // Seven lines bound six equal parts, one for each second.
        for (int k = 0; k <= 6; ++k) {
            const float x = plot_left + (static_cast<float>(k) / 6.0f) * plot_w;
            dl.AddLine({x, top}, {x, bottom}, grid, 1.0f);
        }
        const std::array<float, 3> ys{mid + amp, mid, mid - amp};
        for (size_t j = 0; j < ys.size(); ++j)
            dl.AddLine({plot_left, ys[j]}, {right, ys[j]}, j == 1 ? dim : grid, 1.0f);
        live_labels(vis.labels, a.left, plot_left, right, top, bottom, fs, lane == 0, measure);
        for (const LiveLabel& l : vis.labels)
            dl.AddText(font, fs, {l.x, l.y}, dim, l.text.data(), l.text.data() + l.text.size());

        Mesh& trace = L.trace[lane];
        Mesh& glow = L.glow[lane];
        // Cleared before the rate test, so that no shapes of an earlier source remain when there
        // is no rate.
        trace.clear();
        glow.clear();
        if (rate == 0) continue;
        ScopeLane sl;
        sl.left = plot_left;
        sl.top = top;
        sl.right = right;
        sl.bottom = bottom;
        sl.cursor = L.live_cursor;
        sl.rate = rate;
        sl.persist_secs = settings.vis_persist_secs;
        sl.persist_floor = settings.vis_persist_floor;
        sl.glow = settings.vis_glow;
        sl.ppp = ppp;
        vis_scope_bins::add(trace, glow, lane == 0 ? L.live_raw : L.live_lp, pal.accent, sl,
                            L.columns);
        // On the image route the meshes are only gathered here; draw_live_image paints both lanes
        // together once the loop is done.
        if (image || trace.quads.empty()) continue;
        const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
        // The mesh colours are premultiplied, so they need the matching blend mode; it is closed
        // again for the grid and texts of the next lane.
        host::begin_premultiplied(dl);
        vis_scope_bins::paint(dl, glow, white);  // the halo lies under the trace
        vis_scope_bins::paint(dl, trace, white);
        host::end_premultiplied(dl);
    }
    ImGui::PopFont();
    if (image && rate != 0) draw_live_image(dl, a, ppp, *image);
}

// Both lanes' columns as one image on the pixel grid: the CPU paints a few hundred thousand
// pixels faster than a software rasteriser sets up and blends thousands of one-pixel
// rectangles (a GPU does that for free, so the meshes are drawn there). As the window's overlay
// the rasteriser does not even blend the image, nor draw again the grid under it every frame.
void App::draw_live_image(ImDrawList& dl, const VisArea& a, float ppp, host::Window& hw) {
    LiveState& L = vis.live;
    LiveImage& img = vis.image;
    if (!(ppp > 0) || !std::isfinite(ppp)) ppp = 1.0f;
    // The same figures as in draw_live: 20 points on the left, 14 above, 44 between the lanes. If
    // they drift apart, the image cuts off part of the trace.
    const float lane_h = std::max(a.h() - 86.0f, 20.0f) * 0.5f;
    const float top = a.top + 14.0f, bottom = top + 2.0f * lane_h + 44.0f;
    // One pixel of glow beyond the columns on every side, and a pixel of rounding.
    const int x0 = util::sat_cast<int>(std::floor((a.left + 20.0f) * ppp)) - 2;
    const int x1 = util::sat_cast<int>(std::round(a.right * ppp)) + 2;
    const int y0 = util::sat_cast<int>(std::floor(top * ppp)) - 1;
    const int y1 = util::sat_cast<int>(std::ceil(bottom * ppp)) + 1;
    // Must come before raster, which relies on the image's size, origin and scale.
    img.reset(x0, y0, x1 - x0, y1 - y0, ppp);
    // Lowest first: each lane's glow lies under its own trace.
    vis_scope_bins::raster(img, {&L.glow[0], &L.trace[0], &L.glow[1], &L.trace[1]});
    if (img.cols <= 0 || img.rows <= 0) return;
    if (hw.overlay(host::Overlay{x0, y0, img.cols, img.rows, img.px.data()})) {
        // The overlay shows the pixels itself, so a texture left from an earlier frame is
        // released.
        if (img.tex) hw.textures().destroy(img.tex);
        img.tex = nullptr;
        return;
    }
    host::Textures& textures = hw.textures();
    // The texture holds a pixel column per row.
    if (!img.tex || img.tex_cols != img.cols || img.tex_rows != img.rows) {
        // A texture of another size cannot take the pixels, so it is replaced; at an unchanged
        // size it is only updated.
        if (img.tex) textures.destroy(img.tex);
        img.tex = textures.create(static_cast<std::uint32_t>(img.rows),
                                  static_cast<std::uint32_t>(img.cols));
        img.tex_cols = img.cols;
        img.tex_rows = img.rows;
    }
    // If no texture could be made, this frame goes without the picture and the next one tries
    // again.
    if (!img.tex) return;
    textures.update(img.tex, static_cast<std::uint32_t>(img.rows),
                    static_cast<std::uint32_t>(img.cols),
                    reinterpret_cast<const std::uint8_t*>(img.px.data()));
    // Back from pixels to points. The corners fall on whole pixels, so the image is shown one to
    // one.
    const float l = static_cast<float>(x0) / ppp, r = static_cast<float>(x1) / ppp;
    const float t = static_cast<float>(y0) / ppp, b = static_cast<float>(y1) / ppp;
    host::begin_premultiplied(dl);
    // The texture is turned, since its rows are pixel columns: the second coordinate runs from
    // left to right and the first from top to bottom. The top right corner therefore takes (0, 1).
    dl.AddImageQuad(img.tex, {l, t}, {r, t}, {r, b}, {l, b}, {0, 0}, {0, 1}, {1, 1}, {1, 0});
    host::end_premultiplied(dl);
}

}  // namespace ui
