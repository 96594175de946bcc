/*
 * Captures device audio into a lock-free ring that a reader drains at its own pace, and opens
 * playback devices whose stream pulls from a mixer. The capture callback pushes into a Ring shared
 * with the Source; read() waits for a set fill, pops whole frames and, when the fill stays too
 * high for a whole window, has trim() drop the excess under a cross-fade. Ring positions are
 * running sample counts, reduced modulo the capacity only to index the data. Trimming relies on
 * set_target_fill() having run, since that sizes the fade buffer. Devices are looked up by
 * description, while streams are opened by device name.
 */
#include "source.h"

#include "util/debug_fmt.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "device/pulse.h"
#include "dlog.h"

namespace source {

std::string SourceError::text() const {
    switch (kind) {
        case Kind::Devices:
            return fmt::format("liste des devices impossible : {}", value);
        case Kind::NoDevice:
            return fmt::format("device introuvable : « {} »", value);
        case Kind::NoConfig:
            return fmt::format("device sans config d'entrée : « {} »", value);
        case Kind::Stream:
            return fmt::format("ouverture du stream impossible : {}", value);
        case Kind::DestSink:
            return fmt::format("device de destination impossible : {}", value);
    }
    // Covers a kind without a case above: the bare value is still a usable message.
    return value;
}

namespace {

// The kind survives only in the wording: callers receive the finished text, not a SourceError to
// branch on.
util::Error fail(SourceError::Kind kind, std::string value) {
    return util::err(SourceError{kind, std::move(value)}.text());
}

// The result points into `list`, so it is valid only while that list lives unchanged. Null means
// no name was given or no entry has it.
const device::Endpoint* find_named(const std::vector<device::Endpoint>& list,
                                   const std::optional<std::string>& name) {
    if (!name) return nullptr;
    for (const auto& e : list)
        if (e.name == *name) return &e;
    return nullptr;
}

// Empty in three cases: no name, no such endpoint, or an endpoint without a description.
std::optional<std::string> description_of(const std::vector<device::Endpoint>& list,
                                          const std::optional<std::string>& name) {
    const auto* e = find_named(list, name);
    return e ? e->description : std::nullopt;
}

// A monitor carries what a sink plays; that audio is offered through the sink itself, as loopback,
// so monitors are not listed as inputs.
bool is_input(const device::Endpoint& e) {
    return !e.is_monitor;
}

}  // namespace

// ---- Ring

Ring::Ring(std::uint16_t channels)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      capacity_(kMaxSamples / channels_ * channels_),
      data_(std::make_unique<std::atomic<float>[]>(capacity_)) {}

void Ring::push(std::span<const float> samples) noexcept {
    // A partial frame at the end is cut off, so both positions stay multiples of the channel count
    // and channels never swap places.
    samples = samples.first(samples.size() - samples.size() % channels_);
    if (samples.size() > capacity_) {
        // A push larger than the ring keeps only its newest samples. This also ensures that end -
        // capacity_ below never passes w, so the read position cannot overtake the write position.
        dropped_.fetch_add((samples.size() - capacity_) / channels_, std::memory_order_relaxed);
        samples = samples.last(capacity_);
    }
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t end = w + samples.size();
    // Make room by consuming the oldest frames; a pull that was copying them sees the
    // position move and takes again.
    std::uint64_t r = read_.load(std::memory_order_acquire);
    // With capacity 8, stereo, w = 10, r = 4 and 4 new samples, end is 14 and 14 - 4 exceeds 8, so
    // the read position moves to 6 and one frame counts as dropped. A failed swap reloads r; if a
    // pull has freed enough meanwhile, the loop ends without dropping.
    while (end - r > capacity_) {
        if (read_.compare_exchange_weak(r, end - capacity_, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
            dropped_.fetch_add((end - capacity_ - r) / channels_, std::memory_order_relaxed);
            break;
        }
    }
    std::size_t at = static_cast<std::size_t>(w % capacity_);
    for (const float x : samples) {
        data_[at].store(x, std::memory_order_relaxed);
        if (++at == capacity_) at = 0;
    }
    // The release store comes after the samples are in place, so a reader that sees the new
    // position also sees the data behind it.
    write_.store(end, std::memory_order_release);
}

// True with `got` at 0 means the ring held no whole frame; false means all three tries lost to the
// device thread. Callers must tell the two apart, since only the first is an underrun.
bool Ring::pop(std::span<float> out, std::size_t& got) noexcept {
    got = 0;
    // The device thread moves the read position only when the ring is full, at most once a
    // fragment: a second try finds it still.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        if (r > w) continue;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), w - r));
        n -= n % channels_;
        std::size_t at = static_cast<std::size_t>(r % capacity_);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = data_[at].load(std::memory_order_relaxed);
            if (++at == capacity_) at = 0;
        }
        // The copy counts only if the read position has not moved since it was loaded. If push()
        // moved it, the samples just copied may have been overwritten, so they are discarded and
        // taken again.
        if (read_.compare_exchange_strong(r, r + n, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
            got = n;
            return true;
        }
    }
    return false;
}

// Drops up to `samples` of the oldest samples without copying them and returns how many went, in
// whole frames. Nothing is read from the data, so a lost swap only needs the amount worked out
// again from the new r.
std::size_t Ring::skip(std::size_t samples) noexcept {
    std::uint64_t r = read_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(samples, w - std::min(w, r)));
        n -= n % channels_;
        if (read_.compare_exchange_weak(r, r + n, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            return n;
    }
}

std::size_t Ring::size() const noexcept {
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // The two loads are not one snapshot: the read position may pass the older w in between. The
    // min turns that into 0 instead of a huge unsigned difference.
    return static_cast<std::size_t>(w - std::min(w, r));
}

// ---- Source

namespace {

// The fill tolerated above its own level before the excess goes: about one device fragment.
constexpr std::uint32_t kSlackMs = 10;
// How long the fill must stay above that before the excess goes: long enough that a reader
// catching up after a late block is not mistaken for a backlog.
constexpr std::uint32_t kWindowMs = 500;
// The cross-fade over a drop, in frames.
constexpr std::size_t kFadeFrames = 64;

}  // namespace

Source::Source(std::uint32_t rate, std::uint16_t channels)
    : rate_(rate), channels_(channels), ring_(std::make_shared<Ring>(channels)) {}

Source::~Source() {
    stream_.reset();  // no callback runs after this
}

void Source::set_target_fill(std::size_t samples) {
    const std::size_t ch = std::max<std::uint16_t>(channels_, 1);
    // A prefill above the ring's capacity could never be reached, and read() would wait forever.
    prefill_ = std::min(samples, ring_->capacity());
    prefill_ -= prefill_ % ch;
    // At 48,000 Hz stereo this is 96 samples per millisecond, giving a slack of 960 samples and a
    // window of 48,000.
    const std::size_t per_ms = std::size_t{rate_} * ch / 1000;
    // Without a prefill the slack is 0, which switches trimming off in read().
    slack_ = prefill_ > 0 ? per_ms * kSlackMs : 0;
    window_ = per_ms * kWindowMs;
    // Allocated here so that trim(), which is noexcept and runs inside read(), only has to fill
    // it.
    fade_.assign(kFadeFrames * ch, 0.0f);
}

std::size_t Source::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    status = audio::ReadStatus::Ok;
    // Once the source is ending, the prefill wait and the trimming are bypassed, so whatever is
    // left in the ring drains out.
    const bool ending = stop_->load(std::memory_order_acquire) || dead();
    const std::size_t fill = ring_->size();
    if (!primed_ && !ending) {
        if (fill < prefill_) {
            status = audio::ReadStatus::NotReady;
            return 0;
        }
        primed_ = true;
        // The largest value makes the first fill measured become the minimum, so nothing from
        // before the underrun counts in the new window.
        low_ = SIZE_MAX;
        pulled_ = 0;
    }
    const auto want = out.first(out.size() - out.size() % std::max<std::uint16_t>(channels_, 1));
    if (slack_ > 0 && !ending) {
        low_ = std::min(low_, fill);
        // The window is counted in samples delivered, not in clock time, so reads that get nothing
        // do not advance it.
        if (pulled_ >= window_) {
            const std::size_t low = low_;
            low_ = fill;
            pulled_ = 0;
            // The first whole window gives the fill's own level, which depends on how the
            // device's fragments and the reader's blocks fall; it holds for the source's life,
            // across underruns, since neither clock changes.
            // It is never above the prefill plus a read plus a fragment (the most the ring
            // can hold when a read primes it); more means a backlog was already there.
            if (level_ == SIZE_MAX) level_ = std::min(low, prefill_ + want.size() + slack_);
            // The lowest fill of the window is compared, so a short peak does not trigger a drop.
            // In stereo with level 1,000, slack 960 and low 3,000, the limit 1,960 is passed and
            // (3,000 - 1,000) / 2 = 1,000 frames go, down to the level rather than just under the
            // limit.
            if (low > level_ + slack_)
                return trim(want, (low - level_) / std::max<std::uint16_t>(channels_, 1), status);
        }
    }
    std::size_t got = 0;
    // A lost race is not an underrun: primed_ stays set and the next read tries again without
    // waiting for the prefill.
    if (!ring_->pop(want, got)) {
        status = audio::ReadStatus::NotReady;
        return 0;
    }
    pulled_ += got;
    if (got < want.size()) {
        // The ring ran short, so the next read waits for the whole prefill again instead of
        // stuttering on each small fragment.
        primed_ = false;
        // A short last read still reports NotReady along with its samples; Ended comes only with
        // the following read that finds nothing.
        status = ending && got == 0 ? audio::ReadStatus::Ended : audio::ReadStatus::NotReady;
    }
    return got;
}

std::size_t Source::trim(std::span<float> out, std::size_t frames,
                         audio::ReadStatus& status) noexcept {
    const std::size_t ch = std::max<std::uint16_t>(channels_, 1);
    const std::size_t fade = std::min(frames, kFadeFrames);
    std::size_t held = 0;
    // Nothing has been dropped if this fails. The caller has already restarted the window, so the
    // backlog is judged again after another one.
    if (!ring_->pop(std::span(fade_).first(fade * ch), held)) {
        status = audio::ReadStatus::NotReady;
        return 0;
    }
    // The frames held for the fade are part of the drop: of 1,000 frames, 64 are popped above and
    // 936 skipped here.
    const std::size_t skipped = ring_->skip((frames - fade) * ch);
    trimmed_.fetch_add(held / ch + skipped / ch, std::memory_order_relaxed);
    std::size_t got = 0;
    if (!ring_->pop(out, got)) got = 0;
    // The frames that would have followed fade into those that follow the drop.
    const std::size_t blend = std::min(held, got) / ch;
    for (std::size_t f = 0; f < blend; ++f) {
        // With 64 frames the weight runs from 1/65 to 64/65, so neither end repeats a pure old or
        // pure new frame. A shorter blend spreads the same ramp over the frames it has.
        const float g = static_cast<float>(f + 1) / static_cast<float>(blend + 1);
        for (std::size_t c = 0; c < ch; ++c)
            out[f * ch + c] = fade_[f * ch + c] * (1.0f - g) + out[f * ch + c] * g;
    }
    pulled_ += got;
    if (got < out.size()) {
        primed_ = false;
        status = audio::ReadStatus::NotReady;
    }
    return got;
}

Destination::~Destination() {
    // The feed callback reads live_ to query the stream, so the pointer is cleared before the
    // stream is torn down.
    live_.store(nullptr);
    stream_.reset();  // joins the device's writer before the mixer goes
}

// ---- Listing

std::vector<SourceInfo> sources_of(const device::Inventory& inv) {
    std::vector<SourceInfo> out;
    for (const auto& s : inv.sinks)
        if (s.description) out.push_back({*s.description, true});
    if (const auto def = description_of(inv.sinks, inv.default_sink)) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const SourceInfo& i) { return i.name == *def; });
        // The default sink goes first. The last entry fills its gap, so the others may change
        // order: A, B, C, D with default B becomes B, A, D, C.
        if (it != out.end()) {
            SourceInfo taken = std::move(*it);
            *it = std::move(out.back());
            out.pop_back();
            out.insert(out.begin(), std::move(taken));
        }
    }
    for (const auto& s : inv.sources)
        if (is_input(s) && s.description && s.driver != "null")
            out.push_back({*s.description, false});
    return out;
}

// A null inventory still gives the two default lines, both empty, and nothing more.
std::vector<std::string> inventory_lines(const device::Inventory* inv) {
    std::vector<std::string> out;
    const auto def_out = inv ? description_of(inv->sinks, inv->default_sink) : std::nullopt;
    const auto def_in = inv ? description_of(inv->sources, inv->default_source) : std::nullopt;
    out.push_back("[src] sortie par défaut : " + util::debug_opt(def_out));
    out.push_back("[src] entrée  par défaut : " + util::debug_opt(def_in));
    if (!inv) return out;
    // The count covers every sink, including those without a description that the loop skips, so
    // it can exceed the lines that follow.
    out.push_back(fmt::format("[src] sorties ({}):", inv->sinks.size()));
    for (const auto& s : inv->sinks) {
        if (!s.description) continue;
        out.push_back(fmt::format("[src]   out : « {} »{}", *s.description,
                                  def_out && *def_out == *s.description ? " *" : ""));
    }
    const auto inputs = std::count_if(inv->sources.begin(), inv->sources.end(), is_input);
    out.push_back(fmt::format("[src] entrées ({}):", inputs));
    for (const auto& s : inv->sources) {
        if (!is_input(s) || !s.description) continue;
        out.push_back(fmt::format("[src]   in  : « {} »{}", *s.description,
                                  def_in && *def_in == *s.description ? " *" : ""));
    }
    return out;
}

util::Result<std::vector<SourceInfo>> list_sources() {
    auto inv = device::inventory();
    if (!inv) return util::err(inv.error());
    return sources_of(inv.value());
}

void log_device_inventory() {
    auto inv = device::inventory();
    // A failed inventory is passed on as null, so the log still shows that the defaults are
    // unknown.
    for (const auto& line : inventory_lines(inv ? &inv.value() : nullptr))
        dlog::info("{}", line);
}

// ---- Opening

util::Result<std::unique_ptr<Source>> open(const std::string& name, bool loopback) {
    auto inv = device::inventory();
    if (!inv) return fail(SourceError::Kind::Devices, inv.error());
    const device::Endpoint* dev = nullptr;
    const auto& list = loopback ? inv.value().sinks : inv.value().sources;
    for (const auto& e : list) {
        // An endpoint without a description never equals a name, and the first match wins when
        // several share one.
        if ((loopback || is_input(e)) && e.description == name) {
            dev = &e;
            break;
        }
    }
    if (!dev) return fail(SourceError::Kind::NoDevice, name);
    // Loopback records what a sink plays, through its monitor; an input is captured under its own
    // name.
    const std::string stream_from = loopback ? dev->monitor : dev->name;
    const bool usable = dev->rate > 0 && dev->channels > 0 && !stream_from.empty();
    if (!usable) {
        const std::string why = stream_from.empty() ? "pas de source de capture" : "format inconnu";
        if (loopback)
            return fail(SourceError::Kind::NoConfig, fmt::format("{} (loopback) : {}", name, why));
        dlog::warn("[src] « {} » : {} — configs d'entrée supportées : {}", name, why, 0);
        return fail(SourceError::Kind::NoConfig, fmt::format("{} : {}", name, why));
    }
    std::unique_ptr<Source> src(new Source(dev->rate, dev->channels));
    // The callbacks hold shared ownership of the ring and the flag rather than a pointer to the
    // Source, so neither depends on the Source's address or lifetime.
    auto ring = src->ring_;
    auto dead = src->dead_;
    auto stream = device::CaptureStream::open(
        stream_from, dev->rate, dev->channels,
        [ring](std::span<const float> samples) { ring->push(samples); },
        [name, dead](const std::string& why) {
            dlog::warn("[src] stream « {} » : {}", name, why);
            dead->store(true, std::memory_order_release);
        });
    if (!stream) return fail(SourceError::Kind::Stream, stream.error());
    src->stream_ = std::move(stream.value());
    dlog::info("[src] capture ouverte : « {} » @ {} Hz, {} ch, loopback={}", name, dev->rate,
               dev->channels, loopback);
    return src;
}

util::Result<std::unique_ptr<Destination>> open_dest(const std::string& name) {
    auto inv = device::inventory();
    if (!inv) return fail(SourceError::Kind::Devices, inv.error());
    const device::Endpoint* dev = nullptr;
    for (const auto& e : inv.value().sinks) {
        if (e.description == name) {
            dev = &e;
            break;
        }
    }
    if (!dev) return fail(SourceError::Kind::NoDevice, name);
    std::unique_ptr<Destination> dest(new Destination());
    // The callback keeps this raw pointer. It stays valid because the object sits on the heap
    // while its unique_ptr moves, and the destructor ends the stream before the members go.
    Destination* raw = dest.get();
    auto feed = [raw](std::span<float> out) -> std::size_t {
        const device::OutputStream* s = raw->live_.load(std::memory_order_acquire);
        // Null until the stream is stored below: the device may ask for samples before open() has
        // returned.
        if (s && s->failed()) {
            // Nothing takes the samples any more: pull at about their pace.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        raw->mixer_->render(out);
        return out.size();
    };
    auto stream = device::OutputStream::open(dev->name, feed);
    if (!stream) return fail(SourceError::Kind::DestSink, stream.error());
    dest->stream_ = std::move(stream.value());
    // Published only once stream_ owns the stream, so the callback never sees a pointer that is
    // not yet in place.
    dest->live_.store(dest->stream_.get(), std::memory_order_release);
    dlog::info("[src] destination ouverte : « {} »", name);
    return dest;
}

}  // namespace source
