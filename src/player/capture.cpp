// The capture source: its chain (tap → own equaliser → WAV recorder tee → gate), its three
// routes, and the queries about it.
#include <thread>

#include <fmt/format.h>

#include "dlog.h"
#include "player/player.h"
#include "player/source_state.h"
#include "recorder/wav.h"
#include "util/thread.h"
#include "util/thread_names.h"

namespace player {

namespace {

// What a capture source holds before its chain yields on the core-mixer and destination
// routes: two device fragments and one mixer block, so that the device's fragment timing
// never leaves a block half full mid-stream.
constexpr std::uint32_t kPrefillMs = 32;

// Ends a retired capture chain: nothing more plays, the device closes.
void retire(std::unique_ptr<SourceState> st, audio::Mixer& core) {
    st->gate->store(false, std::memory_order_release);
    st->stop->store(true, std::memory_order_release);
    st->drain.reset();
    if (st->player) {
        if (st->route == SourceState::Route::Core) core.remove(st->player);
        if (st->dest) st->dest->mixer()->remove(st->player);
    }
    st->dest.reset();
}

}  // namespace

void drain_run(audio::SourcePtr chain, std::uint16_t channels,
               const std::atomic<bool>& stop) noexcept {
    // It pulls the chain as the driver and the device threads do on the other routes, and at
    // their priority: a ring of 0.17 s does not outlast a busy machine's delays otherwise.
    audio::raise_priority();
    audio::flush_denormals();
    const std::size_t ch = std::max<std::uint16_t>(channels, 1);
    std::vector<float> buf(1024 - 1024 % ch);
    bool ended = false;
    while (!stop.load(std::memory_order_acquire)) {
        std::size_t got = 0;
        if (!ended) {
            audio::ReadStatus st = audio::ReadStatus::Ok;
            got = chain->read(buf, st);
            ended = st == audio::ReadStatus::Ended;
        }
        // Following the device's own clock: a device a little faster than this machine's
        // clock never fills its ring.
        if (got < buf.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

util::Status Player::set_source(std::optional<std::string> description, bool loopback, float volume,
                                std::optional<std::string> dest) {
    if (!description) {
        teardown_source();
        return {};
    }
    release_hold(false);
    auto opened = source::open(*description, loopback);
    if (!opened) return util::err(opened.error());
    auto src = std::move(opened.value());

    auto st = std::make_unique<SourceState>();
    st->description = *description;
    st->loopback = loopback;
    st->rate = src->sample_rate();
    st->channels = src->channels();
    st->ring = std::make_shared<TapRing>();
    st->gate = std::make_shared<Gate>(true);
    st->stop = src->stop_flag();
    st->dead = src->dead_flag();
    const bool drained = loopback && !dest;
    if (!drained) {
        const std::size_t frames = std::size_t{st->rate} * kPrefillMs / 1000;
        src->set_target_fill(frames * std::max<std::uint16_t>(st->channels, 1));
    }

    audio::SourcePtr chain = std::make_unique<Tap>(std::move(src), st->ring, true);
    chain =
        std::make_unique<eq::EqSource>(std::move(chain), eq_, st->channels == 0 ? 2 : st->channels);
    chain = std::make_unique<recorder::RecTee>(std::move(chain), wav_rec_);
    chain = std::make_unique<Gated>(std::move(chain), st->gate);

    std::string suffix;
    if (!loopback) {
        st->route = SourceState::Route::Core;
        st->player = attach_player();
        st->player->set_volume(volume);
        st->player->append(std::move(chain));
        st->clock = hold_clock();
    } else if (dest) {
        auto d = source::open_dest(*dest);
        if (!d) return util::err(d.error());
        st->route = SourceState::Route::Destination;
        st->player = d.value()->mixer()->new_player();
        st->player->set_volume(volume);
        st->player->append(std::move(chain));
        st->dest = std::move(d.value());
        suffix = fmt::format(", loopback → « {} »", *dest);
    } else {
        st->route = SourceState::Route::Drain;
        auto drain = std::make_unique<SourceDrain>();
        try {
            drain->thread = util::spawn(
                util::thread_name::kSourceDrain,
                [chain = std::move(chain), ch = st->channels, stop = drain->stop]() mutable {
                    drain_run(std::move(chain), ch, *stop);
                });
        } catch (const std::system_error& e) {
            return util::err(fmt::format("source : thread drain : {}", e.what()));
        }
        st->drain = std::move(drain);
        suffix = ", loopback (jeté)";
    }

    if (source_) {
        // The old source is torn down: its recording ends with it, whatever the new one is.
        retire(std::move(source_), *core_);
        if (wav_rec_->active()) wav_rec_->stop();
    }
    dlog::info("[src] source « {} » active ({} Hz, {} ch{})", st->description, st->rate,
               st->channels, suffix);
    // A live input heard through this player's own output keeps its delay from growing there.
    const bool live = st->route == SourceState::Route::Core;
    local_buf_->hold_backlog(live);
    vban_buf_->hold_backlog(live);
    source_ = std::move(st);
    return {};
}

void Player::teardown_source() {
    if (!source_) return;
    const std::string description = source_->description;
    retire(std::move(source_), *core_);
    local_buf_->hold_backlog(false);
    vban_buf_->hold_backlog(false);
    if (wav_rec_->active()) wav_rec_->stop();
    dlog::info("[src] source « {} » arrêtée", description);
}

bool Player::set_source_volume(float volume) {
    if (!source_ || source_->route == SourceState::Route::Drain) return false;
    source_->player->set_volume(volume);
    return true;
}

bool Player::source_audible() {
    return source_ && source_->route != SourceState::Route::Drain;
}

bool Player::source_active() {
    return source_ != nullptr;
}

bool Player::source_dead() {
    return source_ && source_->dead->load(std::memory_order_acquire);
}

std::optional<backend::SourceDesc> Player::source_desc() {
    if (!source_) return std::nullopt;
    return backend::SourceDesc{source_->description, source_->loopback};
}

}  // namespace player
