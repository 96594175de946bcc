/*
 * Runs the zenity file and folder pickers on worker threads and sends their answers back over
 * channels, so the UI thread does not wait for the user. A task calls the blocking picker, which
 * starts a child process, reads its output to the end, reaps it and turns its exit status into
 * paths, a cancellation or an error text. Shut-down relies on order: the pickers are cancelled
 * first, which ends the blocked reads, and then the tasks are joined. Two separate locks are
 * involved, one for a picker's child pids and one for the dialog's list of pickers.
 */
#include "ui/dialogs.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "dlog.h"
#include "host/host.h"
#include "ui/app.h"
#include "util/process.h"
#include "util/thread_names.h"

namespace ui {

namespace {

class ZenityPicker final : public FilePicker {
  public:
    util::Result<std::vector<std::filesystem::path>> pick_files(const std::string& title) override {
        auto out =
            run({"zenity", "--file-selection", "--multiple", "--separator=\n", "--title=" + title});
        if (!out) return util::err(out.error());
        // An empty optional means cancelled, which callers of this method see as an empty list,
        // not as an error.
        if (!*out) return std::vector<std::filesystem::path>{};
        return parse_picked(**out);
    }

    util::Result<std::optional<std::filesystem::path>> pick_folder(
        const std::string& title) override {
        auto out = run({"zenity", "--file-selection", "--directory", "--title=" + title});
        if (!out) return util::err(out.error());
        if (!*out) return std::optional<std::filesystem::path>{};
        // parse_picked also takes off the line break that ends zenity's output, which would
        // otherwise become part of the folder's name.
        auto paths = parse_picked(**out);
        if (paths.empty()) return std::optional<std::filesystem::path>{};
        return std::optional<std::filesystem::path>(paths.front());
    }

  private:
    // Runs zenity with these arguments, each its own argv entry: nothing here goes through a
    // shell. Its output, none when the user cancelled, or an error text.
    util::Result<std::optional<std::string>> run(const std::vector<std::string>& argv) {
        util::PipedChild child;
        int rc;
        {
            // Under the lock that cancel_all takes: once shut-down has begun no picker is
            // shown, so the thread that joins this one has nothing to wait on.
            std::lock_guard lock(mu_);
            rc = cancelled_ ? ECANCELED : util::spawn_piped(argv, child);
            // The pid is recorded under the same lock as the spawn, so cancel_all either finds it
            // here or has already prevented the launch.
            if (rc == 0) running_.insert(child.pid);
        }
        if (rc != 0) {
            if (rc == ECANCELED) return std::optional<std::string>{};  // as if cancelled
            if (rc == ENOENT) return util::err(missing_text());
            return util::err(fmt::format("sélecteur de fichiers : lancement impossible : {}",
                                         std::strerror(rc)));
        }
        // Read without the lock, because this blocks for as long as the dialog is open and
        // cancel_all must be able to get in. Reading comes before waiting so that a long selection
        // cannot fill the pipe and stall the child.
        std::string out = util::read_to_end(child);
        int status = 0;
        {
            // Reaped under the lock, so cancel_all never signals a reused pid.
            std::lock_guard lock(mu_);
            status = util::wait_child(child);
            running_.erase(child.pid);
        }
        if (!WIFEXITED(status)) return std::optional<std::string>{};  // closed by us
        switch (WEXITSTATUS(status)) {
            case 0:
                return std::optional<std::string>(std::move(out));
            case 1:
                return std::optional<std::string>{};  // cancelled
            // 127 is the usual status for a command that could not be found, so it gives the same
            // text as ENOENT from the spawn.
            case 127:
                return util::err(missing_text());
            default:
                return util::err(fmt::format("le sélecteur de fichiers a échoué (code {})",
                                             WEXITSTATUS(status)));
        }
    }

  public:
    void cancel_all() override {
        std::lock_guard lock(mu_);
        // Set before the signals and never cleared: a run that gets the lock afterwards starts no
        // child.
        cancelled_ = true;
        for (pid_t p : running_)
            kill(p, SIGTERM);
    }

  private:
    static std::string missing_text() {
        return "zenity introuvable : installez le paquet zenity pour choisir des fichiers";
    }
    std::mutex mu_;
    std::set<pid_t> running_;  // guarded by mu_
    bool cancelled_ = false;   // guarded by mu_; cancel_all sets it for good
};

}  // namespace

std::shared_ptr<FilePicker> zenity_picker() {
    return std::make_shared<ZenityPicker>();
}

// For "/a\n/b\n" the first pass takes "/a" and drops three characters, the second takes "/b" and
// leaves nothing, which ends the loop.
std::vector<std::filesystem::path> parse_picked(std::string_view out) {
    std::vector<std::filesystem::path> paths;
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        if (!line.empty()) paths.emplace_back(std::string(line));
        // The last line may lack a line break. Leaving here matters because npos + 1 wraps to 0,
        // so remove_prefix would drop nothing and the loop would never end.
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    return paths;
}

AddFilesDialog::~AddFilesDialog() {
    {
        std::lock_guard lock(mu_);
        for (auto& p : pickers_)
            p->cancel_all();
    }
    // Joining before the cancellation above would wait until the user closed the dialog.
    tasks_.join();
}

// The picker is registered before its thread starts, so the destructor can cancel it however early
// it runs. A picker used again is listed once.
bool AddFilesDialog::spawn_task(std::shared_ptr<FilePicker> picker, std::string_view name,
                                std::function<void()> body) {
    {
        std::lock_guard lock(mu_);
        if (std::find(pickers_.begin(), pickers_.end(), picker) == pickers_.end())
            pickers_.push_back(picker);
    }
    if (tasks_.start(name, std::move(body))) return true;
    // start reports only success or failure, so the text for EAGAIN is used instead of a real
    // errno.
    dlog::error("[ui] sélecteur impossible : {}", std::strerror(EAGAIN));
    return false;
}

bool AddFilesDialog::open(std::shared_ptr<FilePicker> picker, std::string title,
                          util::Sender<std::vector<std::filesystem::path>> files,
                          util::Sender<std::string> errors) {
    return spawn_task(
        picker, util::thread_name::kAddFiles,
        [picker, title = std::move(title), files = std::move(files), errors = std::move(errors)] {
            auto picked = picker->pick_files(title);
            if (picked) {
                (void)files.send(std::move(picked.value()));
            } else {
                dlog::error("[ui] ADD impossible : {}", picked.error());
                (void)errors.send(picked.error());
            }
        });
}

bool AddFilesDialog::pick_folder(
    std::shared_ptr<FilePicker> picker, std::string title,
    util::Sender<util::Result<std::optional<std::filesystem::path>>> folder) {
    return spawn_task(picker, util::thread_name::kPickFolder,
                      [picker, title = std::move(title), folder = std::move(folder)] {
                          auto picked = picker->pick_folder(title);
                          // Logged before the next line moves the result away; unlike open, errors
                          // travel on the same channel as the answer.
                          if (!picked) dlog::error("[ui] + FOLDER impossible : {}", picked.error());
                          (void)folder.send(std::move(picked));
                      });
}

void App::add_files() {
    if (!files.file_picker) files.file_picker = zenity_picker();
    if (!files.add_files_dialog) files.add_files_dialog.reset(new AddFilesDialog);
    // The channel is made once and kept, so a later click reuses the same pair and a failure still
    // waiting to be read is not lost.
    if (!files.picker_error_tx) {
        auto [tx, rx] = inbox<std::string>();
        files.picker_error_tx = std::move(tx);
        files.picker_error_rx = std::move(rx);
    }
    // Clears the previous failure, so its text does not stay up while a new picker is open.
    files.add_files_status.clear();
    files.add_files_dialog->open(files.file_picker, std::string(t()[98]), added_files_tx,
                                 files.picker_error_tx);
}

}  // namespace ui
