/*
 * Records float samples as 16-bit WAV files without making the audio thread wait for the disk.
 * RecTee copies what it reads into blocks of a ring queue, which it claims and publishes without a
 * lock; the writer thread takes them in ticket order, converts them and writes them under mu_.
 * Each block carries the generation of the recording it was claimed for, so leftovers of one
 * recording cannot enter the next. A file that reaches the size limit is finished and continued in
 * a new one. Sizes are filled into the header only when a file is finished.
 */
#include "recorder/wav.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "audio/pcm16.h"
#include "dlog.h"
#include "recorder/naming.h"
#include "util/thread.h"
#include "util/thread_names.h"

namespace recorder {

namespace fs = std::filesystem;

namespace {

// WAV numbers are little-endian: 0x01020304 is stored as 04 03 02 01, whatever the processor's own
// order.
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
    // The sizes at offsets 4 and 40 stay zero until finish_file_locked knows them.
    std::memcpy(h.data(), "RIFF", 4);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 1);
    put16(h.data() + 22, channels);
    put32(h.data() + 24, rate);
    // Bytes per second, two for each sample: 48000 Hz in stereo gives 192000, and the frame size
    // below is 4.
    put32(h.data() + 28, channels * rate * 2);
    put16(h.data() + 32, static_cast<std::uint16_t>(channels * 2));
    put16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    return h;
}

// How long the writer sleeps between rounds: about 2 blocks of 48 kHz stereo each time, far
// below what the queue holds.
constexpr auto kWriterPeriod = std::chrono::milliseconds(50);

// Copies into the queue with streaming stores where the processor has them: the queue's
// memory was last touched by the writer seconds ago, and plain stores would first fetch each
// cold line only to overwrite it. The fence makes the stores visible before the block is
// published.
void copy_to_queue(float* to, const float* from, std::size_t n) noexcept {
#if defined(__SSE2__)
    std::size_t i = 0;
    // Streaming stores need a destination aligned to 16 bytes. If `to` is 8 bytes past a boundary
    // and n is 11, this loop copies 2 samples, the next one 8 and the last one 1.
    for (; i < n && reinterpret_cast<std::uintptr_t>(to + i) % 16 != 0; ++i)
        to[i] = from[i];
    for (; i + 4 <= n; i += 4)
        _mm_stream_ps(to + i, _mm_loadu_ps(from + i));
    for (; i < n; ++i)
        to[i] = from[i];
    _mm_sfence();
#else
    std::memcpy(to, from, n * sizeof(float));
#endif
}

}  // namespace

WavRec::WavRec()
    : scratch_(2 * kBlock),
      // Zero-filled here, so its pages are resident before a pulling thread writes to them.
      samples_(kQueueBlocks * kBlock),
      slots_(std::make_unique<SlotState[]>(kQueueBlocks)) {
    // Started in the body, after the member initializers, because the writer uses the queue at
    // once.
    writer_ = util::spawn(util::thread_name::kWavWriter, [this] { writer_run(); });
}

WavRec::~WavRec() {
    // stop comes first so that queued blocks are written and the header completed while the writer
    // still runs. The kick is needed because an idle writer sleeps without a time-out.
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
        // Saved before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return util::err(why);
    }
    // Counts sample data only, without the 44 header bytes.
    file_bytes_ = 0;
    current_ = made->path;
    return made->path;
}

util::Result<fs::path> WavRec::start(const fs::path& folder, std::uint32_t rate,
                                     std::uint16_t channels) {
    std::lock_guard lock(mu_);
    if (active_.load(std::memory_order_acquire)) return util::err("enregistrement déjà actif");
    rate_ = rate;
    // At least 1, because write_pcm_locked divides by the frame size.
    channels_ = std::max<std::uint16_t>(channels, 1);
    folder_ = folder;
    auto path = open_file_locked(folder);
    if (!path) return path;
    bytes_ = 0;
    started_ = std::chrono::steady_clock::now();
    // The number changes before active_ is raised, so a thread that sees the recording active also
    // sees its new generation.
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
            // A signal interrupted the call before it wrote anything, so the same bytes are tried
            // again.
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
    // The first size counts all that follows its own field: 36 more header bytes and the data. For
    // 1000 data bytes, 1036 goes to offset 4 and 1000 to offset 40.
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
        // scratch_ takes two bytes per sample, so longer input is converted in several rounds. A
        // failed write closes the file, which ends the loop.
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
        // The inner min keeps the unsigned subtraction from wrapping when the limit was lowered
        // below what the file already holds.
        std::uint64_t room = limit_ - std::min(limit_, file_bytes_);
        // Only whole frames count. With a limit of 10 bytes and 4-byte stereo frames, the room is
        // 8; after those it is 2, cut to 0, and a new file begins.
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
        // file_bytes_ grows only after the whole piece is written, so after a failure the header
        // sizes claim no more than the file holds.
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

// Bypasses the queue: conversion and disk write happen on the calling thread, with mu_ held.
void WavRec::write_f32(std::span<const float> samples) {
    if (samples.empty() || !active()) return;
    std::lock_guard lock(mu_);
    write_locked(samples);
}

std::optional<WavRec::Block> WavRec::claim(std::uint32_t generation) noexcept {
    // Tickets only count up, and the slot is the ticket modulo kQueueBlocks. If there were 4
    // blocks, ticket 7 would have to wait for read_ to pass 3. A failed exchange reloads the
    // ticket, and the test for room runs again.
    std::uint64_t ticket = claimed_.load(std::memory_order_relaxed);
    do {
        // The block's last use must have been taken by the writer.
        if (ticket - read_.load(std::memory_order_acquire) >= kQueueBlocks) {
            overflows_.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
    } while (!claimed_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
    const std::size_t slot = ticket % kQueueBlocks;
    // A plain write is enough: the slot belongs to this caller until publish, whose release store
    // makes it visible to the writer.
    slots_[slot].generation = generation;
    return Block{ticket, samples_.data() + slot * kBlock};
}

void WavRec::publish(const Block& block, std::size_t count) noexcept {
    SlotState& s = slots_[block.ticket % kQueueBlocks];
    s.count = static_cast<std::uint32_t>(std::min(count, kBlock));
    // Storing ticket + 1 tells the laps apart. With 4 slots, ticket 9 uses slot 1 and stores 10,
    // where the lap before had left 6.
    s.ready.store(block.ticket + 1, std::memory_order_release);
}

void WavRec::submit(std::uint32_t generation, std::span<const float> block) noexcept {
    const auto b = claim(generation);
    if (!b) return;
    // Samples beyond kBlock are dropped, not carried into another block.
    const std::size_t n = std::min(block.size(), kBlock);
    std::copy_n(block.begin(), n, b->samples);
    publish(*b, n);
}

void WavRec::kick_writer() {
    {
        std::lock_guard lock(sleep_mu_);
        // The flag stays set until the writer clears it, so a kick that comes before the wait is
        // not lost.
        kicked_ = true;
    }
    sleep_cv_.notify_one();
}

void WavRec::writer_run() {
    std::uint64_t reported = 0;
    for (;;) {
        // Relaxed is enough, since only this thread changes read_.
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const SlotState& s = slots_[r % kQueueBlocks];
        // Blocks are taken strictly in ticket order: one that is claimed but not published holds
        // back all those after it. That is why every claim needs a publish, even with count 0.
        if (s.ready.load(std::memory_order_acquire) == r + 1) {
            {
                std::lock_guard lock(mu_);
                if (s.count > 0 && s.generation == file_generation_ &&
                    active_.load(std::memory_order_acquire))
                    write_locked(std::span(samples_).subspan((r % kQueueBlocks) * kBlock, s.count));
            }
            // Advanced only after the samples were used, since this hands the slot back to claim.
            read_.store(r + 1, std::memory_order_release);
            continue;
        }
        if (const std::uint64_t o = overflows_.load(std::memory_order_relaxed); o != reported) {
            // Only the blocks lost since the last report are named: a total going from 3 to 5
            // reports 2.
            dlog::warn("[rec] WAV : file d'attente pleine, {} bloc(s) perdu(s)", o - reported);
            reported = o;
        }
        // Reached only when the next block is not ready, so published blocks are dealt with before
        // the thread ends.
        if (quit_.load(std::memory_order_acquire)) return;
        // Between recordings nothing is queued: sleep until the next start.
        std::unique_lock lock(sleep_mu_);
        // publish does not wake the writer, so during a recording it must look again at intervals.
        if (active_.load(std::memory_order_acquire))
            sleep_cv_.wait_for(lock, kWriterPeriod, [this] { return kicked_; });
        else
            sleep_cv_.wait(lock, [this] { return kicked_; });
        kicked_ = false;
    }
}

void WavRec::stop() {
    if (!active_.load(std::memory_order_acquire)) return;
    // Let the writer take what this recording queued, up to a block still being filled: a
    // partial block is never written.
    const std::uint64_t target = claimed_.load(std::memory_order_acquire);
    kick_writer();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // This wait runs without mu_, because the writer needs that lock to empty the queue. It
        // ends when the target is reached, at the first unpublished block, or after five seconds.
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        if (r >= target ||
            slots_[r % kQueueBlocks].ready.load(std::memory_order_acquire) != r + 1 ||
            std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    // A disk failure or another stop may have ended the recording during the wait; the file is
    // then finished already.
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
    : inner_(std::move(inner)), rec_(std::move(rec)) {}

// Publishing also keeps the writer from waiting at this block for good.
RecTee::~RecTee() {
    // A partial block is kept only if the recording that began it still runs.
    if (block_) rec_->publish(*block_, fill_);
}

void RecTee::release_block() noexcept {
    // A count of 0 makes the writer pass over the block and free its slot.
    if (block_) rec_->publish(*block_, 0);
    block_.reset();
    fill_ = 0;
}

// On the pulling thread: one copy of the samples into the queue, no conversion, a claim
// and a publish per block of 2,048.
std::size_t RecTee::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    const std::size_t n = inner_->read(out, status);
    if (n == 0) return n;
    if (!rec_->active()) {
        release_block();
        return n;
    }
    // Read once, so all samples of this call are filed under the same recording.
    const std::uint32_t gen = rec_->generation();
    if (gen != generation_) release_block();  // begun under another recording
    for (std::size_t i = 0; i < n;) {
        if (fill_ == 0) {
            generation_ = gen;
            block_ = rec_->claim(gen);  // none: the queue is full and this block is lost
        }
        // With 2000 samples in the block and 100 to store, 48 complete it and 52 open the next.
        const std::size_t take = std::min(n - i, WavRec::kBlock - fill_);
        if (block_) copy_to_queue(block_->samples + fill_, out.data() + i, take);
        i += take;
        // Counts on even without a block, so a full queue costs exactly one block of samples
        // before the next claim. In stereo that is 1024 whole frames, and left and right keep
        // their places.
        fill_ += take;
        if (fill_ == WavRec::kBlock) {
            if (block_) rec_->publish(*block_, fill_);
            block_.reset();
            fill_ = 0;
        }
    }
    return n;
}

}  // namespace recorder
