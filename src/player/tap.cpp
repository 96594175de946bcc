/*
 * Copies a chain's samples into a ring as they pass through `Tap`, and ends a chain through
 * `Gated` once its gate is false. The playing thread stores samples before it publishes the write
 * count; readers load that count, then `readable_at` bounds how far back they may go.
 */
#include "player/tap.h"

#include <algorithm>

namespace player {

void TapRing::write(std::span<const float> samples) noexcept {
    std::uint64_t wc = write_count_.load(std::memory_order_relaxed);
    // Only the newest kSize samples of a long block can survive.
    const std::size_t skip = samples.size() > kSize ? samples.size() - kSize : 0;
    // Skipped samples still count: a block of 20,000 skips 3,616, yet the count rises by 20,000,
    // so sample numbers and slots stay in step.
    for (std::size_t i = skip; i < samples.size(); ++i) {
        samples_[(wc + i) & kMask].store(samples[i], std::memory_order_relaxed);
    }
    write_count_.store(wc + samples.size(), std::memory_order_release);
}

std::uint64_t TapRing::readable_at(std::uint64_t wc) const noexcept {
    const std::uint64_t mark = clear_mark_.load(std::memory_order_relaxed);
    // A count loaded before a `clear` can be behind the mark, and the unsigned subtraction would
    // wrap.
    if (mark > wc) return 0;
    return std::min<std::uint64_t>(wc - mark, kSize);
}

Tap::Tap(audio::SourcePtr inner, std::shared_ptr<TapRing> ring, bool capture)
    : inner_(std::move(inner)), ring_(std::move(ring)), capture_(capture) {
    channels_ = inner_->channels();
    rate_ = inner_->sample_rate();
    if (channels_ == 0) channels_ = capture_ ? 2 : 1;
    if (rate_ == 0) rate_ = capture_ ? 44100 : 1;
}

std::size_t Tap::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    const std::size_t n = inner_->read(out, status);
    if (n > 0) ring_->write(out.first(n));
    return n;
}

std::optional<std::chrono::nanoseconds> Tap::total_length() const noexcept {
    if (capture_) return std::nullopt;
    return inner_->total_length();
}

bool Tap::seek(std::chrono::nanoseconds target) {
    if (capture_) return false;
    const bool ok = inner_->seek(target);
    // A failed seek leaves the held samples readable.
    if (ok) ring_->clear();
    return ok;
}

std::size_t Gated::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    if (!gate_->load(std::memory_order_acquire)) {
        status = audio::ReadStatus::Ended;
        return 0;
    }
    return inner_->read(out, status);
}

}  // namespace player
