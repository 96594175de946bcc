#pragma once
// VBAN network output: the sender's settings and the parsing of the destination list.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <array>

namespace vban {

// One destination: an IPv4 or IPv6 socket address.
struct Target {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};  // network order; the first 4 bytes for IPv4
    uint16_t port = 0;
    std::string text;  // as written back ("1.2.3.4:6980", "[::1]:6980")
};

struct VbanConfig {
    std::vector<Target> targets;
    std::string stream_name;  // at most 16 characters
    uint32_t sample_rate = 48000;
    uint16_t port = 6980;
};

// Splits the text at commas, trims each piece and skips empty ones; a piece is a socket
// address with a port, else the piece with ":port" appended; what fails both is rejected.
// No name lookup.
std::pair<std::vector<Target>, std::vector<std::string>> parse_targets(std::string_view text,
                                                                       uint16_t default_port);

}  // namespace vban
