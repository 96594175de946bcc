// Starting and stopping the local web server from the application, and the panel the main
// window shows while it runs.

#include "ui/app.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "dlog.h"
#include "library.h"
#include "ui/widgets.h"

namespace ui {

bool App::start_websrv() {
    auto list = std::make_shared<websrv::PathList>(playlist_paths());
    if (!library) {
        dlog::eprintln("Library : non initialisée");
        save_state();
        return false;
    }
    auto server = websrv::start(list, library);
    if (!server) {
        dlog::eprintln(fmt::format("WebSrv : démarrage impossible : {}", server.error()));
        save_state();
        return false;
    }
    // The browser plays from now on: desktop playback stops.
    if (playlist.radio_pending) {
        playlist.radio_pending.reset();
        dlog::info("[ui] stop : ouverture webradio en cours annulée");
    }
    stop_playback();
    save_state();
    web.web_paths = std::move(list);
    web.websrv.emplace(std::move(server.value()));
    save_state();
    return true;
}

void App::stop_websrv() {
    web.websrv.reset();
}

std::optional<std::uint16_t> App::websrv_port() const {
    if (!web.websrv) return std::nullopt;
    return web.websrv->port;
}

void App::show_websrv_panel() {
    const Palette pal = palette();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::Dummy(ImVec2(0, avail.y / 4));
    auto centred = [&](const std::string& text, Color32 colour) {
        const float w = ImGui::CalcTextSize(text.c_str()).x;
        ImGui::SetCursorPosX(std::max(0.0f, (avail.x - w) / 2));
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopStyleColor();
    };
    const auto& tx = t();
    centred(tx.c(94), pal.accent);
    if (web.websrv) centred(web.websrv->url(), pal.accent_dim);
    const float bw = 130.0f * settings.ui_scale, bh = 30.0f * settings.ui_scale;
    ImGui::Dummy(ImVec2(0, 16.0f * settings.ui_scale));
    ImGui::SetCursorPosX(std::max(0.0f, (avail.x - bw) / 2));
    const bool off = ImGui::Button(tx.c(95), ImVec2(bw, bh));
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    web.off_button = host::Rect{lo, hi};
    if (off) {
        stop_websrv();
        save_state();
    }
}

}  // namespace ui
