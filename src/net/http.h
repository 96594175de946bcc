#pragma once
// The HTTP client over libcurl: one easy handle per request, http and https only (redirects
// included), TLS always verified against the system's trust store, user agent "Kavri/0.7".
// curl_global_init runs in main before any thread starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace net {

inline constexpr const char* kUserAgent = "Kavri/0.7";

// The standard reason phrase of a status code; empty for an unknown code.
std::string_view reason_phrase(long status);
// "404 Not Found"; the number alone for an unknown code.
std::string status_text(long status);

// The address with any "user:password@" hidden, for log lines.
std::string redact(std::string_view url);

// Ok when the address is an absolute http or https URL (no scheme is guessed).
util::Status check_url(std::string_view url);

// ---- Whole answers (the station directory)

struct GetOptions {
    std::chrono::milliseconds total_timeout{20000};
    std::size_t max_body = 16 * 1024 * 1024;
    // Polled at least once a second: true abandons the request.
    std::function<bool()> cancelled;
};

struct Answer {
    long status = 0;
    std::string body;
};

// A failure and the failures that caused it, outermost first.
struct Failure {
    std::string what;
    std::vector<std::string> causes;
};

// GET, following redirects. A transport failure gives libcurl's description, with its detail
// as the cause when that adds something; a body over max_body fails with
// "réponse trop volumineuse (plus de {} o)". The status is not judged here.
std::variant<Answer, Failure> get(const std::string& url, const GetOptions& opt = {});

// ---- Streams

struct StreamOptions {
    std::chrono::milliseconds connect_timeout{20000};
    // Longest wait for the response headers once connected (a silent server).
    std::chrono::milliseconds response_timeout{20000};
};

struct StreamHandlers {
    // The final response's status and its "icy-metaint" header (none when absent, 0 or not a
    // number). False stops the transfer.
    std::function<bool(long status, std::optional<std::uint64_t> metaint)> on_response;
    // A piece of the body. False stops the transfer.
    std::function<bool(std::span<const std::uint8_t>)> on_data;
    // Polled at least once a second: true stops the transfer.
    std::function<bool()> cancelled;
};

struct StreamEnd {
    bool responded = false;  // on_response was called
    bool stopped = false;    // a handler stopped the transfer
    // A transport failure (none: the body ended normally or a handler stopped it).
    std::optional<std::string> error;
};

// GET with "Icy-MetaData: 1" on the calling thread, until the body ends, fails or a handler
// stops it. No total time-out.
StreamEnd stream_get(const std::string& url, const StreamHandlers& h,
                     const StreamOptions& opt = {});

}  // namespace net
