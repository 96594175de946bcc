#pragma once
// The mixer: a fixed 48,000 Hz stereo sum of chain players.
//
// The UI thread adds and removes players; the pulling thread renders. The pulling side reads
// a fixed table of atomic slots and takes no lock. A removed player is kept alive until the
// pulling thread can no longer be inside a render that saw it, then released on the UI
// thread (collect()), so no chain is ever freed on an audio thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/chain_player.h"

namespace audio {

class Mixer {
  public:
    static constexpr std::size_t kSlots = 16;

    Mixer() = default;
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // UI thread: a new, empty player attached to this mixer (none when every slot is taken).
    std::shared_ptr<ChainPlayer> new_player();
    // UI thread: detaches the player; it stops and is released once it is safe.
    void remove(const std::shared_ptr<ChainPlayer>& player);
    // UI thread: releases removed players the pulling thread can no longer see.
    void collect();
    std::size_t attached() const;

    // Pulling thread: out := the sum of every attached player (silence without any). False
    // when no player was playing.
    bool render(std::span<float> out) noexcept;

  private:
    struct Retired {
        std::shared_ptr<ChainPlayer> player;
        std::uint64_t seen;  // render sequence when it was detached
    };

    std::array<std::atomic<ChainPlayer*>, kSlots> slots_{};
    // Odd while a render runs; bumped at its start and its end.
    std::atomic<std::uint64_t> seq_{0};
    // UI thread only.
    std::array<std::shared_ptr<ChainPlayer>, kSlots> owners_{};
    std::vector<Retired> retired_;
};

}  // namespace audio
