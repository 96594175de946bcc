#pragma once
// The ICY reader: removes the in-band metadata blocks a server interleaves with the audio
// (one length byte L and 16 × L bytes of text after every `metaint` audio bytes) and
// publishes each new stream title into the shared title slot.
//
// Each queued chunk carries its connection number and that connection's interval: when the
// downloader reconnects, counting restarts exactly at the new connection's first byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend.h"
#include "radio/queue.h"
#include "util/byte_reader.h"

namespace radio {

// The title of one metadata block: the text after "StreamTitle='" up to the "';" that
// closes it (else up to its last apostrophe); without the marker, the whole text trimmed.
std::string parse_icy_title(std::string_view text);

class IcyStripper final : public util::ByteReader {
  public:
    IcyStripper(std::unique_ptr<StreamBuf> inner, backend::SharedTitle title);

    // Fills the buffer with audio bytes, or returns what is there before it would wait for
    // the network; 0 at the end. A stream that ends inside a length byte or a metadata
    // block fails with "failed to fill whole buffer".
    util::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

  private:
    void begin_connection();
    void publish_block();

    std::unique_ptr<StreamBuf> inner_;
    backend::SharedTitle title_;
    bool started_ = false;
    std::uint64_t seen_generation_ = 0;
    std::optional<std::uint64_t> metaint_;
    std::uint64_t remaining_ = 0;
    // A metadata block being read: its length byte is still to come, or `block_left_` bytes.
    bool in_block_ = false;
    bool need_length_ = false;
    std::size_t block_left_ = 0;
    std::string block_;
};

// The reader handed to format detection and the decoder.
using Stream = IcyStripper;

}  // namespace radio
