/*
 * Writes the followed stream's compressed bytes to one file per title and renames or removes each
 * file according to how it ended. Tee sits in the read path: it detects Ogg from the first four
 * bytes, then passes either raw bytes to write or whole pages to write_page, on the thread that
 * reads. start, rotate and stop change files under mu_, while active_ lets the write path turn
 * away early without the lock. Since active_ can change before the lock is taken, the write
 * methods test fd_ again once they hold it.
 */
#include "recorder/recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "dlog.h"
#include "recorder/naming.h"

namespace recorder {

namespace fs = std::filesystem;

namespace {
// Must match the marker rec_filename puts in the name, or finished files would never lose it.
constexpr std::string_view kPartial = "_partial_";

// Drops the last "_partial_" from the file's name.
void complete_path(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto at = name.rfind(kPartial);
    if (at == std::string::npos) return;
    auto r = rename_noreplace(path, name.substr(0, at) + name.substr(at + kPartial.size()));
    if (!r) {
        dlog::warn("[rec] complétion : {}", r.error());
    } else {
        dlog::info("[rec] complet : {}", r->string());
    }
}
}  // namespace

Recorder::Recorder() : stamp_(&date_stamp) {}

// Only closes the descriptor: without a stop before it, an empty file is not removed and no error
// name is given.
Recorder::~Recorder() {
    std::lock_guard lock(mu_);
    close_locked();
}

// The function is later called with mu_ held, so it must not call back into the recorder.
void Recorder::set_stamp_source(std::function<std::string()> stamp) {
    std::lock_guard lock(mu_);
    stamp_ = std::move(stamp);
}

bool Recorder::drop_empty_locked() {
    if (file_bytes_ != 0 || !current_) return false;
    std::error_code ec;
    fs::remove(*current_, ec);
    if (ec) return false;
    dlog::info("[rec] fichier vide supprimé : {}", current_->string());
    // The removed file also leaves the list, and current_ falls back to the file before it, or to
    // none.
    if (!files_.empty() && files_.back() == *current_) files_.pop_back();
    current_ = files_.empty() ? std::nullopt : std::optional<fs::path>(files_.back());
    return true;
}

void Recorder::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

util::Result<fs::path> Recorder::open_file_locked(const fs::path& folder,
                                                  std::optional<std::string_view> title) {
    // The new file is created before the old descriptor is closed, so a failure here changes no
    // state.
    auto created = create_unique(folder, rec_filename(title, ext_, stamp_()));
    if (!created) return util::err(created.error());
    close_locked();
    fd_ = created->fd;
    // A count of zero is also what makes write_page put the header pages first.
    file_bytes_ = 0;
    current_ = created->path;
    files_.push_back(created->path);
    return created->path;
}

util::Result<fs::path> Recorder::start(const fs::path& folder,
                                       std::optional<std::string_view> title) {
    // The exchange lets one of two simultaneous callers through; the other only reports the
    // current file.
    if (active_.exchange(true, std::memory_order_acq_rel)) {
        std::lock_guard lock(mu_);
        if (current_) return *current_;
        return util::err("enregistrement déjà actif");
    }
    std::lock_guard lock(mu_);
    bytes_ = 0;
    files_.clear();
    started_ = std::chrono::steady_clock::now();
    // The recording may have begun in the middle of a title, so rotate never marks its first file
    // as complete.
    first_ = true;
    errored_ = false;
    auto r = open_file_locked(folder, title);
    if (!r) {
        started_.reset();
        active_.store(false, std::memory_order_release);
        return r;
    }
    dlog::info("[rec] démarrage : {}", r->string());
    return r;
}

bool Recorder::write_locked(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            bytes_ += static_cast<std::uint64_t>(n);
            file_bytes_ += static_cast<std::uint64_t>(n);
            continue;
        }
        // A signal before any byte was written is no failure; a short write was already handled by
        // the loop above.
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        const int e = n < 0 ? errno : ENOSPC;
        dlog::warn("[rec] écriture disque : {} — enregistrement coupé", std::strerror(e));
        // Ends the whole recording; the file keeps its current name and the bytes already in it.
        close_locked();
        active_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void Recorder::write(std::uint64_t stream, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !active_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    // Stream 0 stands for none, so nothing is written before the first follow.
    if (fd_ < 0 || stream == 0 || stream != followed_) return;
    write_locked(bytes);
}

void Recorder::write_page(std::uint64_t stream, std::span<const std::uint8_t> page,
                          std::span<const std::uint8_t> head) {
    if (page.empty() || !active_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (fd_ < 0 || stream == 0 || stream != followed_) return;
    // The head goes in once per file, because it makes file_bytes_ non-zero. If writing it fails,
    // the file is already closed and the page must not follow.
    if (file_bytes_ == 0 && !head.empty() && !write_locked(head)) return;
    write_locked(page);
}

util::Result<fs::path> Recorder::rotate(const fs::path& folder,
                                        std::optional<std::string_view> title, bool complete) {
    if (!active_.load(std::memory_order_acquire)) return util::err("inactif");
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && current_) {
        // The file is closed before its name changes, so a reader never sees it half-named.
        const fs::path old = *current_;
        close_locked();
        // The order matters: an empty file is removed whatever its state, and an error outweighs
        // `complete`.
        if (drop_empty_locked()) {
            // nothing came for it: no file is left
        } else if (errored_) {
            error_path(old);
        } else if (complete && !first_) {
            complete_path(old);
        }
    }
    close_locked();
    // Files opened from here on begin at a rotation, so the next one may be marked complete.
    first_ = false;
    errored_ = false;
    auto r = open_file_locked(folder, title);
    // active_ stays true with no open file: writes are dropped until a later rotate succeeds.
    if (!r) return r;
    dlog::info("[rec] rotation : {}", r->string());
    return r;
}

void Recorder::mark_error() {
    if (!active_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    errored_ = true;
}

void Recorder::stop() {
    if (!active_.exchange(false, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mu_);
    // After a failed rotation there is no open file, and current_ may name one that was already
    // dealt with; it must not be renamed again.
    const bool had_file = fd_ >= 0;
    close_locked();
    const bool dropped = had_file && drop_empty_locked();
    // Once an empty file is dropped, current_ names the file before it, which did not fail.
    // Without an error the last file keeps "_partial_".
    if (errored_ && had_file && !dropped && current_) error_path(*current_);
    started_.reset();
    errored_ = false;
    dlog::info("[rec] arrêt : {} fichier(s), {} o", files_.size(), bytes_);
}

void Recorder::set_ext(std::string_view ext) {
    if (ext.empty()) return;
    std::lock_guard lock(mu_);
    ext_ = std::string(ext);
}

void Recorder::follow(std::uint64_t stream, std::string_view ext) {
    std::lock_guard lock(mu_);
    followed_ = stream;
    // The open file keeps its name; the extension is used at the next open.
    if (!ext.empty()) ext_ = std::string(ext);
}

std::chrono::nanoseconds Recorder::elapsed() const {
    if (!active_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mu_);
    // start raises active_ before it takes the lock and sets the time, so this can be empty for a
    // moment.
    if (!started_) return {};
    return std::chrono::steady_clock::now() - *started_;
}

std::uint64_t Recorder::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::optional<fs::path> Recorder::current_path() const {
    std::lock_guard lock(mu_);
    return current_;
}

Tee::Tee(util::ByteReaderPtr inner, SharedRecorder rec, std::uint64_t stream)
    : inner_(std::move(inner)), rec_(std::move(rec)), stream_(stream) {}

Tee::~Tee() = default;

util::Result<std::size_t> Tee::read(std::span<std::uint8_t> buf) {
    auto r = inner_->read(buf);
    // Errors and the end of the stream (0 bytes) pass through untouched.
    if (r && *r > 0 && rec_) hand_on(buf.first(*r));
    return r;
}

void Tee::hand_on(std::span<const std::uint8_t> bytes) {
    const auto to_pages = [this](std::span<const std::uint8_t> page,
                                 std::span<const std::uint8_t> head) {
        if (rec_->active()) rec_->write_page(stream_, page, head);
    };
    if (!sniffed_) {
        // The kind of stream is known from its first four bytes; they go on as they are (a
        // stream is followed only once its format is detected, long after them).
        const std::size_t take = std::min<std::size_t>(4 - first_.size(), bytes.size());
        // Reads of 3 and then 10 bytes give 3 and then 1 here, which leaves 9 for the normal path
        // below.
        if (rec_->active()) rec_->write(stream_, bytes.first(take));
        first_.insert(first_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
        bytes = bytes.subspan(take);
        if (first_.size() < 4) return;
        sniffed_ = true;
        if (std::memcmp(first_.data(), "OggS", 4) == 0) {
            ogg_ = std::make_unique<OggPager>();
            // The pager needs these four bytes too, or it would miss the capture pattern of the
            // first page.
            ogg_->push(first_, to_pages);
        }
        first_ = {};
        if (bytes.empty()) return;
    }
    if (ogg_) {
        // Pages are cut even while nothing records, to keep the header pages and the page
        // boundaries.
        ogg_->push(bytes, to_pages);
    } else if (rec_->active()) {
        rec_->write(stream_, bytes);
    }
}

}  // namespace recorder
