// ID3v2 text frames: TagLib's reader, and a quick reader for plain ID3v2.3/2.4 blocks that
// follows TagLib's rules (frame walk, field split, text conversion) step for step and gives
// up wherever TagLib would do something more.

#include "loudness/id3_text.h"

#include "util/utf8.h"

#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tdebuglistener.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfile.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>

namespace loudness::id3 {

namespace {

constexpr size_t kHeader = 10;

size_t synchsafe(const uint8_t* p) {
    return (size_t(p[0] & 0x7f) << 21) | (size_t(p[1] & 0x7f) << 14) | (size_t(p[2] & 0x7f) << 7) |
           size_t(p[3] & 0x7f);
}

size_t be32(const uint8_t* p) {
    return (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
}

// --- TagLib ---------------------------------------------------------------------------

// TagLib reports malformed frames on stderr; file heads are outside input, so stay quiet.
class QuietListener : public TagLib::DebugListener {
  public:
    void printMessage(const TagLib::String&) override {}
};

void quiet_taglib() {
    static std::once_flag once;
    static QuietListener listener;
    std::call_once(once, [] { TagLib::setDebugListener(&listener); });
}

// A TagLib file over a byte stream that is only used to read an ID3v2 block from it.
class HeadFile : public TagLib::File {
  public:
    explicit HeadFile(TagLib::IOStream* s) : TagLib::File(s) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

std::string utf8(const TagLib::String& s) {
    return s.to8Bit(true);
}

// --- the quick reader -----------------------------------------------------------------

bool valid_id(std::span<const uint8_t> b, size_t at) {
    if (at + 4 > b.size()) return false;
    for (size_t i = at; i < at + 4; ++i)
        if (!((b[i] >= 'A' && b[i] <= 'Z') || (b[i] >= '0' && b[i] <= '9'))) return false;
    return true;
}

// Frames TagLib reads into classes of their own (never text frames) and keeps unchanged.
constexpr std::string_view kOtherFrames[] = {
    "AENC", "APIC", "ASPI", "CHAP", "COMM", "COMR", "CTOC", "ENCR", "EQU2", "ETCO",
    "GEOB", "GRID", "LINK", "MCDI", "MLLT", "OWNE", "PCNT", "PCST", "POPM", "POSS",
    "PRIV", "RBUF", "RVA2", "SEEK", "SIGN", "SYLT", "SYTC", "UFID", "USER", "USLT",
    "WCOM", "WCOP", "WOAF", "WOAR", "WOAS", "WORS", "WPAY", "WPUB", "WXXX"};

enum class Kind { Text, User, Skip, GiveUp };

Kind kind_of(std::string_view id, int version) {
    if (id[0] == 'T') {
        if (id == "TXXX") return Kind::User;
        // Renamed, merged or dropped by TagLib when it reads the tag.
        if (id == "TRDC") return Kind::GiveUp;
        if (version == 3 && (id == "TORY" || id == "TYER" || id == "TDAT" || id == "TIME" ||
                             id == "TRDA" || id == "TSIZ")) {
            return Kind::GiveUp;
        }
        return Kind::Text;
    }
    if (std::find(std::begin(kOtherFrames), std::end(kOtherFrames), id) != std::end(kOtherFrames)) {
        return Kind::Skip;
    }
    return Kind::GiveUp;
}

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
    for (size_t i = 0; i < s.size();) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                   : c >= 0xe0 && c <= 0xef ? 3
                   : c >= 0xf0 && c <= 0xf4 ? 4
                                            : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((s[i + k] & 0xc0) != 0x80) return false;
        uint8_t d = s[i + 1];
        if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) ||
            (c == 0xf4 && d > 0x8f)) {
            return false;
        }
        i += n;
    }
    return true;
}

// One field in encoding `enc` as UTF-8, as TagLib converts it; nothing where TagLib's
// conversion would report an error (its result is then left to TagLib).
std::optional<std::string> field_text(std::span<const uint8_t> f, uint8_t enc) {
    std::string out;
    if (enc == 0) {  // Latin-1
        out.reserve(f.size());
        for (uint8_t c : f)
            util::append_utf8(out, c);
        return out;
    }
    if (enc == 3) {  // UTF-8
        if (!valid_utf8(f) || (f.size() >= 3 && f[0] == 0xef && f[1] == 0xbb && f[2] == 0xbf)) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(f.data()), f.size());
    }
    // UTF-16 with a byte order mark (1), or big-endian without one (2).
    bool big = true;
    if (enc == 1) {
        if (f.size() < 2) return std::nullopt;
        if (f[0] == 0xff && f[1] == 0xfe) {
            big = false;
        } else if (!(f[0] == 0xfe && f[1] == 0xff)) {
            return std::nullopt;
        }
        f = f.subspan(2);
    }
    out.reserve(f.size() * 3 / 2);
    auto unit = [&](size_t i) -> uint32_t {
        return big ? (uint32_t(f[i]) << 8) | f[i + 1] : (uint32_t(f[i + 1]) << 8) | f[i];
    };
    for (size_t i = 0; i + 1 < f.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xdc00 && u <= 0xdfff) return std::nullopt;
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 3 >= f.size()) return std::nullopt;
            uint32_t t = unit(i + 2);
            if (t < 0xdc00 || t > 0xdfff) return std::nullopt;
            u = 0x10000 + ((u - 0xd800) << 10) + (t - 0xdc00);
            i += 2;
        }
        util::append_utf8(out, u);
    }
    return out;
}

// The fields of a text frame's body as TagLib splits them: trailing zero bytes dropped (then
// realigned for UTF-16), split at each aligned delimiter, empty fields left out (a TXXX frame
// with an empty description takes its value for description). False where the quick reader
// gives up.
bool split_fields(std::span<const uint8_t> body, std::vector<std::string>& fields) {
    fields.clear();
    if (body.size() < 2) return true;
    const uint8_t enc = body[0];
    if (enc > 3) return false;
    const size_t align = enc == 0 || enc == 3 ? 1 : 2;
    size_t len = body.size() - 1;
    while (len > 0 && body[len] == 0)
        --len;
    while (len % align != 0)
        ++len;
    std::span<const uint8_t> v = body.subspan(1, std::min(len, body.size() - 1));
    if (v.size() < len) return false;  // realigned past the end of the frame
    auto delimiter_at = [&](size_t i) {
        return align == 1 ? v[i] == 0 : i + 1 < v.size() && v[i] == 0 && v[i + 1] == 0;
    };
    size_t start = 0;
    auto add = [&](size_t from, size_t to) {
        if (to == from) return true;
        auto text = field_text(v.subspan(from, to - from), enc);
        if (!text) return false;
        fields.push_back(std::move(*text));
        return true;
    };
    for (size_t i = 0; i + align <= v.size(); i += align) {
        if (!delimiter_at(i)) continue;
        if (!add(start, i)) return false;
        start = i + align;
    }
    if (start < v.size() && !add(start, v.size())) return false;
    return true;
}

}  // namespace

TextFrames taglib_text_frames(std::span<const uint8_t> b) {
    TextFrames out;
    if (b.size() < kHeader) return out;
    quiet_taglib();
    // The header, the tag and a possible footer; never more than the head holds.
    size_t len = std::min(b.size(), 2 * kHeader + synchsafe(b.data() + 6));
    TagLib::ByteVector data(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(len));
    TagLib::ByteVectorStream stream(data);
    HeadFile file(&stream);
    TagLib::ID3v2::Tag tag(&file, 0, TagLib::ID3v2::FrameFactory::instance());
    for (const auto* frame : tag.frameList()) {
        if (auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
            auto fields = user->fieldList();
            std::string value = fields.size() > 1 ? utf8(fields[1]) : std::string();
            out.emplace_back("TXXX:" + utf8(user->description()), std::move(value));
        } else if (auto* text =
                       dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
            auto fields = text->fieldList();
            std::string value = fields.isEmpty() ? std::string() : utf8(fields.front());
            auto id = frame->frameID();
            out.emplace_back(std::string(id.data(), id.size()), std::move(value));
        }
        // Pictures, comments, private data and other non-text frames are not tags here.
    }
    return out;
}

std::optional<TextFrames> quick_text_frames(std::span<const uint8_t> b) {
    if (b.size() < kHeader || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return std::nullopt;
    const int version = b[3];
    if ((version != 3 && version != 4) || b[4] != 0 || b[5] != 0) return std::nullopt;
    for (size_t i = 6; i < kHeader; ++i)
        if (b[i] & 0x80) return std::nullopt;
    const size_t size = synchsafe(b.data() + 6);
    if (size <= kHeader || b.size() < kHeader + size) return std::nullopt;
    std::span<const uint8_t> tag = b.subspan(kHeader, size);

    TextFrames out;
    std::vector<std::string> fields;
    for (size_t at = 0; at + kHeader < tag.size();) {
        if (tag[at] == 0) break;  // padding
        if (!valid_id(tag, at)) return std::nullopt;
        const uint8_t* h = tag.data() + at;
        size_t n = 0;
        if (version == 4) {
            for (size_t i = 4; i < 8; ++i)
                if (h[i] & 0x80) return std::nullopt;
            n = synchsafe(h + 4);
            // TagLib takes a size that does not lead to another frame id for a plain
            // integer when that one does (some writers put those in 2.4 tags).
            if (n > 127 && !valid_id(tag, at + kHeader + n) &&
                valid_id(tag, at + kHeader + be32(h + 4))) {
                return std::nullopt;
            }
        } else {
            n = be32(h + 4);
        }
        if (h[8] != 0 || h[9] != 0 || n == 0 || n > tag.size() - at - kHeader) return std::nullopt;
        std::string_view id(reinterpret_cast<const char*>(h), 4);
        std::span<const uint8_t> body = tag.subspan(at + kHeader, n);
        switch (kind_of(id, version)) {
            case Kind::GiveUp:
                return std::nullopt;
            case Kind::Skip:
                break;
            case Kind::Text:
                if (!split_fields(body, fields)) return std::nullopt;
                // TagLib rewrites genres: "(n)" numbers, and fields that convert to nothing.
                if (id == "TCON" && std::any_of(fields.begin(), fields.end(), [](auto& f) {
                        return f.empty() || f.front() == '(';
                    })) {
                    return std::nullopt;
                }
                out.emplace_back(std::string(id), fields.empty() ? std::string() : fields.front());
                break;
            case Kind::User:
                if (!split_fields(body, fields)) return std::nullopt;
                out.emplace_back("TXXX:" + (fields.empty() ? std::string() : fields[0]),
                                 fields.size() > 1 ? std::move(fields[1]) : std::string());
                break;
        }
        at += kHeader + n;
    }
    return out;
}

}  // namespace loudness::id3
