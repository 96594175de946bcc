// The library window's rows: the browse index, its rebuilds off the UI thread, and the rows
// of the current view computed from it.

#include "ui/app.h"

#include "dlog.h"
#include "host/host.h"
#include "util/file_writer.h"
#include "util/thread.h"
#include "util/thread_names.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

namespace ui {

namespace {

// Rows per hold of the store's lock while the index thread lists the library.
constexpr size_t kListPage = 4096;
// A failed listing is tried again after this long, or at the next change mark.
constexpr int64_t kBuildRetryMs = 1000;

std::string folder_key(const std::vector<std::string>& components) {
    std::string key;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i) key += '/';
        key += components[i];
    }
    return key;
}

// Frees an index and view rows on a thread of its own: a large index takes milliseconds to
// free, and freeing the rows of a large view is not free either.
void free_off_thread(util::Tasks& jobs, std::shared_ptr<const library::BrowseIndex> old,
                     LibViewRows rows = {}) {
    if (old && old.use_count() > 1) old.reset();  // still used elsewhere: only let go of it
    if (!old && rows.rows.empty()) return;
    // When no thread starts, they are freed here instead.
    (void)jobs.start(util::thread_name::kIndexFree,
                     [old = std::move(old), rows = std::move(rows)]() mutable {
                         old.reset();
                         rows = {};
                     });
}

}  // namespace

std::string lib_display_root(std::string_view component) {
    return component.empty() ? "/" : std::string(component);
}

void App::lib_change_mark() {
    lib.dirty = true;
    ++lib.gen;
}

void App::lib_browse_spawn_build(std::shared_ptr<library::Library> store, uint64_t gen,
                                 LibRowsKey view, util::Sender<BrowseBuilt> tx) {
    auto t0 = std::chrono::steady_clock::now();
    library::BrowseIndex::Builder builder;
    uint64_t n = 0, measured = 0;
    auto index_page = [&](std::vector<library::TrackRow> page) {
        n += page.size();
        for (const auto& r : page)
            measured += r.integrated.has_value();
        builder.add(std::move(page));
    };
    // The listing runs on a thread of its own while this one indexes the pages it has read.
    // It inherits this thread's priorities (the index thread runs below playback).
    util::Status listed = util::err("lecture interrompue");
    auto [pages_tx, pages_rx] = util::channel<std::vector<library::TrackRow>>();
    std::thread lister;
    try {
        lister = util::spawn(
            util::thread_name::kIndexList, [&store, &listed, out = std::move(pages_tx)]() {
                listed = store->list_pages(kListPage, [&](std::vector<library::TrackRow> page) {
                    out.send(std::move(page));
                });
            });
    } catch (const std::system_error&) {
        listed = store->list_pages(kListPage, index_page);
    }
    if (lister.joinable()) {
        while (auto page = pages_rx.recv())
            index_page(std::move(*page));
        lister.join();
    }
    if (!listed) {
        dlog::warn("[library] index : lecture impossible : {}", listed.error());
        (void)tx.send(BrowseBuilt{gen, nullptr, {}, {}, {}});
        return;
    }
    auto index = std::make_shared<library::BrowseIndex>(std::move(builder).finish());
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    dlog::info("[perf] index library : {} pistes en {:.1f} ms (fond)", n, ms);
    view.index = index.get();
    LibViewRows rows = lib_rows_of(view);
    (void)tx.send(
        BrowseBuilt{gen, std::move(index), std::move(view), std::move(rows), {n, measured}});
}

void App::lib_start_build_if_due() {
    if (!lib.index) lib.index = std::make_shared<library::BrowseIndex>();
    if (!lib.dirty || lib.building || !library) return;
    if (lib.build_failed_ms >= 0 && lib.build_failed_gen == lib.gen &&
        lib.clock_ms() - lib.build_failed_ms < kBuildRetryMs) {
        return;
    }
    auto [tx, rx] = inbox<BrowseBuilt>();
    // The window's writes to the store go through the writer thread: the listing begins once
    // those queued before this change mark are written.
    auto written = std::make_shared<std::promise<void>>();
    std::shared_future<void> ready = written->get_future().share();
    util::file_writer().call([written] { written->set_value(); });
    if (!jobs.start(
            util::thread_name::kIndexBuild, [store = library, gen = lib.gen, view = rows_key_now(),
                                             tx = std::move(tx), ready]() mutable {
                util::lower_thread_priority();
                ready.wait();
                lib_browse_spawn_build(std::move(store), gen, std::move(view), std::move(tx));
            })) {
        dlog::error("[library] index : fil impossible : {}", std::strerror(EAGAIN));
        return;
    }
    lib.build_rx = std::move(rx);
    lib.building = true;
}

void App::take_lib_index() {
    if (!lib.build_rx) return;
    std::optional<BrowseBuilt> last;
    while (auto m = lib.build_rx->try_recv())
        last = std::move(m);
    if (!last) return;
    lib.building = false;
    if (!last->index) {
        // The listing failed: stay dirty, try again at the next change mark or in a second.
        lib.build_failed_ms = lib.clock_ms();
        lib.build_failed_gen = last->gen;
        return;
    }
    lib.build_failed_ms = -1;
    // Counted after the last counts shown, even when a change mark has made the index stale.
    lib.counts = last->counts;
    if (last->gen != lib.gen) {
        free_off_thread(jobs, std::move(last->index));
        return;
    }
    auto old = std::move(lib.index);
    lib.index = std::move(last->index);
    lib.dirty = false;
    LibViewRows old_rows;
    if (last->view == rows_key_now()) {
        // The view has not changed since the build began: its rows are ready.
        old_rows.rows = std::exchange(lib.rows, std::move(last->rows.rows));
        old_rows.track_paths = std::exchange(lib.track_paths, std::move(last->rows.track_paths));
        lib.rows_key = std::move(last->view);
    }
    free_off_thread(jobs, std::move(old), std::move(old_rows));
}

LibRowsKey App::rows_key_now() const {
    return {lib.index.get(), lib.mode, lib.nav, lib.artist, lib.album, settings.lang};
}

const std::vector<ViewRow>& App::lib_view_rows() {
    lib_start_build_if_due();
    LibRowsKey key = rows_key_now();
    if (lib.rows_key == key) return lib.rows;
    LibViewRows fresh = lib_rows_of(key);
    lib.rows = std::move(fresh.rows);
    lib.track_paths = std::move(fresh.track_paths);
    lib.rows_key = std::move(key);
    return lib.rows;
}

LibViewRows lib_rows_of(const LibRowsKey& key) {
    LibViewRows out;
    if (!key.index) return out;
    const library::BrowseIndex& ix = *key.index;
    const UiTexts& tx = App::tr(key.lang);
    auto count_of = [&](std::string_view folder) -> uint64_t {
        auto it = ix.folder_counts.find(folder);
        return it == ix.folder_counts.end() ? 0 : it->second;
    };
    auto add_track = [&](const library::TrackRow& r, bool in_album) {
        TrackViewRow row;
        row.lufs = r.integrated;
        row.name = in_album ? r.title : r.name;
        if (in_album) {
            row.number = r.track_no;
        } else {
            row.artist = r.artist;
            row.album = r.album;
        }
        row.path = r.path;
        out.track_paths.push_back(r.path);
        out.rows.emplace_back(std::move(row));
    };
    if (key.mode == LibMode::Arbo) {
        if (key.nav.empty()) {
            for (std::string_view root : ix.roots) {
                out.rows.emplace_back(
                    NavRow{NavFolder{{std::string(root)}}, lib_display_root(root), count_of(root)});
            }
        } else {
            std::string folder = folder_key(key.nav);
            if (auto it = ix.children.find(std::string_view(folder)); it != ix.children.end()) {
                for (std::string_view child : it->second) {
                    auto components = key.nav;
                    components.emplace_back(child);
                    std::string child_key = folder + "/" + std::string(child);
                    out.rows.emplace_back(NavRow{NavFolder{std::move(components)},
                                                 std::string(child), count_of(child_key)});
                }
            }
            if (auto it = ix.folder_files.find(std::string_view(folder));
                it != ix.folder_files.end()) {
                for (const auto* r : it->second)
                    add_track(*r, false);
            }
        }
    } else if (!key.artist) {
        for (const auto& [artist, albums] : ix.artists) {
            uint64_t n = 0;
            for (const auto& [album, rows] : albums)
                n += rows.size();
            std::string label =
                artist.text().empty() ? std::string(tx[kTxtUnknownArtist]) : artist.text();
            out.rows.emplace_back(NavRow{NavArtist{artist.text()}, std::move(label), n});
        }
    } else if (auto a = ix.artists.find(library::LastKey(*key.artist)); a != ix.artists.end()) {
        if (!key.album) {
            for (const auto& [album, rows] : a->second) {
                std::string label =
                    album.text().empty() ? std::string(tx[kTxtNoAlbum]) : album.text();
                out.rows.emplace_back(NavRow{NavAlbum{album.text()}, std::move(label),
                                             static_cast<uint64_t>(rows.size())});
            }
        } else if (auto b = a->second.find(library::LastKey(*key.album)); b != a->second.end()) {
            for (const auto* r : b->second)
                add_track(*r, true);
        }
    }
    return out;
}

const std::vector<std::string>& App::lib_view_tracks() {
    lib_view_rows();
    return lib.track_paths;
}

void App::clear_lib_nav() {
    lib.nav.clear();
    lib.artist.reset();
    lib.album.reset();
    lib.sel.clear();
    lib.anchor.reset();
}

}  // namespace ui
