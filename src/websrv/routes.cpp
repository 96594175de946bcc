// The request guard, the four API routes and the fallback that serves the client's files.
// Handlers run on the server's pool threads; every file is read after the path list's lock
// has been let go.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "dlog.h"
#include "stream.h"
#include "util/channel.h"
#include "util/json.h"
#include "util/thread.h"
#include "util/thread_names.h"
#include "util/utf8.h"
#include "websrv/server_state.h"

namespace websrv {

namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr std::size_t kFilePiece = 1024 * 1024;
// What the page may load: its own files and API only.
constexpr const char* kPagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

void refuse(Response& res, int status, std::string_view body) {
    res.status = status;
    res.set_content(std::string(body), kPlainText);
}

// The last value of a repeated key wins.
std::optional<std::string> last_param(const Request& req, const char* key) {
    auto [first, end] = req.params.equal_range(key);
    if (first == end) return std::nullopt;
    return std::prev(end)->second;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only requests addressed to this server by one of its own names, from its own pages or
// typed by the user: a page elsewhere reaching 127.0.0.1 (DNS rebinding, cross-site
// requests) gets nothing.
bool addressed_to_us(const Request& req, std::uint16_t port) {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = lower(req.get_header_value("Host"));
    const std::string p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    if (req.has_header("Origin")) {
        const std::string origin = lower(req.get_header_value("Origin"));
        if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    }
    const std::string site = lower(req.get_header_value("Sec-Fetch-Site"));
    return site != "cross-site" && site != "same-site";
}

template <typename T>
bool refused(const std::variant<T, Refusal>& v, Response& res) {
    if (const auto* r = std::get_if<Refusal>(&v)) {
        refuse(res, r->status, r->body);
        return true;
    }
    return false;
}

// A slot of a capped kind of work, released with the guard.
class Slot {
  public:
    Slot(std::atomic<int>& count, int cap) : count_(count) {
        ok_ = count_.fetch_add(1) < cap;
        if (!ok_) count_.fetch_sub(1);
    }
    ~Slot() {
        if (ok_) count_.fetch_sub(1);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return ok_; }

  private:
    std::atomic<int>& count_;
    bool ok_;
};

void api_playlist(State& st, Response& res) {
    const auto list = st.paths->snapshot();
    res.status = 200;
    res.set_content(playlist_json(list), "application/json");
}

// An open descriptor, closed with its last holder.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

void api_file(State& st, const Request& req, Response& res) {
    const auto path = last_param(req, "path");
    if (!path) return refuse(res, 400, kNoPath);
    const auto check = authorized_path(st.paths->snapshot(), *path);
    if (refused(check, res)) return;
    const auto& ok = std::get<Authorized>(check);
    auto file = std::make_shared<OpenFile>();
    // Never waits: a FIFO in the playlist is refused by the check below.
    file->fd = ::open(ok.canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat sb {};
    if (file->fd < 0 || ::fstat(file->fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        return refuse(res, 404, kNotFound);
    }
    res.status = 200;
    // Sent in pieces from the canonical path: memory stays bounded whatever the size. A read
    // that fails after the headers closes the connection.
    res.set_content_provider(
        static_cast<std::size_t>(sb.st_size), "application/octet-stream",
        [file, &st](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (st.cut) return false;
            thread_local std::vector<char> buf(kFilePiece);
            const ssize_t n = ::pread(file->fd, buf.data(), std::min(length, buf.size()),
                                      static_cast<off_t>(offset));
            if (n <= 0) return false;
            return sink.write(buf.data(), static_cast<std::size_t>(n));
        });
}

void api_loudness(State& st, const Request& req, Response& res) {
    const auto path = last_param(req, "path");
    if (!path) return refuse(res, 400, kNoPath);
    const auto check = authorized_path(st.paths->snapshot(), *path);
    if (refused(check, res)) return;
    const auto& ok = std::get<Authorized>(check);
    // The library stores tracks under their path as listed (through a linked folder the
    // resolved form would never match a stored track).
    const std::string key = library::strip_long_prefix(ok.entry);
    const auto tags = loudness::file_tags(ok.canonical);
    if (st.library) {
        if (auto stored = st.library->get_loudness(key)) {
            res.status = 200;
            res.set_content(loudness_json(tags, {stored->first, stored->second}, false),
                            "application/json");
            return;
        }
    }
    Slot slot(st.measures, kMaxMeasures);
    if (!slot) return refuse(res, 503, refusal_text(kBusy, st.lang));
    const auto measured = loudness::measure_file(ok.canonical);
    if (!measured) return refuse(res, 500, kMeasureFailed);
    // Only updates a track the library already holds; a failure to store is not the client's.
    if (st.library) (void)st.library->set_loudness(key, *measured);
    res.status = 200;
    res.set_content(loudness_json(tags, *measured, true, st.library != nullptr),
                    "application/json");
}

// One open stream: its producer thread and the queue between it and the connection. The
// last holder (the response, once sent or abandoned) closes the queue, joins the producer
// and frees the stream's slot.
struct StreamJob {
    explicit StreamJob(State& st) : slot(st.streams, kMaxStreams) {}
    ~StreamJob() {
        queue->close_rx();
        if (producer.joinable()) producer.join();
    }
    Slot slot;
    std::shared_ptr<stream::ChunkQueue> queue = std::make_shared<stream::ChunkQueue>();
    std::thread producer;
};

void api_stream(State& st, const Request& req, Response& res) {
    const auto path = last_param(req, "path");
    if (!path) return refuse(res, 400, kNoPath);
    const auto rate_text = last_param(req, "rate");
    const auto offset_text = last_param(req, "offset");
    const std::uint32_t rate = stream::parse_rate(rate_text);
    const std::uint64_t offset = stream::parse_offset(offset_text);
    const auto check = authorized_path(st.paths->snapshot(), *path);
    if (refused(check, res)) return;
    auto job = std::make_shared<StreamJob>(st);
    if (!job->slot) return refuse(res, 503, refusal_text(kBusy, st.lang));

    auto [header_tx, header_rx] = util::channel<stream::HeaderInfo>();
    job->producer = util::spawn(
        util::thread_name::kWebStream, [file = std::get<Authorized>(check).canonical, rate, offset,
                                        tx = std::move(header_tx), q = job->queue]() mutable {
            stream::open_and_prepare(file, rate, offset, std::move(tx), std::move(q));
        });
    const auto header = header_rx.recv();
    if (!header) return refuse(res, 500, kDecodeFailed);

    res.status = 200;
    res.set_header("X-Rate", std::to_string(header->rate));
    res.set_header("X-Channels", std::to_string(header->channels));
    res.set_header("X-Duration", stream::duration_text(header->duration));
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "application/octet-stream", [job, &st](std::size_t, httplib::DataSink& sink) {
            if (st.cut) return false;
            stream::Chunk chunk;
            switch (job->queue->pop(chunk, std::chrono::milliseconds(200))) {
                case stream::ChunkQueue::Pop::Chunk:
                    return sink.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                case stream::ChunkQueue::Pop::Empty:
                    return true;
                case stream::ChunkQueue::Pop::Ended:
                    sink.done();
                    return true;
            }
            return false;
        });
}

void serve_asset(const Request& req, Response& res) {
    const auto reply = serve_file(req.target);
    if (reply.status != 200) {
        return refuse(res, reply.status,
                      {reinterpret_cast<const char*>(reply.body.data()), reply.body.size()});
    }
    res.status = 200;
    if (reply.content_type.starts_with("text/html")) {
        res.set_header("Content-Security-Policy", kPagePolicy);
    }
    // The bytes are the program's own constant data: served without a copy.
    const auto body = reply.body;
    res.set_content_provider(
        body.size(), std::string(reply.content_type),
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(reinterpret_cast<const char*>(body.data()) + offset, length);
        });
}

}  // namespace

void install_routes(State& st) {
    auto& http = st.http;
    http.set_pre_routing_handler([&st](const Request& req, Response& res) {
        if (st.closing) {
            refuse(res, 503, refusal_text(kStopped, st.lang));
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!addressed_to_us(req, st.port)) {
            refuse(res, 403, kForbidden);
            return httplib::Server::HandlerResponse::Handled;
        }
        for (const auto& [k, v] : req.params) {
            if (!util::is_utf8(k) || !util::is_utf8(v)) {
                refuse(res, 400, refusal_text(kUnreadable, st.lang));
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // Ranges are not served: every answer is the whole body with status 200. The request
        // object is the library's own, not a constant one.
        const_cast<Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_exception_handler([&st](const Request& req, Response& res, std::exception_ptr ep) {
        std::string what = "?";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        dlog::warn("[web] {} {} : exception : {}", req.method, req.path, what);
        refuse(res, 500, refusal_text(kInternal, st.lang));
    });

    http.Get("/api/playlist", [&st](const Request&, Response& res) { api_playlist(st, res); });
    http.Get("/api/file", [&st](const Request& req, Response& res) { api_file(st, req, res); });
    http.Get("/api/stream", [&st](const Request& req, Response& res) { api_stream(st, req, res); });
    http.Get("/api/loudness",
             [&st](const Request& req, Response& res) { api_loudness(st, req, res); });
    // Everything else, whatever the method, is a lookup in the client's files.
    const std::string any = ".*";
    http.Get(any, serve_asset);
    http.Post(any, serve_asset);
    http.Put(any, serve_asset);
    http.Delete(any, serve_asset);
    http.Patch(any, serve_asset);
    http.Options(any, serve_asset);
}

}  // namespace websrv
