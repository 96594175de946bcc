/*
 * Turns the saved state into JSON text and back. On the way in, read_state waits for queued saves,
 * loads the file and hands its text to parse_state, which looks up a reader for each key; a wrong
 * value throws Bad, which parse_state turns into an error result. On the way out, dump_state
 * writes the same keys. Reading checks JSON types and integer ranges only: the values stay as
 * saved until Settings::restored passes the settings through their rules. Reader, writer and
 * restore step all expand KAVRI_SETTINGS, so a setting added to that table reaches all three.
 */
#include "ui/state.h"

#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "dlog.h"
#include "pools.h"
#include "ui/playlist.h"
#include "util/file_writer.h"
#include "util/fs.h"
#include "util/json.h"

namespace ui {
namespace {

using Json = nlohmann::ordered_json;

// Carries a message from the nested readers up to parse_state, which catches it by this exact
// type. It does not derive from std::exception, so a handler for that would miss it.
struct Bad {
    std::string what;
};

[[noreturn]] void bad(std::string_view key, std::string_view what) {
    throw Bad{fmt::format("« {} » : {}", key, what)};
}

std::uint64_t get_u64(const Json& j, std::string_view key, std::uint64_t max) {
    // Holds only for a non-negative integer: -1 and 3.0 are both refused, not converted.
    if (!j.is_number_unsigned()) bad(key, "entier positif attendu");
    auto v = j.get<std::uint64_t>();
    if (v > max) bad(key, "hors limites");
    return v;
}

template <typename T>
T get_uint(const Json& j, std::string_view key) {
    // The limit is the target type's own maximum, so the cast never loses bits: for a 16-bit
    // unsigned type 65535 passes and 65536 is refused.
    return static_cast<T>(get_u64(j, key, std::numeric_limits<T>::max()));
}

std::optional<std::uint64_t> get_opt_idx(const Json& j, std::string_view key) {
    if (j.is_null()) return std::nullopt;
    // Limited to what size_t holds, because restored indices address in-memory lists. Whether the
    // index falls inside the playlist is not checked here; App::restore_from does that.
    return get_u64(j, key, std::numeric_limits<size_t>::max());
}

double get_f64(const Json& j, std::string_view key) {
    if (!j.is_number()) bad(key, "nombre attendu");
    return j.get<double>();
}

float get_f32(const Json& j, std::string_view key) {
    return static_cast<float>(get_f64(j, key));
}

bool get_bool(const Json& j, std::string_view key) {
    if (!j.is_boolean()) bad(key, "booléen attendu");
    return j.get<bool>();
}

std::string get_text(const Json& j, std::string_view key) {
    if (!j.is_string()) bad(key, "texte attendu");
    return j.get<std::string>();
}

std::optional<std::string> get_opt_text(const Json& j, std::string_view key) {
    if (j.is_null()) return std::nullopt;
    return get_text(j, key);
}

// One element that is not a number refuses the whole list. The length is not checked, since
// accepted lengths differ per scene and are tested when the state is restored.
FloatList get_floats(const Json& j, std::string_view key) {
    if (!j.is_array()) bad(key, "liste de nombres attendue");
    FloatList out;
    out.reserve(j.size());
    for (const auto& v : j)
        out.push_back(get_f32(v, key));
    return out;
}

std::optional<FloatList> get_opt_floats(const Json& j, std::string_view key) {
    if (j.is_null()) return std::nullopt;
    return get_floats(j, key);
}

// Null is accepted at two levels: for the whole value, giving no presets at all, and for a single
// slot, so [null, [..], null] gives three slots with only the middle one filled.
std::optional<PresetSlots> get_presets(const Json& j, std::string_view key) {
    if (j.is_null()) return std::nullopt;
    if (!j.is_array() || j.size() != 3) bad(key, "trois emplacements attendus");
    PresetSlots slots;
    for (size_t k = 0; k < 3; ++k)
        slots[k] = get_opt_floats(j[k], key);
    return slots;
}

// A setting's value read with the JSON type of its C++ type.
template <typename T>
void read_value(const Json& j, std::string_view key, T& out) {
    // This test must come before the integral one: bool is an integral type too, and would
    // otherwise go to get_uint, which refuses true and false.
    if constexpr (std::is_same_v<T, bool>) {
        out = get_bool(j, key);
    } else if constexpr (std::is_same_v<T, float>) {
        out = get_f32(j, key);
    } else if constexpr (std::is_same_v<T, double>) {
        out = get_f64(j, key);
    } else if constexpr (std::is_integral_v<T>) {
        out = get_uint<T>(j, key);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = get_text(j, key);
    } else if constexpr (std::is_same_v<T, OptText>) {
        out = get_opt_text(j, key);
    } else if constexpr (std::is_same_v<T, OptPath>) {
        auto text = get_opt_text(j, key);
        out = text ? OptPath(*text) : std::nullopt;
    } else {
        // The condition depends on T, so it stops the build only when a setting has a type that
        // none of the branches handles.
        static_assert(std::is_same_v<T, FloatList>, "a setting type without a JSON form");
        out = get_floats(j, key);
    }
}

using Reader = std::function<void(SavedState&, const Json&)>;

// Maps each key to the function that stores its value in the record. The table is built on the
// first call and then shared read-only; its string_view keys point at string literals, which live
// as long as the program.
const std::unordered_map<std::string_view, Reader>& readers() {
    // clang-format off
    static const std::unordered_map<std::string_view, Reader> table{
        {"tracks", [](SavedState& s, const Json& j) {
            if (!j.is_array()) bad("tracks", "liste de textes attendue");
            s.tracks.reserve(j.size());
            for (const auto& t : j) s.tracks.push_back(get_text(t, "tracks"));
        }},
        {"current", [](SavedState& s, const Json& j) { s.current = get_opt_idx(j, "current"); }},
        {"selected", [](SavedState& s, const Json& j) { s.selected = get_opt_idx(j, "selected"); }},
        {"copper_mode", [](SavedState& s, const Json& j) { s.copper_mode = get_opt_idx(j, "copper_mode"); }},
        {"copper_v", [](SavedState& s, const Json& j) { s.copper_v = get_uint<std::uint32_t>(j, "copper_v"); }},
        {"q3", [](SavedState& s, const Json& j) { s.q3 = get_opt_floats(j, "q3"); }},
        {"q3_presets", [](SavedState& s, const Json& j) { s.q3_presets = get_presets(j, "q3_presets"); }},
        {"s2", [](SavedState& s, const Json& j) { s.s2 = get_opt_floats(j, "s2"); }},
        {"s2_presets", [](SavedState& s, const Json& j) { s.s2_presets = get_presets(j, "s2_presets"); }},
        {"s3", [](SavedState& s, const Json& j) { s.s3 = get_opt_floats(j, "s3"); }},
        {"s3_presets", [](SavedState& s, const Json& j) { s.s3_presets = get_presets(j, "s3_presets"); }},
        {"l2", [](SavedState& s, const Json& j) { s.l2 = get_opt_floats(j, "l2"); }},
        {"l2_presets", [](SavedState& s, const Json& j) { s.l2_presets = get_presets(j, "l2_presets"); }},
#define KAVRI_SETTING_READER(type, key, first, rule) \
        {#key, [](SavedState& s, const Json& j) { read_value(j, #key, s.key); }},
        KAVRI_SETTINGS(KAVRI_SETTING_READER)
#undef KAVRI_SETTING_READER
        {"theme", [](SavedState& s, const Json& j) {
            auto t = theme_from_json(j);
            if (!t) bad("theme", t.error());
            s.theme = std::move(*t);
        }},
    };
    // clang-format on
    return table;
}

// The float as written: its shortest form, or the fallback when it is not finite.
double f32(float v, float fallback) {
    // The replacement matters for reading back: JSON has no NaN or infinity, the library would
    // write null, and get_f32 refuses null, which would make the whole file unreadable.
    return util::f32_for_json(std::isfinite(v) ? v : fallback);
}
double f64(double v, double fallback) {
    return std::isfinite(v) ? v : fallback;
}

// Each position has its own fallback, taken at the same index in `defaults`; positions past its
// end fall back to 0.
Json floats(const FloatList& v, std::span<const float> defaults) {
    Json a = Json::array();
    for (size_t k = 0; k < v.size(); ++k)
        a.push_back(f32(v[k], k < defaults.size() ? defaults[k] : 0.0f));
    return a;
}

Json opt_floats(const std::optional<FloatList>& v, std::span<const float> defaults) {
    return v ? floats(*v, defaults) : Json(nullptr);
}

// No presets gives null, while three empty slots give [null, null, null]; get_presets reads the
// two back as distinct values.
Json presets(const std::optional<PresetSlots>& p, std::span<const float> defaults) {
    if (!p) return nullptr;
    Json a = Json::array();
    for (const auto& slot : *p)
        a.push_back(opt_floats(slot, defaults));
    return a;
}

Json opt_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A setting's JSON form; a float that is not finite is written as the setting's default.
template <typename T>
Json write_value(const T& v, const T& fallback) {
    if constexpr (std::is_same_v<T, float>) {
        return f32(v, fallback);
    } else if constexpr (std::is_same_v<T, double>) {
        return f64(v, fallback);
    } else if constexpr (std::is_same_v<T, OptText>) {
        return opt_text(v);
    } else if constexpr (std::is_same_v<T, OptPath>) {
        return v ? Json(lossy_text(*v)) : Json(nullptr);
    } else if constexpr (std::is_same_v<T, FloatList>) {
        // No per-position defaults are passed, so a non-finite element becomes 0 and not the
        // matching element of `fallback`.
        return floats(v, {});
    } else {
        return Json(v);
    }
}

// A JSON string as the pretty writer escapes it (UTF-8 kept as is; the text is valid UTF-8).
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20`
        // test below, and so be escaped as a control character.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::optional<std::filesystem::path> playlist_file() {
    auto dir = dlog::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "playlist.json";
}

std::filesystem::path set_aside_path(const std::filesystem::path& state_file) {
    auto p = state_file;
    // `+=` extends the file name itself, giving playlist.json.bad in the same folder; `/=` would
    // name an entry below it.
    p += ".bad";
    return p;
}

std::filesystem::path prev_path(const std::filesystem::path& state_file) {
    auto p = state_file;
    p += ".prev";
    return p;
}

std::string default_vban_name() {
    return "Kavri";
}

util::Result<SavedState> parse_state(std::string_view text) {
    auto doc = util::parse_strict(text);
    if (!doc) return util::err(doc.error());
    const Json& root = *doc;
    if (!root.is_object()) return util::err("état : objet JSON attendu");
    SavedState s;
    // Set before the readers run, so it stays only when the text gives no value of its own.
    s.norm_threads = default_norm_threads();
    bool has_tracks = false;
    const auto& table = readers();
    try {
        for (const auto& [key, value] : root.items()) {
            auto it = table.find(key);
            if (it == table.end()) continue;
            it->second(s, value);
            if (key == "tracks") has_tracks = true;
        }
    } catch (const Bad& b) {
        // The record may be half filled at this point; it is dropped, so callers get a complete
        // state or an error.
        return util::err(b.what);
    }
    // A flag is needed because an empty `tracks` list is valid and leaves the record looking the
    // same as a missing key.
    if (!has_tracks) return util::err("état : clé « tracks » absente");
    return s;
}

std::string dump_state(const SavedState& s) {
    const Settings d;
    // The playlist is written by hand (it is most of the file); the other keys go through
    // the JSON writer, and the two are joined in key order.
    Json o = Json::object();
    // The JSON type keeps insertion order, so the order of these assignments is the order of keys
    // in the file.
    if (s.current) o["current"] = *s.current;
    if (s.selected) o["selected"] = *s.selected;
    o["copper_mode"] = s.copper_mode ? Json(*s.copper_mode) : Json(nullptr);
    o["copper_v"] = s.copper_v;
    o["q3"] = opt_floats(s.q3, kQ3Default);
    o["q3_presets"] = presets(s.q3_presets, kQ3Default);
    o["s2"] = opt_floats(s.s2, kS2Default);
    o["s2_presets"] = presets(s.s2_presets, kS2Default);
    o["s3"] = opt_floats(s.s3, kS3Default);
    o["s3_presets"] = presets(s.s3_presets, kS3Default);
    o["l2"] = opt_floats(s.l2, kL2Default);
    o["l2_presets"] = presets(s.l2_presets, kL2Default);
#define KAVRI_SETTING_WRITER(type, key, first, rule) o[#key] = write_value(s.key, d.key);
    KAVRI_SETTINGS(KAVRI_SETTING_WRITER)
#undef KAVRI_SETTING_WRITER
    o["theme"] = theme_to_json(s.theme);
    // The library throws on text that is not valid UTF-8; App::save_state catches that and gives
    // up the save, leaving the file as it was.
    std::string rest = o.dump(2);  // "{\n  \"current\"…"
    std::string out;
    size_t bytes = 0;
    // The 8 covers four spaces of indent, two quotes, a comma and a newline. Escapes can exceed
    // it, which costs only a reallocation.
    for (const auto& t : s.tracks)
        bytes += t.size() + 8;
    out.reserve(rest.size() + bytes + 32);
    out += "{\n  \"tracks\": [";
    for (size_t k = 0; k < s.tracks.size(); ++k) {
        out += k == 0 ? "\n    " : ",\n    ";
        append_json_string(out, s.tracks[k]);
    }
    out += s.tracks.empty() ? "],\n" : "\n  ],\n";
    // Skips the "{\n" that opens `rest`, since `out` already has its own. A key always follows the
    // comma written above, because `copper_mode` is written even when it is null.
    out.append(rest, 2, std::string::npos);
    return out;
}

// Starts from the defaults and replaces each setting with its rule's result, leaving the raw
// record untouched. Called on a SavedState, it returns the settings part alone.
Settings Settings::restored() const {
    Settings out;
#define KAVRI_SETTING_RESTORE(type, key, first, rule) out.key = rule(key);
    KAVRI_SETTINGS(KAVRI_SETTING_RESTORE)
#undef KAVRI_SETTING_RESTORE
    return out;
}

std::uint32_t restore::worker_count(std::uint32_t v) {
    // A saved 0 becomes 1. std::clamp requires the upper bound not to be below the lower, so
    // max_norm_threads() must return at least 1.
    return std::clamp<std::uint32_t>(v, 1, max_norm_threads());
}

// Gives three outcomes: a state; `unreadable` with an error; or neither, when there is no file
// yet. App::restore_state sets the file aside only in the second case, so a first start must not
// raise the flag.
StateRead read_state() {
    StateRead r;
    auto path = playlist_file();
    if (!path) return r;
    // The file as the last save left it, saves still queued included.
    util::file_writer().flush();
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return r;
    auto text = util::read_file(*path);
    if (!text) {
        r.unreadable = true;
        r.error = text.error();
        return r;
    }
    auto s = parse_state(*text);
    if (!s) {
        r.unreadable = true;
        r.error = s.error();
        return r;
    }
    r.state = std::move(*s);
    return r;
}

std::optional<std::string> saved_local_out() {
    auto r = read_state();
    if (!r.state || r.state->vban_enabled) return std::nullopt;
    return r.state->local_out;
}

float saved_ui_scale() {
    auto r = read_state();
    // Goes through restored() so the window is made with the same value that App::restore_from
    // later puts in the settings, not the raw number from the file.
    return r.state ? r.state->restored().ui_scale : Settings{}.ui_scale;
}

// Counts UTF-8 code points, not bytes, so a cut never splits one. With "é1" and n = 1, the first
// byte is taken, the continuation byte 0xA9 matches the 10xxxxxx pattern and is taken too, and the
// result is the two bytes of "é". A text shorter than n comes back whole.
std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            ++i;
    }
    return std::string(s.substr(0, i));
}

}  // namespace ui
