#pragma once
// Building the decoding source of a radio stream from its first bytes: the chain
// queue reader → ICY reader → recorder tee → peeking reader → decoder, with the decoding on
// a thread of its own ("adts-feeder" for AAC, "kavri-prefetch" for MP3 and Ogg) so the mixing
// thread never waits on the network.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/source.h"
#include "radio/icy.h"
#include "radio/queue.h"
#include "recorder/recorder.h"
#include "util/result.h"

namespace radio {

struct BuiltSource {
    audio::SourcePtr source;
    std::string ext;  // "aac", "mp3" or "ogg"
};

// Blocks while it reads the first 16 KiB. `stream_id` tags the bytes handed to the
// recorder. Channels ≥ 1, rate > 0, no known length, no seeking; it ends when the stream
// does. Dropping it finishes the queue.
util::Result<BuiltSource> build_source(std::unique_ptr<Stream> stream, SharedQueue queue,
                                       recorder::SharedRecorder rec, std::uint64_t stream_id);

}  // namespace radio
