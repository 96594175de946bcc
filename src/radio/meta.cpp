/*
 * Converts a station to and from the smaller record kept as JSON text, which adds a playback
 * status. Writing and reading must agree on the key names and on the three status words, which
 * status_name produces and from_json compares against. Reading checks each known key's type and
 * stops at the first problem with an error, so a caller gets a complete record or none.
 */
#include "radio/meta.h"

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace radio {

const char* status_name(RadioStatus s) {
    switch (s) {
        case RadioStatus::Working:
            return "Working";
        case RadioStatus::Broken:
            return "Broken";
        case RadioStatus::Unknown:
            break;
    }
    return "Unknown";
}

// The address is settled here by play_url(), and votes are not carried over. A station rebuilt by
// to_station therefore has 0 votes and an empty url_resolved, and its play_url() falls back to the
// stored url.
RadioMeta RadioMeta::from_station(const Station& s) {
    return RadioMeta{s.stationuuid, s.name,    s.play_url(), s.codec,
                     s.bitrate,     s.country, s.tags,       RadioStatus::Unknown};
}

Station RadioMeta::to_station() const {
    Station s;
    s.stationuuid = uuid;
    s.name = name;
    s.url = url;
    s.codec = codec;
    s.bitrate = bitrate;
    s.country = country;
    s.tags = tags;
    return s;
}

std::string RadioMeta::to_json() const {
    nlohmann::ordered_json j;
    j["uuid"] = uuid;
    j["name"] = name;
    j["url"] = url;
    j["codec"] = codec;
    j["bitrate"] = bitrate;
    j["country"] = country;
    j["tags"] = tags;
    j["status"] = status_name(status);
    // Invalid UTF-8 (from a tampered store) is replaced rather than failing the save.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Only name and url are required; other absent keys leave the member's default, and unknown keys
// are ignored. A null is not an absent key: it fails the type check.
util::Result<RadioMeta> RadioMeta::from_json(std::string_view text) {
    auto parsed = util::parse_strict(text, 16);
    if (!parsed) return util::err(parsed.error());
    const auto& j = *parsed;
    if (!j.is_object()) return util::err("objet attendu");
    RadioMeta m;
    const auto text_field = [&](const char* key, std::string& out, bool required) -> util::Status {
        auto it = j.find(key);
        if (it == j.end()) {
            if (required) return util::err(std::string("champ manquant : ") + key);
            return {};
        }
        if (!it->is_string()) return util::err(std::string("type invalide : ") + key);
        out = it->get<std::string>();
        return {};
    };
    // The first entry spells out the tuple type for the others. Their order decides which error is
    // reported: with both name and url missing, the message names "name".
    for (auto [key, out, req] : {std::tuple{"uuid", &m.uuid, false},
                                 {"name", &m.name, true},
                                 {"url", &m.url, true},
                                 {"codec", &m.codec, false},
                                 {"country", &m.country, false},
                                 {"tags", &m.tags, false}}) {
        if (auto s = text_field(key, *out, req); !s) return util::err(s.error());
    }
    if (auto it = j.find("bitrate"); it != j.end()) {
        // The range is tested on the 64-bit value, before narrowing: 4294967295 passes and
        // 4294967296 is refused. Negative numbers and fractions such as 128.0 are refused too, as
        // they are not parsed as unsigned.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) {
            return util::err("type invalide : bitrate");
        }
        m.bitrate = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto it = j.find("status"); it != j.end()) {
        if (!it->is_string()) return util::err("type invalide : status");
        const auto& s = it->get_ref<const std::string&>();
        if (s == "Unknown") {
            m.status = RadioStatus::Unknown;
        } else if (s == "Working") {
            m.status = RadioStatus::Working;
        } else if (s == "Broken") {
            m.status = RadioStatus::Broken;
        } else {
            return util::err("statut inconnu");
        }
    }
    return m;
}

}  // namespace radio
