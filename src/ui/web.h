#pragma once
// The local web server as the application holds it (ui/web.cpp): the running server, present
// while the main window is in web-server mode, and the playlist path list handed to it, which
// every state save refreshes.

#include <functional>
#include <optional>
#include <string>

#include "host/host.h"
#include "websrv.h"

namespace ui {

struct WebServerState {
    std::optional<websrv::Server> websrv;  // present while the server runs
    websrv::SharedPaths web_paths;         // absent until the server first starts
    host::Rect off_button;                 // where the panel last drew its stop button
    host::Rect link;                       // and its address
    // Opens an address in the desktop's browser (xdg-open unless a test replaces it).
    std::function<void(const std::string&)> open_url;
};

}  // namespace ui
