/*
 * Runs HTTP requests through libcurl, blocking the calling thread until the transfer ends. get
 * collects a size-limited body, while stream_get hands the response and its data to the caller's
 * handlers as they arrive. Both refuse a bad URL first, then take a handle with the common
 * settings from make_easy. During a stream the header, body and progress callbacks share one
 * StreamState, through which they also tell stream_get why they broke off. An HTTP error status is
 * not a failure here: it reaches the caller like any other status.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace net {

namespace {

struct EasyCloser {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyCloser>;

struct SlistCloser {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistCloser>;

// The settings every request shares.
Easy make_easy(const std::string& url, char* errbuf) {
    // On a null handle errbuf is left unwritten. Otherwise libcurl keeps the pointer, so the
    // buffer must hold CURL_ERROR_SIZE bytes and outlive the handle.
    Easy h(curl_easy_init());
    if (!h) return h;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have their own protocol list; this one keeps a server from sending the request on
    // to another scheme, such as file or ftp.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl does not write a detail for every failure, and the callers take an empty buffer to
    // mean there is none.
    errbuf[0] = '\0';
    return h;
}

// The failures a user meets most (no network, a dead server, a bad certificate) in the
// program's words; none for the others, which keep libcurl's.
std::optional<std::string_view> own_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "nom d'hôte introuvable";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "serveur mandataire introuvable";
        case CURLE_COULDNT_CONNECT:
            return "connexion impossible";
        case CURLE_OPERATION_TIMEDOUT:
            return "délai dépassé";
        case CURLE_SSL_CONNECT_ERROR:
            return "échec de la négociation TLS";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "certificat du serveur refusé";
        case CURLE_GOT_NOTHING:
            return "réponse vide du serveur";
        case CURLE_RECV_ERROR:
            return "réception interrompue";
        case CURLE_SEND_ERROR:
            return "envoi interrompu";
        case CURLE_TOO_MANY_REDIRECTS:
            return "trop de redirections";
        default:
            return std::nullopt;
    }
}

// A failure's one-line description: the program's own text, else libcurl's detail when there
// is one, else libcurl's description.
std::string failure_text(CURLcode rc, const char* errbuf) {
    if (auto own = own_failure(rc)) return std::string(*own);
    const std::string base = curl_easy_strerror(rc);
    const std::string detail = errbuf ? errbuf : "";
    return detail.empty() ? base : detail;
}

// Only the line is lowered, so name must be given in lower case: "Location: x" matches
// "location:".
bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

// Takes the text after the header's colon: " 16000\r\n" gives 16000, while an empty value, a sign
// or any other non-digit gives none. The limit of 12 characters keeps the sum far from overflowing
// 64 bits.
std::optional<std::uint64_t> parse_metaint(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
        v.remove_suffix(1);
    if (v.empty() || v.size() > 12) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n == 0) return std::nullopt;  // no in-band metadata
    return n;
}

}  // namespace

// The phrase comes from this table and not from the server's status line. The views point to
// string literals, so they stay valid; an unlisted code gives an empty view.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// 404 gives "404 Not Found"; a code without a phrase, such as 299, gives just "299".
std::string status_text(long status) {
    const auto r = reason_phrase(status);
    return r.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, r);
}

// Hides the user name and password of a URL: an authority of user:pw@host becomes ***@host. Text
// without "://" or without credentials comes back unchanged, as do the path and the query.
std::string redact(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::size_t start = scheme + 3;
    // The authority ends at the first of these characters, so an @ in the path or query is not
    // taken for the end of credentials.
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last @ is the separator, so a password that itself contains an @ is hidden whole.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += "***@";
    out += url.substr(start + at + 1);
    return out;
}

// Accepts only URLs that libcurl can parse and whose scheme is http or https. With flags 0 libcurl
// does not guess a scheme, so a bare host name is refused.
util::Status check_url(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return util::err("URL invalide");
    // libcurl needs a terminated string, which a view does not promise.
    const std::string s(url);
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
    std::string scheme;
    if (rc == CURLUE_OK) {
        char* p = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &p, 0) == CURLUE_OK && p) {
            scheme = p;
            curl_free(p);
        }
    }
    // Released before the results are judged, so one call serves every return below; rc and scheme
    // no longer depend on it.
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return util::err(curl_url_strerror(rc));
    if (scheme != "http" && scheme != "https") {
        return util::err(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
    }
    return {};
}

std::variant<Answer, Failure> get(const std::string& url, const GetOptions& opt) {
    if (auto ok = check_url(url); !ok) return Failure{ok.error(), {}};
    // Declared before the handle, so it is destroyed after it.
    char errbuf[CURL_ERROR_SIZE];
    Easy h = make_easy(url, errbuf);
    if (!h) return Failure{curl_easy_strerror(CURLE_FAILED_INIT), {}};
    // State shared by the two callbacks below; it lives on this stack frame, which is enough
    // because curl_easy_perform returns only when they are done.
    struct Sink {
        std::string body;
        std::size_t max;
        bool too_big = false;
        const std::function<bool()>* cancelled;
    } sink{{}, opt.max_body, false, &opt.cancelled};
    auto write = +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        auto* s = static_cast<Sink*>(ud);
        const size_t len = size * n;
        // Tested before appending, so the body never exceeds the limit: with a limit of 10 and 8
        // bytes held, a chunk of 2 fits and one of 3 is refused. Returning 0 makes libcurl abort.
        if (s->body.size() + len > s->max) {
            s->too_big = true;
            return 0;
        }
        s->body.append(p, len);
        return len;
    };
    CURL* c = h.get();
    // Bounds the whole request, from name lookup to the last body byte.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    auto progress = +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        const auto* s = static_cast<Sink*>(ud);
        return *s->cancelled && (*s->cancelled)() ? 1 : 0;
    };
    // libcurl leaves progress calls off by default, so they are turned on only when there is
    // something to ask.
    if (opt.cancelled) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    }
    const CURLcode rc = curl_easy_perform(c);
    // Comes before the rc test, since libcurl reports the refused chunk only as a write error.
    if (sink.too_big) {
        return Failure{fmt::format("réponse trop volumineuse (plus de {} o)", opt.max_body), {}};
    }
    if (rc != CURLE_OK) {
        if (auto own = own_failure(rc)) return Failure{std::string(*own), {}};
        Failure f{curl_easy_strerror(rc), {}};
        const std::string detail = errbuf;
        // The general description goes first and libcurl's detail becomes a cause, unless it would
        // say the same thing twice.
        if (!detail.empty() && detail != f.what) f.causes.push_back(detail);
        return f;
    }
    Answer a;
    // After redirects this is the status of the last response.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    a.body = std::move(sink.body);
    return a;
}

namespace {

// Lives for one stream_get call. The callbacks run on the thread inside curl_easy_perform, so the
// fields need no lock.
struct StreamState {
    CURL* curl = nullptr;
    const StreamHandlers* h = nullptr;
    StreamEnd end;
    std::optional<std::uint64_t> metaint;
    bool has_location = false;  // the current response names a redirect target
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds response_timeout{};
    // An abort from on_progress looks the same to libcurl whatever its reason; this flag lets
    // stream_get report a timeout.
    bool timed_out = false;
};

// libcurl passes one whole header line per call, without a terminator. Returning len continues the
// transfer; returning 0 for a line aborts it.
size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* st = static_cast<StreamState*>(ud);
    const size_t len = size * n;
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim answer).
        st->metaint.reset();
        st->has_location = false;
        return len;
    }
    if (iequals_prefix(line, "location:")) {
        st->has_location = true;
        return len;
    }
    if (iequals_prefix(line, "icy-metaint:")) {
        // 12 is the length of "icy-metaint:".
        st->metaint = parse_metaint(line.substr(12));
        return len;
    }
    // The blank line ends a header block. The response is judged only here because the headers
    // read above can come in any order.
    if (line != "\r\n" && line != "\n") return len;
    long code = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code / 100 == 1) return len;
    // libcurl follows the redirect (or fails when its scheme is not allowed).
    if (code / 100 == 3 && st->has_location) return len;
    // on_response is called at most once per stream, even if another blank line follows, for
    // example after trailers.
    if (st->end.responded) return len;
    st->end.responded = true;
    if (st->h->on_response && !st->h->on_response(code, st->metaint)) {
        st->end.stopped = true;
        return 0;
    }
    return len;
}

// Passes the bytes on as libcurl delivers them, with any in-band metadata still among them;
// on_response has already received the interval needed to separate it.
size_t on_body(char* p, size_t size, size_t n, void* ud) {
    auto* st = static_cast<StreamState*>(ud);
    const size_t len = size * n;
    if (!st->end.responded) {
        // A body without a header end we recognised (should not happen): judge it now.
        long code = 0;
        curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
        st->end.responded = true;
        if (st->h->on_response && !st->h->on_response(code, st->metaint)) {
            st->end.stopped = true;
            return 0;
        }
    }
    // Without an on_data handler the bytes are dropped and the transfer goes on.
    if (st->h->on_data &&
        !st->h->on_data(std::span(reinterpret_cast<const std::uint8_t*>(p), len))) {
        st->end.stopped = true;
        return 0;
    }
    return len;
}

// libcurl calls this about once a second even when nothing arrives, so a silent server can still
// be cancelled or timed out. Cancellation is tested first and wins when both apply.
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* st = static_cast<StreamState*>(ud);
    if (st->h->cancelled && st->h->cancelled()) {
        st->end.stopped = true;
        return 1;
    }
    // The limit covers lookup, connection and redirects together, and no longer applies once a
    // response is accepted, so a long stream is not cut.
    if (!st->end.responded &&
        std::chrono::steady_clock::now() - st->started > st->response_timeout) {
        st->timed_out = true;
        return 1;
    }
    return 0;
}

}  // namespace

// When the stream ends by itself, error stays as StreamEnd initialises it. A stop asked for by a
// handler sets stopped and adds no error text.
StreamEnd stream_get(const std::string& url, const StreamHandlers& h, const StreamOptions& opt) {
    StreamEnd fail;
    if (auto ok = check_url(url); !ok) {
        fail.error = ok.error();
        return fail;
    }
    char errbuf[CURL_ERROR_SIZE];
    Easy e = make_easy(url, errbuf);
    if (!e) {
        fail.error = curl_easy_strerror(CURLE_FAILED_INIT);
        return fail;
    }
    CURL* c = e.get();
    // Asks a radio server to insert titles into the audio; one that agrees answers with
    // icy-metaint. libcurl does not copy the list, so it must last until the transfer ends.
    Slist headers(curl_slist_append(nullptr, "Icy-MetaData: 1"));
    StreamState st;
    st.curl = c;
    st.h = &h;
    st.started = std::chrono::steady_clock::now();
    st.response_timeout = opt.response_timeout;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Only connecting gets a libcurl timeout: a total one would end a healthy stream.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
    const CURLcode rc = curl_easy_perform(c);
    // A handler's stop also makes libcurl return an error code, which must not be reported as a
    // failure.
    if (rc != CURLE_OK && !st.end.stopped) {
        st.end.error = st.timed_out ? std::string(*own_failure(CURLE_OPERATION_TIMEDOUT))
                                    : failure_text(rc, errbuf);
    }
    return st.end;
}

}  // namespace net
