#pragma once
// The local web server as the application holds it (ui/web.cpp): the running server, present
// while the main window is in web-server mode, and the playlist path list handed to it, which
// every state save refreshes.

#include <optional>

#include "host/host.h"
#include "websrv.h"

namespace ui {

struct WebServerState {
    std::optional<websrv::Server> websrv;  // present while the server runs
    websrv::SharedPaths web_paths;         // absent until the server first starts
    host::Rect off_button;                 // where the panel last drew its stop button
};

}  // namespace ui
