// The library window: toolbar and status items, breadcrumbs, column header and the list of
// the current view (folders, artists, albums or tracks).

#include "ui/app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "ui/main_window.h"
#include "ui/shown_text.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// Draws the library window anew each frame and carries out what was clicked in it. draw_library
// takes a picked folder, then draws the toolbar with its status line, the breadcrumbs of the
// current mode and, through draw_lib_view, the header and rows. draw_lib_rows changes neither the
// selection nor the place shown: it returns the clicks, and draw_lib_view applies them once the
// list is drawn, since acting on them may replace the rows being walked. Header and rows share the
// widths of lib_columns, which keeps them in line.
constexpr ImU32 kHighlight = IM_COL32(240, 255, 240, 255);
constexpr ImU32 kTextCol = IM_COL32(160, 160, 180, 255);
// The same for every row, as the list clipper works out positions from it without measuring the
// rows.
constexpr float kRowHeight = 22.0f;
constexpr float kCellGap = 8.0f;  // points kept clear at the right of each cell

// Lays out items of one row, moving to a new line when the next item would not fit.
class Flow {
  public:
    // Called just before each item, with that item's width, because it reads the rectangle of the
    // item drawn last. ImGui starts a new line by itself, so wrapping means leaving SameLine out.
    // With right at 508 and the limit at 600, an item 92 wide stays on the line and one 93 wide
    // wraps.
    void next(float width) {
        if (!first_) {
            float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
            float limit = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
            if (right + width <= limit) ImGui::SameLine();
        }
        first_ = false;
    }
    // The width ImGui gives a button sized to its label: the text and the frame padding on both
    // sides.
    static float button_width(const char* label) {
        return ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
    }

  private:
    bool first_ = true;
};

// A label drawn in a box of the given size, cut short of its right edge so that a long text
// stays apart from the next column's.
void cell(ImFont* font, ImU32 color, std::string_view text, float width, float height) {
    ImVec2 a = ImGui::GetCursorScreenPos();
    ImVec2 z(a.x + std::max(width, 1.0f), a.y + height);
    // The Dummy takes the cell's place in the layout, so the caller can go on with SameLine; the
    // text is drawn over it and makes no item.
    ImGui::Dummy(ImVec2(std::max(width, 1.0f), height));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    std::string buf;
    text = shown(text, buf);
    // In points (the font is rasterised at its size in pixels).
    const float size = font->FontSize * ImGui::GetIO().FontGlobalScale;
    // Centred in the height: 14-point text in a 22-point row starts 4 points down.
    float y = a.y + (height - size) * 0.5f;
    // The clip's right edge is held at or after its left one: a cell 5 points wide gets an empty
    // clip, not a reversed one.
    ImVec4 clip(a.x, a.y, std::max(z.x - kCellGap, a.x), z.y);
    dl->AddText(font, size, ImVec2(a.x + 2.0f, y), color, text.data(), text.data() + text.size(),
                0.0f, &clip);
}

}  // namespace

LibColumns lib_columns(float available) {
    // The fixed gain and number columns come off first and the rest is shared 300:130:130. At 708
    // available, 560 are left and the shares are exactly 300, 130 and 130. In a very narrow window
    // the rest is held at 1, so no width is zero or negative.
    float x = std::max(available - 12.0f, 1.0f) - 16.0f - 56.0f - 64.0f;
    float xp = std::max(x, 1.0f);
    return {xp * 300.0f / 560.0f, xp * 130.0f / 560.0f, xp * 130.0f / 560.0f, 56.0f, 64.0f};
}

void App::draw_library() {
    auto t0 = now();
    const UiTexts& tx = t();
    const Palette pal = palette();
    // Taken before the toolbar is drawn, so the folder button and the status line show the new
    // state in this same frame.
    take_picked_folder();
    draw_lib_toolbar(tx, pal);
    ImGui::Separator();
    if (lib.mode == LibMode::Artist) {
        draw_lib_artist(tx, kTextCol);
    } else {
        draw_lib_arbo(tx, kTextCol);
    }
    // The time is summed over draws beside their number, from which a mean can be worked out.
    stats.lib_ms += std::chrono::duration<double, std::milli>(now() - t0).count();
    stats.lib_n += 1;
}

// The toolbar's place on screen depends on the window's width and the language only: a button
// whose label or presence changes with a job keeps a slot as wide as its widest form, and the
// status items share one line of fixed height, so nothing below them moves when they change.
void App::draw_lib_toolbar(const UiTexts& tx, const Palette& pal) {
    Flow flow;
    // The width asked for is a minimum: a wider label wins. The same value goes to the flow and to
    // the button, so wrapping is decided on the size drawn.
    auto button = [&](const char* label, bool enabled = true, float width = 0.0f) {
        width = std::max(width, Flow::button_width(label));
        flow.next(width);
        if (!enabled) ImGui::BeginDisabled();
        bool clicked = ImGui::Button(label, ImVec2(width, 0));
        if (!enabled) ImGui::EndDisabled();
        return clicked && enabled;
    };
    auto gap = [&](float width) {
        flow.next(width);
        ImGui::Dummy(ImVec2(width, ImGui::GetFrameHeight()));
    };
    if (button(tx.c(kTxtAddFolder), !lib.picking)) lib_pick_folder();
    // Offered in the folder view only, as removal takes whole folders and not single tracks.
    if (button(tx.c(kTxtRemove), lib.mode == LibMode::Arbo)) lib_remove_selected();
    // Taken while the store is busy (a commit of the writer thread), the click waits for it.
    if (button(tx.c(kTxtScanGain), !lib.folder_scan_running) && !start_lib_scan())
        lib.scan_due = true;
    if (lib.scan_running) {
        if (button(tx.c(kTxtStop))) stop_lib_scan();
    } else {
        gap(Flow::button_width(tx.c(kTxtStop)));
    }
    const float clear_w =
        std::max(Flow::button_width(tx.c(kTxtConfirm)), Flow::button_width(tx.c(kTxtClearGain)));
    if (button(lib.clear_armed ? tx.c(kTxtConfirm) : tx.c(kTxtClearGain), true, clear_w))
        lib_clear_gain_click();
    if (button(tx.c(kTxtSelAll))) lib_select_all();
    // lib_view_tracks brings the rows up to date first, so the selection is sent in the order of
    // the current view.
    if (button("PLAY")) send_selected_to_player(lib_view_tracks());
    flow.next(8.0f);
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);

    ImGui::PushFont(host::font(kFontSans12));
    for (LibMode m : {LibMode::Arbo, LibMode::Artist}) {
        const char* label = tx.c(m == LibMode::Arbo ? kTxtArbo : kTxtArtistMode);
        float w = Flow::button_width(label);
        flow.next(w);
        // The mode is the button's id, so the two stay distinct even if a language gives them the
        // same label.
        ImGui::PushID(static_cast<int>(m));
        if (fill_button(label, lib.mode == m ? pal.select : pal.btn,
                        ImVec2(0, std::max(22.0f, ImGui::GetFrameHeight())))) {
            lib.mode = m;
            // The place and selection belong to the mode being left. A click on the mode already
            // shown comes here too, and goes back to its top level.
            clear_lib_nav();
        }
        ImGui::PopID();
    }
    ImGui::PopFont();
    if (button(tx.c(kTxtRefresh))) start_lib_refresh();
    if (button(tx.c(kTxtRepair), !lib.repair_running && !lib.refresh_running)) start_lib_repair();
    draw_lib_status(tx, pal);
}

void App::draw_lib_status(const UiTexts& tx, const Palette& pal) {
    const ImU32 accent = to_u32(pal.accent);
    // Jobs start at {0, 0}, so a total of 0 means no count has come yet, and the word stands alone
    // rather than with "0/0".
    auto progress = [](const char* what, std::pair<uint64_t, uint64_t> p) {
        return p.second == 0 ? std::string(what) : fmt::format("{} {}/{}", what, p.first, p.second);
    };
    std::vector<LibStatusItem>& items = lib.status_items;
    // The vector lives in lib and clear keeps its capacity, so it is not allocated again each
    // frame.
    items.clear();
    if (lib.sel.size() > 1)
        items.push_back({accent, fmt::format("{} {}", lib.sel.size(), tx[kTxtSelected])});
    // Absent until an index build has delivered counts.
    if (auto c = lib_count())
        items.push_back({kTextCol, fmt::format("{} {} · {} {}", c->first, tx[kTxtTracks], c->second,
                                               tx[kTxtGains])});
    if (lib.folder_scan_running)
        items.push_back({accent, progress("SCAN DOSSIER…", lib.folder_scan_progress)});
    if (lib.refresh_running) items.push_back({accent, progress("REFRESH…", lib.refresh_progress)});
    if (lib.repair_running) items.push_back({accent, progress("RÉPARER…", lib.repair_progress)});
    if (lib.scan_running)
        items.push_back(
            {accent, fmt::format("{} {}/{}", tx[kTxtScan], lib.scan_done, lib.scan_total)});
    if (lib.scan_stopped) items.push_back({to_u32(pal.danger), std::string(tx[kTxtScanStopped])});
    if (!lib.picker_status.empty())
        items.push_back({to_u32(pal.danger), own_text(settings.lang, lib.picker_status)});

    // The line: what is left of the buttons' last line when it is wide enough, else a line of
    // its own, kept also while it is empty.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float limit = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    // The rectangle read is that of the last toolbar button, so nothing may be drawn between that
    // button and this test.
    if (limit - (ImGui::GetItemRectMax().x + spacing) >= kLibStatusMinWidth) ImGui::SameLine();
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    const ImVec2 z(std::max(limit, a.x + 1.0f), a.y + height);
    lib.status_min = a;
    lib.status_max = z;
    // This one item stands for the whole line. The texts below are drawn straight into the draw
    // list, so the hover test further down asks about this Dummy.
    ImGui::Dummy(ImVec2(z.x - a.x, height));

    ImFont* font = host::font(kFontSans12);
    const float size = font->FontSize * ImGui::GetIO().FontGlobalScale;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec4 clip(a.x, a.y, z.x, z.y);
    float x = a.x;
    for (const LibStatusItem& item : items) {
        const std::string_view s = item.text;
        dl->AddText(font, size, ImVec2(x, a.y + (height - size) * 0.5f), item.color, s.data(),
                    s.data() + s.size(), 0.0f, &clip);
        // x moves on even past the right edge, so its end tells whether something was cut. It then
        // holds one spacing too many, which the test below takes off.
        x += font->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x + spacing;
    }
    // What the line cannot show is shown whole while the pointer rests on it.
    if (x - spacing > z.x && ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushFont(font);
        for (const LibStatusItem& item : items) {
            ImGui::PushStyleColor(ImGuiCol_Text, item.color);
            ImGui::TextUnformatted(item.text.c_str());
            ImGui::PopStyleColor();
        }
        ImGui::PopFont();
        ImGui::EndTooltip();
    }
}

// A button made to look like text: its background is clear at rest, while the style's hover and
// pressed colours still apply. ImGui takes its id from the label, so callers whose labels may be
// equal push an id around it.
bool App::crumb(const char* text, bool highlighted, ImU32 color) {
    ImGui::PushStyleColor(ImGuiCol_Text, highlighted ? kHighlight : color);
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    std::string buf;
    const std::string label(shown(text, buf));
    bool clicked = ImGui::SmallButton(label.c_str());
    ImGui::PopStyleColor(2);
    return clicked;
}

void App::draw_lib_arbo(const UiTexts& tx, ImU32 text_color) {
    const ImU32 accent = to_u32(palette().accent);
    ImGui::PushFont(host::font(0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    if (crumb(tx.c(kTxtLibRoot), lib.nav.empty(), accent)) clear_lib_nav();
    // The root of absolute paths is itself shown as "/": no separator stands beside it.
    const bool slash_root = !lib.nav.empty() && lib.nav[0].empty();
    for (size_t i = 0; i < lib.nav.size(); ++i) {
        ImGui::SameLine();
        // For the components "", "home", "music" a separator stands only before "music"; for "a",
        // "b" there is one before each, the first following the library root.
        if (!(slash_root && i <= 1)) {
            ImGui::PushStyleColor(ImGuiCol_Text, text_color);
            ImGui::TextUnformatted("/");
            ImGui::PopStyleColor();
            ImGui::SameLine();
        }
        ImGui::PushID(static_cast<int>(i));
        std::string label = i == 0 ? lib_display_root(lib.nav[0]) : lib.nav[i];
        if (crumb(label.c_str(), i + 1 == lib.nav.size(), accent)) {
            // Crumb i keeps i + 1 components: in a/b/c, a click on b leaves a/b. That also ends
            // the loop, so the deeper crumbs are already gone in this frame.
            lib.nav.resize(i + 1);
            lib.sel.clear();
            lib.anchor.reset();
        }
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::PopFont();
    // An empty list at the top level means an empty library, and further down just an empty
    // folder, hence the two messages.
    draw_lib_view(tx, text_color, lib.nav.empty() ? kTxtLibEmpty : kTxtEmpty);
}

void App::draw_lib_artist(const UiTexts& tx, ImU32 text_color) {
    const ImU32 accent = to_u32(palette().accent);
    ImGui::PushFont(host::font(0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    auto slash = [&] {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, text_color);
        ImGui::TextUnformatted("/");
        ImGui::PopStyleColor();
        ImGui::SameLine();
    };
    // A click resets lib.artist and lib.album at once, so the crumbs below are left out in this
    // same frame.
    if (crumb(tx.c(kTxtArtistMode), !lib.artist, accent)) clear_lib_nav();
    if (lib.artist) {
        slash();
        // An empty artist is a real choice, the tracks with no artist name; having no value at all
        // means that the list of artists is shown.
        std::string label = lib.artist->empty() ? std::string(tx[kTxtUnknownArtist]) : *lib.artist;
        // Fixed ids keep this crumb apart from the album's when an album bears its artist's name.
        ImGui::PushID("artist");
        if (crumb(label.c_str(), !lib.album, accent)) {
            lib.album.reset();
            lib.sel.clear();
            lib.anchor.reset();
        }
        ImGui::PopID();
    }
    if (lib.album) {
        slash();
        std::string label = lib.album->empty() ? std::string(tx[kTxtNoAlbum]) : *lib.album;
        // The album ends the path, so a click on it has nowhere to go and is ignored.
        ImGui::PushID("album");
        (void)crumb(label.c_str(), true, accent);
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::PopFont();
    draw_lib_view(tx, text_color, kTxtEmpty);
}

void App::lib_view_header(const UiTexts& tx, const LibColumns& w) {
    // With no spacing each cell starts where the one before it ends, as in the rows below; any gap
    // here would shift the titles off their columns.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImFont* f14 = host::font(0);
    ImFont* f13 = host::font(kFontLabel);
    cell(f14, kHighlight, tx[kTxtName], w.name, 18);
    ImGui::SameLine();
    cell(f14, kHighlight, tx[kTxtArtistCol], w.artist, 18);
    ImGui::SameLine();
    cell(f14, kHighlight, tx[kTxtAlbumCol], w.album, 18);
    ImGui::SameLine();
    cell(f13, kHighlight, "GAIN", w.gain, 18);
    ImGui::SameLine();
    cell(f13, kHighlight, tx[kTxtNumber], w.number, 18);
    ImGui::PopStyleVar();
}

void App::draw_lib_view(const UiTexts& tx, ImU32 text_color, size_t empty_text) {
    ImGui::Separator();
    LibColumns w = lib_columns(ImGui::GetContentRegionAvail().x);
    lib_view_header(tx, w);
    ImGui::Separator();
    // A reference to lib.rows, which a later rebuild replaces. It holds through draw_lib_rows, as
    // nothing there rebuilds the rows.
    const std::vector<ViewRow>& rows = lib_view_rows();
    if (rows.empty()) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::PushFont(host::font(0));
        ImGui::PushStyleColor(ImGuiCol_Text, text_color);
        ImGui::TextUnformatted(tx.c(empty_text));
        ImGui::PopStyleColor();
        ImGui::PopFont();
        return;
    }
    LibRowsOutcome out = draw_lib_rows(text_color, w, rows);
    if (out.click) {
        // Copies: the rows may be rebuilt by what follows.
        std::vector<std::string> visible = lib.track_paths;
        // The click's index counts tracks only, which is how visible is indexed too; folder rows
        // before a track do not shift it.
        lib_apply_click(out.click->index, out.click->path, visible, out.click->ctrl,
                        out.click->shift);
    }
    // A double click arrives together with a click, so the track is first selected and then sent.
    if (out.double_clicked) send_one_queued(*out.double_clicked);
    if (out.target) lib_navigate(*out.target);
    if (out.back) lib_back();
}

LibRowsOutcome App::draw_lib_rows(ImU32 text_color, const LibColumns& w,
                                  const std::vector<ViewRow>& rows) {
    LibRowsOutcome out;
    const Palette pal = palette();
    const ImU32 accent = to_u32(pal.accent), select = to_u32(pal.select);
    // Taken before the child window opens, for the right click tested after it has closed.
    const ImVec2 list_min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 list_max(list_min.x + avail.x, list_min.y + avail.y);
    lib.list_min = list_min;
    lib.list_max = list_max;

    // A solid bar beside the list; 1.86 has one background colour for it. The handle keeps the
    // style's colours at its own opacities: 0.6 at rest and hovered, 1.0 while dragged.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 12.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12.0f);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(255, 255, 255, 38));
    for (auto [col, alpha] :
         {std::pair{ImGuiCol_ScrollbarGrab, 0.6f}, std::pair{ImGuiCol_ScrollbarGrabHovered, 0.6f},
          std::pair{ImGuiCol_ScrollbarGrabActive, 1.0f}}) {
        ImVec4 c = ImGui::GetStyleColorVec4(col);
        c.w = alpha;
        // These three colours and the bar's background are the four popped after the child ends; a
        // change to this list must change that number.
        ImGui::PushStyleColor(col, c);
    }
    // The scroll bar is drawn while the child begins, so its sizes and colours have to be pushed
    // before this call.
    ImGui::BeginChild("kavri_library_scroll", ImVec2(0, 0), false);
    // Cells touch sideways, as in the header, while the vertical spacing is kept and counted in
    // the clipper's step below.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
    ImFont* f14 = host::font(0);
    ImFont* f13 = host::font(kFontLabel);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImGuiIO& io = ImGui::GetIO();

    // Track index of each row (navigation rows take none).
    lib.track_index.assign(rows.size(), 0);
    // Counted over all rows before any clipping, as the loop below visits visible rows only. Two
    // folders followed by two tracks give 0, 0, 0, 1.
    size_t n_tracks = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (std::holds_alternative<TrackViewRow>(rows[i])) lib.track_index[i] = n_tracks++;

    ImGuiListClipper clipper;
    // The step has to equal what a row really advances, its height plus the spacing, or the rows
    // drift as the list scrolls. With a spacing of 4, a row takes 26 points and row 100 starts
    // 2600 points down.
    clipper.Begin(static_cast<int>(rows.size()), kRowHeight + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
        for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
            const ViewRow& row = rows[static_cast<size_t>(k)];
            const auto* track = std::get_if<TrackViewRow>(&row);
            // The loop relies on a row being one or the other: where track is null, nav is read
            // without a test.
            const auto* nav = std::get_if<NavRow>(&row);
            const bool selected = track && lib.sel.contains(track->path);
            const ImVec2 a = ImGui::GetCursorScreenPos();
            const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
            const ImVec2 z(a.x + width, a.y + kRowHeight);
            // Drawn before the cells so that their text lies on top of it.
            if (selected) dl->AddRectFilled(a, z, select);
            // Each row's button is called "row", and the row number pushed here sets them apart.
            ImGui::PushID(k);
            cell(f14, kHighlight, track ? std::string_view(track->name) : nav->label, w.name,
                 kRowHeight);
            ImGui::SameLine();
            cell(f14, kHighlight, track ? std::string_view(track->artist) : "", w.artist,
                 kRowHeight);
            ImGui::SameLine();
            cell(f14, kHighlight, track ? std::string_view(track->album) : "", w.album, kRowHeight);
            ImGui::SameLine();
            if (track && track->lufs) {
                char buf[32];
                // The gain shown is what brings the track to the target: with a target of -14, a
                // track at -18 shows +4.0 and one at -9.5 shows -4.5. The text has no terminator,
                // so its length comes from where the formatting ended.
                auto end = fmt::format_to_n(buf, sizeof buf - 1, "{:+.1f}",
                                            settings.target_lufs - *track->lufs);
                cell(f13, selected ? kHighlight : accent, std::string_view(buf, end.out - buf),
                     w.gain, kRowHeight);
            } else {
                // Folders, artists and albums show the dot as well as tracks not measured yet.
                cell(f13, selected ? kHighlight : text_color, "·", w.gain, kRowHeight);
            }
            ImGui::SameLine();
            char num[24] = {};
            std::string_view number;
            if (track) {
                number = track->number;
            } else {
                // On a navigation row this column holds its number of tracks. The largest 64-bit
                // count has 20 digits, which the buffer holds.
                auto end = fmt::format_to_n(num, sizeof num - 1, "{}", nav->count);
                number = std::string_view(num, end.out - num);
            }
            cell(f14, selected ? kHighlight : text_color, number, w.number, kRowHeight);
            // The whole strip takes the clicks.
            ImGui::SetCursorScreenPos(a);
            // It starts again at the row's left edge, over the cells, and as the row's last item
            // it leaves the cursor where the next row begins.
            ImGui::InvisibleButton("row", ImVec2(width, kRowHeight));
            // True on the press, not on the release, so the double-click test below looks at the
            // same frame.
            const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
            const bool hovered = ImGui::IsItemHovered();
            if (hovered) dl->AddRect(a, z, IM_COL32(255, 255, 255, 255), 0.0f, 0, 1.5f);
            if (clicked && nav) out.target = nav->target;
            if (clicked && track) {
                out.click = LibClick{track->path, lib.track_index[static_cast<size_t>(k)],
                                     io.KeyCtrl, io.KeyShift};
                if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                    out.double_clicked = track->path;
            }
            ImGui::PopID();
        }
    }
    clipper.End();
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);

    const ImVec2 m = io.MousePos;
    // Tested by position rather than by item, so the empty space below the last row goes back too.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Right) && m.x >= list_min.x && m.x < list_max.x &&
        m.y >= list_min.y && m.y < list_max.y) {
        out.back = true;
    }
    return out;
}

void App::lib_navigate(const NavTarget& target) {
    // A folder target holds the whole path and replaces the current one. An album target sets the
    // album alone and relies on lib.artist, as album rows are listed only under a chosen artist.
    if (const auto* f = std::get_if<NavFolder>(&target)) {
        lib.nav = f->components;
    } else if (const auto* a = std::get_if<NavArtist>(&target)) {
        lib.artist = a->key;
        lib.album.reset();
    } else if (const auto* b = std::get_if<NavAlbum>(&target)) {
        lib.album = b->key;
    }
    // The selection and anchor named tracks of the view being left.
    lib.sel.clear();
    lib.anchor.reset();
}

void App::lib_back() {
    // Goes up one level: a/b becomes a, an album gives way to its artist's albums, and those to
    // the list of artists. At the top of the folders nothing changes, the selection included.
    if (lib.mode == LibMode::Arbo) {
        if (lib.nav.empty()) return;
        lib.nav.pop_back();
    } else if (lib.album) {
        lib.album.reset();
    } else if (lib.artist) {
        lib.artist.reset();
    }
    lib.sel.clear();
    lib.anchor.reset();
}

}  // namespace ui
