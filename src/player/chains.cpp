// The main chain, the crossfade, transport, tick, the equaliser operations and the
// visualizer reads.
#include <algorithm>
#include <cmath>

#include "audio/decoder.h"
#include "audio/read_ahead.h"
#include "decode.h"
#include "device/pulse.h"
#include "dlog.h"
#include "player/player.h"
#include "util/panic.h"

namespace player {

namespace {

// Only NaN is replaced, by silence; any other value, negative or above 1, passes through
// unchanged.
float sane_volume(float v) {
    return std::isnan(v) ? 0.0f : v;
}
// NaN needs its own case because std::clamp would hand it back. It becomes unity gain, while a
// gain of 12 becomes 8 and one of -1 becomes 0.
float clamp_gain(float g) {
    return std::isnan(g) ? 1.0f : std::clamp(g, 0.0f, 8.0f);
}

}  // namespace

// Callers use the result without a null check, so a mixer that cannot give a player has to end in
// the panic here.
std::shared_ptr<audio::ChainPlayer> Player::attach_player() {
    core_->collect();
    auto p = core_->new_player();
    // At most the main chain, a crossfade and a capture source are attached at once.
    if (!p) util::panic("mixeur du core plein");
    return p;
}

// Does nothing without a crossfade, so every path that replaces or ends playback may call it
// first. The gate is closed before the player leaves the mixer.
void Player::cancel_xfade() {
    if (!xfade_) return;
    XFade xf = std::move(*xfade_);
    xfade_.reset();
    xf.gate->store(false, std::memory_order_release);
    core_->remove(xf.player);
}

// Builds the chain from the inside out and fills `length`, `rate` and `ch` on the way. On an error
// `rate` and `ch` are untouched, but `length` may already have been written.
util::Result<audio::SourcePtr> Player::file_chain(FileAudio audio,
                                                  const std::shared_ptr<TapRing>& ring,
                                                  const std::shared_ptr<Gate>& gate,
                                                  std::optional<Duration>& length,
                                                  std::uint32_t& rate, std::uint16_t& ch) {
    util::Result<std::unique_ptr<audio::Decoder>> dec = util::err("");
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&audio)) {
        // The duration has to be taken before the bytes move into the decoder, which leaves the
        // vector behind empty.
        length = decode::mp3_duration(*bytes);
        dec = audio::Decoder::open_memory(
            std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
    } else {
        util::OpenFile& file = std::get<util::OpenFile>(audio);
        // The header is read while `file` still owns the descriptor; release() then gives it up,
        // so `file` no longer closes what the decoder reads.
        length = decode::mp3_duration_header_fd(file.fd.get());
        dec = audio::Decoder::open_fd(file.fd.release());
    }
    if (!dec) return util::err(dec.error());
    // The decoder's own length is only a fallback for when the MP3 scan found none; it too may be
    // absent.
    if (!length) length = dec.value()->total_length();
    // Rate and channels are read now because the decoder is moved into the read-ahead source
    // below.
    rate = dec.value()->sample_rate();
    ch = dec.value()->channels();
    // Decoding runs ahead on its own thread; the driver only copies from the ring.
    audio::SourcePtr s = std::make_unique<audio::ReadAhead>(std::move(dec.value()));
    // The tap sits inside the equaliser, so the ring receives the samples before equalisation and
    // the visualizer does not follow the band gains.
    s = std::make_unique<Tap>(std::move(s), ring);
    s = std::make_unique<eq::EqSource>(std::move(s), eq_);
    return audio::SourcePtr(std::make_unique<Gated>(std::move(s), gate));
}

// `inner` is already wrapped (tap → equaliser → gate) around the new gate and ring.
void Player::install_main(audio::SourcePtr inner) {
    auto p = attach_player();
    // Until the caller sets the new entry's volume, the new chain plays at the volume heard
    // so far, never louder.
    p->set_volume(main_->volume());
    core_->remove(main_);
    main_ = std::move(p);
    // The new chain comes with a fresh ring, so the count seen by tick() restarts, and the new
    // chain is not charged with the silence of the previous one.
    last_seen_ = 0;
    silence_at_ = std::chrono::steady_clock::now();
    main_->append(std::move(inner));
    main_->set_paused(false);
    // Comes after the chain is ready to play. A parked driver's periodic check looks at the clock
    // and not at the mixer, so without this call the new chain could stay unheard.
    clock_->wake();
}

util::Status Player::load(std::string_view, std::vector<std::uint8_t> bytes) {
    return load_audio(std::move(bytes));
}

util::Status Player::load_file(std::string_view, util::OpenFile file) {
    return load_audio(std::move(file));
}

// The held pause and the crossfade end even if the file cannot be opened, but the main chain and
// its fields change only once the new chain exists. The track gain is left as it is, whereas
// load_source() resets it to 1.
util::Status Player::load_audio(FileAudio audio) {
    release_hold(false);
    cancel_xfade();
    auto ring = std::make_shared<TapRing>();
    auto gate = std::make_shared<Gate>(true);
    std::optional<Duration> length;
    std::uint32_t rate = 0;
    std::uint16_t ch = 0;
    auto chain = file_chain(std::move(audio), ring, gate, length, rate, ch);
    if (!chain) return util::err(chain.error());
    // The old gate is closed through main_gate_ before the pointer is replaced; afterwards this
    // class could no longer reach it.
    main_gate_->store(false, std::memory_order_release);
    main_gate_ = std::move(gate);
    main_ring_ = std::move(ring);
    install_main(std::move(chain.value()));
    position_ = Duration(0);
    length_ = length;
    channels_ = ch;
    rate_ = rate;
    paused_ = finished_ = stream_ = false;
    loaded_ = true;
    title_.reset();
    return {};
}

util::Status Player::load_source(std::string_view, audio::SourcePtr source,
                                 backend::SharedTitle title) {
    if (!source) return util::err("source de flux absente");
    release_hold(false);
    cancel_xfade();
    track_gain_ = 1.0f;
    // Read before the source is moved into the tap. A source that reports 0 is recorded as 1.
    const std::uint16_t ch = std::max<std::uint16_t>(source->channels(), 1);
    const std::uint32_t rate = std::max<std::uint32_t>(source->sample_rate(), 1);
    main_gate_->store(false, std::memory_order_release);
    main_gate_ = std::make_shared<Gate>(true);
    main_ring_ = std::make_shared<TapRing>();
    audio::SourcePtr s = std::make_unique<Tap>(std::move(source), main_ring_);
    s = std::make_unique<eq::EqSource>(std::move(s), eq_);
    install_main(std::make_unique<Gated>(std::move(s), main_gate_));
    position_ = Duration(0);
    // A stream has no known end: seek() then applies no upper limit, and tick() leaves the
    // position at its last value when the chain runs out.
    length_.reset();
    channels_ = ch;
    rate_ = rate;
    paused_ = finished_ = false;
    loaded_ = stream_ = true;
    title_ = std::move(title);
    return {};
}

std::optional<std::string> Player::icy_title() {
    if (!title_) return std::nullopt;
    std::lock_guard lock(title_->mutex);  // the stream reader holds it only for a copy
    // The returned copy is made before the lock is released.
    return title_->text;
}

// Relies on tick() moving silence_at_ forward whenever the ring's write count changes. Whole
// seconds, rounded down: 2.9 s gives 2.
std::uint64_t Player::stream_silent_secs() {
    if (!stream_ || !loaded_ || finished_ || paused_) return 0;
    const auto d = std::chrono::steady_clock::now() - silence_at_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void Player::play() {
    if (!loaded_ || finished_) return;
    main_->set_paused(false);
    paused_ = false;
    // The hold ends after the chain is unpaused. The other way round, hush would be lifted while
    // the chain was still paused and a silent block could land between the kept samples and the
    // next ones.
    release_hold(true);
    clock_->wake();
}

void Player::pause() {
    if (!loaded_ || finished_) return;
    // With the main chain alone in the mix, the local output stops at once and keeps what it
    // queued for the resume; otherwise the crossfade or the capture source plays on.
    const bool hold = !held_ && !xfade_ && !source_ && sink_;
    // Raised before the chain pauses, so that no silent block enters the local buffer behind the
    // samples kept for the resume.
    if (hold) clock_->hush.store(true, std::memory_order_release);
    main_->set_paused(true);
    paused_ = true;
    if (!hold) return;
    sink_->stream_->hold();
    // hold() may not take effect, so the stream is asked. If it holds nothing, hush is withdrawn
    // and this is an ordinary pause with silent blocks flowing.
    held_ = sink_->stream_->held();
    if (!held_) clock_->hush.store(false, std::memory_order_release);
}

// Does nothing unless a pause is held, so transport and loading code can call it unconditionally.
void Player::release_hold(bool keep) {
    if (!held_) return;
    held_ = false;
    if (keep) {
        clock_->keep_pace.store(true, std::memory_order_release);
    } else {
        // Emptied before the stream is released, so that the samples of the old position or track
        // are not played first.
        local_buf_->clear();
    }
    if (sink_) sink_->stream_->release(keep);
    clock_->hush.store(false, std::memory_order_release);
}

// Swaps in an empty player at the same volume, so main_ is never null. The track stays loaded, but
// finished_ makes play(), pause() and seek() do nothing until something is loaded or a crossfade
// is finished.
void Player::stop() {
    release_hold(false);
    cancel_xfade();
    main_gate_->store(false, std::memory_order_release);
    auto p = attach_player();
    p->set_volume(main_->volume());
    core_->remove(main_);
    main_ = std::move(p);
    main_ring_->clear();
    position_ = Duration(0);
    paused_ = false;
    finished_ = true;
}

void Player::eject() {
    stop();
    length_.reset();
    track_gain_ = 1.0f;
    // stop() has just set finished_; clearing it here makes an ejected player report neither a
    // track nor a stopped one.
    paused_ = finished_ = loaded_ = stream_ = false;
    title_.reset();
}

// The target is kept between 0 and the length if one is known: with a 180 s track, 200 s becomes
// 180 s and -5 s becomes 0. A held pause drops its queued samples, which belong to the old
// position, but the chain stays paused.
void Player::seek(Duration target) {
    if (!loaded_ || finished_) return;
    if (target < Duration(0)) target = Duration(0);
    if (length_) target = std::min(target, *length_);
    release_hold(false);
    // The shown position moves only if the chain accepted the seek.
    if (main_->seek(target)) position_ = target;
}

void Player::set_volume(float volume) {
    main_->set_volume(sane_volume(volume) * track_gain_);
}

// Only stores the gain; it is heard from the next set_volume() on. A gain of 2 with a volume of
// 0.5 then plays at 1.0.
void Player::set_track_gain(float gain) {
    track_gain_ = clamp_gain(gain);
}

void Player::xfade_set_gain(float gain) {
    if (xfade_) xfade_->gain = clamp_gain(gain);
}

util::Status Player::xfade_start(std::string_view, std::vector<std::uint8_t> bytes) {
    return start_xfade(std::move(bytes));
}

util::Status Player::xfade_start_file(std::string_view, util::OpenFile file) {
    return start_xfade(std::move(file));
}

// A running crossfade is dropped even if the new file fails. The new one is built in a local and
// stored only when complete, so after an error no crossfade is active and the main chain plays on.
util::Status Player::start_xfade(FileAudio audio) {
    release_hold(false);
    cancel_xfade();
    XFade xf;
    xf.ring = std::make_shared<TapRing>();
    xf.gate = std::make_shared<Gate>(true);
    auto chain = file_chain(std::move(audio), xf.ring, xf.gate, xf.length, xf.rate, xf.channels);
    if (!chain) return util::err(chain.error());
    xf.player = attach_player();
    // Silent before it gets any audio; it is heard once xfade_set_volume() raises it.
    xf.player->set_volume(0.0f);
    xf.player->append(std::move(chain.value()));
    xf.player->set_paused(false);
    xfade_ = std::move(xf);
    clock_->wake();
    return {};
}

void Player::xfade_set_volume(float volume) {
    if (xfade_) xfade_->player->set_volume(sane_volume(volume) * xfade_->gain);
}

// Makes the incoming chain the main one without interrupting it: player, gate, ring and format
// move over together, since the visualizer reads need the ring to match its channel count.
void Player::xfade_finish() {
    if (!xfade_) return;
    XFade xf = std::move(*xfade_);
    xfade_.reset();
    core_->remove(main_);
    main_ = std::move(xf.player);
    main_gate_ = std::move(xf.gate);
    main_ring_ = std::move(xf.ring);
    last_seen_ = 0;
    silence_at_ = std::chrono::steady_clock::now();
    length_ = xf.length;
    channels_ = xf.channels;
    rate_ = xf.rate;
    track_gain_ = xf.gain;
    // The incoming chain has been playing during the crossfade, so after one of 5 s the position
    // starts near 5 s and not at 0.
    position_ = main_->position();
    paused_ = finished_ = stream_ = false;
    loaded_ = true;
    title_.reset();
}

void Player::xfade_cancel() {
    cancel_xfade();
}

bool Player::xfade_is_empty() {
    return !xfade_ || xfade_->player->empty();
}

std::optional<Duration> Player::xfade_duration() {
    if (!xfade_) return std::nullopt;
    return xfade_->length;
}

// Returns true once per track, on the call that finds the main chain empty; finished_ then makes
// later calls return false until something new is installed.
bool Player::tick() {
    core_->collect();
    // Ahead of the early return, so that a lost output is also replaced while paused, stopped or
    // without a track.
    watch_output();
    if (!loaded_ || finished_ || paused_) return false;
    if (stream_) {
        const std::uint64_t c = main_ring_->write_count();
        if (c != last_seen_) {
            last_seen_ = c;
            silence_at_ = std::chrono::steady_clock::now();
        }
    }
    if (!main_->empty()) {
        position_ = main_->position();
        return false;
    }
    if (stream_) {
        dlog::info("[radio] tick : flux live signalé terminé (sink vide, pos={})",
                   backend::readable_secs(position_));
    }
    // The last position read may fall short of the end, so a known length replaces it.
    if (length_) position_ = *length_;
    finished_ = true;
    main_ring_->clear();
    return true;
}

// ---- Equaliser

std::optional<float> Player::eq_band_freq(std::size_t band) {
    if (band >= eq::kBands) return std::nullopt;
    return eq::kBandTable[band].freq;
}

void Player::eq_gains_into(std::vector<float>& out) {
    const auto g = eq_->gains();
    out.assign(g.begin(), g.end());
}

void Player::eq_set_all(std::span<const float> gains_db) {
    eq_->set_all(gains_db);
}

void Player::eq_set_gain(std::size_t band, float gain_db) {
    eq_->set_gain_db(band, gain_db);
}

void Player::eq_set_enabled(bool on) {
    eq_->set_enabled(on);
}

// ---- Visualizer reads (no lock: the ring may move while we read)

std::uint16_t Player::channels() {
    return active().channels;
}
std::uint32_t Player::rate() {
    return active().rate;
}
// Counts single samples and not frames: one stereo frame adds 2.
std::uint64_t Player::produced() {
    return active().ring->write_count();
}

std::vector<float> Player::window(std::size_t n) {
    std::vector<float> out;
    window_into(n, out);
    return out;
}

// Gives exactly `n` mono values, oldest first, each the mean of one frame. With 2 channels, n = 4,
// 1000 samples written and 500 readable, `s` starts at 492 and the slots read are 992 to 999. If
// only 6 samples are readable, three frames are followed by one 0.
void Player::window_into(std::size_t n, std::vector<float>& out) {
    out.clear();
    out.reserve(n);
    const ActiveTap a = active();
    const std::uint64_t ch = std::max<std::uint16_t>(a.channels, 1);
    const std::uint64_t wc = a.ring->write_count();
    const std::uint64_t r = a.ring->readable_at(wc);
    const std::uint64_t want = static_cast<std::uint64_t>(n) * ch;
    std::uint64_t s = r > want ? r - want : 0;
    for (std::size_t f = 0; f < n; ++f, s += ch) {
        float sum = 0.0f;
        std::uint64_t count = 0;
        for (std::uint64_t k = 0; k < ch; ++k) {
            const std::uint64_t p = s + k;
            if (p >= r) break;
            sum += a.ring->slot(wc - r + p);
            ++count;
        }
        // Divides by the samples found, so a frame cut short at the end of the ring is not made
        // quieter.
        out.push_back(count ? sum / static_cast<float>(count) : 0.0f);
    }
}

backend::DrainedFrames Player::drain_frames(std::uint64_t cursor) {
    backend::DrainedFrames d;
    const auto r = drain_frames_into(cursor, d.frames);
    d.cursor = r.cursor;
    d.restarted = r.restarted;
    return d;
}

// `cursor` is a sample number, and the returned one goes into the next call. For stereo with
// cursor 7, 13 written and enough readable: t = 6, start = 7, k = 1, so two frames are read from
// slots 8 to 11 and the new cursor is 12. Sample 12 waits for its partner.
backend::Drain Player::drain_frames_into(std::uint64_t cursor, std::vector<float>& out) {
    out.clear();
    const ActiveTap a = active();
    const std::uint64_t ch = std::max<std::uint16_t>(a.channels, 1);
    // Each chain has its own ring, so sample number x sits in slot x.
    const std::uint64_t p = a.ring->write_count();
    const std::uint64_t r = a.ring->readable_at(p);
    // A cursor beyond the write count cannot belong to this ring, so another chain has taken over
    // and reading starts from its beginning.
    const bool restarted = cursor > p;
    const std::uint64_t s = restarted ? 0 : cursor;
    // A reader that fell behind gets only what the ring can still give; the older samples are
    // skipped.
    const std::uint64_t t = std::min(r, p - s);
    const std::uint64_t start = p - t;
    // Skips to the next frame boundary, so that left and right are never paired across two frames.
    const std::uint64_t k = (ch - start % ch) % ch;
    const std::uint64_t frames = (t > k ? t - k : 0) / ch;
    if (frames == 0) return {start, restarted};
    out.reserve(frames);
    for (std::uint64_t f = 0; f < frames; ++f) {
        const std::uint64_t base = start + k + f * ch;
        float sum = 0.0f;
        for (std::uint64_t j = 0; j < ch; ++j)
            sum += a.ring->slot(base + j);
        out.push_back(sum / static_cast<float>(ch));
    }
    return {start + k + frames * ch, restarted};
}

}  // namespace player
