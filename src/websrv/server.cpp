// Start and stop of the local web server.
//
// Connections are read by a loop of our own (src/websrv/front.cpp), which hands each whole
// request to a pool of named threads where httplib parses and routes it. The listener is bound
// with SO_REUSEADDR only (so that a second instance never shares our port) and a backlog large
// enough for a browser's parallel connections; request bodies are capped, answers carry a
// short keep-alive, and no exception text is ever sent to the client.
//
// Stopping: dropping the handle shuts the listening socket down (the port is free at once)
// and refuses every further request on connections still open; responses in progress — a
// PCM stream above all — run to their end. The server thread ends once the last connection
// has closed. Only shutdown_all, at exit, cuts responses short.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "dlog.h"
#include "util/tasks.h"
#include "util/thread_names.h"
#include "websrv/server_state.h"

namespace websrv {

namespace {

constexpr unsigned kPoolThreads = 32;
constexpr int kBacklog = 511;

// httplib's task queue, on threads named like every other thread of ours.
class Pool final : public httplib::TaskQueue {
  public:
    explicit Pool(unsigned n) : jobs_(util::thread_name::kWebRequests, n) {}
    void enqueue(std::function<void()> fn) override { (void)jobs_.post(std::move(fn)); }
    // Runs what is queued, then joins every thread.
    void shutdown() override { jobs_.shutdown(true); }

  private:
    util::JobQueue jobs_;
};

// Every server, for shutdown_all, and the group of their threads.
struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<State>> states;  // guarded by mu
    util::Tasks threads;
};
Registry& registry();
void release_at_exit() {
    registry().threads.release_at_exit();
}
Registry& registry() {
    // Never destroyed: a server thread may still be ending while statics are torn down. At exit
    // the threads that have ended are joined and the others left to end with the process.
    static Registry* r = [] {
        auto* reg = new Registry;
        std::atexit(release_at_exit);
        return reg;
    }();
    return *r;
}

// A listening socket on 127.0.0.1:port in `fd`. 0 when listening, else the errno (the
// socket closed): EADDRINUSE also when another socket, bound beside ours, listens there.
int listen_on(std::uint16_t port, int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        const int e = errno;
        ::close(fd);
        fd = -1;
        return e;
    }
    return 0;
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

State::~State() {
    if (wake_fd >= 0) ::close(wake_fd);
}

void State::stop_serving() {
    closing = true;
    const int fd = listen_dup.exchange(-1);
    if (fd >= 0) {
        // The socket stops listening at once, so the port can be taken again; the connection
        // loop closes its own descriptor when it wakes.
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    wake();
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

std::string_view refusal_text(std::string_view text, std::uint8_t lang) {
    if (lang != 1) return text;
    static constexpr std::pair<std::string_view, std::string_view> kEnglish[] = {
        {kBusy, "busy"},
        {kStopped, "server stopped"},
        {kUnreadable, "unreadable request"},
        {kInternal, "internal error"},
        {kTooLarge, "request too large"},
        {kHeadTooLarge, "headers too large"},
        {kLineTooLong, "request line too long"},
    };
    for (const auto& [fr, en] : kEnglish)
        if (text == fr) return en;
    return text;
}

util::Result<Server> start(SharedPaths paths, std::shared_ptr<library::Library> library,
                           std::uint8_t lang) {
    // The library writes to sockets without MSG_NOSIGNAL: a client that leaves at the wrong
    // moment must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    auto st = std::make_shared<State>();
    st->paths = paths ? std::move(paths) : std::make_shared<PathList>();
    st->library = std::move(library);
    st->lang = lang;
    auto& http = st->http;
    http.set_keep_alive_timeout(kIdle.count());
    http.set_keep_alive_max_count(100);
    http.set_payload_max_length(kMaxBody);
    http.set_default_headers({{"X-Content-Type-Options", "nosniff"}});

    install_routes(*st);

    int lfd = -1;
    auto bound = scan_ports([&](std::uint16_t p) { return listen_on(p, lfd); });
    if (!bound) return util::err(bound.error());
    const std::uint16_t port = *bound;
    st->port = port;

    auto fail = [&](std::string e) {
        ::close(lfd);
        return util::err(std::move(e));
    };
    st->listen_dup = ::fcntl(lfd, F_DUPFD_CLOEXEC, 0);
    if (st->listen_dup < 0) return fail(std::strerror(errno));
    st->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (st->wake_fd < 0) return fail(std::strerror(errno));
    std::unique_ptr<httplib::TaskQueue> pool;
    try {
        pool = std::make_unique<Pool>(kPoolThreads);
    } catch (const std::exception& e) {
        return fail(fmt::format("démarrage du serveur impossible : {}", e.what()));
    }

    auto& reg = registry();
    {
        std::lock_guard lk(reg.mu);
        std::erase_if(reg.states, [](const auto& w) { return w.expired(); });
        reg.states.push_back(st);
    }
    // Not joined when the handle is dropped: the thread ends once its last connection has
    // closed, and a new server may start meanwhile.
    if (!reg.threads.start(util::thread_name::kWebServer,
                           [held = st, lfd, pool = std::move(pool)]() mutable {
                               serve_connections(held, lfd, std::move(pool));
                               held.reset();
                           })) {
        // The pool went with the thread's body; only the listener is left.
        st->stop_serving();
        return fail(fmt::format("démarrage du serveur impossible : {}", std::strerror(EAGAIN)));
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
    lk.unlock();
    if (!reg.threads.wait_idle(wait)) return false;
    reg.threads.join();
    return true;
}

int live_servers() {
    return static_cast<int>(registry().threads.running());
}

}  // namespace websrv
