#include "radio/source.h"

#include <algorithm>

#include <fmt/format.h>

#include "adts/aac.h"
#include "adts/adts.h"
#include "audio/decoder.h"
#include "audio/prefetch.h"
#include "dlog.h"

namespace radio {

namespace {

// Decoded samples held ahead of the mixer: two seconds.
std::size_t backlog_samples(const audio::Source& s) {
    return static_cast<std::size_t>(s.sample_rate()) * s.channels() * 2;
}

// The stream's source as the engine sees it: reads from the decoding thread's ring; on
// destruction ends the stream first, so that a decoding thread waiting for the network
// returns at once.
class RadioSource final : public audio::Source {
  public:
    RadioSource(audio::SourcePtr inner, SharedQueue queue)
        : inner_(std::move(inner)), queue_(std::move(queue)) {}
    ~RadioSource() override {
        if (queue_) queue_->finish();
        inner_.reset();
    }
    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override {
        return inner_->read(out, status);
    }
    std::uint16_t channels() const noexcept override { return inner_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return inner_->sample_rate(); }

  private:
    audio::SourcePtr inner_;  // reads without waiting; its decoding thread reads the stream
    SharedQueue queue_;
};

// A shared handle on the peeking reader, so decoders that want a copyable reader can own it.
class SharedReader final : public util::ByteReader {
  public:
    explicit SharedReader(std::shared_ptr<util::ByteReader> r) : r_(std::move(r)) {}
    util::Result<std::size_t> read(std::span<std::uint8_t> buf) override { return r_->read(buf); }

  private:
    std::shared_ptr<util::ByteReader> r_;
};

// MP3 and Ogg: the playback layer's decoder, on a thread of its own behind a ring.
audio::SourcePtr wrap(audio::SourcePtr inner, SharedQueue queue) {
    const std::size_t cap = backlog_samples(*inner);
    auto pf = std::make_unique<audio::PrefetchSource>(std::move(inner), cap);
    return std::make_unique<RadioSource>(std::move(pf), std::move(queue));
}

}  // namespace

util::Result<BuiltSource> build_source(std::unique_ptr<Stream> stream, SharedQueue queue,
                                       recorder::SharedRecorder rec, std::uint64_t stream_id) {
    auto tee = std::make_unique<recorder::Tee>(std::move(stream), std::move(rec), stream_id);
    auto peek = std::make_shared<adts::PeekBuf>(std::move(tee));
    auto det = adts::detect_format(*peek);
    if (!det) return util::err(fmt::format("lecture d'entête : {}", det.error()));

    if (det->kind == adts::Kind::Mp3 || det->kind == adts::Kind::Ogg) {
        const char* demuxer = det->kind == adts::Kind::Mp3 ? "mp3" : "ogg";
        audio::ff::ByteReader fn = [peek](std::span<std::uint8_t> buf) -> std::size_t {
            auto r = peek->read(buf);
            return r ? *r : 0;  // a broken block ends the stream
        };
        auto dec = audio::Decoder::open_reader(std::move(fn), demuxer);
        if (!dec) return util::err(fmt::format("decodage : {}", dec.error()));
        return BuiltSource{wrap(std::move(dec.value()), queue), demuxer};
    }
    if (det->kind == adts::Kind::Unknown) {
        return util::err("format audio non reconnu (ni AAC/ADTS, ni MP3, ni Ogg) — flux abandonné");
    }
    const adts::AdtsHeader& h = det->adts;
    dlog::info("[radio] flux ADTS (AAC) : {} Hz, {} canal(aux), frame {} o", h.sample_rate,
               h.channels, h.frame_len);
    // The reader keeps a reference to the peeking reader, which the source owns.
    auto owner = std::make_unique<SharedReader>(peek);
    auto format = adts::AdtsFormat::try_new(*owner);
    if (!format) return util::err(fmt::format("ADTS : {}", format.error()));
    auto dec = adts::make_aac_decoder(format->first());
    if (!dec) return util::err(fmt::format("codec AAC : {}", dec.error()));
    // The source plays at the rate and channel count of what the decoder really gives.
    auto first = adts::first_frames(*format, **dec);
    if (!first) return util::err(first.error());
    const adts::Frame& f0 = first->front();
    // AdtsFormat reads through `owner`: keep it alive as long as the source.
    struct Owned final : audio::Source {
        std::unique_ptr<SharedReader> reader;
        std::unique_ptr<adts::AdtsSource> src;
        std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
            return src->read(out, st);
        }
        std::uint16_t channels() const noexcept override { return src->channels(); }
        std::uint32_t sample_rate() const noexcept override { return src->sample_rate(); }
    };
    auto owned = std::make_unique<Owned>();
    owned->reader = std::move(owner);
    owned->src = std::make_unique<adts::AdtsSource>(
        std::move(format.value()), std::move(dec.value()), f0.channels > 0 ? f0.channels : 2,
        f0.rate > 0 ? f0.rate : 44100, std::move(first.value()));
    return BuiltSource{std::make_unique<RadioSource>(std::move(owned), queue), "aac"};
}

}  // namespace radio
