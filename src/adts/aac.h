#pragma once
// Decoding an AAC stream cut by the ADTS reader: the decoder interface (libavcodec's AAC
// decoder behind it, a stand-in in tests) and AdtsSource, the blocking sample source the
// "adts-feeder" thread reads.

#include <cstdint>
#include <memory>
#include <vector>

#include "adts/adts.h"
#include "audio/ffmpeg.h"
#include "audio/source.h"
#include "util/result.h"

namespace adts {

struct Frame {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved
};

class AacDecoder {
  public:
    virtual ~AacDecoder() = default;
    // Decodes one packet into zero or more frames; an error is a frame that did not decode.
    virtual util::Result<std::vector<Frame>> decode(const Packet& p) = 0;
};

// libavcodec's AAC decoder set up from the ADTS header (AudioSpecificConfig as extradata).
// Implicit SBR and PS may double the rate or give stereo from a mono header.
util::Result<std::unique_ptr<AacDecoder>> make_aac_decoder(const AdtsHeader& h);

// After this many decoding errors in a row the stream is given up.
inline constexpr int kMaxDecodeErrors = 128;

// Reads packets and decodes them as read() asks (blocking on the network). Its rate and
// channel count are those of the first decoded frame; later frames that differ are
// converted. Never seekable.
class AdtsSource final : public audio::Source {
  public:
    // Decodes up to the first frame. Fails with the first packet's read error, or when
    // 128 packets in a row do not decode ("codec AAC : …").
    static util::Result<std::unique_ptr<AdtsSource>> create(AdtsFormat format,
                                                            std::unique_ptr<AacDecoder> dec);

    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }

    // Decoding errors seen in a row, for tests.
    int consecutive_errors() const { return errors_; }

  private:
    AdtsSource(AdtsFormat f, std::unique_ptr<AacDecoder> d)
        : format_(std::move(f)), dec_(std::move(d)) {}
    // Decodes until frames are queued; false at the end.
    bool decode_more();
    void queue_frame(Frame& f);

    AdtsFormat format_;
    std::unique_ptr<AacDecoder> dec_;
    std::uint16_t channels_ = 2;
    std::uint32_t rate_ = 44100;
    std::vector<float> queue_;
    std::size_t pos_ = 0;
    int errors_ = 0;
    bool ended_ = false;
    audio::ff::SwrPtr swr_;  // for frames whose format differs from the first
    std::uint32_t swr_rate_ = 0;
    std::uint16_t swr_channels_ = 0;
};

}  // namespace adts
