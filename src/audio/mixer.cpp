/*
 * Sums the attached players into one buffer while another thread adds and removes them. Owning
 * pointers stay on the UI side, and render() sees only raw pointers in atomic slots. A sequence
 * count, bumped around each render, tells collect() when a removed player can go.
 */
#include "audio/mixer.h"

#include <algorithm>

namespace audio {

Mixer::~Mixer() {
    for (auto& s : slots_)
        s.store(nullptr);
}

std::shared_ptr<ChainPlayer> Mixer::new_player() {
    collect();
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (owners_[i]) continue;
        owners_[i] = std::make_shared<ChainPlayer>();
        slots_[i].store(owners_[i].get(), std::memory_order_release);
        return owners_[i];
    }
    return nullptr;
}

void Mixer::remove(const std::shared_ptr<ChainPlayer>& player) {
    if (!player) return;
    player->stop();
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (owners_[i] != player) continue;
        slots_[i].store(nullptr, std::memory_order_seq_cst);
        // The count is read after the slot is cleared; in the reverse order a render could start
        // in between and load the pointer unrecorded.
        retired_.push_back({std::move(owners_[i]), seq_.load(std::memory_order_seq_cst)});
        owners_[i].reset();
    }
    collect();
}

void Mixer::collect() {
    const std::uint64_t now = seq_.load(std::memory_order_seq_cst);
    // A player removed at count 7 stays until the count reaches 8; an even mark means no render
    // was running.
    std::erase_if(retired_, [now](const Retired& r) { return r.seen % 2 == 0 || now > r.seen; });
}

std::size_t Mixer::attached() const {
    return static_cast<std::size_t>(
        std::count_if(owners_.begin(), owners_.end(), [](const auto& p) { return p != nullptr; }));
}

bool Mixer::render(std::span<float> out) noexcept {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    std::fill(out.begin(), out.end(), 0.0f);
    bool playing = false;
    for (auto& slot : slots_) {
        ChainPlayer* p = slot.load(std::memory_order_acquire);
        if (p && p->mix_into(out)) playing = true;
    }
    seq_.fetch_add(1, std::memory_order_seq_cst);
    return playing;
}

}  // namespace audio
