#pragma once
// The capture source's chain and route, as the player holds it. Internal to src/player/.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "audio/chain_player.h"
#include "player/player.h"
#include "player/tap.h"
#include "source.h"

namespace player {

// The thread "src-drain": pulls a loopback chain that nothing plays, so its tap and the WAV
// recorder still see every sample. Dropping it stops the thread and waits for it.
struct SourceDrain {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    ~SourceDrain() {
        stop->store(true, std::memory_order_release);
        if (thread.joinable()) thread.join();
    }
};

struct SourceState {
    enum class Route { Core, Destination, Drain };

    std::string description;
    bool loopback = false;
    std::uint32_t rate = 44100;
    std::uint16_t channels = 2;
    Route route = Route::Core;
    std::shared_ptr<audio::ChainPlayer> player;  // core and destination routes
    std::unique_ptr<source::Destination> dest;
    std::unique_ptr<SourceDrain> drain;
    std::shared_ptr<TapRing> ring;
    std::shared_ptr<Gate> gate;
    source::Flag stop, dead;
    // On the core-mixer route the driver must keep its clock running while the capture plays,
    // even when its ring is briefly empty and no other chain plays.
    ClockHold clock;
};

// The body of "src-drain": takes up to 1,024 samples at a time as they come; a full take
// goes on at once (more is waiting), anything less waits 2 ms.
void drain_run(audio::SourcePtr chain, std::uint16_t channels,
               const std::atomic<bool>& stop) noexcept;

}  // namespace player
