#include "player/audio_buf.h"

#include <algorithm>
#include <cstring>

namespace player {

AudioBuf::AudioBuf() : slots_(kSlots) {
    for (auto& s : slots_)
        s.reserve(kChunk);
}

void AudioBuf::push(std::span<const float> chunk) {
    {
        std::lock_guard lock(mutex_);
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
    if (!ready_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
    out.clear();
    std::swap(out, slots_[head_]);
    queued_ -= out.size();
    head_ = (head_ + 1) % kSlots;
    --count_;
    return true;
}

std::size_t AudioBuf::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

BufReaderSource::BufReaderSource(std::shared_ptr<AudioBuf> buf) : buf_(std::move(buf)) {
    chunk_.reserve(AudioBuf::kChunk);
}

std::size_t BufReaderSource::read(std::span<float> out, std::chrono::milliseconds timeout) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (pos_ >= chunk_.size()) {
            pos_ = 0;
            chunk_.clear();
            if (!buf_->take(chunk_, timeout)) break;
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
