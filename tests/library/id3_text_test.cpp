// The quick ID3v2 text reader against TagLib's: the tags it takes must give TagLib's pairs
// exactly, and the ones it leaves must be left whole to TagLib.

#include "loudness/id3_text.h"

#include "library/id3_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using loudness::id3::quick_text_frames;
using loudness::id3::taglib_text_frames;

namespace {

using test::be32;
using test::synchsafe;

// The size counts the body only, not the ten header bytes. The two versions write it differently
// once it passes 127: a body of 301 bytes ends in 02 2D as a synchsafe number (2 × 128 + 45) and
// in 01 2D as a plain one.
std::string frame(int version, const std::string& id, const std::string& body,
                  const std::string& flags = std::string(2, '\0')) {
    return id + (version == 4 ? synchsafe(body.size()) : be32(body.size())) + flags + body;
}

// The tag size is synchsafe in both versions, unlike the frame size. It covers frames and padding
// but not the ten bytes of the tag header.
std::string tag(int version, const std::string& frames, size_t padding = 64, char flags = 0) {
    std::string body = frames + std::string(padding, '\0');
    return std::string("ID3") + char(version) + '\0' + flags + synchsafe(body.size()) + body;
}

// The span only points into the string, so the string must outlive it.
std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Built by count, because a zero byte in a plain literal would end the string when it is
// converted.
const std::string z(1, '\0');
const std::string zz(2, '\0');
const std::string le_bom = "\xff\xfe";
const std::string be_bom = "\xfe\xff";

// UTF-16 little-endian of ASCII text.
std::string le(const std::string& ascii) {
    std::string out;
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

}  // namespace

TEST(Id3Text, QuickReaderGivesTagLibsPairs) {
    // The encoding byte is split from texts that start with a digit, since a hex escape would
    // swallow the digits that follow it.
    const std::string plain = frame(4, "TPE1", "\3Élodie Müller 0") + frame(4, "TIT2", "\3夜 3") +
                              frame(4, "TALB", "\3Зима Nuit 1") +
                              frame(4, "TRCK",
                                    "\x03"
                                    "3/12") +
                              frame(4, "TDRC",
                                    "\x03"
                                    "1999") +
                              frame(4, "TXXX", "\3REPLAYGAIN_TRACK_GAIN" + z + "-7.21 dB");
    // With its encoding byte this makes a 301-byte body, long enough for the two size formats to
    // differ.
    const std::string long_title(300, 'x');
    struct Case {
        const char* name;
        std::string tag;
    };
    const Case cases[] = {
        {"a scan's usual tag", tag(4, plain, 1500)},
        {"no padding", tag(4, plain, 0)},
        {"Latin-1 with accents", tag(3, frame(3, "TPE1", std::string("\0Zo\xeb", 4)))},
        {"UTF-16 both orders",
         tag(3, frame(3, "TPE1", "\1" + le_bom + le("Abba")) +
                    frame(3, "TIT2", "\1" + be_bom + std::string("\0W\0a", 4)))},
        {"UTF-16 surrogate pair",
         tag(3, frame(3, "TIT2", "\1" + le_bom + std::string("\x3d\xd8\x00\xde", 4)))},
        {"UTF-16 big-endian", tag(4, frame(4, "TIT2", std::string("\2\0A\0B", 5)))},
        {"several values and empty ones",
         tag(4, frame(4, "TPE1", "\3" + z + "A" + z + z + "B" + z))},
        {"UTF-16 values with trailing zeros",
         tag(4, frame(4, "TPE1", "\1" + le_bom + le("A") + zz + le_bom + le("B") + zz + zz))},
        {"a TXXX without description or value (TagLib then takes the value for description)",
         tag(4,
             frame(4, "TXXX", "\3" + z + "v") + frame(4, "TXXX", "\3d") + frame(4, "TXXX", "\3"))},
        {"a frame of its encoding byte alone", tag(4, frame(4, "TIT2", "\3"))},
        {"pictures and comments skipped",
         tag(4, frame(4, "APIC", std::string(500, '\x7f')) + frame(4, "TIT2", "\3T") +
                    frame(4, "COMM", "\3eng" + z + "c"))},
        {"a long frame before the padding", tag(4, frame(4, "TIT2", "\3" + long_title))},
        {"a long frame before another",
         tag(4, frame(4, "TIT2", "\3" + long_title) + frame(4, "TPE1", "\3A"))},
        {"a v2.3 long frame", tag(3, frame(3, "TIT2", z + long_title))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto quick = quick_text_frames(bytes(c.tag));
        // An empty optional means the reader declined, so this must hold before the pairs are
        // compared.
        ASSERT_TRUE(quick);
        EXPECT_EQ(*quick, taglib_text_frames(bytes(c.tag)));
        // Two empty lists would also be equal, so each case has to yield at least one pair.
        EXPECT_FALSE(quick->empty());
    }
}

// The reader must decline the tag as a whole. A partial list would look like a finished answer,
// and the caller could not tell that TagLib was still needed.
TEST(Id3Text, QuickReaderLeavesTheRestToTagLib) {
    // These frames are well formed, so a case built on them is declined for the one feature it
    // adds.
    const std::string t = frame(4, "TIT2", "\3T");
    const std::string t3 = frame(3, "TIT2", std::string("\0T", 2));
    const std::string whole = tag(4, t);
    struct Case {
        const char* name;
        std::string tag;
    };
    // The "cut short" case loses only padding: its frame is complete, but the header promises ten
    // bytes more than the buffer holds. The last case claims a 100-byte frame with 10 bytes left,
    // padding included.
    const Case cases[] = {
        {"ID3v2.2", std::string("ID3\2\0\0", 6) + synchsafe(20) + std::string(20, 'T')},
        {"whole-tag unsynchronisation", tag(3, t3, 64, '\x80')},
        {"extended header", tag(3, t3, 64, '\x40')},
        {"footer", tag(4, t, 64, '\x10')},
        {"frame flags", tag(4, frame(4, "TIT2", "\3T", std::string("\0\1", 2)))},
        {"a year TagLib renames", tag(3, frame(3, "TYER",
                                               std::string("\0"
                                                           "1999",
                                                           5)))},
        {"an unknown frame", tag(4, frame(4, "XYZW", "\3T") + t)},
        {"a text frame TagLib also takes from another family", tag(4, frame(4, "GRP1", "\3G"))},
        {"a genre number TagLib rewrites", tag(4, frame(4, "TCON", "\3(17)Rock"))},
        {"bad UTF-8", tag(4, frame(4, "TIT2", "\3\xc3("))},
        {"UTF-16 without a byte order mark", tag(3, frame(3, "TIT2", "\1" + le("A")))},
        {"a lone surrogate", tag(3, frame(3, "TIT2", "\1" + le_bom + "\x3d\xd8"))},
        {"encoding 4", tag(4, frame(4, "TIT2", "\4" + le("A")))},
        {"cut short", whole.substr(0, whole.size() - 10)},
        {"a frame past the end", tag(4, "TIT2" + synchsafe(100) + zz + "\3T", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(quick_text_frames(bytes(c.tag)));
    }
}

// Tags built at random from the pieces above, some with a byte changed: wherever the quick
// reader answers, TagLib gives the same pairs.
TEST(Id3Text, RandomTagsReadAlike) {
    // The fixed seed, with plain remainders in place of a library distribution, builds the same
    // tags on each run.
    std::mt19937 rng(20261217);
    // Gives 0 to n − 1, so n must not be zero.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<std::string> ids = {"TPE1", "TIT2", "TALB", "TRCK", "TDRC", "TCON", "TXXX",
                                          "TXXX", "APIC", "COMM", "PRIV", "TYER", "WXXX", "TPE2"};
    // Two of these texts are broken UTF-8 but good Latin-1, so the encoding byte decides whether
    // they can be read.
    const std::vector<std::string> texts = {
        "", "a", "Élodie", "夜", "Zo\xeb", "\xc3(", "x y", "12", "(17)Pop", std::string(200, 'w')};
    // For the UTF-16 encodings each byte of the text becomes one 16-bit unit, so an accented
    // letter turns into two units. The other encodings take the bytes unchanged.
    auto field = [&](uint8_t enc) {
        std::string s = texts[pick(texts.size())];
        if (enc == 1 || enc == 2) {
            // Encoding 1 needs a byte order mark and gets either order. Encoding 2 is big-endian
            // and has none.
            std::string u = enc == 1 ? (pick(2) ? le_bom : be_bom) : "";
            bool big = enc == 2 || u == be_bom;
            for (unsigned char c : s) {
                // About one unit in twenty becomes a high surrogate. No low surrogate is ever
                // produced here, so it stays unpaired.
                std::string unit = pick(20) == 0 ? std::string("\xd8\x3d", 2)
                                                 : std::string{'\0', static_cast<char>(c)};
                if (!big) std::swap(unit[0], unit[1]);
                u += unit;
            }
            return u;
        }
        return s;
    };
    int answered = 0;
    const int kTags = 3000;
    for (int n = 0; n < kTags; ++n) {
        const int version = pick(4) == 0 ? 3 : 4;
        std::string frames;
        for (size_t f = 0, count = 1 + pick(6); f < count; ++f) {
            // One frame in nine gets the undefined encoding 4, the rest one of the four valid
            // ones.
            uint8_t enc = static_cast<uint8_t>(pick(9) == 0 ? 4 : pick(4));
            std::string body(1, static_cast<char>(enc));
            // The terminator is as wide as a code unit: two zero bytes for UTF-16, one otherwise.
            const std::string delimiter = enc == 1 || enc == 2 ? zz : z;
            // Each value comes from its own call, so with encoding 1 each carries its own byte
            // order mark, and the orders can differ within a frame.
            for (size_t v = 0, values = 1 + pick(3); v < values; ++v)
                body += (v ? delimiter : "") + field(enc);
            if (pick(3) == 0) body += delimiter;
            frames += frame(version, ids[pick(ids.size())], body);
        }
        std::string t = tag(version, frames, pick(3) == 0 ? 0 : pick(300));
        // The change comes after the sizes are written, so it can hit the tag header, a frame
        // size, text or padding.
        if (pick(4) == 0) t[pick(t.size())] = static_cast<char>(rng());
        // The trace holds the whole tag in hex, so a failing one can be rebuilt without running
        // the generator.
        std::string hex;
        for (unsigned char c : t)
            hex += "0123456789abcdef"[c >> 4] + std::string(1, "0123456789abcdef"[c & 15]);
        SCOPED_TRACE(std::to_string(n) + ": " + hex);
        if (auto quick = quick_text_frames(bytes(t))) {
            ++answered;
            ASSERT_EQ(*quick, taglib_text_frames(bytes(t)));
        }
    }
    // Without this a reader that declined everything would pass. At least 751 of the 3000 tags
    // must be answered.
    EXPECT_GT(answered, kTags / 4);  // the comparison covers many tags
}
