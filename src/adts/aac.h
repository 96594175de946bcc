#pragma once
// Decoding an AAC stream cut by the ADTS reader: the decoder interface (libavcodec's AAC
// decoder behind it, a stand-in in tests), the feeder that decodes on the thread
// "adts-feeder", and AdtsSource, the sample source the engine plays.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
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

// Decodes packets up to the first one that gives audio, so that the source can be built at
// the rate and channel count the decoder really gives (implicit SBR and PS may double the
// header's rate or make stereo of a mono header). Fails with the first packet's read error
// ("ADTS : …"), or when 128 packets in a row do not decode ("codec AAC : …").
util::Result<std::vector<Frame>> first_frames(AdtsFormat& reader, AacDecoder& dec);

// The body of the thread "adts-feeder": reads the next packet, decodes it and hands every
// decoded frame to `send`. Ends at the first read error (the stream's end, a bad header),
// after 128 decoding errors in a row, or when `send` returns false (the source is gone).
// Returns the count of decoding errors in a row at its end.
int feed(AdtsFormat& reader, AacDecoder& dec, const std::function<bool(Frame&)>& send);

// The sample source of an AAC stream. Its constructor starts the thread "adts-feeder", which
// runs feed() and converts each frame to the source's rate and channel count into a ring of
// two seconds. read() only copies out of the ring: it runs on the mixing thread, which must
// never wait, so while the feeder is late it reports NotReady (the mixer plays silence for
// the gap) rather than waiting for the decoder. Never seekable.
class AdtsSource final : public audio::Source {
  public:
    // `first`: frames already decoded (first_frames), played first.
    AdtsSource(AdtsFormat reader, std::unique_ptr<AacDecoder> dec, std::uint16_t channels,
               std::uint32_t rate, std::vector<Frame> first = {});
    // Stops the feeder and waits for it: its blocking read must return (the stream's queue is
    // finished first by the stream's owner).
    ~AdtsSource() override;
    AdtsSource(const AdtsSource&) = delete;
    AdtsSource& operator=(const AdtsSource&) = delete;

    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }

    // Samples waiting in the ring.
    std::size_t buffered() const noexcept;

  private:
    // Feeder thread: converts a frame and copies it into the ring, waiting while the ring is
    // full; false once the source is being dropped.
    bool send(Frame& f);
    bool push(std::span<const float> samples);

    AdtsFormat reader_;  // used by the feeder thread only, once started
    std::unique_ptr<AacDecoder> dec_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::vector<Frame> first_;
    audio::ff::SwrPtr swr_;  // feeder thread: for frames whose format differs
    std::uint32_t swr_rate_ = 0;
    std::uint16_t swr_channels_ = 0;
    std::vector<float> converted_;  // feeder thread
    std::vector<float> ring_;
    std::atomic<std::uint64_t> written_{0};  // written by the feeder
    std::atomic<std::uint64_t> taken_{0};    // written by the reader
    std::atomic<bool> ended_{false};         // the feeder has ended
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace adts
