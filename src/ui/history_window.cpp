// The history window: recently played files, newest first, with their tags and the time of
// the last play; clicks and keys select, send rows back to the playlist or forget them.

#include "ui/app.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "dlog.h"
#include "history.h"
#include "library.h"
#include "loudness.h"
#include "ui/main_window.h"
#include "ui/shown_text.h"
#include "ui/widgets.h"
#include "util/file_writer.h"

namespace ui {

namespace {

// Keeps a cached view of the stored play history and lets mouse and keyboard act on it.
// history_rows rebuilds the cache when playback.hist_dirty is set; draw_history paints it, notes
// the clicks on the way and acts on them once the list is closed. Keys come in through
// history_handle_keys and change the same selection, cursor and anchor. A removal leaves the cache
// at once, runs on the file writer and is answered by HistForgotten; until on_hist_forgotten
// handles that, hist.forgetting keeps the path out of rebuilt rows.
constexpr ImU32 kMuted = IM_COL32(160, 160, 180, 255);
constexpr ImU32 kRowText = IM_COL32(220, 220, 220, 255);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr float kRowHeight = 20.0f;

// The error_code overload makes a missing file or a failed query come back as false instead of
// throwing.
bool is_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Paints straight into the draw list and does not advance the layout cursor, so callers reserve
// the space themselves.
void cell(ImDrawList* dl, ImU32 color, std::string_view text, ImVec2 at, float width,
          float height) {
    ImFont* f = ImGui::GetFont();
    std::string buf;
    text = shown(text, buf);
    const float size = ImGui::GetFontSize();  // in points
    // With a width of 100 the text starts at x + 2 and is cut at x + 98, which keeps neighbouring
    // columns apart.
    ImVec4 clip(at.x, at.y, at.x + std::max(width, 1.0f) - 2.0f, at.y + height);
    // Centred vertically: 13-point text in a 20-point row starts 3.5 points below its top.
    dl->AddText(f, size, ImVec2(at.x + 2.0f, at.y + (height - size) * 0.5f), color, text.data(),
                text.data() + text.size(), 0.0f, &clip);
}

}  // namespace

// The date column is fixed at 110 points and 16 more stay free; the rest is shared
// 200:130:130:170, which adds up to 630. An available width of 756 therefore gives exactly those
// numbers. Below 127 the shared part is held at 1, so no width turns negative.
HistColumns hist_columns(float available) {
    float w = std::max(available - 16.0f - 110.0f, 1.0f);
    return {200.0f * w / 630.0f, 130.0f * w / 630.0f, 130.0f * w / 630.0f, 170.0f * w / 630.0f,
            110.0f};
}

// The result refers to hist.rows itself, so a later rebuild or history_forget changes what the
// caller is holding.
const std::vector<HistRowView>& App::history_rows() {
    if (!playback.hist_dirty) return hist.rows;
    std::optional<std::vector<history::HistoryRow>> stored;
    if (history) {
        // Held by the writer thread (a play or a removal being written): the rows shown stay,
        // and the next frame tries again.
        stored = history->list_try();
        if (!stored) return hist.rows;
    }
    // Cleared only past the early return above, so a busy store leaves the flag set for another
    // try. Without a store the rows simply end up empty.
    playback.hist_dirty = false;
    hist.rows.clear();
    hist.count.reset();
    if (!stored) return hist.rows;
    if (auto n = history->count()) hist.count = *n;
    if (!hist.forgetting.empty()) {
        // Removals still queued: the store holds these rows for a few more milliseconds.
        const auto kept = std::remove_if(stored->begin(), stored->end(), [&](const auto& r) {
            return hist.forgetting.contains(r.path);
        });
        // The range from kept to the end is the queued removals, so a stored count of 50 with two
        // of them pending shows as 48. This has to come before the erase, which invalidates kept.
        if (hist.count) *hist.count -= stored->end() - kept;
        stored->erase(kept, stored->end());
    }
    // The paths move out of the stored rows for the lookup and on into the view rows.
    std::vector<std::string> paths;
    paths.reserve(stored->size());
    for (auto& r : *stored)
        paths.push_back(std::move(r.path));
    std::optional<std::vector<std::optional<loudness::TagsMeta>>> tags;
    // Results are matched by index: entry i belongs to paths[i], so paths must keep the order of
    // the stored rows. If the whole lookup yields nothing, each row falls back to file_tags_of
    // below.
    if (library) tags = library->get_tags_many_try(paths);
    hist.rows.reserve(stored->size());
    for (size_t i = 0; i < stored->size(); ++i) {
        std::string& path = paths[i];
        loudness::TagsMeta m;
        if (tags && (*tags)[i]) {
            m = std::move(*(*tags)[i]);
        } else {
            m = file_tags_of(path);
        }
        HistRowView v;
        // The name has to be derived before path is moved into the row.
        v.name = last_component(path);
        if (v.name.empty()) v.name = lossy_text(path);
        v.path = std::move(path);
        v.artist = std::move(m.artist).value_or("");
        v.album = std::move(m.album).value_or("");
        v.title = std::move(m.title).value_or("");
        v.played_at = (*stored)[i].played_at;
        hist.rows.push_back(std::move(v));
    }
    return hist.rows;
}

// A range takes precedence over a toggle, and a toggle over a plain click. Only the plain click
// sets the anchor, so several range clicks in a row all extend from the same place.
void App::history_apply_click(size_t row, const std::string& path,
                              const std::vector<std::string>& all, bool toggle, bool range) {
    // The anchor is a path, so it still finds its row after a rebuild has shifted the indices.
    // With the anchor at row 5, a range click on row 2 selects rows 2 to 5 and drops the earlier
    // selection. If the anchor is no longer listed, the click is handled as a toggle or a plain
    // one.
    if (range && hist.anchor) {
        auto it = std::find(all.begin(), all.end(), *hist.anchor);
        if (it != all.end() && row < all.size()) {
            size_t j = static_cast<size_t>(it - all.begin());
            hist.sel.clear();
            for (size_t k = std::min(j, row); k <= std::max(j, row); ++k)
                hist.sel.insert(all[k]);
            return;
        }
    }
    if (toggle) {
        // erase returns 0 when the path was not selected, and that is the case in which it gets
        // added.
        if (!hist.sel.erase(path)) hist.sel.insert(path);
        return;
    }
    hist.sel = {path};
    hist.anchor = path;
}

// Each removal is queued after the plays still being recorded, so none comes back after it.
void App::history_forget(std::vector<std::string> paths, std::string how) {
    // Without a store nothing is queued and no reply follows; the rows below are still dropped
    // from the view.
    if (history && !paths.empty()) {
        for (const auto& p : paths)
            hist.forgetting.insert(p);
        util::file_writer().call(
            [store = history, tx = store_reply_tx, paths, how = std::move(how)]() mutable {
                std::vector<std::optional<std::string>> errors;
                errors.reserve(paths.size());
                for (const auto& p : paths) {
                    auto s = store->remove(p);
                    // One entry per path in the same order, empty on success, so on_hist_forgotten
                    // can read errors[k] for paths[k].
                    errors.push_back(s ? std::nullopt : std::optional(s.error()));
                }
                tx.send(HistForgotten{std::move(paths), std::move(errors), std::move(how)});
            });
    }
    // Their rows leave at once, also while the writer thread holds the store for the rebuild.
    const std::set<std::string> gone(paths.begin(), paths.end());
    const auto n =
        std::erase_if(hist.rows, [&](const HistRowView& r) { return gone.contains(r.path); });
    // Lowered by the rows really erased, not by the paths asked for, so a path that was not shown
    // leaves the count alone.
    if (hist.count) *hist.count -= static_cast<int64_t>(n);
    for (const auto& p : paths) {
        hist.sel.erase(p);
        if (hist.anchor == p) hist.anchor.reset();
    }
    playback.hist_dirty = true;
}

void App::on_hist_forgotten(const HistForgotten& f) {
    bool failed = false;
    for (size_t k = 0; k < f.paths.size(); ++k) {
        // Erasing through the iterator removes a single copy. A path queued twice stays hidden
        // until its second reply; erasing by value would drop both copies at the first.
        if (auto it = hist.forgetting.find(f.paths[k]); it != hist.forgetting.end())
            hist.forgetting.erase(it);
        if (f.errors[k]) {
            failed = true;
            dlog::info("[history] oubli impossible ({}) : {}", lossy_text(f.paths[k]),
                       *f.errors[k]);
        } else if (!f.how.empty()) {
            dlog::info("[history] {} : {}", f.how, lossy_text(f.paths[k]));
        }
    }
    // An empty how marks the multi-row removal from the keyboard, which is logged as one line
    // instead of one per path.
    if (f.how.empty()) dlog::info("[history] (Suppr) oubliés : {} pistes", f.paths.size());
    // The rows shown already lack every path; a refused removal brings its row back.
    if (failed) playback.hist_dirty = true;
}

// Moves the cursor to row g and makes it the sole selection and the new anchor. The scroll request
// waits for the next draw_history; an index past the end changes nothing.
void App::history_go_to(size_t g) {
    const auto& rows = history_rows();
    if (g >= rows.size()) return;
    hist.cursor = g;
    hist.scroll_to = g;
    hist.sel = {rows[g].path};
    hist.anchor = rows[g].path;
}

void App::history_key(host::Key key) {
    const auto& rows = history_rows();
    // Past this point f is at least 1, so f - 1 below cannot wrap around.
    if (rows.empty()) return;
    const size_t f = rows.size();
    // The cursor is an index that a rebuild does not adjust, hence the comparisons with f before
    // it is used.
    const auto c = hist.cursor;
    switch (key) {
        case host::Key::Enter:
        case host::Key::KpEnter: {
            // Two or more selected rows are sent in list order, skipping files that no longer
            // exist. Otherwise the cursor row is sent, whether or not it is selected.
            if (hist.sel.size() > 1) {
                std::vector<std::filesystem::path> paths;
                for (const auto& r : rows)
                    if (hist.sel.contains(r.path) && is_file(r.path)) paths.push_back(r.path);
                size_t n = paths.size();
                push_tracks(paths);
                dlog::info("[history] (Entrée) → fin de playlist : {} pistes", n);
            } else if (c && *c < f) {
                std::string path = rows[*c].path;
                if (is_file(path)) {
                    push_tracks({path});
                    dlog::info("[history] (Entrée) → fin de playlist : {}", lossy_text(path));
                } else {
                    dlog::info("[history] fichier introuvable : {}", lossy_text(path));
                }
            }
            break;
        }
        case host::Key::Delete: {
            if (hist.sel.size() <= 1) {
                // The cursor index stays, so the row that moves up into the gap is the next one
                // Delete acts on.
                if (c && *c < f) history_forget({rows[*c].path}, "(Suppr) oublié");
            } else {
                std::vector<std::string> gone;
                for (const auto& r : rows)
                    if (hist.sel.contains(r.path)) gone.push_back(r.path);
                // In these cases no task is queued and no reply will write the log line, so it is
                // written here.
                if (!history || gone.empty()) dlog::info("[history] (Suppr) oubliés : 0 pistes");
                history_forget(std::move(gone), {});
                hist.sel.clear();
                hist.anchor.reset();
                hist.cursor.reset();
            }
            break;
        }
        case host::Key::Home:
            history_go_to(0);
            break;
        case host::Key::End:
            history_go_to(f - 1);
            break;
        case host::Key::PageUp:
            // Moves by one row, not by a page, and goes to the first row when there is no usable
            // cursor.
            history_go_to(c && *c < f ? (*c == 0 ? 0 : *c - 1) : 0);
            break;
        case host::Key::PageDown:
            // With ten rows, a cursor on 9 stays on 9. Without a usable cursor the target is row
            // 1, or row 0 if it is the only one.
            history_go_to(c && *c <= f - 1 ? std::min(f - 1, *c + 1) : std::min<size_t>(f - 1, 1));
            break;
        default:
            break;
    }
}

void App::history_handle_keys(host::Window& w) {
    // Leaves before taking the events, so they stay queued for the focused widget.
    if (w.widget_has_focus()) return;
    std::vector<host::InputEvent> events = w.take_events();
    hist.kept_events.clear();
    for (const auto& e : events) {
        if (e.kind == host::InputEvent::Kind::Key && e.pressed()) {
            history_key(e.key);  // every press is taken here, whichever key it is
        } else {
            hist.kept_events.push_back(e);
        }
    }
    w.requeue_events(hist.kept_events);
}

void App::draw_history() {
    const UiTexts& tx = t();
    const Palette pal = palette();
    const auto& rows = history_rows();

    ImGui::PushFont(host::font(kFontSans12));
    if (hist.count) {
        ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
        ImGui::Text("%lld %s", static_cast<long long>(*hist.count), tx.c(kTxtTracks));
        ImGui::PopStyleColor();
    }
    ImGui::Separator();
    // Header and rows share these widths, measured before the scrolling child opens, so the
    // columns line up.
    HistColumns w = hist_columns(ImGui::GetContentRegionAvail().x);
    {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImVec2 at = ImGui::GetCursorScreenPos();
        const float widths[] = {w.name, w.artist, w.album, w.title, w.date};
        const size_t titles[] = {kTxtName, kTxtArtistCol, kTxtAlbumCol, kTxtTitleCol, kTxtDate};
        for (size_t k = 0; k < 5; ++k) {
            cell(dl, kMuted, tx[titles[k]], at, widths[k], 16);
            at.x += widths[k];
        }
        // Reserves the header's 16 points, which the cells did not.
        ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 16));
    }
    ImGui::Separator();
    if (rows.empty()) {
        ImGui::Dummy(ImVec2(0, 8));
        ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
        ImGui::TextUnformatted(tx.c(kTxtHistEmpty));
        ImGui::PopStyleColor();
        ImGui::PopFont();
        return;
    }
    ImGui::PopFont();

    struct Click {
        size_t row;
        std::string path;
        bool toggle, range;
    };
    // Actions are only noted inside the loop: history_forget erases from the very vector that rows
    // refers to.
    std::optional<Click> click;
    std::optional<std::string> play, forget;
    // Pushed before BeginChild because the child takes its scrollbar size when it opens, and
    // popped after EndChild.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 12.0f);
    ImGui::BeginChild("kavri_history_scroll", ImVec2(0, 0), false);
    // 13-point cells: the date fits its 110-point column.
    ImGui::PushFont(host::font(kFontLabel));
    // Without spacing each row advances by exactly kRowHeight, as the clipper and the scroll
    // target assume.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    const float list_top = ImGui::GetCursorPosY();
    // The cursor position moves up as the list scrolls; adding the scroll offset back gives the
    // fixed top of the visible area.
    hist.list_top = ImGui::GetCursorScreenPos().y + ImGui::GetScrollY();
    // The exchange consumes the request, so it scrolls once and the user can then scroll away; a
    // row past the end is dropped.
    if (auto g = std::exchange(hist.scroll_to, std::nullopt); g && *g < rows.size()) {
        float y = list_top + static_cast<float>(*g) * kRowHeight;
        // SetScrollFromPosY wants a position relative to the window, hence the subtracted scroll
        // offset. The ratio 0.5 puts the row's middle at mid-height.
        ImGui::SetScrollFromPosY(y + kRowHeight * 0.5f - ImGui::GetScrollY(), 0.5f);
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 select = to_u32(pal.select);
    const ImGuiIO& io = ImGui::GetIO();
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), kRowHeight);
    while (clipper.Step()) {
        for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
            const size_t i = static_cast<size_t>(k);
            const HistRowView& r = rows[i];
            const ImVec2 a = ImGui::GetCursorScreenPos();
            const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
            const ImVec2 z(a.x + width, a.y + kRowHeight);
            const bool selected = hist.sel.contains(r.path);
            const bool is_cursor = hist.cursor == i;
            if (selected) dl->AddRectFilled(a, z, select);
            const ImU32 color = selected || is_cursor ? kWhite : kRowText;
            ImVec2 at = a;
            const std::string_view texts[] = {r.name, r.artist, r.album, r.title};
            const float widths[] = {w.name, w.artist, w.album, w.title};
            for (size_t c = 0; c < 4; ++c) {
                cell(dl, color, texts[c], at, widths[c], kRowHeight);
                at.x += widths[c];
            }
            cell(dl, color, history::fmt_played_at(r.played_at), at, w.date, kRowHeight);
            if (is_cursor)
                dl->AddRect(ImVec2(a.x + 0.75f, a.y + 0.75f), ImVec2(z.x - 0.75f, z.y - 0.75f),
                            kWhite, 0.0f, 0, 1.5f);
            // The buttons share the label "row", so the index is what keeps their IDs distinct.
            ImGui::PushID(k);
            ImGui::InvisibleButton(
                "row", ImVec2(width, kRowHeight),
                ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
            const bool hovered = ImGui::IsItemHovered();
            if (ImGui::IsItemClicked(ImGuiMouseButton_Left))
                click = Click{i, r.path, io.KeyCtrl, io.KeyShift};
            // The second press of a double click also counts as a click, so the row is selected in
            // the same frame.
            if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) play = r.path;
            if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Right)) forget = r.path;
            ImGui::PopID();
        }
    }
    clipper.End();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    ImGui::EndChild();
    ImGui::PopStyleVar();

    if (click) {
        std::vector<std::string> all;
        all.reserve(rows.size());
        for (const auto& r : rows)
            all.push_back(r.path);
        history_apply_click(click->row, click->path, all, click->toggle, click->range);
        hist.cursor = click->row;
    }
    if (play) {
        if (is_file(*play)) {
            push_tracks({*play});
            dlog::info("[history] → fin de playlist : {}", lossy_text(*play));
        } else {
            dlog::info("[history] fichier introuvable : {}", lossy_text(*play));
        }
    }
    // Comes last because it removes rows, after the click has used its row index.
    if (forget) history_forget({*forget}, "oublié");
}

}  // namespace ui
