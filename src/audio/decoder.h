#pragma once
// The playback layer's decoder source over FFmpeg: interleaved 32-bit floats at the
// stream's own rate and channel count, gapless (encoder delay and padding removed) and
// seeking to the exact sample.
//
// Over bytes in memory it never blocks and may be read on the mixing thread. Over a file it
// reads the disk: wrap it in a ReadAhead. Over a blocking reader (a radio stream) read()
// waits for the network: wrap it in a PrefetchSource before it reaches a mixer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/ffmpeg.h"
#include "audio/source.h"
#include "util/result.h"

namespace audio {

class Decoder final : public Source {
  public:
    static util::Result<std::unique_ptr<Decoder>> open_memory(
        std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    // A file on disk, read through its descriptor (taken over, closed on failure too) as the
    // decoding goes: seekable, and the memory held does not grow with the file.
    static util::Result<std::unique_ptr<Decoder>> open_fd(int fd);
    // `format` is the demuxer chosen by the caller's own detection ("mp3", "ogg"), or null.
    static util::Result<std::unique_ptr<Decoder>> open_reader(ff::ByteReader reader,
                                                              const char* format);
    ~Decoder() override;

    std::size_t read(std::span<float> out, ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<std::chrono::nanoseconds> total_length() const noexcept override {
        return length_;
    }
    bool seek(std::chrono::nanoseconds target) override;

  private:
    explicit Decoder(ff::Input input);
    static util::Result<std::unique_ptr<Decoder>> init(ff::Input input, bool seekable);
    // Decodes until at least one sample is queued; false at the end of the stream.
    bool decode_more() noexcept;
    void queue_frame(AVFrame* frame) noexcept;

    ff::Input input_;
    int stream_ = -1;
    AVRational time_base_{1, 1};
    ff::CodecPtr codec_;
    ff::PacketPtr packet_;
    ff::FramePtr frame_;
    ff::SwrPtr swr_;
    // The input format swr_ was built for.
    int swr_format_ = -1;
    int swr_rate_ = 0;
    int swr_channels_ = 0;

    std::uint16_t channels_ = 2;
    std::uint32_t rate_ = 44100;
    bool seekable_ = false;
    std::optional<std::chrono::nanoseconds> length_;
    std::int64_t origin_ = 0;       // the first sample's timestamp, in the stream's time base
    std::int64_t skip_until_ = -1;  // after a seek: drop samples before this index

    std::vector<float> queue_;  // decoded, interleaved
    std::size_t queue_pos_ = 0;
    std::size_t queue_len_ = 0;
    bool flushing_ = false;  // the demuxer has ended; draining the codec
    bool ended_ = false;
};

}  // namespace audio
