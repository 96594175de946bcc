#include "source.h"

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
    return value;
}

namespace {

util::Error fail(SourceError::Kind kind, std::string value) {
    return util::err(SourceError{kind, std::move(value)}.text());
}

// A name as a debug literal: Some("…") with quotes and backslashes escaped, or None.
std::string debug_name(const std::optional<std::string>& name) {
    if (!name) return "None";
    std::string out = "Some(\"";
    for (const char c : *name) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    return out + "\")";
}

const device::Endpoint* find_named(const std::vector<device::Endpoint>& list,
                                   const std::optional<std::string>& name) {
    if (!name) return nullptr;
    for (const auto& e : list)
        if (e.name == *name) return &e;
    return nullptr;
}

std::optional<std::string> description_of(const std::vector<device::Endpoint>& list,
                                          const std::optional<std::string>& name) {
    const auto* e = find_named(list, name);
    return e ? e->description : std::nullopt;
}

bool is_input(const device::Endpoint& e) {
    return !e.is_monitor;
}

}  // namespace

// ---- Ring

Ring::Ring(std::uint16_t channels)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      capacity_(kMaxSamples / channels_ * channels_),
      data_(capacity_) {}

void Ring::push(std::span<const float> samples) {
    samples = samples.first(samples.size() - samples.size() % channels_);
    if (samples.size() > capacity_) {
        dropped_.fetch_add((samples.size() - capacity_) / channels_, std::memory_order_relaxed);
        samples = samples.last(capacity_);
    }
    std::lock_guard lock(mutex_);
    if (count_ + samples.size() > capacity_) {
        const std::size_t drop = count_ + samples.size() - capacity_;  // whole frames
        head_ = (head_ + drop) % capacity_;
        count_ -= drop;
        dropped_.fetch_add(drop / channels_, std::memory_order_relaxed);
    }
    std::size_t tail = (head_ + count_) % capacity_;
    const std::size_t first = std::min(samples.size(), capacity_ - tail);
    std::memcpy(data_.data() + tail, samples.data(), first * sizeof(float));
    std::memcpy(data_.data(), samples.data() + first, (samples.size() - first) * sizeof(float));
    count_ += samples.size();
}

bool Ring::pop(std::span<float> out, std::size_t& got) {
    got = 0;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::size_t n = std::min(out.size(), count_);
    n -= n % channels_;
    const std::size_t first = std::min(n, capacity_ - head_);
    std::memcpy(out.data(), data_.data() + head_, first * sizeof(float));
    std::memcpy(out.data() + first, data_.data(), (n - first) * sizeof(float));
    head_ = (head_ + n) % capacity_;
    count_ -= n;
    got = n;
    return true;
}

std::size_t Ring::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// ---- Source

Source::Source(std::uint32_t rate, std::uint16_t channels)
    : rate_(rate), channels_(channels), ring_(std::make_shared<Ring>(channels)) {}

Source::~Source() {
    stream_.reset();  // no callback runs after this
}

std::size_t Source::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    status = audio::ReadStatus::Ok;
    const bool ending = stop_->load(std::memory_order_acquire) || dead();
    if (!primed_ && !ending) {
        if (ring_->size() < prefill_) {
            status = audio::ReadStatus::NotReady;
            return 0;
        }
        primed_ = true;
    }
    const auto want = out.first(out.size() - out.size() % std::max<std::uint16_t>(channels_, 1));
    std::size_t got = 0;
    if (!ring_->pop(want, got)) {
        status = audio::ReadStatus::NotReady;
        return 0;
    }
    if (got < want.size()) {
        primed_ = false;
        status = ending && got == 0 ? audio::ReadStatus::Ended : audio::ReadStatus::NotReady;
    }
    return got;
}

Destination::~Destination() {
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

std::vector<std::string> inventory_lines(const device::Inventory* inv) {
    std::vector<std::string> out;
    const auto def_out = inv ? description_of(inv->sinks, inv->default_sink) : std::nullopt;
    const auto def_in = inv ? description_of(inv->sources, inv->default_source) : std::nullopt;
    out.push_back("[src] sortie par défaut : " + debug_name(def_out));
    out.push_back("[src] entrée  par défaut : " + debug_name(def_in));
    if (!inv) return out;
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
        if ((loopback || is_input(e)) && e.description == name) {
            dev = &e;
            break;
        }
    }
    if (!dev) return fail(SourceError::Kind::NoDevice, name);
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
    Destination* raw = dest.get();
    auto feed = [raw](std::span<float> out) -> std::size_t {
        const device::OutputStream* s = raw->live_.load(std::memory_order_acquire);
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
    dest->live_.store(dest->stream_.get(), std::memory_order_release);
    dlog::info("[src] destination ouverte : « {} »", name);
    return dest;
}

}  // namespace source
