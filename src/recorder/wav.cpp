#include "recorder/wav.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "audio/pcm16.h"
#include "dlog.h"
#include "recorder/naming.h"
#include "util/thread.h"

namespace recorder {

namespace fs = std::filesystem;

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::array<std::uint8_t, 44> header(std::uint32_t rate, std::uint16_t channels) {
    std::array<std::uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 1);
    put16(h.data() + 22, channels);
    put32(h.data() + 24, rate);
    put32(h.data() + 28, channels * rate * 2);
    put16(h.data() + 32, static_cast<std::uint16_t>(channels * 2));
    put16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    return h;
}

// How long the writer sleeps between rounds: about 2 blocks of 48 kHz stereo each time, far
// below what the queue holds.
constexpr auto kWriterPeriod = std::chrono::milliseconds(50);

}  // namespace

WavRec::WavRec() : scratch_(2 * kBlock), slots_(kQueueBlocks) {
    writer_ = util::spawn("kavri-wav", [this] { writer_run(); });
}

WavRec::~WavRec() {
    stop();
    quit_.store(true, std::memory_order_release);
    kick_writer();
    if (writer_.joinable()) writer_.join();
}

void WavRec::set_size_limit(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    limit_ = std::min(bytes, kMaxData);
}

void WavRec::set_stamp_source(std::function<std::string()> stamp) {
    std::lock_guard lock(mu_);
    stamp_ = std::move(stamp);
}

util::Result<fs::path> WavRec::open_file_locked(const fs::path& folder) {
    const std::string stamp = stamp_ ? stamp_() : date_stamp();
    auto made = create_unique(folder, fmt::format("source_{}.wav", stamp));
    if (!made) return util::err(made.error());
    const auto h = header(rate_, channels_);
    fd_ = made->fd;
    if (!write_bytes_locked(h.data(), h.size())) {
        const std::string why = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return util::err(why);
    }
    file_bytes_ = 0;
    current_ = made->path;
    return made->path;
}

util::Result<fs::path> WavRec::start(const fs::path& folder, std::uint32_t rate,
                                     std::uint16_t channels) {
    std::lock_guard lock(mu_);
    if (active_.load(std::memory_order_acquire)) return util::err("enregistrement déjà actif");
    rate_ = rate;
    channels_ = std::max<std::uint16_t>(channels, 1);
    folder_ = folder;
    auto path = open_file_locked(folder);
    if (!path) return path;
    bytes_ = 0;
    started_ = std::chrono::steady_clock::now();
    file_generation_ = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    active_.store(true, std::memory_order_release);
    kick_writer();
    dlog::info("[rec] WAV démarrage : {} ({} Hz, {} ch)", path->string(), rate_, channels_);
    return path;
}

bool WavRec::write_bytes_locked(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Completes both header sizes for what the file holds, then closes it.
void WavRec::finish_file_locked() {
    if (fd_ < 0) return;
    std::uint8_t v[4];
    put32(v, static_cast<std::uint32_t>(file_bytes_ + 36));
    bool ok = ::pwrite(fd_, v, 4, 4) == 4;
    if (ok) {
        put32(v, static_cast<std::uint32_t>(file_bytes_));
        ok = ::pwrite(fd_, v, 4, 40) == 4;
    }
    if (!ok) dlog::warn("[rec] WAV finalisation header : {}", std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
}

void WavRec::write_locked(std::span<const float> samples) {
    while (!samples.empty() && fd_ >= 0) {
        const std::size_t n = std::min(samples.size(), scratch_.size() / 2);
        audio::to_s16le(samples.first(n), scratch_.data());
        write_pcm_locked(std::span(scratch_).first(2 * n));
        samples = samples.subspan(n);
    }
}

void WavRec::write_pcm_locked(std::span<const std::uint8_t> pcm) {
    if (fd_ < 0) return;
    const std::size_t frame = 2 * static_cast<std::size_t>(channels_);
    while (!pcm.empty()) {
        std::size_t n = pcm.size();
        std::uint64_t room = limit_ - std::min(limit_, file_bytes_);
        room -= room % frame;
        if (n > room) {
            n = static_cast<std::size_t>(room);
            if (n == 0) {
                // The header could not hold more: go on in a new file.
                finish_file_locked();
                auto next = open_file_locked(folder_);
                if (!next) {
                    dlog::warn("[rec] WAV écriture disque : {} — enregistrement coupé",
                               next.error());
                    active_.store(false, std::memory_order_release);
                    return;
                }
                dlog::info("[rec] WAV suite dans un nouveau fichier : {}", next->string());
                continue;
            }
        }
        if (!write_bytes_locked(pcm.data(), n)) {
            dlog::warn("[rec] WAV écriture disque : {} — enregistrement coupé",
                       std::strerror(errno));
            // What was written stays readable.
            finish_file_locked();
            active_.store(false, std::memory_order_release);
            return;
        }
        bytes_ += n;
        file_bytes_ += n;
        pcm = pcm.subspan(n);
    }
}

void WavRec::write_f32(std::span<const float> samples) {
    if (samples.empty() || !active()) return;
    std::lock_guard lock(mu_);
    write_locked(samples);
}

void WavRec::submit(std::uint32_t generation, std::span<const float> block) noexcept {
    while (producing_.test_and_set(std::memory_order_acquire)) {
    }
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= slots_.size()) {
        producing_.clear(std::memory_order_release);
        overflows_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Slot& s = slots_[w % slots_.size()];
    s.generation = generation;
    s.count = std::min(block.size(), kBlock);
    audio::to_s16le(block.first(s.count), s.pcm.data());
    written_.store(w + 1, std::memory_order_release);
    producing_.clear(std::memory_order_release);
}

void WavRec::kick_writer() {
    {
        std::lock_guard lock(sleep_mu_);
        kicked_ = true;
    }
    sleep_cv_.notify_one();
}

void WavRec::writer_run() {
    std::uint64_t reported = 0;
    for (;;) {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        if (r < written_.load(std::memory_order_acquire)) {
            const Slot& s = slots_[r % slots_.size()];
            {
                std::lock_guard lock(mu_);
                if (s.generation == file_generation_ && active_.load(std::memory_order_acquire))
                    write_pcm_locked(std::span(s.pcm.data(), 2 * s.count));
            }
            read_.store(r + 1, std::memory_order_release);
            continue;
        }
        if (const std::uint64_t o = overflows_.load(std::memory_order_relaxed); o != reported) {
            dlog::warn("[rec] WAV : file d'attente pleine, {} bloc(s) perdu(s)", o - reported);
            reported = o;
        }
        if (quit_.load(std::memory_order_acquire)) return;
        // Between recordings nothing is queued: sleep until the next start.
        std::unique_lock lock(sleep_mu_);
        if (active_.load(std::memory_order_acquire))
            sleep_cv_.wait_for(lock, kWriterPeriod, [this] { return kicked_; });
        else
            sleep_cv_.wait(lock, [this] { return kicked_; });
        kicked_ = false;
    }
}

void WavRec::stop() {
    if (!active_.load(std::memory_order_acquire)) return;
    // Let the writer take what this recording queued.
    const std::uint64_t target = written_.load(std::memory_order_acquire);
    kick_writer();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_.load(std::memory_order_acquire) < target &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    if (!active_.exchange(false, std::memory_order_acq_rel)) return;
    finish_file_locked();
    started_.reset();
    dlog::info("[rec] WAV arrêt : {} o de données", bytes_);
}

std::chrono::nanoseconds WavRec::elapsed() const {
    std::lock_guard lock(mu_);
    if (!started_ || !active()) return std::chrono::nanoseconds(0);
    return std::chrono::steady_clock::now() - *started_;
}

std::uint64_t WavRec::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::optional<fs::path> WavRec::current_path() const {
    std::lock_guard lock(mu_);
    return current_;
}

std::uint32_t WavRec::rate() const {
    std::lock_guard lock(mu_);
    return rate_;
}

std::uint16_t WavRec::channels() const {
    std::lock_guard lock(mu_);
    return channels_;
}

// ---- The tee

RecTee::RecTee(audio::SourcePtr inner, std::shared_ptr<WavRec> rec)
    : inner_(std::move(inner)), rec_(std::move(rec)) {
    block_.reserve(WavRec::kBlock);
}

RecTee::~RecTee() {
    if (!block_.empty() && rec_->active() && rec_->generation() == generation_)
        rec_->submit(generation_, block_);
}

std::size_t RecTee::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    const std::size_t n = inner_->read(out, status);
    if (n == 0 || !rec_->active()) return n;
    const std::uint32_t gen = rec_->generation();
    if (!block_.empty() && gen != generation_) block_.clear();  // begun under another recording
    for (std::size_t i = 0; i < n;) {
        if (block_.empty()) generation_ = gen;
        const std::size_t take = std::min(n - i, WavRec::kBlock - block_.size());
        block_.insert(block_.end(), out.begin() + static_cast<std::ptrdiff_t>(i),
                      out.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        if (block_.size() == WavRec::kBlock) {
            rec_->submit(generation_, block_);
            block_.clear();
        }
    }
    return n;
}

}  // namespace recorder
