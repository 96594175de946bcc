// Start, stop and request guard of the local web server, over cpp-httplib.
//
// The library's own defaults are adjusted: SO_REUSEADDR only (its SO_REUSEPORT would let a
// second instance share our port), a listen backlog large enough for a browser's parallel
// connections, a pool of named threads larger than the stream and measurement caps, a short
// keep-alive, 5 s to read a request, 30 s for a stalled reader, request bodies capped, and no
// exception text ever sent to the client.
//
// Stopping: dropping the handle shuts the listening socket down (the port is free at once)
// and refuses every further request on connections still open; responses in progress — a
// PCM stream above all — run to their end. The server thread ends once the last connection
// has closed. Only shutdown_all, at exit, cuts responses short.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dlog.h"
#include "util/thread.h"
#include "websrv/server_state.h"

namespace websrv {

namespace {

constexpr int kPoolThreads = 32;
constexpr int kBacklog = 128;
constexpr time_t kKeepAliveSecs = 1;
constexpr time_t kReadTimeoutSecs = 5;
constexpr time_t kWriteTimeoutSecs = 30;

// httplib's task queue, on threads named like every other thread of ours.
class Pool final : public httplib::TaskQueue {
  public:
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i)
            threads_.push_back(util::spawn("kavri-web", [this] { run(); }));
    }
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }
    // Runs what is queued, then joins every thread.
    void shutdown() override {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;  // guarded by mu_
    bool stop_ = false;                       // guarded by mu_
    std::vector<std::thread> threads_;
};

// Every server whose thread has not ended, for shutdown_all.
struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::weak_ptr<State>> states;  // guarded by mu
    int live = 0;                              // guarded by mu
};
Registry& registry() {
    // Never destroyed: a server thread may still be ending while statics are torn down.
    static auto* r = new Registry;
    return *r;
}

// Probes the port with a socket of our own, to tell "in use" from any other refusal.
// 0 when it is free, else the errno.
int probe_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int e = rc == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

void reuse_addr_only(socket_t fd) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace

util::Result<std::uint16_t> scan_ports(const std::function<int(std::uint16_t)>& try_bind) {
    for (int p = kFirstPort; p <= kLastPort; ++p) {
        const int e = try_bind(static_cast<std::uint16_t>(p));
        if (e == 0) return static_cast<std::uint16_t>(p);
        if (e != EADDRINUSE) return util::err(std::strerror(e));
    }
    return util::err(fmt::format("aucun port libre à partir de {}", kFirstPort));
}

void State::stop_serving() {
    closing = true;
    const int fd = listen_dup.exchange(-1);
    if (fd >= 0) {
        // Wakes the accept loop, which closes its own descriptor and ends; the port is free
        // once ours is closed too.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

Server::Server(std::shared_ptr<State> state, std::uint16_t p) : port(p), state_(std::move(state)) {}

Server& Server::operator=(Server&& o) noexcept {
    if (this != &o) {
        close();
        state_ = std::move(o.state_);
        port = o.port;
    }
    return *this;
}

Server::~Server() {
    close();
}

void Server::close() {
    if (state_) state_->stop_serving();
    state_.reset();
}

std::string Server::url() const {
    return fmt::format("http://127.0.0.1:{}", port);
}

util::Result<Server> start(SharedPaths paths, std::shared_ptr<library::Library> library) {
    // The library writes to sockets without MSG_NOSIGNAL: a client that leaves at the wrong
    // moment must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    auto st = std::make_shared<State>();
    st->paths = paths ? std::move(paths) : std::make_shared<PathList>();
    st->library = std::move(library);
    auto& http = st->http;
    http.new_task_queue = [] { return new Pool(kPoolThreads); };
    http.set_address_family(AF_INET);
    http.set_socket_options(reuse_addr_only);
    http.set_tcp_nodelay(true);
    http.set_keep_alive_timeout(kKeepAliveSecs);
    http.set_keep_alive_max_count(100);
    http.set_read_timeout(kReadTimeoutSecs);
    http.set_write_timeout(kWriteTimeoutSecs);
    http.set_payload_max_length(kMaxBody);
    http.set_default_headers({{"X-Content-Type-Options", "nosniff"}});

    install_routes(*st);

    auto bound = scan_ports([&](std::uint16_t p) {
        if (const int e = probe_port(p)) return e;
        st->port = p;
        // Taken between the probe and here: as good as in use.
        return http.bind_to_port("127.0.0.1", p) ? 0 : EADDRINUSE;
    });
    if (!bound) return util::err(bound.error());
    const std::uint16_t port = *bound;

    const int lfd = http.listen_fd();
    ::listen(lfd, kBacklog);  // the library's backlog of 5 drops a browser's parallel opens
    st->listen_dup = ::fcntl(lfd, F_DUPFD_CLOEXEC, 0);
    if (st->listen_dup < 0) {
        const std::string e = std::strerror(errno);
        ::close(lfd);
        return util::err(e);
    }

    auto& reg = registry();
    {
        std::lock_guard lk(reg.mu);
        std::erase_if(reg.states, [](const auto& w) { return w.expired(); });
        reg.states.push_back(st);
        ++reg.live;
    }
    auto ended = [] {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        --r.live;
        r.cv.notify_all();
    };
    try {
        std::thread t = util::spawn("kavri-websrv", [held = st, ended]() mutable {
            held->http.listen_after_bind();
            held.reset();
            ended();
        });
        t.detach();
    } catch (const std::exception& e) {
        ended();
        st->stop_serving();
        return util::err(fmt::format("démarrage du serveur impossible : {}", e.what()));
    }
    // A stop sent before the accept loop runs would be lost: return only once it runs.
    for (int i = 0; i < 5000 && !http.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!http.is_running()) {
        st->stop_serving();
        return util::err("le serveur ne répond pas");
    }
    dlog::info("[web] serveur démarré : http://127.0.0.1:{}", port);
    return Server(std::move(st), port);
}

bool shutdown_all(std::chrono::milliseconds wait) {
    auto& reg = registry();
    std::unique_lock lk(reg.mu);
    for (auto& w : reg.states) {
        if (auto st = w.lock()) {
            st->cut = true;
            st->stop_serving();
        }
    }
    return reg.cv.wait_for(lk, wait, [&] { return reg.live == 0; });
}

int live_servers() {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    return reg.live;
}

}  // namespace websrv
