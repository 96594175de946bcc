#pragma once
// What the server's threads share: the HTTP server, the shared values its routes receive
// and the flags of its stop. Private to src/websrv/.

#include <atomic>
#include <memory>

#include <httplib.h>

#include "library.h"
#include "websrv.h"

namespace websrv {

// httplib's server with access to its listening descriptor.
class Http : public httplib::Server {
  public:
    int listen_fd() const { return svr_sock_; }
};

struct State {
    Http http;
    SharedPaths paths;
    std::shared_ptr<library::Library> library;  // may be null: nothing stored, nothing read
    std::atomic<std::uint16_t> port{0};
    // A duplicate of the listening descriptor, so that stopping never touches a descriptor
    // the accept loop may already have closed and the system reused. -1 once stopped.
    std::atomic<int> listen_dup{-1};
    std::atomic<bool> closing{false};  // no new request is served
    std::atomic<bool> cut{false};      // responses in progress end at their next piece
    std::atomic<int> streams{0};       // PCM streams open
    std::atomic<int> measures{0};      // loudness measurements running

    // Stops accepting and refuses every further request; responses in progress go on.
    void stop_serving();
};

// The pre-routing guard, the API routes and the fallback.
void install_routes(State& st);

}  // namespace websrv
