// The playlist view: the header with the filters and window buttons, and the list, where only
// the visible rows are laid out.
#include <imgui.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "dlog.h"
#include "library.h"
#include "listen.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/widgets.h"
#include "ui/shown_text.h"

namespace ui {

namespace {

constexpr ImU32 kIdleDot = IM_COL32(56, 56, 78, 255);

double ms_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

bool is_radio(const Track& e) {
    return e.source.radio() != nullptr;
}

}  // namespace

// Gives the playlist indices that pass the filter (0 everything, 1 radio, 2 the rest) and keeps
// them for the frame. The stamp is the frame number alone, so a filter changed after a frame's
// first call shows from the next frame. The reference points at the cache, which a later rebuild
// overwrites, so hold it no longer than the frame.
const std::vector<size_t>& App::view_indices() {
    if (main_view.view_cache_frame == stats.frames) return main_view.view_cache;
    main_view.view_cache.clear();
    main_view.view_cache.reserve(playlist.tracks.size());
    for (size_t i = 0; i < playlist.tracks.size(); ++i) {
        const bool radio = is_radio(playlist.tracks[i]);
        if (main_view.playlist_filter == 0 || (main_view.playlist_filter == 1 && radio) ||
            (main_view.playlist_filter == 2 && !radio))
            main_view.view_cache.push_back(i);
    }
    main_view.view_cache_frame = stats.frames;
    return main_view.view_cache;
}

std::optional<size_t> App::view_pos(const std::vector<size_t>& view, size_t index) {
    for (size_t p = view.size(); p-- > 0;)
        if (view[p] == index) return p;
    return std::nullopt;
}

// Gives the from and to playlist indices for a move by one visible row. The neighbour is taken in
// the view, so hidden entries between are jumped: with view {0, 3, 7}, selected 3 and direction -1
// it gives (3, 0). None comes back past either end or when the selection is hidden. A direction of
// 0 counts as down.
std::optional<std::pair<size_t, size_t>> App::move_view_neighbor(const std::vector<size_t>& view,
                                                                 std::optional<size_t> selected,
                                                                 int direction) {
    if (!selected) return std::nullopt;
    auto p = view_pos(view, *selected);
    if (!p) return std::nullopt;
    if (direction < 0) {
        if (*p == 0) return std::nullopt;
        return std::make_pair(*selected, view[*p - 1]);
    }
    if (*p + 1 >= view.size()) return std::nullopt;
    return std::make_pair(*selected, view[*p + 1]);
}

// The selected row may be hidden under the new filter, so the selection is dropped. The range test
// also bounds the index into kNames.
void App::set_playlist_filter(uint8_t f) {
    if (f == main_view.playlist_filter || f > 2) return;
    main_view.playlist_filter = f;
    playlist.selected.reset();
    main_view.scroll_request.reset();
    static constexpr const char* kNames[] = {"playlist", "radio", "media"};
    dlog::info("[playlist] vue : {}", kNames[f]);
}

// The numbers are those of kButtons in show_playlist; a button added there needs its case here, as
// a number without one does nothing.
void App::header_click(size_t text) {
    switch (text) {
        case 45:
            add_files();
            break;
        case 33:
            toggle_window(Win::Library, "library", "bouton");
            break;
        case 34:
            toggle_window(Win::History, "history", "bouton");
            // Raised when the click has opened the window, not when it closed it;
            // take_store_replies raises the same flag after a recorded play.
            if (win(Win::History).open) playback.hist_dirty = true;
            break;
        case 38:
            sort_playlist_by_listen(view_indices());
            break;
        case 0:
            toggle_window(Win::Setup, "setup", "bouton");
            break;
        case 2:
            toggle_window(Win::Visualizer, "visualizer", "bouton");
            break;
        case 130:
            toggle_window(Win::Radio, "webradio", "bouton");
            break;
    }
}

// Draws the header, then the rows. Header clicks act before the view is fetched, so the rows show
// what they changed. Star clicks and removals wait until the rows are drawn, and dragging is
// settled last, from the rectangles gathered on the way.
void App::show_playlist() {
    const Palette pal = palette();
    const UiTexts& tx = t();
    auto t0 = now();

    // Header.
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.accent));
    ImGui::AlignTextToFramePadding();
    ImGui::PushFont(host::font(kFontStrong));
    ImGui::TextUnformatted(tx.c(53));
    ImGui::PopFont();
    ImGui::PopStyleColor();
    // Indexed by the filter value, so the order must match the numbers view_indices tests.
    static constexpr size_t kFilterTexts[] = {39, 40, 41};
    for (uint8_t f = 0; f < 3; ++f) {
        ImGui::SameLine();
        ImGui::PushID(f);
        if (fill_button(tx.c(kFilterTexts[f]),
                        f == main_view.playlist_filter ? pal.select : pal.btn))
            set_playlist_filter(f);
        ImGui::PopID();
    }
    {
        // Right-aligned buttons, listed from the right edge leftwards.
        struct HeaderButton {
            size_t text;
            const char* id;
        };
        static constexpr HeaderButton kButtons[] = {
            {45, "add"},  {33, "library"},   {34, "history"},   {38, "top"},
            {0, "setup"}, {2, "visualizer"}, {130, "webradio"},
        };
        // Kept against the right edge, from ADD leftwards: those that do not fit beside the
        // filters go on lines of their own below, again against the right edge.
        const ImGuiStyle& st = ImGui::GetStyle();
        constexpr size_t kCount = std::size(kButtons);
        // The width a button will take: its text plus the padding on both sides. It is needed
        // beforehand, to right-align a line before drawing it.
        float widths[kCount];
        for (size_t k = 0; k < kCount; ++k)
            widths[k] = ImGui::CalcTextSize(tx.c(kButtons[k].text)).x + st.FramePadding.x * 2;
        const float right = ImGui::GetWindowContentRegionMax().x;
        const float left = ImGui::GetWindowContentRegionMin().x;
        ImGui::SameLine();
        float line_left = ImGui::GetCursorPosX();
        main_view.header_rects.clear();
        size_t k = 0;
        bool first_line = true;
        while (k < kCount) {
            // Buttons k … end-1 go on this line.
            size_t end = k;
            float used = 0;
            // Takes buttons while they fit. With 200 of room, widths 60, 80 and 70 and a spacing
            // of 8, the sums are 60, 148 and 226, so two stay and the third goes below.
            while (end < kCount) {
                const float add = widths[end] + (end > k ? st.ItemSpacing.x : 0.0f);
                // On a later line the first button is taken even if it is too wide; otherwise none
                // would be placed and the outer loop would not end.
                if (used + add > right - line_left && (end > k || first_line)) break;
                used += add;
                ++end;
            }
            if (end == k) {  // nothing fits beside the filters
                // Ends the line that SameLine kept open; clearing first_line makes the next round
                // place at least one button.
                ImGui::NewLine();
                line_left = left;
                first_line = false;
                continue;
            }
            ImGui::SetCursorPosX(std::max(right - used, line_left));
            // The table runs from the right edge but drawing goes left to right, hence backwards.
            // SameLine is left out after the last button, so the next line starts below.
            for (size_t j = end; j-- > k;) {
                const HeaderButton& b = kButtons[j];
                ImGui::PushID(b.id);
                bool clicked;
                if (b.text == 2)
                    clicked =
                        fill_button(tx.c(b.text), win(Win::Visualizer).open ? pal.select : pal.btn);
                else if (b.text == 130)
                    clicked =
                        fill_button(tx.c(b.text), win(Win::Radio).open ? pal.select : pal.btn);
                else
                    clicked = ImGui::Button(tx.c(b.text));
                ImGui::PopID();
                main_view.header_rects.push_back(
                    host::Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
                if (j > k) ImGui::SameLine();
                if (clicked) header_click(b.text);
            }
            k = end;
            first_line = false;
            line_left = left;
        }
    }
    ImGui::Separator();
    main_view.playlist_header_height = ImGui::GetCursorPosY();

    if (files.picker_error_rx) {
        while (auto e = files.picker_error_rx.try_recv())
            files.add_files_status = std::move(*e);
    }
    if (!files.add_files_status.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(pal.danger));
        // Passed through "%s" so that a percent sign in the message is not read as a format.
        ImGui::TextWrapped("%s", own_text(settings.lang, files.add_files_status).c_str());
        ImGui::PopStyleColor();
    }

    // Fetched after the header, whose buttons may have changed the list or the filter.
    const std::vector<size_t>& view = view_indices();
    if (view.empty()) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::TextDisabled("%s", tx.c(54));
        stats.playlist_ms += ms_since(t0, now());
        stats.playlist_n += 1;
        return;
    }
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) main_view.drag_from.reset();

    ImGui::BeginChild("kavri_playlist_scroll", ImVec2(0, 0), false);
    ImGui::PushFont(host::font(kFontRow));
    // The pitch of one row. The scroll target, the clipper and the drag scrolling count with it,
    // so it must equal what a row really takes.
    const float step = kPlaylistRowHeight + ImGui::GetStyle().ItemSpacing.y;
    const float list_top = ImGui::GetCursorPosY();
    main_view.row_rects.clear();
    std::optional<size_t> remove_request;
    std::optional<size_t> star_request;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 accent = to_u32(pal.accent), dim = to_u32(pal.accent_dim);
    ImFont* mono13 = host::font(kFontMono13);

    // The request is used up even when the filter hides its entry, so it cannot fire later.
    if (auto req = std::exchange(main_view.scroll_request, std::nullopt)) {
        if (auto k = view_pos(view, *req)) {
            const float row_y = list_top + static_cast<float>(*k) * step;
            // SetScrollFromPosY counts from the window's visible top, so the present scroll is
            // taken off. With list_top 8, step 24, row 20 and scroll 100, the row's middle is at
            // 500 and 400 is passed; the ratio 0.5 centres it.
            ImGui::SetScrollFromPosY(row_y + step * 0.5f - ImGui::GetScrollY(), 0.5f);
        }
    }

    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(view.size()), step);
    while (clipper.Step()) {
        for (int pos = clipper.DisplayStart; pos < clipper.DisplayEnd; ++pos) {
            const size_t i = view[static_cast<size_t>(pos)];
            const float width = ImGui::GetContentRegionAvail().x;
            if (i >= playlist.tracks.size()) {  // removed earlier in this frame
                // As high as a row, so the positions the clipper works out stay right.
                ImGui::Dummy(ImVec2(width, kPlaylistRowHeight));
                continue;
            }
            const Track& e = playlist.tracks[i];
            // The id follows the entry and not the row, so the button held during a drag stays
            // active after reorder has moved its entry.
            ImGui::PushID(reinterpret_cast<const void*>(static_cast<uintptr_t>(e.id)));
            // InvisibleButton does not accept a zero size, hence the width of at least 1.
            const bool clicked = ImGui::InvisibleButton(
                "row", ImVec2(std::max(width, 1.0f), kPlaylistRowHeight),
                ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
            const ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
            main_view.row_rects.emplace_back(i, host::Rect{a, z});
            const bool hovered = ImGui::IsItemHovered();
            const bool active = ImGui::IsItemActive();
            const bool deactivated = ImGui::IsItemDeactivated();
            ImGui::PopID();

            const bool is_current = playlist.current == i;
            const bool is_selected = playlist.selected == i;
            const bool dragged = main_view.drag_from == i;
            const float mid = (a.y + z.y) * 0.5f;

            if (hovered && !is_current && !is_selected && !dragged)
                dl->AddRectFilled(a, z, IM_COL32(0, 0, 0, 40));
            main_view.row_text.assign(is_current ? "  ► " : "    ");
            std::string rtl;  // only right-to-left names take it
            main_view.row_text.append(shown(e.name, rtl));
            const ImU32 text_col = is_current               ? accent
                                   : is_selected || dragged ? IM_COL32(255, 255, 255, 255)
                                                            : IM_COL32(220, 220, 220, 255);
            dl->AddText(a, text_col, main_view.row_text.data(),
                        main_view.row_text.data() + main_view.row_text.size());
            if (is_current)
                dl->AddRect(ImVec2(a.x + 0.75f, a.y + 0.75f), ImVec2(z.x - 0.75f, z.y - 0.75f),
                            accent, 0.0f, 0, 1.5f);
            else if (is_selected || dragged)
                dl->AddRect(ImVec2(a.x + 0.75f, a.y + 0.75f), ImVec2(z.x - 0.75f, z.y - 0.75f),
                            IM_COL32(255, 255, 255, 255), 0.0f, 0, 1.5f);

            bool on_star = false;
            if (is_radio(e)) {
                const auto meta = radio.meta.find(e.id);
                const bool has_meta = meta != radio.meta.end();
                const bool fav =
                    has_meta && !meta->second.uuid.empty() && is_radio_fav(meta->second.uuid);
                const ImVec2 c(a.x + 9, mid);
                const char* star = fav ? "★" : "☆";
                const ImVec2 ss = ImGui::CalcTextSize(star);
                dl->AddText(ImVec2(c.x - ss.x * 0.5f, c.y - ss.y * 0.5f), fav ? accent : dim, star);
                // The star is only drawn; the whole row is one button. The pointer's place, within
                // 9 units of the star's centre both ways, tells a star click from a row click.
                on_star = std::abs(mouse.x - c.x) <= 9 && std::abs(mouse.y - c.y) <= 9;
                ImU32 dot = kIdleDot;
                if (has_meta && meta->second.status == radio::RadioStatus::Working) dot = accent;
                if (has_meta && meta->second.status == radio::RadioStatus::Broken) {
                    dot = to_u32(pal.danger);
                }
                dl->AddCircleFilled(ImVec2(a.x + 27, mid), 3.0f, dot);
            } else {
                dl->AddCircleFilled(ImVec2(a.x + 27, mid), 3.0f,
                                    playlist.measured_ids.count(e.id) ? accent : kIdleDot);
            }
            if (e.duration) {
                char buf[32];
                // The result marks the end of the text in buf; measuring and drawing both take it,
                // so they need no terminator.
                const auto r = fmt_secs_to(*e.duration, buf, sizeof buf);
                // In points, like every other text of the window (the font is rasterised at
                // its size in pixels).
                const float size = mono13->FontSize * ImGui::GetIO().FontGlobalScale;
                const ImVec2 ts = mono13->CalcTextSizeA(size, FLT_MAX, 0.0f, buf, r);
                dl->AddText(mono13, size, ImVec2(z.x - 6 - ts.x, mid - ts.y * 0.5f),
                            IM_COL32(255, 255, 255, 255), buf, r);
            }

            // IsMouseDragging turns true past ImGui's drag threshold, so a slightly shaky click
            // does not begin a drag.
            if (active && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) main_view.drag_from = i;
            if (deactivated && main_view.drag_from == i) main_view.drag_from.reset();
            const ImGuiIO& io = ImGui::GetIO();
            // The row also answers the right button, hence the test for a left release. The
            // distance test rules out the end of a drag: with a threshold of 6, a stray of 4 gives
            // 16 < 36 and is still a click, while 10 gives 100 and is not.
            const bool left_click =
                clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                io.MouseDragMaxDistanceSqr[0] < io.MouseDragThreshold * io.MouseDragThreshold;
            // A click on the star toggles the station's favourite.
            if (left_click && on_star) star_request = i;
            if (left_click && !on_star) playlist.selected = i;
            if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                playlist.selected = i;
                start_transition_to(i);
            }
            // Noted here and done after the loop: an erase now would shift the entries that the
            // remaining rows reach through view.
            if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Right)) remove_request = i;
            if (hovered) {
                if (auto key = listen_key(i)) {
                    auto it = playback.listen_map.find(*key);
                    if (it != playback.listen_map.end() && it->second >= 10.0) {
                        ImGui::PushFont(host::font(0));
                        ImGui::SetTooltip("%s : %s", tx.c(42),
                                          listening::fmt_listen(it->second).c_str());
                        ImGui::PopFont();
                    }
                }
            }
        }
    }
    clipper.End();

    // The star goes first: remove_track shifts the entries after the removed one, and star_request
    // could then point at another.
    if (star_request) star_entry(*star_request);
    if (remove_request) remove_track(*remove_request);

    if (main_view.drag_from) {
        // Past the list's edges the list follows the pointer.
        const ImVec2 wa = ImGui::GetWindowPos();
        const float wh = ImGui::GetWindowHeight();
        // Scrolls one row per frame while the pointer stays outside; ImGui limits the result to
        // the content.
        if (mouse.y < wa.y)
            ImGui::SetScrollY(ImGui::GetScrollY() - step);
        else if (mouse.y > wa.y + wh)
            ImGui::SetScrollY(ImGui::GetScrollY() + step);
        if (ImGui::IsMousePosValid(&mouse)) {
            for (const auto& [v, r] : main_view.row_rects) {
                if (mouse.x >= r.min.x && mouse.x <= r.max.x && mouse.y >= r.min.y &&
                    mouse.y <= r.max.y) {
                    if (v != *main_view.drag_from) {
                        // Dragging 2 over row 5 gives reorder(2, 5), and drag_from becomes 5,
                        // where the entry now lies. The rectangles still show the old layout, so
                        // the loop stops after one move and the next frame goes on with fresh
                        // ones. Under a filter v is still a playlist index, so hidden entries
                        // between are passed over.
                        reorder(*main_view.drag_from, v);
                        main_view.drag_from = v;
                    }
                    break;
                }
            }
        }
    }
    // The row font was pushed inside the child window, so it is popped before the child ends.
    ImGui::PopFont();
    ImGui::EndChild();
    stats.playlist_ms += ms_since(t0, now());
    stats.playlist_n += 1;
}

}  // namespace ui
