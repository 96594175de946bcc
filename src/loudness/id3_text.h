#pragma once
// The text frames of an ID3v2 block, in file order, as (key, value) pairs: "TXXX:" and the
// description for user text frames, the frame id for the others. Two readers give the same
// pairs: TagLib's, which handles every tag, and a quick one for the plain tags most files
// carry, which allocates only its results (a folder scan reads thousands of tags).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace loudness::id3 {

using TextFrames = std::vector<std::pair<std::string, std::string>>;

// `head` starts with an ID3v2 header; the block may be cut short by the end of the head.
TextFrames taglib_text_frames(std::span<const uint8_t> head);

// The pairs TagLib gives, for a whole ID3v2.3 or 2.4 block with no header or frame flags, no
// extended header or footer, text in one of the four standard encodings, and frames TagLib
// keeps as they are (neither converted nor dropped); nothing for any other block.
std::optional<TextFrames> quick_text_frames(std::span<const uint8_t> head);

}  // namespace loudness::id3
