#pragma once
// What the playlist keeps about a radio entry's station, and its text form in the state
// file: "radio:" followed by compact JSON with the keys in a fixed order.

#include <cstdint>
#include <string>
#include <string_view>

#include "radio/directory.h"
#include "util/result.h"

namespace radio {

enum class RadioStatus { Unknown, Working, Broken };

inline constexpr std::string_view kRadioPrefix = "radio:";

struct RadioMeta {
    std::string uuid;
    std::string name;
    std::string url;
    std::string codec;
    std::uint32_t bitrate = 0;
    std::string country;
    std::string tags;
    RadioStatus status = RadioStatus::Unknown;

    static RadioMeta from_station(const Station& s);
    Station to_station() const;
    // {"uuid":…,"name":…,"url":…,"codec":…,"bitrate":…,"country":…,"tags":…,"status":…}
    std::string to_json() const;
    // Exactly one object (white space around it only); "name" and "url" required; unknown
    // keys skipped; a wrong type, a bitrate outside u32, an unknown status or a key given
    // twice fails.
    static util::Result<RadioMeta> from_json(std::string_view text);
    bool operator==(const RadioMeta&) const = default;
};

const char* status_name(RadioStatus s);

}  // namespace radio
