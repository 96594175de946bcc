/*
 * Queries a radio station directory over HTTP and turns its JSON answers into `Station` and
 * `Country` records. A search builds its address with `search_url`, then `with_retry` runs
 * `do_get` up to twice; that fetches through the `Client`, checks the status and has the body
 * parsed by `parse_records`, where `RecordSax` fills records as the JSON reader calls it. Failed
 * queries come back as text in a `util::Result`. The last functions stand apart: a play report
 * whose result is ignored, a prefetch size, and an identifier derived from an address.
 */
#include "radio/directory.h"

#include <bitset>
#include <cmath>
#include <iterator>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http.h"
#include "radio/events.h"
#include "radio/queue.h"
#include "util/sat.h"

namespace radio {

namespace {

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(b, e - b + 1);
}

// The value kinds a field accepts.
enum class Want { Text, U32, I64 };

struct Field {
    const char* key;
    Want want;
    bool required;
};

// Reads an array of flat objects straight into records: no document is built, so a 16 MiB
// answer costs little more than its records. Values of unknown keys (of any shape) are
// skipped.
// An iterator over the answer that tells how far the JSON reader has read, so that an error
// found in a record can say where it lies.
class CountingIter {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIter() = default;
    // `read` is null for an iterator that must not count, such as the end. The count lives outside
    // the iterator because the JSON reader works on its own copies.
    CountingIter(const char* p, const char* base, std::size_t* read)
        : p_(p), base_(base), read_(read) {}
    reference operator*() const { return *p_; }
    CountingIter& operator++() {
        ++p_;
        if (read_) *read_ = static_cast<std::size_t>(p_ - base_);
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const { return p_ == o.p_; }

  private:
    const char* p_ = nullptr;
    const char* base_ = nullptr;
    std::size_t* read_ = nullptr;
};

// " at line {} column {}" of the last character read among the first `read` of `text`.
std::string at_line_column(std::string_view text, std::size_t read) {
    read = std::min(read, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < read; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, read - line_start);
}

// Receives the JSON reader's events and tracks its place by `depth_`: 0 outside, 1 in the outer
// array, 2 in a record, 3 or more inside a value. For `[{"name":"A"}]` the depth reaches 2, `key`
// sets `field_`, `scalar` stores the text, and the depth returns to 0. A callback that returns
// false stops the reading. The field table, the text and the read count are not copied and must
// outlive the object.
template <typename Rec>
class RecordSax : public nlohmann::json_sax<nlohmann::json> {
  public:
    using Setter = void (*)(Rec&, int field, std::string* s, std::uint64_t u, std::int64_t i);
    RecordSax(const Field* fields, int count, Setter set, std::string_view text,
              const std::size_t* read)
        : fields_(fields), count_(count), set_(set), text_(text), read_(read) {}

    std::vector<Rec> out;
    std::string error;

    bool null() override { return scalar(Kind::Null, nullptr, 0, 0); }
    bool boolean(bool) override { return scalar(Kind::Other, nullptr, 0, 0); }
    bool number_integer(number_integer_t v) override { return scalar(Kind::Signed, nullptr, 0, v); }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar(Kind::Unsigned, nullptr, v, 0);
    }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(Kind::Other, nullptr, 0, 0);
    }
    bool string(string_t& v) override { return scalar(Kind::String, &v, 0, 0); }
    bool binary(binary_t&) override { return scalar(Kind::Other, nullptr, 0, 0); }

    bool start_object(std::size_t) override {
        ++depth_;
        if (depth_ == 1) return fail("invalid type: map, expected a sequence");
        if (depth_ == 2) {
            out.emplace_back();
            seen_.reset();
        } else if (depth_ == 3) {
            return known_value_is_compound();
        }
        return true;
    }
    bool end_object() override {
        if (depth_ == 2) {
            // Checked when the record closes, as keys may come in any order.
            for (int f = 0; f < count_; ++f) {
                if (fields_[f].required && !seen_[f]) {
                    return fail(fmt::format("missing field `{}`", fields_[f].key));
                }
            }
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        if (depth_ == 2) return fail("invalid type: sequence, expected a record");
        if (depth_ == 3) return known_value_is_compound();
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Keys of nested objects are ignored: one named like a field must not change `field_`.
        if (depth_ != 2) return true;
        field_ = -1;
        for (int f = 0; f < count_; ++f) {
            if (k == fields_[f].key) {
                field_ = f;
                break;
            }
        }
        if (field_ >= 0) {
            if (seen_[field_]) return fail(fmt::format("duplicate field `{}`", k));
            seen_[field_] = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();  // it says its line and column
        return false;
    }

  private:
    enum class Kind { Null, String, Unsigned, Signed, Other };

    bool fail(std::string e) {
        if (error.empty()) error = std::move(e) + at_line_column(text_, *read_);
        return false;
    }
    bool known_value_is_compound() {
        // `field_` is −1 after an unknown key, so its object or array is accepted and its contents
        // are passed over.
        if (field_ < 0) return true;
        field_ = -1;
        return fail("invalid type: expected a scalar value");
    }
    // Stores a value if it belongs to a known key of the current record. A null is a wrong type
    // even for an optional field: optional means only that the key may be absent.
    bool scalar(Kind kind, std::string* s, std::uint64_t u, std::int64_t i) {
        if (depth_ == 0) return fail("invalid type: expected a sequence");
        if (depth_ == 1) return fail("invalid type: expected a record");
        if (depth_ != 2 || field_ < 0) return true;
        const Field& f = fields_[field_];
        const int which = field_;
        field_ = -1;
        switch (f.want) {
            case Want::Text:
                if (kind != Kind::String) {
                    return fail(fmt::format("invalid type for `{}`: expected a string", f.key));
                }
                set_(out.back(), which, s, 0, 0);
                return true;
            case Want::U32:
                // The reader reports non-negative integers as unsigned and negative ones as
                // signed, so −1 is refused here, as is 128.0, which arrives as a float.
                if (kind != Kind::Unsigned || u > 0xFFFFFFFFull) {
                    return fail(fmt::format("invalid value for `{}`: expected u32", f.key));
                }
                set_(out.back(), which, nullptr, u, 0);
                return true;
            case Want::I64:
                // A non-negative count arrives unsigned and is converted when it fits;
                // 9223372036854775808 is one too many and is refused below.
                if (kind == Kind::Unsigned && u <= static_cast<std::uint64_t>(INT64_MAX)) {
                    set_(out.back(), which, nullptr, 0, static_cast<std::int64_t>(u));
                    return true;
                }
                if (kind != Kind::Signed) {
                    return fail(fmt::format("invalid value for `{}`: expected i64", f.key));
                }
                set_(out.back(), which, nullptr, 0, i);
                return true;
        }
        return true;
    }

    const Field* fields_;
    int count_;
    Setter set_;
    std::string_view text_;
    const std::size_t* read_;  // characters of text_ read so far
    int depth_ = 0;
    int field_ = -1;
    // Indexed by field, so a table can have at most 16 entries.
    std::bitset<16> seen_;
};

// An entry's position is its case number in `set_station`, so the two must change together.
constexpr Field kStationFields[] = {
    {"stationuuid", Want::Text, true}, {"name", Want::Text, true},
    {"url", Want::Text, true},         {"url_resolved", Want::Text, false},
    {"codec", Want::Text, false},      {"bitrate", Want::U32, false},
    {"votes", Want::I64, false},       {"country", Want::Text, false},
    {"tags", Want::Text, false},
};

// `s` is non-null only for `Want::Text` fields, so each case that moves from it must match a text
// entry of the table.
void set_station(Station& st, int f, std::string* s, std::uint64_t u, std::int64_t i) {
    switch (f) {
        case 0:
            st.stationuuid = std::move(*s);
            break;
        case 1:
            st.name = std::move(*s);
            break;
        case 2:
            st.url = std::move(*s);
            break;
        case 3:
            st.url_resolved = std::move(*s);
            break;
        case 4:
            st.codec = std::move(*s);
            break;
        case 5:
            st.bitrate = static_cast<std::uint32_t>(u);
            break;
        case 6:
            st.votes = i;
            break;
        case 7:
            st.country = std::move(*s);
            break;
        case 8:
            st.tags = std::move(*s);
            break;
        default:
            break;
    }
}

constexpr Field kCountryFields[] = {
    {"name", Want::Text, true},
    {"iso_3166_1", Want::Text, true},
    {"stationcount", Want::U32, false},
};

void set_country(Country& c, int f, std::string* s, std::uint64_t u, std::int64_t) {
    switch (f) {
        case 0:
            c.name = std::move(*s);
            break;
        case 1:
            c.iso_3166_1 = std::move(*s);
            break;
        case 2:
            c.stationcount = static_cast<std::uint32_t>(u);
            break;
        default:
            break;
    }
}

template <typename Rec>
util::Result<std::vector<Rec>> parse_records(std::string_view body, const Field* fields, int count,
                                             typename RecordSax<Rec>::Setter set) {
    std::size_t read = 0;
    RecordSax<Rec> sax(fields, count, set, body, &read);
    const CountingIter first(body.data(), body.data(), &read);
    const CountingIter last(body.data() + body.size(), body.data(), nullptr);
    // `first` updates `read` as the reader advances, and `sax` uses it to place its errors. The
    // final `true` makes anything but white space after the array an error.
    const bool ok =
        nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true);
    if (!ok || !sax.error.empty()) {
        return util::err(sax.error.empty() ? std::string("JSON invalide") : sax.error);
    }
    return std::move(sax.out);
}

// Runs `attempt` once more after a failure, whatever its cause, so it must be callable twice. The
// pause blocks the calling thread. When both fail, the message holds both errors.
template <typename F>
auto with_retry(const DirectoryConfig& cfg, const char* what, F attempt) -> decltype(attempt()) {
    auto first = attempt();
    if (first) return first;
    std::this_thread::sleep_for(cfg.retry_pause);
    auto second = attempt();
    if (second) return second;
    return util::err(fmt::format("{} : {} (retry : {})", what, first.error(), second.error()));
}

}  // namespace

// A resolved address of only white space counts as absent. The returned reference points into this
// station.
const std::string& Station::play_url() const {
    return blank(url_resolved) ? url : url_resolved;
}

// A space becomes `+`, and other bytes outside the kept set become `%` and two hex digits, so
// "é&b" in UTF-8 gives `%C3%A9%26b`. The cast to unsigned keeps `c >> 4` within 0 to 15 where
// `char` is signed.
std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

util::Result<std::string> search_url(const DirectoryConfig& cfg, const SearchParams& p) {
    std::string url = cfg.base + "/json/stations/search";
    // Checked before the query is added, so a refused base fails without a request or a retry.
    if (auto ok = net::check_url(url); !ok) return util::err(ok.error());
    url += "?order=votes&reverse=true&hidebroken=true&hls=0";
    const auto opt = [&](const char* key, std::string_view v) {
        // Blank filters are left out; others are trimmed, so " jazz fm " for `name` adds
        // `&name=jazz+fm`.
        if (blank(v)) return;
        url += fmt::format("&{}={}", key, form_encode(trim(v)));
    };
    opt("name", p.name);
    opt("tag", p.tag);
    opt("countrycode", p.countrycode);
    opt("codec", p.codec);
    if (p.bitrate_min && *p.bitrate_min != 0) url += fmt::format("&bitrateMin={}", *p.bitrate_min);
    url += fmt::format("&offset={}&limit={}", p.offset, p.limit);
    return url;
}

// The rules for a path differ from those of `form_encode`: a space becomes `%20`, `*` is escaped
// and `~` is kept. A `/` becomes `%2F`, so the identifier stays one path segment.
std::string play_report_url(const DirectoryConfig& cfg, std::string_view uuid) {
    std::string seg;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : uuid) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            seg += ch;
        } else {
            seg += '%';
            seg += kHex[c >> 4];
            seg += kHex[c & 15];
        }
    }
    return cfg.base + "/json/url/" + seg;
}

util::Result<std::vector<Station>> parse_stations(std::string_view body) {
    return parse_records<Station>(body, kStationFields, std::size(kStationFields), &set_station);
}

util::Result<std::vector<Country>> parse_countries(std::string_view body) {
    return parse_records<Country>(body, kCountryFields, std::size(kCountryFields), &set_country);
}

std::variant<net::Answer, net::Failure> Client::get(const std::string& url) const {
    net::GetOptions opt;
    opt.total_timeout = timeout;
    opt.max_body = max_body;
    // Reads the flag at each call, so a shutdown begun during the request can be seen too.
    opt.cancelled = [] { return SHUTDOWN.load(std::memory_order_acquire); };
    return net::get(url, opt);
}

const Client& client() {
    static const Client shared;  // built once, even when first asked from two threads
    return shared;
}

std::string err_chain(const net::Failure& e) {
    std::string out = e.what;
    for (const auto& cause : e.causes)
        out += " → " + cause;
    return out;
}

// Transport failures, statuses outside 200 to 299 and unreadable bodies each become an error text.
// The parser is chosen at compile time: a type other than `Station` goes to `parse_countries`.
template <typename Rec>
util::Result<std::vector<Rec>> do_get(const Client& c, const std::string& url) {
    auto got = c.get(url);
    if (const auto* f = std::get_if<net::Failure>(&got)) return util::err(err_chain(*f));
    const auto& a = std::get<net::Answer>(got);
    if (a.status < 200 || a.status > 299) {
        return util::err(fmt::format("HTTP {}", net::status_text(a.status)));
    }
    util::Result<std::vector<Rec>> recs = util::err("");
    if constexpr (std::is_same_v<Rec, Station>) {
        recs = parse_stations(a.body);
    } else {
        recs = parse_countries(a.body);
    }
    if (!recs) return util::err(err_chain(net::Failure{"réponse illisible", {recs.error()}}));
    return recs;
}

template util::Result<std::vector<Station>> do_get<Station>(const Client&, const std::string&);
template util::Result<std::vector<Country>> do_get<Country>(const Client&, const std::string&);

util::Result<std::vector<Station>> search_with_retry(const DirectoryConfig& cfg,
                                                     const SearchParams& p) {
    auto url = search_url(cfg, p);
    if (!url) return util::err(url.error());
    return with_retry(cfg, "API search", [&] { return do_get<Station>(cfg.client(), *url); });
}

util::Result<std::vector<Country>> countries_with_retry(const DirectoryConfig& cfg) {
    return with_retry(cfg, "API countries",
                      [&] { return do_get<Country>(cfg.client(), cfg.base + "/json/countries"); });
}

// Makes a single attempt and holds the calling thread until it ends.
void report_play(const DirectoryConfig& cfg, std::string_view uuid) {
    (void)cfg.client().get(play_report_url(cfg, uuid));
}

// Bytes to load ahead for `secs` seconds, from 65,536 up to 32 MiB. A kilobit counts as 1,024
// bits, hence 128 bytes, and an absent or zero rate counts as 128. At 128 kbps that is 16,384
// bytes a second, raised to the floor of 65,536, so 10 seconds give 655,360. Above 512 kbps the
// floor has no effect.
std::uint64_t prefetch_bytes(std::optional<std::uint32_t> kbps, float secs) {
    std::uint64_t rate = kbps && *kbps != 0 ? *kbps : 128;
    const std::uint64_t per_sec = std::max<std::uint64_t>(128 * rate, 65536);
    const auto whole =
        std::max<std::uint64_t>(util::sat_cast<std::uint64_t>(std::isnan(secs) ? 1.0 : secs), 1);
    // Saturating product, then the cap on outside values.
    const std::uint64_t cap = 32ull * 1024 * 1024;
    // Dividing the cap tests the product without computing it, which could overflow for a huge
    // duration. At 65,536 bytes a second, the cap is reached at 512 seconds.
    if (whole != 0 && per_sec > cap / whole) return cap;
    return std::min(per_sec * whole, cap);
}

// Derives a repeatable identifier with the 64-bit FNV-1a hash: each byte is xored in, then the
// value is multiplied, wrapping modulo 2^64. The text is `local-` and 16 hex digits, zeros in
// front included. Bytes are hashed as given, so addresses that differ only in letter case are
// different inputs.
std::string local_uuid(std::string_view address) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : address) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return fmt::format("local-{:016x}", h);
}

}  // namespace radio
