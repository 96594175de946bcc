// The connection loop of the local web server: one thread that accepts connections, reads each
// request up to its last byte within fixed limits of size and time, and only then hands it to
// a request thread, where httplib parses and routes it. A client that sends slowly, sends
// nothing or sends too much costs a bounded buffer here and never holds a request thread, so
// a browser's request is answered whatever such clients do.
//
// Limits: the head within kMaxHead bytes and kMaxHeaderFields lines (431, or 414 for a request
// line alone over the limit); a body, declared or chunked, within kMaxBody bytes (413); the
// first byte of a request within kIdle of the connection's opening or of the previous answer,
// and the rest within kHeadTime of it (closed); at most kMaxConnsPerAddress connections from
// one address and kMaxConns in all, a newcomer over either taking the place of the connection
// that has waited longest for its request. A refusal is answered, the sending side closed,
// and what the client still sends read and dropped for a short while, so that it gets the
// answer before the connection closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "dlog.h"
#include "websrv/server_state.h"

namespace websrv {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes as sent (chunk sizes and their extensions included) beyond the head.
constexpr std::size_t kMaxBuffer = kMaxHead + 2 * kMaxBody;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kPiece = 16 * 1024;
constexpr int kKeepAliveMax = 100;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrain = 1024 * 1024;
constexpr int kWriteTimeoutMs = 30'000;
constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Finds where a request ends in the bytes received so far, without keeping more than its
// limits allow. Scanning resumes where the last call stopped.
class Framer {
  public:
    struct Step {
        enum Kind { More, Done, Refuse } kind = More;
        std::size_t start = 0;  // Done: the request is [start, end); empty lines before it
        std::size_t end = 0;
        int status = 0;  // Refuse
        std::string_view text;
    };

    Step step(std::string_view b) {
        Step s = head_end_ ? body(b) : head(b);
        if (s.kind == Step::More && b.size() > kMaxBuffer) {
            return refuse(head_end_ ? 413 : 431, head_end_ ? kTooLarge : kHeadTooLarge);
        }
        return s;
    }

  private:
    static Step refuse(int status, std::string_view text) {
        Step s;
        s.kind = Step::Refuse;
        s.status = status;
        s.text = text;
        return s;
    }
    Step done(std::size_t end) const {
        Step s;
        s.kind = Step::Done;
        s.start = start_;
        s.end = end;
        return s;
    }

    Step head(std::string_view b) {
        for (;;) {
            const auto nl = b.find('\n', scan_);
            if (nl == std::string_view::npos) {
                scan_ = b.size();
                break;
            }
            scan_ = nl + 1;
            const std::string_view line = b.substr(line_, nl - line_);
            line_ = nl + 1;
            if (line.empty() || line == "\r") {
                if (lines_ == 0) {
                    // Empty lines before a request are skipped, a few of them.
                    start_ = line_;
                    if (start_ > 8) return refuse(400, kUnreadable);
                    continue;
                }
                head_end_ = line_;
                break;
            }
            if (lines_ == 0 && line.size() > kMaxHead) return refuse(414, kLineTooLong);
            if (++lines_ > kMaxHeaderFields + 1) return refuse(431, kHeadTooLarge);
        }
        if (!head_end_) {
            if (b.size() - start_ <= kMaxHead) return {};
            return lines_ == 0 ? refuse(414, kLineTooLong) : refuse(431, kHeadTooLarge);
        }
        if (head_end_ - start_ > kMaxHead) return refuse(431, kHeadTooLarge);
        return framing(b.substr(start_, head_end_ - start_), b);
    }

    // Reads the body's framing from the head's Content-Length and Transfer-Encoding.
    Step framing(std::string_view head, std::string_view b) {
        std::optional<std::uint64_t> length;
        int encodings = 0;
        bool chunked = false;
        std::size_t at = head.find('\n') + 1;  // past the request line
        while (at < head.size()) {
            auto nl = head.find('\n', at);
            if (nl == std::string_view::npos) nl = head.size();
            const std::string_view line = head.substr(at, nl - at);
            at = nl + 1;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trim(line.substr(colon + 1));
            if (iequals(name, "Content-Length")) {
                std::uint64_t n = 0;
                const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (value.empty() || p != value.data() + value.size()) {
                    if (ec != std::errc::result_out_of_range) return refuse(400, kUnreadable);
                    n = UINT64_MAX;
                }
                if (length && *length != n) return refuse(400, kUnreadable);
                length = n;
            } else if (iequals(name, "Transfer-Encoding")) {
                ++encodings;
                chunked = iequals(value, "chunked");
            }
        }
        if (encodings > 1 || (encodings == 1 && !chunked)) return refuse(400, kUnreadable);
        if (chunked) {
            chunked_ = true;
            chunk_at_ = head_end_;
            return body(b);
        }
        if (length && *length > kMaxBody) return refuse(413, kTooLarge);
        length_ = length.value_or(0);
        return body(b);
    }

    Step body(std::string_view b) {
        if (!chunked_) {
            if (b.size() < head_end_ + length_) return {};
            return done(head_end_ + length_);
        }
        for (;;) {
            const auto nl = b.find('\n', chunk_at_);
            if (trailers_) {
                if (nl == std::string_view::npos) {
                    if (b.size() - trailers_at_ > kMaxHead) return refuse(431, kHeadTooLarge);
                    return {};
                }
                const std::string_view line = b.substr(chunk_at_, nl - chunk_at_);
                chunk_at_ = nl + 1;
                if (line.empty() || line == "\r") return done(chunk_at_);
                if (++trailer_lines_ > kMaxHeaderFields || chunk_at_ - trailers_at_ > kMaxHead) {
                    return refuse(431, kHeadTooLarge);
                }
                continue;
            }
            if (nl == std::string_view::npos) {
                if (b.size() - chunk_at_ > kMaxChunkLine) return refuse(400, kUnreadable);
                return {};
            }
            if (nl - chunk_at_ > kMaxChunkLine) return refuse(400, kUnreadable);
            // The size in hexadecimal, then extensions after ';', which are ignored.
            std::string_view line = b.substr(chunk_at_, nl - chunk_at_);
            if (const auto semi = line.find(';'); semi != std::string_view::npos) {
                line = line.substr(0, semi);
            }
            line = trim(line);
            std::size_t size = 0;
            const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            if (ec == std::errc::result_out_of_range) return refuse(413, kTooLarge);
            if (line.empty() || ec != std::errc() || p != line.data() + line.size()) {
                return refuse(400, kUnreadable);
            }
            if (size > kMaxBody - data_) return refuse(413, kTooLarge);
            if (size == 0) {
                trailers_ = true;
                chunk_at_ = trailers_at_ = nl + 1;
                continue;
            }
            const std::size_t after = nl + 1 + size;
            if (b.size() < after + 2) return {};
            if (b.substr(after, 2) != "\r\n") return refuse(400, kUnreadable);
            data_ += size;
            chunk_at_ = after + 2;
        }
    }

    // Head.
    std::size_t scan_ = 0;      // where the search for the next '\n' resumes
    std::size_t line_ = 0;      // start of the line being read
    std::size_t start_ = 0;     // start of the request line
    int lines_ = 0;             // request line and header lines seen
    std::size_t head_end_ = 0;  // past the empty line; 0 until then
    // Body.
    std::size_t length_ = 0;  // declared
    bool chunked_ = false;
    std::size_t chunk_at_ = 0;  // start of the next chunk's size line
    std::size_t data_ = 0;      // chunk data so far
    bool trailers_ = false;
    std::size_t trailers_at_ = 0;
    int trailer_lines_ = 0;
};

bool wait_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&p, 1, kWriteTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & POLLOUT);
    }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
}

// One framed request for httplib to read, and the connection its answer is written to
// (non-blocking: a write waits for room up to the write time-out).
class Link final : public httplib::Stream {
  public:
    Link(int fd, std::string request) : fd_(fd), in_(std::move(request)) {}
    using httplib::Stream::write;

    bool is_readable() const override { return at_ < in_.size(); }
    bool is_writable() const override { return wait_writable(fd_); }
    ssize_t read(char* ptr, std::size_t size) override {
        const std::size_t n = std::min(size, in_.size() - at_);
        std::memcpy(ptr, in_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(fd_)) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    int fd_;
    std::string in_;
    std::size_t at_ = 0;
};

// Whether the answer just written asked for the connection to close (set by httplib's
// logger, which runs on the request thread after each answer).
thread_local bool t_reply_closes = false;

std::string_view reason(int status) {
    switch (status) {
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Bad Request";
    }
}

struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::uint32_t addr = 0;
    enum Phase { Waiting, Working, Draining } phase = Waiting;
    std::string buf;  // received, not yet handed over
    Framer framer;
    bool started = false;        // the first byte of the next request is in buf
    Clock::time_point since;     // waiting since
    Clock::time_point deadline;  // Waiting, Draining: closed then
    int served = 0;
    std::size_t drained = 0;
};

class Loop {
  public:
    Loop(State& st, int listen_fd, httplib::TaskQueue& pool)
        : st_(st), listen_fd_(listen_fd), pool_(pool) {}

    void run();

  private:
    void close_listener();
    void pause_accepting();
    void accept_all();
    bool make_room(std::uint32_t addr);
    bool evict_oldest(std::optional<std::uint32_t> addr);
    void on_event(Conn& c);
    void read_request(Conn& c);
    void drain(Conn& c);
    void frame(Conn& c);
    void refuse(Conn& c, int status, std::string_view text);
    void dispatch(Conn& c, std::size_t start, std::size_t end);
    void work(std::uint64_t id, int fd, std::string request, bool last);
    void take_returned();
    int expire(Clock::time_point now, bool all);
    void close_conn(std::uint64_t id);
    void watch(const Conn& c);

    State& st_;
    int listen_fd_;
    httplib::TaskQueue& pool_;
    int ep_ = -1;
    bool paused_ = false;
    Clock::time_point resume_at_;
    std::uint64_t next_id_ = 2;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::unordered_map<std::uint32_t, int> per_address_;

    // Connections coming back from the request threads: id, and whether to keep it open.
    std::mutex returned_mu_;
    std::vector<std::pair<std::uint64_t, bool>> returned_;  // guarded by returned_mu_
};

void Loop::run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        dlog::warn("[web] boucle des connexions impossible : {}", std::strerror(errno));
        close_listener();
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.u64 = kWakeId;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, st_.wake_fd, &ev);

    std::vector<epoll_event> events(64);
    for (;;) {
        if (st_.closing) close_listener();
        // Closes what is past its deadline and waits no longer than the next one; with no
        // connection waiting, until something happens.
        int timeout = expire(Clock::now(), st_.cut);
        if (listen_fd_ < 0 && conns_.empty()) break;
        if (paused_ && listen_fd_ >= 0) {
            if (Clock::now() >= resume_at_) {
                paused_ = false;
                ev.events = EPOLLIN;
                ev.data.u64 = kListenId;
                ::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &ev);
            } else {
                timeout = timeout < 0 ? 100 : std::min(timeout, 100);
            }
        }
        const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kListenId) {
                if (listen_fd_ >= 0) accept_all();
            } else if (id == kWakeId) {
                std::uint64_t count = 0;
                (void)!::read(st_.wake_fd, &count, sizeof count);
                take_returned();
            } else if (auto it = conns_.find(id); it != conns_.end()) {
                on_event(*it->second);
            }
        }
    }
    ::close(ep_);
}

void Loop::close_listener() {
    if (listen_fd_ < 0) return;
    if (ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    ::close(listen_fd_);
    listen_fd_ = -1;
}

// Out of descriptors or memory: accepting waits a little instead of spinning on a listener
// that stays readable.
void Loop::pause_accepting() {
    paused_ = true;
    resume_at_ = Clock::now() + std::chrono::milliseconds(100);
    epoll_event ev{};
    ev.data.u64 = kListenId;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &ev);
}

void Loop::accept_all() {
    for (int i = 0; i < 64; ++i) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Shut down by a stop, or out of resources.
            if (st_.closing) {
                close_listener();
            } else {
                pause_accepting();
            }
            return;
        }
        const std::uint32_t addr = a.sin_addr.s_addr;
        if (!make_room(addr)) {
            ::close(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->id = next_id_++;
        c->addr = addr;
        c->since = Clock::now();
        c->deadline = c->since + kIdle;
        watch(*c);
        ++per_address_[addr];
        conns_.emplace(c->id, std::move(c));
    }
}

bool Loop::make_room(std::uint32_t addr) {
    if (per_address_[addr] >= kMaxConnsPerAddress) return evict_oldest(addr);
    if (conns_.size() >= static_cast<std::size_t>(kMaxConns)) return evict_oldest(std::nullopt);
    return true;
}

// Closes the connection that has waited longest for its request (a refused one first);
// none when every one has a request in progress.
bool Loop::evict_oldest(std::optional<std::uint32_t> addr) {
    const Conn* oldest = nullptr;
    for (const auto& [id, c] : conns_) {
        if (c->phase == Conn::Working || (addr && c->addr != *addr)) continue;
        const auto key = [](const Conn& x) {
            return std::pair(x.phase != Conn::Draining, x.since);
        };
        if (!oldest || key(*c) < key(*oldest)) oldest = c.get();
    }
    if (!oldest) return false;
    close_conn(oldest->id);
    return true;
}

void Loop::watch(const Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.id;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
}

void Loop::on_event(Conn& c) {
    if (c.phase == Conn::Draining) {
        drain(c);
    } else if (c.phase == Conn::Waiting) {
        read_request(c);
    }
}

void Loop::read_request(Conn& c) {
    const std::size_t old = c.buf.size();
    const std::size_t want = std::min(kPiece, kMaxBuffer + kPiece - old);
    // Grown by doubling up to the limit, never beyond it.
    if (old + want > c.buf.capacity()) {
        c.buf.reserve(std::min(std::max(old + want, 2 * c.buf.capacity()), kMaxBuffer + kPiece));
    }
    c.buf.resize(old + want);
    const ssize_t n = ::recv(c.fd, c.buf.data() + old, want, 0);
    c.buf.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return close_conn(c.id);
    if (!c.started) {
        c.started = true;
        c.deadline = Clock::now() + kHeadTime;
    }
    frame(c);
}

void Loop::drain(Conn& c) {
    char sink[kPiece];
    const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) c.drained += static_cast<std::size_t>(n);
    if (n <= 0 || c.drained > kMaxDrain) close_conn(c.id);
}

void Loop::frame(Conn& c) {
    const auto s = c.framer.step(c.buf);
    switch (s.kind) {
        case Framer::Step::More:
            return;
        case Framer::Step::Refuse:
            return refuse(c, s.status, s.text);
        case Framer::Step::Done:
            return dispatch(c, s.start, s.end);
    }
}

void Loop::refuse(Conn& c, int status, std::string_view text) {
    const std::string_view shown = refusal_text(text, st_.lang);
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n{}",
        status, reason(status), shown.size(), shown);
    (void)!::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    std::string().swap(c.buf);
    c.phase = Conn::Draining;
    c.since = Clock::now();
    c.deadline = c.since + kDrainTime;
}

void Loop::dispatch(Conn& c, std::size_t start, std::size_t end) {
    std::string request = c.buf.substr(start, end - start);
    c.buf.erase(0, end);
    if (c.buf.empty()) std::string().swap(c.buf);
    c.framer = Framer();
    c.started = !c.buf.empty();
    c.phase = Conn::Working;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    const bool last = ++c.served >= kKeepAliveMax;
    pool_.enqueue([this, id = c.id, fd = c.fd, request = std::move(request), last]() mutable {
        work(id, fd, std::move(request), last);
    });
}

// On a request thread.
void Loop::work(std::uint64_t id, int fd, std::string request, bool last) {
    Link link(fd, std::move(request));
    bool closed = false;
    bool ok = false;
    t_reply_closes = false;
    try {
        ok = st_.http.serve(link, last || st_.closing, closed);
    } catch (const std::exception& e) {
        dlog::warn("[web] requête abandonnée : {}", e.what());
    }
    const bool keep = ok && !closed && !last && !t_reply_closes && !st_.closing;
    {
        std::lock_guard lk(returned_mu_);
        returned_.emplace_back(id, keep);
    }
    st_.wake();
}

void Loop::take_returned() {
    std::vector<std::pair<std::uint64_t, bool>> back;
    {
        std::lock_guard lk(returned_mu_);
        back.swap(returned_);
    }
    const auto now = Clock::now();
    for (const auto& [id, keep] : back) {
        const auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        if (!keep || st_.cut) {
            close_conn(id);
            continue;
        }
        c.phase = Conn::Waiting;
        c.since = now;
        c.deadline = now + (c.started ? kHeadTime : kIdle);
        watch(c);
        if (c.started) frame(c);  // a request sent behind the last one
    }
}

// Closes what has waited past its deadline, or (`all`) every connection not in a request.
// Gives the milliseconds to the next deadline, -1 when there is none.
int Loop::expire(Clock::time_point now, bool all) {
    std::vector<std::uint64_t> ids;
    std::optional<Clock::time_point> next;
    for (const auto& [id, c] : conns_) {
        if (c->phase == Conn::Working) continue;
        if (all || c->deadline <= now) {
            ids.push_back(id);
        } else if (!next || c->deadline < *next) {
            next = c->deadline;
        }
    }
    for (const auto id : ids)
        close_conn(id);
    if (!next) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 1, 60'000));
}

void Loop::close_conn(std::uint64_t id) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    const Conn& c = *it->second;
    if (c.phase != Conn::Working) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    if (--per_address_[c.addr] <= 0) per_address_.erase(c.addr);
    conns_.erase(it);
}

}  // namespace

void State::wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
}

void serve_connections(std::shared_ptr<State> st, int listen_fd,
                       std::unique_ptr<httplib::TaskQueue> pool) {
    // A request httplib could not read (400, 414) may have asked to close in a header it
    // never reached: such a connection is closed too.
    st->http.set_logger([](const httplib::Request&, const httplib::Response& res) {
        t_reply_closes =
            res.get_header_value("Connection") == "close" || res.status == 400 || res.status == 414;
    });
    {
        Loop loop(*st, listen_fd, *pool);
        loop.run();
        // Every connection has come back from the request threads: none is left to run.
        pool->shutdown();
    }
}

}  // namespace websrv
