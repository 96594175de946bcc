// The pure parts of the web server: the client's files and the JSON answers.

#include <nlohmann/json.hpp>

#include "websrv.h"

namespace websrv {

namespace fs = std::filesystem;

std::string_view mime_for(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name without a dot is compared whole, so "html" alone counts as HTML, while "a.HTML" falls
    // through to the generic type.
    const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js") return "text/javascript";
    if (ext == "wasm") return "application/wasm";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    return "application/octet-stream";
}

namespace {
// Only a view: the text must outlive the reply that carries it, as the constant refusal texts do.
std::span<const std::uint8_t> text_bytes(std::string_view t) {
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
}  // namespace

FileReply serve_file(std::string_view target) {
    // The query goes first, so nothing in it reaches the checks below: "//app.js?v=../2" becomes
    // "app.js", and "/?x" becomes index.html.
    auto path = target.substr(0, target.find('?'));
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    const std::string_view name = path.empty() ? std::string_view("index.html") : path;
    for (std::size_t at = 0;;) {
        const auto slash = name.find('/', at);
        // Whole segments are compared: "a/../b" is refused, "a..b" is not. For the last segment
        // the length is npos, which takes the rest of the name.
        if (name.substr(at, slash == std::string_view::npos ? slash : slash - at) == "..") {
            return {403, kPlainText, text_bytes(kForbidden)};
        }
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    // The name is only looked up among the embedded files, never opened on disk, and the body
    // points at the asset's own bytes.
    for (const auto& a : assets()) {
        if (a.name == name) return {200, mime_for(a.name), a.bytes};
    }
    return {404, kPlainText, text_bytes(kNotFound)};
}

namespace {

using Json = nlohmann::json;  // std::map: keys in ascending byte order

// An absent tag stays in the answer as null, so its key is present either way.
Json opt_text(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}
// A tag gain is a 32-bit value written with the digits of its 64-bit widening.
Json opt_gain(const std::optional<float>& g) {
    // A gain of 0.1f is written as 0.10000000149011612.
    return g ? Json(static_cast<double>(*g)) : Json(nullptr);
}

// The last component of a path ("" when it has none, or ends in "..").
std::string last_component(std::string_view p) {
    // Trailing slashes are ignored, so "/a/b/" gives "b"; a lone "/" is kept here and yields an
    // empty name below.
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const auto slash = p.rfind('/');
    auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name == ".." || name == "/") return {};
    return std::string(name);
}

// Compact; text that is not valid UTF-8 gets replacement characters rather than failing.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string playlist_json(std::span<const std::string> list) {
    Json arr = Json::array();
    for (const auto& p : list) {
        // Tags are read again for each entry on every call, so the cost grows with the list; an
        // empty list gives "[]".
        const auto tags = loudness::file_tags(fs::path(p));
        arr.push_back(Json{{"album", opt_text(tags.album)},
                           {"name", last_component(p)},
                           {"path", p},
                           {"rg_album", opt_gain(tags.rg_album)},
                           {"rg_track", opt_gain(tags.rg_track)}});
    }
    return dump(arr);
}

std::string loudness_json(const loudness::TagsMeta& tags, const loudness::Loudness& l,
                          bool measured, bool library_open) {
    Json j{{"album", opt_text(tags.album)},
           {"integrated", l.integrated},
           {"rg_album", opt_gain(tags.rg_album)},
           {"rg_track", opt_gain(tags.rg_track)},
           {"source", measured ? "measured" : "library"},
           {"true_peak", l.true_peak}};
    // The key appears only in this case; a client must take its absence as an open library.
    if (!library_open) j["library"] = false;
    return dump(j);
}

}  // namespace websrv
