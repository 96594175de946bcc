// Starting and stopping the local web server from the application, and the panel the main
// window shows while it runs.

#include "ui/app.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "dlog.h"
#include "library.h"
#include "ui/main_window.h"
#include "ui/widgets.h"
#include "util/process.h"

namespace ui {

bool App::start_websrv() {
    auto list = std::make_shared<websrv::PathList>(playlist_paths());
    // Without the library the server still runs: its loudness answers say none is kept.
    if (!library) dlog::warn("[web] Library : non initialisée — démarrage sans la bibliothèque");
    auto server = websrv::start(list, library, settings.lang);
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
    const UiTexts& tx = t();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float x0 = ImGui::GetCursorPosX();
    // Places the next item of width w in the middle of the panel.
    auto centre = [&](float w) { ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail.x - w) / 2)); };
    ImGui::Dummy(ImVec2(0, std::round(avail.y / 4 * 32.0f) / 32.0f));

    ImGui::PushFont(host::font(kFontTitle));
    centre(ImGui::CalcTextSize(tx.c(94)).x);
    ImGui::TextColored(to_vec4(pal.accent), "%s", tx.c(94));
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 10));

    // The address as a link: the hand cursor and an underline while hovered; a click asks the
    // desktop to open it (a browser that cannot start changes nothing here).
    const std::string url = web.websrv ? web.websrv->url() : std::string();
    centre(ImGui::CalcTextSize(url.c_str()).x);
    ImGui::TextColored(to_vec4(pal.accent_dim), "%s", url.c_str());
    web.link = host::Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::GetWindowDrawList()->AddLine({web.link.min.x, web.link.max.y},
                                            {web.link.max.x, web.link.max.y},
                                            to_u32(pal.accent_dim));
    }
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && !url.empty()) open_url(url);
    ImGui::Dummy(ImVec2(0, 4));

    centre(ImGui::CalcTextSize(tx.c(97)).x);
    ImGui::TextDisabled("%s", tx.c(97));
    ImGui::Dummy(ImVec2(0, 16));

    const ImVec2 size = fit_label(tx.c(95), {130, 30});
    centre(size.x);
    const bool off = ImGui::Button(tx.c(95), size);
    web.off_button = host::Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    if (off) {
        stop_websrv();
        save_state();
    }
}

void App::open_url(const std::string& url) {
    if (web.open_url) {
        web.open_url(url);
        return;
    }
    (void)util::spawn_detached({"xdg-open", url});
}

}  // namespace ui
