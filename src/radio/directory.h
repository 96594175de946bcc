#pragma once
// The station directory: its records, the search query, strict reading of its answers, and
// the requests the radio window makes (search, countries, play report) with their one retry.

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http.h"
#include "util/result.h"

namespace radio {

// The public directory the program talks to; tests point it at a local fake.
inline constexpr const char* kDefaultDirectoryBase = "https://de1.api.radio-browser.info";

// The HTTP client of the directory's requests: user agent "Kavri/0.7", a total time-out per
// request (connection, headers and body together) and a cap on the answer's size. Safe to use
// from several threads at once.
struct Client {
    std::chrono::milliseconds timeout{20000};
    std::size_t max_body = 16 * 1024 * 1024;

    // GET of a whole answer; abandoned when the application shuts down.
    std::variant<net::Answer, net::Failure> get(const std::string& url) const;
};

// The program's directory client, built at its first use and kept until exit.
const Client& client();

struct DirectoryConfig {
    std::string base = kDefaultDirectoryBase;  // no trailing slash
    std::chrono::milliseconds retry_pause{500};
    // Tests give their own; none means the program's client().
    std::shared_ptr<const Client> http;
    const Client& client() const { return http ? *http : radio::client(); }
};

struct Station {
    std::string stationuuid;
    std::string name;
    std::string url;
    std::string url_resolved;
    std::string codec;
    std::uint32_t bitrate = 0;
    std::int64_t votes = 0;
    std::string country;
    std::string tags;

    // url_resolved when it is not blank (untrimmed), else url.
    const std::string& play_url() const;
    bool operator==(const Station&) const = default;
};

struct Country {
    std::string name;
    std::string iso_3166_1;
    std::uint32_t stationcount = 0;
    bool operator==(const Country&) const = default;
};

struct SearchParams {
    std::string name;
    std::string tag;
    std::string countrycode;
    std::string codec;
    std::optional<std::uint32_t> bitrate_min;
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;
};

// application/x-www-form-urlencoded: A–Z a–z 0–9 * - . _ kept, space as "+", the rest %XX.
std::string form_encode(std::string_view s);
// The search address with its pairs in their fixed order.
util::Result<std::string> search_url(const DirectoryConfig& cfg, const SearchParams& p);
// The play report's address: the uuid percent-encoded as one path segment.
std::string play_report_url(const DirectoryConfig& cfg, std::string_view uuid);

// Strict readers of the directory's JSON arrays: a missing required key, a null or a value of
// the wrong type, or a known key given twice fails the whole answer.
util::Result<std::vector<Station>> parse_stations(std::string_view body);
util::Result<std::vector<Country>> parse_countries(std::string_view body);

// A failure's text: its description, then " → " and each cause in turn.
std::string err_chain(const net::Failure& e);

// GET and read an array of records (Station or Country): "HTTP 503 Service Unavailable" for a
// status outside 2xx; transport failures and unreadable answers chained by err_chain.
template <typename Rec>
util::Result<std::vector<Rec>> do_get(const Client& client, const std::string& url);

// The tasks' bodies (blocking): one retry after the pause, "API search : e1 (retry : e2)".
util::Result<std::vector<Station>> search_with_retry(const DirectoryConfig& cfg,
                                                     const SearchParams& p);
util::Result<std::vector<Country>> countries_with_retry(const DirectoryConfig& cfg);
// Reports a play; the answer is ignored.
void report_play(const DirectoryConfig& cfg, std::string_view uuid);

// "local-" and the 16 hex digits of the address's 64-bit FNV-1a hash.
std::string local_uuid(std::string_view address);

}  // namespace radio
