/*
 * Parses JSON into an ordered tree under stricter rules than the library's own, and prepares
 * floats for output. parse_strict checks the raw bytes first, then lets the library send parse
 * events to StrictSax, which attaches each value to the container on top of its stack. An event
 * method that returns false stops the parse, and the first message recorded becomes the caller's
 * error.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace util {
namespace {

using Json = nlohmann::ordered_json;

// Builds the value like nlohmann's DOM parser, but refuses duplicate keys and deep nesting.
class StrictSax : public nlohmann::json_sax<Json> {
  public:
    explicit StrictSax(int max_depth) : max_depth_(max_depth) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(v)); }
    bool binary(binary_t&) override { return fail("valeur binaire"); }

    bool start_object(std::size_t) override {
        if (!open(Json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        // There is one key set per open object, so {"a":{"a":1}} is accepted while {"a":1,"a":2}
        // is refused.
        if (!keys_.back().insert(k).second) return fail("clé en double : " + k);
        // A single pending key is enough: its value comes as the next event and is placed before
        // any nested key can overwrite it.
        key_ = k;
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t pos, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        return fail("JSON invalide à l'octet " + std::to_string(pos) + " : " + ex.what());
    }

    Json root;
    std::string error;

  private:
    bool fail(std::string e) {
        if (error.empty()) error = std::move(e);
        return false;
    }
    // The returned pointer stays valid while the new container is open, because its parent
    // receives no further element until that container is closed.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        top[key_] = std::move(v);
        return &top[key_];
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json v) {
        // Only containers count towards the depth. With a limit of 2, [[1]] passes and the third
        // bracket of [[[1]]] is refused.
        if (static_cast<int>(stack_.size()) >= max_depth_) return fail("imbrication trop profonde");
        stack_.push_back(place(std::move(v)));
        return true;
    }

    int max_depth_;
    std::vector<Json*> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string key_;
};

}  // namespace

Result<nlohmann::ordered_json> parse_strict(std::string_view text, int max_depth) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return err("JSON invalide : marque d'ordre des octets en tête");
    if (!is_utf8(text)) return err("JSON invalide : UTF-8 incorrect");
    StrictSax sax(max_depth);
    bool ok =
        Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                        /*strict=*/true);
    if (!ok) return err(sax.error.empty() ? std::string("JSON invalide") : sax.error);
    // A member is not moved implicitly on return; without std::move the whole tree would be
    // copied.
    return std::move(sax.root);
}

double f32_for_json(float f) {
    if (!std::isfinite(f)) return f;
    char buf[64];
    // The float overload gives the fewest digits that read back as the same float. 0.1f becomes
    // "0.1", which strtod then reads as the double 0.1.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    *r.ptr = 0;
    return std::strtod(buf, nullptr);
}

}  // namespace util
