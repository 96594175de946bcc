#pragma once
// Opening a radio stream: HLS refusal, the first connection, the downloader thread that
// feeds the byte queue and reconnects for as long as the stream is read, the start wait and
// the decoding source.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "audio/source.h"
#include "backend.h"
#include "net/http.h"
#include "radio/queue.h"
#include "recorder/recorder.h"
#include "util/result.h"

namespace radio {

struct StreamConfig {
    std::chrono::milliseconds start_timeout{30000};
    std::chrono::milliseconds delay_base{200};
    std::chrono::milliseconds delay_cap{30000};
    net::StreamOptions net;
};

// Bytes a connection must deliver for the next reconnection to start again from the base
// delay.
inline constexpr std::uint64_t kGoodConnection = 8192;
// The start wait asks for at most this many bytes whatever the prefetch.
inline constexpr std::uint64_t kStartThreshold = 32768;

struct OpenedStream {
    audio::SourcePtr source;
    StreamAbort abort;
    backend::SharedTitle title;
    std::string ext;          // the detected format's file extension
    std::uint64_t stream_id;  // what the recorder follows
};

// The HTTP client of one connection of a stream (a new one for every connection and
// reconnection): user agent "Kavri/0.7", the connect time-out of the configuration, no total
// or read time-out.
class StreamClient {
  public:
    explicit StreamClient(net::StreamOptions opt) : opt_(opt) {}
    // GET with "Icy-MetaData: 1" on the calling thread, until the body ends, fails or a
    // handler stops it.
    net::StreamEnd get(const std::string& url, const net::StreamHandlers& h) const {
        return net::stream_get(url, h, opt_);
    }

  private:
    net::StreamOptions opt_;
};

StreamClient stream_client(const StreamConfig& cfg = {});

// True when the address's path (before any "?" or "#") ends in ".m3u8", any case.
bool is_hls_address(std::string_view url);

// The delay after a connection that delivered `connection_bytes`: the base after a good
// connection, else twice the previous delay, at most the cap.
std::chrono::milliseconds next_delay(std::chrono::milliseconds delay,
                                     std::uint64_t connection_bytes, const StreamConfig& cfg);

// Blocks until the stream plays or fails (with the French text). The downloader it starts
// keeps running until the queue is finished or the application shuts down.
util::Result<OpenedStream> open_stream(const std::string& url, std::uint64_t prefetch,
                                       backend::SharedTitle title, recorder::SharedRecorder rec,
                                       const StreamConfig& cfg = {});

}  // namespace radio
