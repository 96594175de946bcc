/*
 * Passes audio chunks from a writing thread to a reading thread through a fixed ring of slots
 * under one mutex. A full ring loses its oldest chunks, and each push wakes the reader. Taking
 * swaps vectors instead of copying, and also measures the backlog to decide when trim_locked
 * shortens it. BufReaderSource cuts the chunks to the sizes its caller asks for and keeps what is
 * left of one for the next call.
 */
#include "player/audio_buf.h"

#include <algorithm>
#include <cstring>

namespace player {

namespace {

// Takes per look at the backlog: about half a second of 1,024-sample chunks.
constexpr std::size_t kWindowTakes = 48;
// The cross-fade over a trim, in samples (64 stereo frames).
constexpr std::size_t kFadeSamples = 128;

}  // namespace

AudioBuf::AudioBuf() : slots_(kSlots) {
    for (auto& s : slots_)
        s.reserve(kChunk);
}

void AudioBuf::push(std::span<const float> chunk) {
    {
        std::lock_guard lock(mutex_);
        // Samples and slots are both limits. With 1,024-sample chunks 28 fit (28,672 samples) and
        // the next push drops one; very small chunks run out of slots first.
        while (count_ > 0 && (queued_ + chunk.size() > kCapacity || count_ == kSlots)) {
            queued_ -= slots_[head_].size();
            head_ = (head_ + 1) % kSlots;
            --count_;
        }
        if (queued_ + chunk.size() > kCapacity) return;
        auto& slot = slots_[(head_ + count_) % kSlots];
        slot.assign(chunk.begin(), chunk.end());
        ++count_;
        queued_ += chunk.size();
    }
    ready_.notify_all();
}

bool AudioBuf::take(std::vector<float>& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A chunk already queued is taken without reading the clock for the time-out.
    if (count_ == 0 && !ready_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
    // Counted before this take removes its chunk, so low_ includes it.
    low_ = std::min(low_, count_);
    if (++takes_ >= kWindowTakes) {
        // If low_ is 5, four chunks go. At least five are queued now, so one always remains for
        // this take.
        if (hold_.load(std::memory_order_relaxed) && low_ > 2) trim_locked(low_ - 1);
        low_ = SIZE_MAX;
        takes_ = 0;
    }
    out.clear();
    // The slot receives the caller's emptied vector, whose capacity the next push reuses.
    std::swap(out, slots_[head_]);
    queued_ -= out.size();
    head_ = (head_ + 1) % kSlots;
    --count_;
    return true;
}

// The caller holds mutex_ and has at least one chunk queued, otherwise count_ - 1 would wrap.
void AudioBuf::trim_locked(std::size_t chunks) {
    chunks = std::min(chunks, count_ - 1);
    if (chunks == 0) return;
    const std::vector<float>& from = slots_[head_];
    for (std::size_t i = 0; i < chunks; ++i) {
        queued_ -= slots_[(head_ + i) % kSlots].size();
    }
    const std::size_t next = (head_ + chunks) % kSlots;
    std::vector<float>& to = slots_[next];
    // Stereo frames: the start of what would have come fades into what comes now.
    const std::size_t frames = std::min({from.size(), to.size(), kFadeSamples}) / 2;
    for (std::size_t f = 0; f < frames; ++f) {
        // With 64 frames g runs from 1/65 to 64/65, so neither end repeats a pure sample.
        const float g = static_cast<float>(f + 1) / static_cast<float>(frames + 1);
        for (std::size_t c = 0; c < 2; ++c)
            to[2 * f + c] = from[2 * f + c] * (1.0f - g) + to[2 * f + c] * g;
    }
    head_ = next;
    count_ -= chunks;
    trimmed_ += chunks;
}

std::uint64_t AudioBuf::trimmed_chunks() const {
    std::lock_guard lock(mutex_);
    return trimmed_;
}

void AudioBuf::clear() {
    std::lock_guard lock(mutex_);
    head_ = (head_ + count_) % kSlots;
    count_ = 0;
    queued_ = 0;
}

std::size_t AudioBuf::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

BufReaderSource::BufReaderSource(std::shared_ptr<AudioBuf> buf) : buf_(std::move(buf)) {
    chunk_.reserve(AudioBuf::kChunk);
}

std::size_t BufReaderSource::read(std::span<float> out, std::chrono::milliseconds timeout) {
    return read_from(out, timeout, timeout);
}

std::size_t BufReaderSource::read_queued(std::span<float> out, std::chrono::milliseconds timeout) {
    return read_from(out, timeout, std::chrono::milliseconds(0));
}

// The time-out applies to each wait, not to the whole call. pos_ and chunk_ outlive the call, so a
// partly read chunk continues next time.
std::size_t BufReaderSource::read_from(std::span<float> out, std::chrono::milliseconds first,
                                       std::chrono::milliseconds next) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (pos_ >= chunk_.size()) {
            pos_ = 0;
            chunk_.clear();
            if (!buf_->take(chunk_, done == 0 ? first : next)) break;
            continue;  // an empty chunk makes it take the next one
        }
        const std::size_t n = std::min(out.size() - done, chunk_.size() - pos_);
        std::memcpy(out.data() + done, chunk_.data() + pos_, n * sizeof(float));
        pos_ += n;
        done += n;
    }
    return done;
}

}  // namespace player
