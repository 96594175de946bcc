#pragma once
// Test helper: asks an X window to close the way a window manager's close button does.

namespace test {

// Sends WM_DELETE_WINDOW to the X window over a connection of its own. False when the X
// library or the display ($DISPLAY) is unavailable.
bool send_wm_delete(unsigned long window);

}  // namespace test
