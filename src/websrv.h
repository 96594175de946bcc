#pragma once
// The local web server: a browser on this machine loads the web client from it and plays
// the desktop playlist's files through its API (/api/playlist, /api/file, /api/loudness and
// the PCM stream /api/stream). It listens on 127.0.0.1 only, on the first free port from
// 4780, and serves no file that is not on the playlist path list.
//
// Requests are answered on a pool of named threads. Only requests for its own address are
// served (Host 127.0.0.1:port or localhost:port, no foreign Origin, no cross-site fetch),
// and no CORS header is ever sent. Refusals are a status with a short French plain text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "loudness.h"
#include "util/result.h"

namespace library {
class Library;
}

namespace websrv {

inline constexpr std::uint16_t kFirstPort = 4780;
inline constexpr std::uint16_t kLastPort = 4879;
// Work that outside requests can start at once; beyond, 503 "occupé".
inline constexpr int kMaxStreams = 8;
inline constexpr int kMaxMeasures = 2;
// Request bodies above this get 413.
inline constexpr std::size_t kMaxBody = 64 * 1024;

// Refusal texts.
inline constexpr std::string_view kNoPath = "paramètre path manquant";
inline constexpr std::string_view kForbidden = "interdit";
inline constexpr std::string_view kNotFound = "introuvable";
inline constexpr std::string_view kDecodeFailed = "décodage impossible";
inline constexpr std::string_view kResponseFailed = "réponse";
inline constexpr std::string_view kMeasureFailed = "mesure impossible";
inline constexpr std::string_view kBusy = "occupé";
// The server's own refusals beyond those, in French and English.
inline constexpr std::string_view kStopped = "serveur arrêté";
inline constexpr std::string_view kUnreadable = "requête illisible";
inline constexpr std::string_view kInternal = "erreur interne";
inline constexpr std::string_view kTooLarge = "requête trop grande";
inline constexpr std::string_view kHeadTooLarge = "en-têtes trop grands";
inline constexpr std::string_view kLineTooLong = "ligne de requête trop longue";

// A refusal's text in the language `lang`: the server's own refusals (occupé and those above)
// in English when `lang` is 1; every other text as it is.
std::string_view refusal_text(std::string_view text, std::uint8_t lang);

// The playlist path list: the playlist's local file paths, exactly as the playlist holds
// them. The UI thread replaces it at every state save; request threads copy it and let go
// of the lock before touching any file, so a save never waits behind file reads.
class PathList {
  public:
    PathList() = default;
    explicit PathList(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    std::vector<std::string> snapshot() const;
    void replace(std::vector<std::string> paths);

  private:
    mutable std::shared_mutex mu_;
    std::vector<std::string> paths_;  // guarded by mu_
};
using SharedPaths = std::shared_ptr<PathList>;

// A refusal: status and plain-text body.
struct Refusal {
    int status = 0;
    std::string_view body;
    bool operator==(const Refusal&) const = default;
};

// A request path the list allows: its canonical form and the list entry it matched.
struct Authorized {
    std::filesystem::path canonical;
    std::string entry;
};

// The requested path resolved on disk (404 "introuvable" when it cannot be, a NUL included),
// then compared component by component with each entry's own resolved form, in list order;
// entries that no longer resolve are skipped. No match: 403 "interdit".
std::variant<Authorized, Refusal> authorized_path(std::span<const std::string> list,
                                                  std::string_view requested);

// --- the client's files ---------------------------------------------------------------------

// Content type by the text after the last '.', compared exactly in lower case.
std::string_view mime_for(std::string_view name);

struct Asset {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};
// The web client's files, embedded when the program is built.
std::span<const Asset> assets();

struct FileReply {
    int status = 0;
    std::string_view content_type;
    std::span<const std::uint8_t> body;
};
// The fallback route, over the raw request target (no percent-decoding): leading '/' all
// removed, "" names index.html, a ".." segment is 403, an unknown name 404.
FileReply serve_file(std::string_view target);

// --- JSON answers ---------------------------------------------------------------------------

// /api/playlist: one object per entry, in list order, tags read from each file's head.
std::string playlist_json(std::span<const std::string> list);
// /api/loudness. Without a library store the answer carries "library": false (the figure
// was measured and could not be kept).
std::string loudness_json(const loudness::TagsMeta& tags, const loudness::Loudness& l,
                          bool measured, bool library_open = true);

// --- the server -------------------------------------------------------------------------------

struct State;

// A running server. Dropping it returns at once: no new request is served from then on
// (the port is released), a PCM stream in progress runs to its end or until its client
// leaves, and the server's threads then end on their own.
class Server {
  public:
    Server(Server&&) noexcept = default;
    Server& operator=(Server&&) noexcept;
    ~Server();

    std::uint16_t port = 0;
    // "http://127.0.0.1:{port}"
    std::string url() const;

  private:
    friend util::Result<Server> start(SharedPaths, std::shared_ptr<library::Library>, std::uint8_t);
    explicit Server(std::shared_ptr<State> state, std::uint16_t p);
    void close();
    std::shared_ptr<State> state_;
};

// Binds 127.0.0.1 on the first free port of 4780–4879 and returns once the server answers.
// Errors: the system's text for a refusal other than "in use" (no further port tried), or
// "aucun port libre à partir de 4780". `lang` is the interface's language (1 English, else
// French), which the server's own refusals follow.
util::Result<Server> start(SharedPaths paths, std::shared_ptr<library::Library> library,
                           std::uint8_t lang = 0);

// The port scan behind start: try_bind gives 0 once bound, EADDRINUSE to go on to the next
// port, any other errno to stop with that error's text.
util::Result<std::uint16_t> scan_ports(const std::function<int(std::uint16_t)>& try_bind);

// At exit: stops every server still running or stopping (streams are cut) and waits up to
// `wait` for their threads to end. True when they all ended.
bool shutdown_all(std::chrono::milliseconds wait);

// Servers whose threads have not ended yet (running or stopping).
int live_servers();

}  // namespace websrv
