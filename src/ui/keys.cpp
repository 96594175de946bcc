// The main window's keyboard shortcuts. Runs in the drawing step after the transitions and
// before the panels, so the panels of the same frame no longer see the presses it took.
#include <algorithm>

#include "backend.h"
#include "dlog.h"
#include "ui/app.h"
#include "ui/main_window.h"

namespace ui {

using host::InputEvent;
using host::Key;

// Turns key presses into actions of the main window. key_binding names the action for one event; a
// printable key is judged by the character in the Text event right after it, which is why it
// receives the whole span. handle_keys takes the queued events, puts back those that are not
// presses and carries out the rest in order, working on playlist.selected and the current view.
// Volume keys go through volume_step, as do Ctrl+Up and Ctrl+Down when the selected track cannot
// move.
KeyBinding key_binding(std::span<const InputEvent> events, size_t k) {
    const InputEvent& e = events[k];
    if (!e.pressed()) return KeyBinding::None;
    switch (e.key) {
        case Key::Down:
            return e.ctrl() ? KeyBinding::MoveDown : KeyBinding::VolumeDown;
        case Key::Up:
            return e.ctrl() ? KeyBinding::MoveUp : KeyBinding::VolumeUp;
        case Key::Left:
            return KeyBinding::SeekBack;
        case Key::Right:
            return KeyBinding::SeekForward;
        case Key::Enter:
        case Key::KpEnter:
            return KeyBinding::Enter;
        case Key::Space:
            return KeyBinding::Space;
        case Key::Delete:
            return KeyBinding::Delete;
        case Key::Home:
            return KeyBinding::Home;
        case Key::End:
            return KeyBinding::End;
        case Key::PageUp:
            return KeyBinding::PageUp;
        case Key::PageDown:
            return KeyBinding::PageDown;
        case Key::F2:
            return KeyBinding::Help;
        case Key::KpAdd:
            return KeyBinding::VolumeUp;
        case Key::KpSubtract:
            return KeyBinding::VolumeDown;
        default:
            break;
    }
    const int code = static_cast<int>(e.key);
    if (code < 0 || code >= 256) return KeyBinding::None;
    // A printable key: the character it typed, when the window system sent one.
    if (k + 1 < events.size() && events[k + 1].kind == InputEvent::Kind::Text) {
        switch (events[k + 1].codepoint) {
            case '+':
                return KeyBinding::VolumeUp;
            case '-':
            case 0x2212:  // − (minus sign)
                return KeyBinding::VolumeDown;
            case 'l':
            case 'L':
                return KeyBinding::AddFiles;
            default:
                return KeyBinding::None;
        }
    }
    if (e.key == Key::Minus) return KeyBinding::VolumeDown;
    if (e.key == Key::Equal && (e.mods & host::ModShift)) return KeyBinding::VolumeUp;
    if (e.key == Key::L) return KeyBinding::AddFiles;
    return KeyBinding::None;
}

// Does nothing during a transition or while the VBAN volume lock applies. Otherwise the result is
// clamped, so 0.98 plus 0.05 gives 1.0, then handed to the player and saved.
void App::volume_step(float step) {
    if (playback.trans.phase != Phase::Idle || (settings.vban_enabled && settings.vban_vol_lock))
        return;
    settings.volume = std::clamp(settings.volume + step, 0.0f, 1.0f);
    player->set_volume(settings.volume);
    save_state();
}

void App::handle_keys(host::Window& w) {
    // Checked before take_events, so a focused widget still receives its keys.
    if (w.widget_has_focus()) return;
    std::vector<InputEvent> events = w.take_events();
    main_view.kept_events.clear();
    for (size_t k = 0; k < events.size(); ++k) {
        const InputEvent& e = events[k];
        if (!e.pressed()) {
            main_view.kept_events.push_back(e);
            continue;
        }
        KeyBinding b = key_binding(events, k);
        // Fetched anew for each press, since an earlier one in this loop may have removed or
        // reordered tracks.
        const std::vector<size_t>& view = view_indices();
        // i is a track index taken from the view, not a position within the view.
        auto select_scroll = [&](size_t i) {
            playlist.selected = i;
            main_view.scroll_request = i;
        };
        // Returns false when nothing is selected, the selected track is not in the view, or it has
        // no neighbour on that side.
        auto move = [&](int direction) {
            auto p = playlist.selected ? view_pos(view, *playlist.selected) : std::nullopt;
            auto m = p ? move_view_neighbor(view, playlist.selected, direction) : std::nullopt;
            if (m) reorder(m->first, m->second);
            return m.has_value();
        };
        switch (b) {
            case KeyBinding::MoveDown:
                // Ctrl+Down on the last track of the view has nowhere to go and lowers the volume
                // instead.
                if (!move(+1)) volume_step(-0.05f);
                break;
            case KeyBinding::MoveUp:
                if (!move(-1)) volume_step(+0.05f);
                break;
            case KeyBinding::VolumeDown:
                volume_step(-0.05f);
                break;
            case KeyBinding::VolumeUp:
                volume_step(+0.05f);
                break;
            case KeyBinding::SeekBack:
                seek_by(-10.0f);
                break;
            case KeyBinding::SeekForward:
                seek_by(+10.0f);
                break;
            case KeyBinding::Enter:
                if (valid(playlist.selected)) {
                    // Enter on the current track pauses or resumes it while it is loaded and not
                    // stopped; in other cases it starts a transition to the selected track.
                    if (playlist.selected == playlist.current && player->has_track() &&
                        !player->is_stopped())
                        toggle_pause();
                    else
                        start_transition_to(*playlist.selected);
                }
                break;
            case KeyBinding::Space:
                toggle_pause();
                break;
            case KeyBinding::Delete:
                if (valid(playlist.selected)) remove_track(*playlist.selected);
                break;
            case KeyBinding::Home:
                if (!view.empty()) select_scroll(view.front());
                break;
            case KeyBinding::End:
                if (!view.empty()) select_scroll(view.back());
                break;
            case KeyBinding::PageUp:
                if (!view.empty()) {
                    auto p = playlist.selected ? view_pos(view, *playlist.selected) : std::nullopt;
                    // Goes one row up, staying on the first; a selection missing from the view
                    // also leads there.
                    select_scroll(view[p && *p > 0 ? *p - 1 : 0]);
                }
                break;
            case KeyBinding::PageDown:
                if (!view.empty()) {
                    auto p = playlist.selected ? view_pos(view, *playlist.selected) : std::nullopt;
                    // Without a position in the view the target is the second row, and min brings
                    // it back to the first when the view has one row. The empty check above keeps
                    // size() - 1 from wrapping.
                    select_scroll(view[std::min(p ? *p + 1 : 1, view.size() - 1)]);
                }
                break;
            case KeyBinding::AddFiles:
                add_files();
                break;
            case KeyBinding::Help:
                // F2 is ignored while the Win::Copper window is open.
                if (!win(Win::Copper).open) {
                    SecondaryWindow& help = win(Win::Help);
                    help.open = !help.open;
                    if (help.open) {
                        dlog::info("[win] aide : ouverte");
                    } else {
                        dlog::info("[win] aide : fermée (F2)");
                    }
                }
                break;
            case KeyBinding::None:
                break;
        }
    }
    // Unbound presses are not put back either, so the panels drawn later do not see them.
    w.requeue_events(main_view.kept_events);
}

}  // namespace ui
