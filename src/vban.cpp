#include "vban.h"

#include <arpa/inet.h>

#include <cctype>

#include <charconv>
#include <cstring>
#include <optional>

namespace vban {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<Target> parse_socket_addr(std::string_view s) {
    Target t;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string host(s.substr(1, close - 1));
        auto port = parse_port(s.substr(close + 2));
        if (!port || host.find('%') != std::string::npos ||
            inet_pton(AF_INET6, host.c_str(), t.addr.data()) != 1)
            return std::nullopt;
        t.v6 = true;
        t.port = *port;
        t.text = "[" + host + "]:" + std::to_string(*port);
        return t;
    }
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(s.substr(0, colon));
    auto port = parse_port(s.substr(colon + 1));
    if (!port || host.find(':') != std::string::npos ||
        inet_pton(AF_INET, host.c_str(), t.addr.data()) != 1)
        return std::nullopt;
    t.port = *port;
    t.text = host + ":" + std::to_string(*port);
    return t;
}

}  // namespace

std::pair<std::vector<Target>, std::vector<std::string>> parse_targets(std::string_view text,
                                                                       uint16_t default_port) {
    std::vector<Target> ok;
    std::vector<std::string> rejected;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        if (auto t = parse_socket_addr(piece)) {
            ok.push_back(std::move(*t));
            continue;
        }
        std::string with_port = std::string(piece) + ":" + std::to_string(default_port);
        if (auto t = parse_socket_addr(with_port))
            ok.push_back(std::move(*t));
        else
            rejected.emplace_back(piece);
    }
    return {std::move(ok), std::move(rejected)};
}

}  // namespace vban
