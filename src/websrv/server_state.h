#pragma once
// What the server's threads share: the HTTP server, the shared values its routes receive
// and the flags of its stop. Private to src/websrv/.

#include <atomic>
#include <memory>

#include <httplib.h>

#include "library.h"
#include "websrv.h"

namespace websrv {

// Limits on what a client may send before its request reaches a handler. Every connection
// waits for its request in one loop that holds at most these bytes for it, and takes a
// request thread only once the whole request has arrived.
inline constexpr std::size_t kMaxHead = 32 * 1024;    // request line and headers; 431
inline constexpr int kMaxHeaderFields = 100;          // header lines; 431
inline constexpr int kMaxConnsPerAddress = 128;       // the oldest waiting one makes room
inline constexpr int kMaxConns = 256;                 // from all addresses together
inline constexpr std::chrono::seconds kIdle{5};       // to the first byte of a request
inline constexpr std::chrono::seconds kHeadTime{10};  // from there to the end of the request

// httplib's request parser and router, fed one framed request at a time by the connection
// loop (src/websrv/front.cpp) over a stream of its own.
class Http : public httplib::Server {
  public:
    // The library ends a response body early once its listening descriptor is invalid; the
    // listener is ours, so it is marked valid for the server's whole life.
    Http() { svr_sock_ = 0; }
    ~Http() override { svr_sock_ = INVALID_SOCKET; }
    // Parses the request that `strm` holds, runs its handler and writes the answer.
    bool serve(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
        return process_request(strm, close_connection, connection_closed, nullptr);
    }
};

struct State {
    ~State();

    Http http;
    SharedPaths paths;
    std::shared_ptr<library::Library> library;  // may be null: nothing stored, nothing read
    std::atomic<std::uint16_t> port{0};
    // A duplicate of the listening descriptor, so that stopping never touches a descriptor
    // the connection loop may already have closed and the system reused. -1 once stopped.
    std::atomic<int> listen_dup{-1};
    int wake_fd = -1;                  // eventfd that wakes the connection loop; set at start
    std::atomic<bool> closing{false};  // no new request is served
    std::atomic<bool> cut{false};      // responses in progress end at their next piece
    std::atomic<int> streams{0};       // PCM streams open
    std::atomic<int> measures{0};      // loudness measurements running
    std::uint8_t lang = 0;             // of the refusals; set before the first request

    // Stops accepting and refuses every further request; responses in progress go on.
    void stop_serving();
    void wake() const;
};

// The pre-routing guard, the API routes and the fallback.
void install_routes(State& st);

// The connection loop, on the calling thread: accepts on `listen_fd` (which it owns), reads
// each request within the limits above and hands it to `pool`. Returns once the server has
// stopped and its last connection has closed, after the pool's threads have ended.
void serve_connections(std::shared_ptr<State> st, int listen_fd,
                       std::unique_ptr<httplib::TaskQueue> pool);

}  // namespace websrv
