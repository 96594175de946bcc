#pragma once
// Small RAII wrappers over the FFmpeg handles the playback layer and whole-file decoding
// use, and the opening of a container over bytes in memory or over a blocking reader.
// Only the audio containers of the allow-list are opened; nested opens (playlists, image
// sequences, other URLs) are refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace audio::ff {

// The demuxers that may open outside bytes.
inline constexpr const char* kFormatAllowList =
    "mp3,ogg,flac,wav,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,w64,aiff,caf";

std::string error_text(int err);

struct FormatCloser {
    void operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
};
struct CodecCloser {
    void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
struct SwrCloser {
    void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using SwrPtr = std::unique_ptr<SwrContext, SwrCloser>;

// A blocking reader: fills the buffer with at least one byte and returns the count, or
// returns 0 at the end of the stream (or on a failure).
using ByteReader = std::function<std::size_t(std::span<std::uint8_t>)>;

// The best audio stream of an open container: its index, or "aucune piste audio".
util::Result<int> find_audio_stream(AVFormatContext* fmt);

// The best audio stream of an open container with a decoder opened for it; every other
// stream is discarded. The decoder runs on the calling thread.
// Errors: "aucune piste audio", "codec non supporté : {}".
struct AudioStream {
    int index = -1;
    AVStream* stream = nullptr;
    CodecPtr codec;
};
util::Result<AudioStream> open_audio_stream(AVFormatContext* fmt);

// An open container over its byte input. Move-only; releases everything on destruction.
class Input {
  public:
    // Bytes held in memory: seekable, size known.
    static util::Result<Input> open_memory(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    // Bytes the caller keeps alive for the life of the Input.
    static util::Result<Input> open_view(std::span<const std::uint8_t> bytes);
    // A blocking, non-seekable reader. `format` names the demuxer to use (none: probe the
    // allow-list with a small probe size).
    static util::Result<Input> open_reader(ByteReader reader, const char* format);
    // An open file, read and positioned through its descriptor: seekable, size from fstat.
    // The Input owns the descriptor from the call on (closed on failure too).
    static util::Result<Input> open_fd(int fd);

    Input(Input&&) noexcept;
    Input& operator=(Input&&) noexcept;
    ~Input();

    AVFormatContext* fmt() const { return fmt_.get(); }

  private:
    struct Io;
    Input();
    static util::Result<Input> open(Input in, const AVInputFormat* format, bool small_probe);

    std::unique_ptr<Io> io_;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
};

}  // namespace audio::ff
