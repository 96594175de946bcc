// The library window's toolbar actions and status counts, and the folder picker of
// "+ FOLDER".

#include "ui/app.h"

#include "dlog.h"
#include "ui/dialogs.h"
#include "util/file_writer.h"

#include <set>

namespace ui {

// Carries out the toolbar's removals, gain clearing and folder picking, and gives the counts of
// the last index built. Changes to the store are queued on the writer thread and followed by a
// change mark; the index build that the mark calls for waits for those writes before it lists the
// store. The picker answers through a channel, and take_picked_folder turns a chosen folder into a
// folder scan.
std::optional<std::pair<uint64_t, uint64_t>> App::lib_count() const {
    return lib.counts;
}

void App::lib_remove_selected() {
    if (lib.sel.empty()) return;
    if (library) {
        // REMOVE acts on folders: every folder holding a selected file, once.
        std::set<std::string> folders;
        for (const auto& p : lib.sel) {
            // "/music/a/x.flac" gives "/music/a", "/x.flac" gives "/", and a path with no slash is
            // skipped.
            size_t slash = p.rfind('/');
            if (slash == std::string::npos) continue;
            folders.insert(slash == 0 ? "/" : p.substr(0, slash));
        }
        util::file_writer().call([store = library, folders = std::move(folders)] {
            for (const auto& f : folders)
                (void)store->remove_folder(f);
        });
    }
    lib.sel.clear();
    lib.anchor.reset();
    lib_change_mark();
}

void App::lib_clear_gain_click() {
    // The first click only arms the button; the second one clears.
    if (!lib.clear_armed) {
        lib.clear_armed = true;
        return;
    }
    if (library) {
        auto rows = library->list_try(library::Order::Path, {});
        if (!rows) return;  // busy: stays armed
        std::vector<std::string> paths;
        paths.reserve(rows->size());
        for (auto& r : *rows)
            paths.push_back(std::move(r.path));
        // The gains of the whole library are cleared, whatever is selected.
        util::file_writer().call(
            [store = library, paths = std::move(paths)] { (void)store->clear_gains(paths); });
    }
    lib_change_mark();
    lib.sel.clear();
    lib.anchor.reset();
    lib.clear_armed = false;
}

void App::lib_pick_folder() {
    if (lib.picking) return;
    if (!files.file_picker) files.file_picker = zenity_picker();
    if (!files.add_files_dialog) files.add_files_dialog = std::make_unique<AddFilesDialog>();
    auto [tx, rx] = inbox<util::Result<std::optional<std::filesystem::path>>>();
    if (!files.add_files_dialog->pick_folder(files.file_picker, std::string(t()[kTxtPickFolder]),
                                             std::move(tx))) {
        lib.picker_status = "sélecteur de dossier : fil impossible";
        return;
    }
    // Set only once the dialog has started, as picking is cleared by its answer alone.
    lib.picked_rx = std::move(rx);
    lib.picking = true;
    lib.picker_status.clear();
}

void App::take_picked_folder() {
    if (!lib.picked_rx) return;
    while (auto r = lib.picked_rx->try_recv()) {
        // Whatever the answer, the button is usable again: an error goes to the status line and an
        // empty value starts nothing.
        lib.picking = false;
        if (!*r) {
            lib.picker_status = r->error();
        } else if (auto& folder = r->value()) {
            start_folder_scan(*folder);
        }
    }
}

}  // namespace ui
