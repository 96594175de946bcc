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

Recorder::~Recorder() {
    std::lock_guard lock(mu_);
    close_locked();
}

void Recorder::set_stamp_source(std::function<std::string()> stamp) {
    std::lock_guard lock(mu_);
    stamp_ = std::move(stamp);
}

void Recorder::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

util::Result<fs::path> Recorder::open_file_locked(const fs::path& folder,
                                                  std::optional<std::string_view> title) {
    auto created = create_unique(folder, rec_filename(title, ext_, stamp_()));
    if (!created) return util::err(created.error());
    close_locked();
    fd_ = created->fd;
    current_ = created->path;
    files_.push_back(created->path);
    return created->path;
}

util::Result<fs::path> Recorder::start(const fs::path& folder,
                                       std::optional<std::string_view> title) {
    if (active_.exchange(true, std::memory_order_acq_rel)) {
        std::lock_guard lock(mu_);
        if (current_) return *current_;
        return util::err("enregistrement déjà actif");
    }
    std::lock_guard lock(mu_);
    bytes_ = 0;
    files_.clear();
    started_ = std::chrono::steady_clock::now();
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

void Recorder::write(std::uint64_t stream, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !active_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (fd_ < 0 || stream == 0 || stream != followed_) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            bytes_ += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int e = n < 0 ? errno : ENOSPC;
        dlog::warn("[rec] écriture disque : {} — enregistrement coupé", std::strerror(e));
        close_locked();
        active_.store(false, std::memory_order_release);
        return;
    }
}

util::Result<fs::path> Recorder::rotate(const fs::path& folder,
                                        std::optional<std::string_view> title, bool complete) {
    if (!active_.load(std::memory_order_acquire)) return util::err("inactif");
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && current_) {
        // The file is closed before its name changes, so a reader never sees it half-named.
        const fs::path old = *current_;
        close_locked();
        if (errored_) {
            error_path(old);
        } else if (complete && !first_) {
            complete_path(old);
        }
    }
    close_locked();
    first_ = false;
    errored_ = false;
    auto r = open_file_locked(folder, title);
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
    const bool had_file = fd_ >= 0;
    close_locked();
    if (errored_ && had_file && current_) error_path(*current_);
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
    if (!ext.empty()) ext_ = std::string(ext);
}

std::chrono::nanoseconds Recorder::elapsed() const {
    if (!active_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mu_);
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

util::Result<std::size_t> Tee::read(std::span<std::uint8_t> buf) {
    auto r = inner_->read(buf);
    if (r && *r > 0 && rec_ && rec_->active()) rec_->write(stream_, buf.first(*r));
    return r;
}

}  // namespace recorder
