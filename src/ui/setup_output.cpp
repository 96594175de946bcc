// The setup window's output rows: local device or VBAN, and the VBAN targets, port, stream
// name, rate and volume. Route and address changes go through rebuild_player; rate and volume
// are first tried on the running sender.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "backend.h"
#include "dlog.h"
#include "ui/app.h"
#include "ui/setup_rows.h"
#include "ui/shown_text.h"
#include "util/utf8.h"
#include "vban.h"

namespace ui {

// The port is built digit by digit, so leading zeros are harmless: "0080" gives 80. The result can
// be 0, which commit_vban_port turns away itself.
std::optional<std::uint16_t> parse_vban_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested after the sign is taken off, so "+" alone is refused like an empty text. A second
    // sign, as in "++1", then fails the digit test.
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps v at 65535 or less before the next step, so v * 10 + 9
        // is at most 655359 and cannot wrap. "70000" passes with 7000 and stops here at 70000,
        // however many digits follow.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

float excl_volume(bool lock_before, bool vban_enabled, float main_volume) {
    // With VBAN on and a main volume of 0.4, switching the lock on gives 1.0 and switching it off
    // gives 0.4 back.
    return !lock_before && vban_enabled ? 1.0f : main_volume;
}

namespace {

// Indexes into the UiTexts table, read with tx[] or tx.c(). They must follow that table's order.
constexpr size_t kTxOutput = 64, kTxLocal = 65, kTxVban = 66, kTxDevice = 67, kTxSystemDefault = 68,
                 kTxVbanIp = 69, kTxPort = 70, kTxStream = 71, kTxRate = 72, kTxVol = 73,
                 kTxExcl = 74, kTxNoTarget = 75;

}  // namespace

void App::choose_output(bool vban) {
    if (settings.vban_enabled == vban) return;
    // rebuild_player takes no argument, so the setting has to hold the new route before the call.
    settings.vban_enabled = vban;
    rebuild_player();
}

void App::choose_local_out(std::optional<std::string> name) {
    // An empty optional stands for the system default. Two empty optionals compare equal, so
    // picking the default again also stops here.
    if (settings.local_out == name) return;
    settings.local_out = std::move(name);
    save_state();
    rebuild_player();
}

void App::commit_vban_ips() {
    const std::string t(util::trim_space(setup.vban_ips_text));
    // Enter commits all three text fields in the same frame. This test, like those of the port and
    // the name, keeps untouched fields from rebuilding the player.
    if (t == settings.vban_ips) return;
    settings.vban_ips = t;
    setup.vban_ips_text = t;
    rebuild_player();
}

void App::commit_vban_port() {
    const std::string t(util::trim_space(setup.vban_port_text));
    if (const auto port = parse_vban_port(t)) {
        // 0 parses as a number but is not taken as a port to send to. In both cases the setting
        // stays and the field keeps what was typed.
        if (*port == 0 || *port == settings.vban_port) return;
        settings.vban_port = *port;
        // The field keeps the user's own spelling without the blanks: "+7000" stays as it is while
        // the setting holds 7000.
        setup.vban_port_text = t;
        rebuild_player();
        return;
    }
    // Not a port: the setting stays, the field loses its surrounding blanks.
    if (t != setup.vban_port_text) setup.vban_port_text = t;
}

void App::commit_vban_name() {
    // Cut before the comparison, so typing past the limit of an unchanged name causes no rebuild.
    // Unlike the addresses and the port, the name does not go through trim_space.
    std::string name = first_chars(setup.vban_name_text, 16);
    if (name == settings.vban_name) return;
    settings.vban_name = name;
    setup.vban_name_text = std::move(name);
    rebuild_player();
}

void App::choose_vban_rate(std::uint32_t rate) {
    if (rate == settings.vban_sr) return;
    // Written before the attempt so that both paths find the new rate in the settings: the live
    // change saves it, and a refused one falls back to rebuild_player.
    settings.vban_sr = rate;
    if (player->set_vban_rate(rate)) {
        dlog::info("[vban] taux d'émission changé en direct : {} Hz", rate);
        save_state();
    } else {
        rebuild_player();
    }
}

void App::toggle_vban_lock() {
    const bool before = settings.vban_vol_lock;
    settings.vban_vol_lock = !before;
    // excl_volume needs the state from before the click, and the setting has already been flipped,
    // hence the copy in `before`.
    player->set_volume(excl_volume(before, settings.vban_enabled, settings.volume));
    save_state();
}

// mark records the rectangle of the last item ImGui drew, so each call must come right after its
// widget and before the next label, gap or other item.
void App::show_setup_output(const Palette& pal, const UiTexts& tx) {
    using namespace rows;
    // 7. OUTPUT: the current choice does nothing; the next rows follow the new one at once.
    label(pal, tx.c(kTxOutput));
    ImGui::SameLine();
    if (choice(pal, tx.c(kTxLocal), !settings.vban_enabled, {64, 22})) choose_output(false);
    mark(setup, "output.local");
    ImGui::SameLine();
    if (choice(pal, fmt::format("{}##out", tx[kTxVban]).c_str(), settings.vban_enabled, {64, 22}))
        choose_output(true);
    mark(setup, "output.vban");
    gap();

    if (!settings.vban_enabled) {
        show_setup_device(pal, tx);
        gap();
        rule();
        return;
    }

    // 8. The VBAN rows. A field commits when it loses the keyboard, or on Enter wherever the
    // keyboard is.
    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
    const float fh = ImGui::GetFrameHeight();
    // Draws one labelled text field and tells whether to commit it. IsItemDeactivated refers to
    // the last item, so no other widget may come between InputText and the return. It is also true
    // when nothing was edited; the commit methods sort that out.
    auto field = [&](size_t text, const char* id, std::string* value, float width,
                     std::string_view name) {
        label(pal, tx.c(text), fh);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(width);
        ImGui::InputText(id, value);
        mark(setup, name);
        return ImGui::IsItemDeactivated() || enter;
    };
    if (field(kTxVbanIp, "##vban_ips", &setup.vban_ips_text, 170, "vban.ips")) commit_vban_ips();
    gap();
    if (field(kTxPort, "##vban_port", &setup.vban_port_text, 50, "vban.port")) commit_vban_port();
    gap();
    if (field(kTxStream, "##vban_name", &setup.vban_name_text, 90, "vban.name")) commit_vban_name();
    gap();

    label(pal, tx.c(kTxRate));
    ImGui::SameLine();
    // A saved rate other than 44100 or 48000 leaves both buttons unlit until one is clicked.
    if (choice(pal, "44.1", settings.vban_sr == 44100, {48, 22})) choose_vban_rate(44100);
    mark(setup, "vban.44100");
    ImGui::SameLine();
    if (choice(pal, "48", settings.vban_sr == 48000, {48, 22})) choose_vban_rate(48000);
    mark(setup, "vban.48000");
    gap();

    label(pal, tx.c(kTxVol), fh);
    ImGui::SameLine();
    // The slider writes into the setting itself. Each move goes to the running player without a
    // rebuild, and the state is saved once, when the edit ends.
    const SliderEdit vol = slider("##vban_vol", &settings.vban_vol, 0.0f, 1.0f);
    mark(setup, "vban.vol");
    if (vol.changed) player->set_vban_volume(settings.vban_vol);
    if (vol.done) save_state();
    ImGui::SameLine();
    label(pal, fmt::format("{:.0f} %", settings.vban_vol * 100.0f).c_str(), fh);
    ImGui::SameLine();
    if (choice(pal, tx.c(kTxExcl), settings.vban_vol_lock, {48, 22})) toggle_vban_lock();
    mark(setup, "vban.excl");

    // The hint follows the committed settings, not the text being typed, so it changes only once
    // the address field is committed. A commit made earlier in this frame already counts.
    if (vban::parse_targets(settings.vban_ips, settings.vban_port).first.empty()) {
        ImGui::TextColored(to_vec4(pal.danger), "%s", tx.c(kTxNoTarget));
        mark(setup, "vban.hint");
    }
    rule();
}

void App::show_setup_device(const Palette& pal, const UiTexts& tx) {
    (void)pal;
    // Kept in a local because face may point into it until BeginCombo has read it.
    const std::string device = settings.local_out ? shown(*settings.local_out) : std::string();
    const char* face = settings.local_out ? device.c_str() : tx.c(kTxSystemDefault);
    ImGui::SetNextItemWidth(230);
    // Two layers: the outer one is set only if an entry was clicked in this frame, and the inner
    // one is empty for the system default.
    std::optional<std::optional<std::string>> chosen;
    if (ImGui::BeginCombo(fmt::format("{}##device", tx[kTxDevice]).c_str(), face)) {
        static constexpr std::string_view kMarks[] = {"device.0", "device.1", "device.2",
                                                      "device.3", "device.4", "device.5"};
        if (ImGui::Selectable(tx.c(kTxSystemDefault), !settings.local_out))
            chosen = std::optional<std::string>{};
        rows::mark(setup, kMarks[0]);
        size_t n = 0;
        for (const auto& s : capture.sources) {
            // Outputs are offered by the names of the capture list's loopback sources; the other
            // sources are left out.
            if (!s.loopback) continue;
            const std::string name = shown(s.name);
            // The index keeps the ids apart when two devices have the same name. n is raised here
            // already, so the first source is marked "device.1" below, and sources after the fifth
            // get no mark.
            ImGui::PushID(static_cast<int>(n++));
            // The raw name is what is compared and stored; the form made by shown is for drawing
            // only.
            if (ImGui::Selectable(name.c_str(), settings.local_out == s.name))
                chosen = std::optional<std::string>{s.name};
            ImGui::PopID();
            if (n < std::size(kMarks)) rows::mark(setup, kMarks[n]);
        }
        ImGui::EndCombo();
    }
    rows::mark(setup, "device");
    // Applied after the list is closed, so the player is not rebuilt in the middle of the walk
    // over capture.sources.
    if (chosen) choose_local_out(std::move(*chosen));
}

}  // namespace ui
