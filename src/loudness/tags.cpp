// Tags from the head of a file: the text frames of the ID3v2 block in front of the stream
// (loudness/id3_text.h) and the MP3 duration of a Xing/Info header.

#include "loudness.h"

#include "decode.h"
#include "loudness/id3_text.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>

namespace loudness {

namespace {

bool has_id3_header(std::span<const uint8_t> b) {
    return b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3';
}

size_t synchsafe(std::span<const uint8_t> b) {
    return (size_t(b[6] & 0x7f) << 21) | (size_t(b[7] & 0x7f) << 14) | (size_t(b[8] & 0x7f) << 7) |
           size_t(b[9] & 0x7f);
}

std::optional<double> head_duration(std::span<const uint8_t> b) {
    size_t skip = has_id3_header(b) ? 10 + synchsafe(b) : 0;
    if (skip >= b.size()) return std::nullopt;
    for (size_t p = skip; p + 1 < b.size(); ++p) {
        if (b[p] == 0xFF && b[p + 1] >= 0xE0) {
            if (b.size() - p < 4) return std::nullopt;
            auto d = decode::xing_duration(b, p);
            if (!d) return std::nullopt;
            return static_cast<double>(d->count()) / 1e9;
        }
    }
    return std::nullopt;
}

void read_id3v2(std::span<const uint8_t> b, TagsMeta& meta) {
    if (!has_id3_header(b)) return;
    auto frames = id3::quick_text_frames(b);
    if (!frames) frames = id3::taglib_text_frames(b);
    for (const auto& [key, value] : *frames)
        add_tag(meta, key, value);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void add_tag(TagsMeta& meta, std::string_view key, std::string_view value) {
    std::string k(key);
    for (auto& c : k)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto fill = [&](std::optional<std::string>& field, std::string v) {
        if (!field) field = std::move(v);
    };
    if (k == "TPE1" || k == "ARTIST") {
        fill(meta.artist, clean_artist(value));
    } else if (k == "TIT2" || k == "TITLE") {
        fill(meta.title, std::string(value));
    } else if (k == "TALB" || k == "ALBUM") {
        fill(meta.album, std::string(value));
    } else if (k == "TRCK" || k == "TNUM" || k == "TRACK" || k == "TRACKNUMBER") {
        fill(meta.track_no, std::string(value));
    } else if (k == "REPLAYGAIN_TRACK_GAIN" || k == "TXXX:REPLAYGAIN_TRACK_GAIN") {
        if (!meta.rg_track) meta.rg_track = parse_rg(value);
    } else if (k == "REPLAYGAIN_ALBUM_GAIN" || k == "TXXX:REPLAYGAIN_ALBUM_GAIN") {
        if (!meta.rg_album) meta.rg_album = parse_rg(value);
    } else {
        meta.other.emplace_back(std::move(k), std::string(value));
    }
}

std::optional<float> parse_rg(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "dB") == 0) {
            i += 2;
        } else {
            s.push_back(text[i++]);
        }
    }
    std::string_view v(s);
    while (size_t n = util::space_len_front(v))
        v.remove_prefix(n);
    while (size_t n = util::space_len_back(v))
        v.remove_suffix(n);
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    // A second sign, or anything that is not a plain decimal, is refused.
    if (v.empty() || !(is_digit(v[0]) || v[0] == '.')) return std::nullopt;
    float out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(out)) {
        return std::nullopt;
    }
    return negative ? -out : out;
}

std::string clean_artist(std::string_view text) {
    static constexpr std::string_view kMarker = " before: ";
    size_t a = text.find(kMarker);
    if (a == std::string_view::npos || a == 0) return std::string(text);
    std::string_view head = text.substr(0, a);
    size_t i = 0;
    while (i < head.size() && is_digit(head[i]))
        ++i;
    if (i == 0 || i >= head.size() || head[i] != 'm') return std::string(text);
    ++i;
    while (i < head.size() && is_digit(head[i]))
        ++i;
    if (i + 1 != head.size() || head[i] != 's') return std::string(text);
    return std::string(text.substr(a + kMarker.size()));
}

TagsMeta probe_tags(std::span<const uint8_t> bytes) {
    TagsMeta meta;
    meta.duration = head_duration(bytes);
    read_id3v2(bytes, meta);
    return meta;
}

namespace {

// Reads until `want` bytes are in buf or the file ends; the bytes read, or -1.
ssize_t read_upto(int fd, uint8_t* buf, size_t have, size_t want) {
    while (have < want) {
        ssize_t n = ::read(fd, buf + have, want - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// Bytes past the ID3v2 block read in a first pass: the MP3 frame header and its Xing/Info
// block normally follow within a few hundred bytes.
constexpr size_t kFirstPastTag = 4096;
// The first read: the whole head of most tagged files in one call.
constexpr size_t kFirstRead = 16384;
// The Xing/Info fields lie at most this far past a frame sync (header, side info, 12 bytes).
constexpr size_t kXingSpan = 4 + 32 + 12;

// True when probing these bytes gives what probing the first kHeadBytes of the file gives:
// the whole ID3v2 block is there, and so is the first frame sync with its Xing/Info fields.
bool head_is_enough(std::span<const uint8_t> b) {
    size_t skip = has_id3_header(b) ? 10 + synchsafe(b) : 0;
    size_t tag_end = has_id3_header(b) ? skip + 10 : 0;  // with a possible footer
    if (b.size() < tag_end) return false;
    for (size_t p = skip; p + 1 < b.size(); ++p) {
        if (b[p] == 0xFF && b[p + 1] >= 0xE0) return p + kXingSpan <= b.size();
    }
    return false;
}

}  // namespace

TagsMeta file_tags(const std::filesystem::path& path) {
    // Non-blocking and regular files only: a FIFO or a device named like a song would wait
    // for a writer (or read forever) on the caller's thread.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    // One buffer per thread: a scan reads thousands of heads on the same few threads.
    thread_local std::unique_ptr<uint8_t[]> buf;
    if (!buf) buf.reset(new uint8_t[kHeadBytes]);
    // Most tags take a few KiB: read a first piece, then the rest of the ID3v2 block and a
    // little more, and the whole head only when the probe could look further.
    ssize_t n = read_upto(fd, buf.get(), 0, kFirstRead);
    if (n == static_cast<ssize_t>(kFirstRead)) {
        std::span<const uint8_t> header(buf.get(), 10);
        size_t want = (has_id3_header(header) ? 20 + synchsafe(header) : 0) + kFirstPastTag;
        want = std::clamp(want, kFirstRead, kHeadBytes);
        n = read_upto(fd, buf.get(), kFirstRead, want);
        if (n == static_cast<ssize_t>(want) &&
            !head_is_enough(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)))) {
            n = read_upto(fd, buf.get(), static_cast<size_t>(n), kHeadBytes);
        }
    }
    ::close(fd);
    if (n < 0) return {};
    return probe_tags(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)));
}

}  // namespace loudness
