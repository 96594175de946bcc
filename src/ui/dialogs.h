#pragma once
// The native pickers: several files (ADD) or one folder (the library's "+ FOLDER"), run on a
// worker thread, behind a small interface so that tests can use a fake.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/inbox.h"
#include "util/channel.h"
#include "util/result.h"
#include "util/tasks.h"

namespace ui {

// Picks several files. pick_files blocks until the user is done: the chosen paths, an empty
// list when the user cancelled, or an error text when no picker could be shown.
class FilePicker {
  public:
    virtual ~FilePicker() = default;
    virtual util::Result<std::vector<std::filesystem::path>> pick_files(
        const std::string& title) = 0;
    // Picks one folder: its path, none when the user cancelled, or an error text.
    virtual util::Result<std::optional<std::filesystem::path>> pick_folder(
        const std::string& title) = 0;
    // Closes every picker still open (at shut-down); pick_files then returns soon, and a
    // later pick_files or pick_folder shows nothing and answers as if cancelled.
    virtual void cancel_all() {}
};

// zenity --file-selection (--multiple, or --directory), started directly (no shell).
std::shared_ptr<FilePicker> zenity_picker();

// The paths in a picker's output, one per line (empty lines skipped).
std::vector<std::filesystem::path> parse_picked(std::string_view out);

// The running add-files tasks. Each task asks the picker, sends the chosen paths (an empty
// list when cancelled) on `files` and a failure's text on `errors`. The destructor closes
// open pickers and joins the tasks.
class AddFilesDialog {
  public:
    AddFilesDialog() = default;
    ~AddFilesDialog();
    AddFilesDialog(const AddFilesDialog&) = delete;
    AddFilesDialog& operator=(const AddFilesDialog&) = delete;

    // Returns at once; false when no thread could be started.
    bool open(std::shared_ptr<FilePicker> picker, std::string title,
              util::Sender<std::vector<std::filesystem::path>> files,
              util::Sender<std::string> errors);
    // The folder picker, the same way: its answer is sent on `folder`.
    bool pick_folder(std::shared_ptr<FilePicker> picker, std::string title,
                     util::Sender<util::Result<std::optional<std::filesystem::path>>> folder);

  private:
    // Runs body on a new task thread; false when none could be started.
    bool spawn_task(std::shared_ptr<FilePicker> picker, std::string_view name,
                    std::function<void()> body);

    std::mutex mu_;
    std::vector<std::shared_ptr<FilePicker>> pickers_;  // to cancel at shut-down; guarded by mu_
    util::Tasks tasks_;
};

// The main window's add-files dialog: the picker it runs (zenity unless a test replaces it),
// its running tasks, and the last failure to show under the playlist header.
struct AddFilesState {
    std::shared_ptr<FilePicker> file_picker;
    std::unique_ptr<AddFilesDialog> add_files_dialog;
    util::Sender<std::string> picker_error_tx;
    Inbox<std::string> picker_error_rx;
    std::string add_files_status;
};

}  // namespace ui
