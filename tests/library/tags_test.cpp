// Tag reading from file heads: files tagged by real tools (ffmpeg, mutagen's mid3v2), small
// hand-built ID3v2 blocks for what the tools cannot write, and the pure text rules.

#include "loudness.h"

#include "library/id3_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support.h"

namespace fs = std::filesystem;
using loudness::TagsMeta;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

using test::be32;
using test::synchsafe;

// An ID3v2.3 text frame (Latin-1).
std::string frame(const std::string& id, const std::string& text) {
    std::string body = std::string(1, '\0') + text;
    return id + be32(body.size()) + std::string(2, '\0') + body;
}

std::string txxx(const std::string& desc, const std::string& value) {
    return frame("TXXX", desc + std::string(1, '\0') + value);
}

// An ID3v2.3 tag holding the frames, padded to `size` bytes of tag body when larger.
std::string id3(const std::string& frames, size_t size = 0) {
    std::string body = frames;
    if (body.size() < size) body.resize(size, '\0');
    return std::string("ID3\x03\x00\x00", 6) + synchsafe(body.size()) + body;
}

fs::path tone_mp3(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::fixture(name, args);
}

}  // namespace

TEST(Tags, FilesTaggedByRealTools) {
    test::TempDir dir;
    // ffmpeg writes TPE1/TIT2/TALB/TRCK and a TXXX per unknown key.
    auto v4 = tone_mp3("tags_v4.mp3", {"-metadata", "artist=Abba", "-metadata", "title=Waterloo",
                                       "-metadata", "album=Gold", "-metadata", "track=3/12",
                                       "-metadata", "REPLAYGAIN_TRACK_GAIN=-7.21 dB", "-metadata",
                                       "REPLAYGAIN_ALBUM_GAIN=+3 dB", "-metadata", "genre=Pop"});
    auto v3 = tone_mp3("tags_v3.mp3", {"-id3v2_version", "3", "-metadata", "artist=Abba",
                                       "-metadata", "REPLAYGAIN_TRACK_GAIN=-7.21 dB"});
    // mid3v2 (mutagen): lower-case TXXX descriptions, an upper-case "DB", a comment frame.
    auto mut = dir.path() / "mutagen.mp3";
    fs::copy_file(tone_mp3("tags_plain.mp3", {"-write_id3v2", "0"}), mut);
    ASSERT_EQ(test::run({"mid3v2", "--TPE1", "3m12s before: Some Band", "--TXXX",
                         "replaygain_track_gain:-6.5 DB", "--TXXX", "replaygain_album_gain: -2 dB",
                         "--COMM", "hello", "--TCON", "Rock", mut.string()}),
              0);
    auto flac = test::fixture("tags_vorbis.flac", {"-f", "lavfi", "-i", "sine=duration=1",
                                                   "-metadata", "artist=Only In Vorbis"});

    struct Case {
        fs::path file;
        std::optional<std::string> artist, title, album, track_no;
        std::optional<float> rg_track, rg_album;
        std::vector<std::pair<std::string, std::string>> other_has;
        bool has_duration;
    };
    std::vector<Case> cases = {
        {v4, "Abba", "Waterloo", "Gold", "3/12", -7.21f, 3.0f, {{"TCON", "Pop"}}, true},
        {v3, "Abba", {}, {}, {}, -7.21f, {}, {}, true},
        {mut, "Some Band", {}, {}, {}, {}, -2.0f, {{"TCON", "Rock"}}, true},
        {flac, {}, {}, {}, {}, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto t = loudness::file_tags(c.file);
        EXPECT_EQ(t.artist, c.artist);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.album, c.album);
        EXPECT_EQ(t.track_no, c.track_no);
        EXPECT_EQ(t.rg_track.has_value(), c.rg_track.has_value());
        if (t.rg_track && c.rg_track) {
            EXPECT_NEAR(*t.rg_track, *c.rg_track, 1e-5);
        }
        EXPECT_EQ(t.rg_album.has_value(), c.rg_album.has_value());
        if (t.rg_album && c.rg_album) {
            EXPECT_NEAR(*t.rg_album, *c.rg_album, 1e-5);
        }
        for (const auto& p : c.other_has) {
            EXPECT_NE(std::find(t.other.begin(), t.other.end(), p), t.other.end()) << p.first;
        }
        for (const auto& [k, v] : t.other) {
            EXPECT_NE(k, "COMM");                                     // not a text frame
            EXPECT_EQ(k.find("REPLAYGAIN"), std::string::npos) << k;  // gains never leak
        }
        // 1 s at 44.1 kHz: 40 frames of 1,152 samples from the Info header.
        EXPECT_EQ(t.duration.has_value(), c.has_duration);
        if (t.duration) {
            EXPECT_NEAR(*t.duration, 40 * 1152 / 44100.0, 1e-6);
        }
    }
    EXPECT_EQ(loudness::file_tags(dir.path() / "missing.mp3"), TagsMeta{});
}

TEST(Tags, FrameOrderAndRetries) {
    // Two TPE1 frames: the first wins and the second is not kept. A gain that does not parse
    // lets the next one be tried.
    std::string tag = id3(
        frame("TPE1", "First") + frame("TPE1", "Second") + txxx("REPLAYGAIN_TRACK_GAIN", "loud") +
        txxx("REPLAYGAIN_TRACK_GAIN", "-2 dB") + txxx("REPLAYGAIN_TRACK_GAIN", "-9 dB") +
        txxx("MusicBrainz Id", "x") + frame("TRCK", "7"));
    auto t = loudness::probe_tags(bytes_of(tag));
    EXPECT_EQ(t.artist, "First");
    EXPECT_EQ(t.rg_track, -2.0f);
    EXPECT_EQ(t.track_no, "7");
    std::vector<std::pair<std::string, std::string>> other = {{"TXXX:MUSICBRAINZ ID", "x"}};
    EXPECT_EQ(t.other, other);
    EXPECT_FALSE(t.duration);
}

TEST(Tags, DurationAfterTheTag) {
    // A 4,096-byte tag in front of an MP3 whose first frame is an Info frame: skip 4,106.
    auto mp3 = test::read_file(tone_mp3("tags_plain.mp3", {"-write_id3v2", "0"}));
    auto with_tag = loudness::probe_tags(bytes_of(id3(frame("TIT2", "x"), 4096) + mp3));
    ASSERT_TRUE(with_tag.duration);
    EXPECT_NEAR(*with_tag.duration, 40 * 1152 / 44100.0, 1e-6);
    EXPECT_EQ(with_tag.title, "x");
    // A tag larger than the 256 KiB head: no duration (and no crash on the cut frames).
    std::string big = id3(frame("TIT2", "y") + frame("APIC", std::string(300000, 'p')));
    big.resize(loudness::kHeadBytes);
    EXPECT_FALSE(loudness::probe_tags(bytes_of(big)).duration);
    // Short or empty buffers.
    EXPECT_EQ(loudness::probe_tags({}), TagsMeta{});
    EXPECT_EQ(loudness::probe_tags(bytes_of("ID3")), TagsMeta{});
    EXPECT_FALSE(loudness::probe_tags(bytes_of(std::string("\xff\xfb\x90", 3))).duration);
}

TEST(Tags, GarbageNeverCrashes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string b = id3(frame("TPE1", "ok"), 64);
        size_t n = 16 + rng() % 2000;
        for (size_t i = 0; i < n; ++i)
            b.push_back(static_cast<char>(rng()));
        // Random frame sizes, flags and encodings inside the declared tag.
        for (size_t i = 10; i < b.size(); i += 1 + rng() % 40)
            b[i] = static_cast<char>(rng());
        auto t = loudness::probe_tags(bytes_of(b));
        (void)t;
    }
    // Huge declared frame sizes and a tag size beyond the buffer.
    std::string huge = "ID3\x04\x00\x00\x7f\x7f\x7f\x7f" +
                       std::string("TIT2\x7f\x7f\x7f\x7f\0\0", 10) + std::string(100, 'a');
    auto t = loudness::probe_tags(bytes_of(huge));
    EXPECT_FALSE(t.title && t.title->size() > 100);
}

TEST(Tags, KeyTable) {
    TagsMeta t;
    loudness::add_tag(t, "Artist", "A");
    loudness::add_tag(t, "TPE1", "B");
    loudness::add_tag(t, "Comment", "c");
    loudness::add_tag(t, "tracknumber", "4");
    loudness::add_tag(t, "TNUM", "5");
    loudness::add_tag(t, "txxx:replaygain_album_gain", "+1.5 dB");
    loudness::add_tag(t, "REPLAYGAIN_ALBUM_GAIN", "-4 dB");
    EXPECT_EQ(t.artist, "A");
    EXPECT_EQ(t.track_no, "4");
    EXPECT_EQ(t.rg_album, 1.5f);
    std::vector<std::pair<std::string, std::string>> other = {{"COMMENT", "c"}};
    EXPECT_EQ(t.other, other);
}

TEST(Tags, ParseReplayGain) {
    struct Case {
        const char* text;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"-7.21 dB", -7.21f},
        {"+3 dB", 3.0f},
        {"-6.5 DB", {}},
        {"inf dB", {}},
        {"nan", {}},
        {"1e40", {}},
        {"dB-3", -3.0f},
        {"-7,21 dB", {}},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"\xc2\xa0-1 dB\xe2\x80\x83", -1.0f},
        {"--2", {}},
        {"+-2", {}},
        {"", {}},
        {" dB ", {}},
        {"-0.5dBdB", -0.5f},
        {"2 dB x", {}},
        {"1e2", 100.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loudness::parse_rg(c.text), c.want) << c.text;
    }
}

TEST(Tags, CleanArtist) {
    const std::pair<const char*, const char*> cases[] = {
        {"3m12s before: Some Band", "Some Band"},     {"3ms before: X", "X"},
        {"before: Some Band", "before: Some Band"},   {"3m before: X", "3m before: X"},
        {"Band before: X", "Band before: X"},         {"m12s before: X", "m12s before: X"},
        {"10m5s before: A before: B", "A before: B"}, {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(loudness::clean_artist(in), out) << in;
}

// Reading less than the whole 256 KiB head when the tag's size allows it changes nothing.
TEST(Tags, ShortHeadReadEqualsFullHead) {
    test::TempDir dir;
    const std::string tagged = test::read_file(tone_mp3(
        "tags_v4.mp3",
        {"-metadata", "artist=Abba", "-metadata", "title=Waterloo", "-metadata", "album=Gold",
         "-metadata", "track=3/12", "-metadata", "REPLAYGAIN_TRACK_GAIN=-7.21 dB", "-metadata",
         "REPLAYGAIN_ALBUM_GAIN=+3 dB", "-metadata", "genre=Pop"}));
    // The MPEG frames alone, from the first frame sync on.
    std::string plain = test::read_file(tone_mp3("tags_plain.mp3", {"-write_id3v2", "0"}));
    plain = plain.substr(plain.find("\xff\xfb"));
    const std::string tags = frame("TPE1", "Band") + frame("TIT2", "Song");
    std::mt19937 rng(11);
    std::string noise(300000, '\0');
    for (auto& c : noise)
        c = static_cast<char>(rng());
    // The first frame sync placed where a first read of tag + 4 KiB ends: its last byte, and
    // ten bytes before it (the Xing block lies past the end).
    std::string at_edge = id3(tags, 500), near_edge = at_edge;
    at_edge += std::string(20 + 500 + 4096 - 1 - at_edge.size(), '\0') + plain;
    near_edge += std::string(20 + 500 + 4096 - 10 - near_edge.size(), '\0') + plain;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"ffmpeg.mp3", tagged},
        {"untagged.mp3", plain},
        {"cover.mp3", id3(tags + frame("APIC", std::string(300000, 'p'))) + plain},
        {"gap.mp3", id3(tags) + std::string(20000, '\0') + plain},
        {"edge.mp3", at_edge},
        {"near_edge.mp3", near_edge},
        {"padded.mp3", id3(tags, 2047) + plain},
        {"flac.flac", test::read_file(test::fixture(
                          "tags_vorbis.flac", {"-f", "lavfi", "-i", "sine=duration=1", "-metadata",
                                               "artist=Only In Vorbis"}))},
        {"empty.mp3", ""},
        {"short.mp3", "ID3\x03"},
        {"claims_more.mp3", id3(tags, 1 << 20).substr(0, 3000)},
        {"noise.mp3", noise},
        {"noise_after_tag.mp3", id3(tags) + noise},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir.path() / c.name;
        test::write_file(p, c.bytes);
        std::string head = c.bytes.substr(0, loudness::kHeadBytes);
        EXPECT_EQ(loudness::file_tags(p), loudness::probe_tags(bytes_of(head)));
    }
    EXPECT_EQ(loudness::file_tags(dir.path() / "absent.mp3"), TagsMeta{});
}
