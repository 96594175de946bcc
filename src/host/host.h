#pragma once
// The window host: native windows (GLFW), one Dear ImGui context per window, input routing,
// fonts, repaint scheduling and the frame loop. It knows nothing of the application: the
// application implements host::App and draws with ImGui into the windows it shows.
//
// Units: every size and position here is in points. A window's pixels per point is the zoom
// factor times its native pixels per point (the monitor's content scale, 1.0 on most X11
// set-ups); the application chooses the pixels per point of the main window and the zoom
// follows from it. ImGui coordinates are points too (DisplaySize, MousePos, item rects).
//
// Threads: everything runs on the UI thread (the thread that calls run), except wake().
//
// Paint callbacks: ImDrawList::AddCallback works in every window; the window's GL context is
// current inside the callback, its framebuffer size is DisplaySize × DisplayFramebufferScale,
// ClipRect is in points (multiply by DisplayFramebufferScale, flip Y for glScissor). Queue
// ImDrawCallback_ResetRenderState after a callback that changes GL state. All GL contexts share
// objects with the main window's, so programs, buffers and textures made on the main window
// (for example in the creator) can be used in any window. VAOs and framebuffers are not shared:
// create them per context, keyed by current_gl_context(), lazily inside the callback.

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace host {

namespace detail {
class Core;
struct Slot;
}  // namespace detail

struct Rect {
    ImVec2 min;
    ImVec2 max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
};

// ---------------------------------------------------------------------------------------------
// Input

// Key codes are layout-positional for non-printable keys and follow the keyboard layout for
// printable ones. Values match ImGui's io.KeysDown indices in every context, so
// ImGui::IsKeyPressed(static_cast<int>(host::Key::F1)) works as well.
enum class Key : int {
    Unknown = -1,
    Space = 32,
    Apostrophe = 39,
    Comma = 44,
    Minus = 45,
    Period = 46,
    Slash = 47,
    Num0 = 48,
    Num1,
    Num2,
    Num3,
    Num4,
    Num5,
    Num6,
    Num7,
    Num8,
    Num9,
    Semicolon = 59,
    Equal = 61,
    A = 65,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    LeftBracket = 91,
    Backslash = 92,
    RightBracket = 93,
    GraveAccent = 96,
    Escape = 256,
    Enter = 257,
    Tab = 258,
    Backspace = 259,
    Insert = 260,
    Delete = 261,
    Right = 262,
    Left = 263,
    Down = 264,
    Up = 265,
    PageUp = 266,
    PageDown = 267,
    Home = 268,
    End = 269,
    F1 = 290,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Kp0 = 320,
    Kp1,
    Kp2,
    Kp3,
    Kp4,
    Kp5,
    Kp6,
    Kp7,
    Kp8,
    Kp9,
    KpDecimal = 330,
    KpDivide = 331,
    KpMultiply = 332,
    KpSubtract = 333,
    KpAdd = 334,
    KpEnter = 335,
    LeftShift = 340,
    LeftControl = 341,
    LeftAlt = 342,
    LeftSuper = 343,
    RightShift = 344,
    RightControl = 345,
    RightAlt = 346,
    RightSuper = 347,
};

// Modifier bits of an input event.
enum Mod : int { ModShift = 1, ModCtrl = 2, ModAlt = 4, ModSuper = 8 };

enum class KeyAction { Press, Repeat, Release };

// One keyboard event of a window, in arrival order. Text events carry one Unicode code point.
struct InputEvent {
    enum class Kind { Key, Text };
    Kind kind = Kind::Key;
    Key key = Key::Unknown;
    KeyAction action = KeyAction::Press;
    int mods = 0;
    unsigned codepoint = 0;

    // A press or an auto-repeat press.
    bool pressed() const {
        return kind == Kind::Key && (action == KeyAction::Press || action == KeyAction::Repeat);
    }
    bool ctrl() const { return (mods & ModCtrl) != 0; }
};

// ---------------------------------------------------------------------------------------------
// Textures

// Images for ImGui (ImDrawList::AddImage), shared by every window's GL context: RGBA8,
// nearest-neighbour sampling, clamped edges, no mipmaps. The host deletes those left when it
// ends. The headless host records the calls and keeps the last pixels of each texture.
class Textures {
  public:
    virtual ~Textures() = default;
    // A new w × h texture filled with opaque black; a null id when none can be made.
    virtual ImTextureID create(uint32_t w, uint32_t h) = 0;
    // Replaces the whole content: w × h RGBA pixels, rows from the top.
    virtual void update(ImTextureID tex, uint32_t w, uint32_t h, const uint8_t* rgba) = 0;
    virtual void destroy(ImTextureID tex) = 0;
};

// ---------------------------------------------------------------------------------------------
// Windows

// What the application knows about a native window, each value possibly unknown. Rectangles
// are in points; the outer rectangle includes the frame the window manager draws. Geometry is
// reported unknown for a short time after a size or position command, until the window system
// has applied it (at most about 500 ms), and for 150 ms after the window system reports a move,
// a resize or an iconify, so that a rectangle is only reported once the window manager has
// finished placing and framing the window (a frame follows the end of that time).
struct ViewportInfo {
    std::optional<Rect> outer_rect;
    std::optional<Rect> inner_rect;
    std::optional<float> native_pixels_per_point;
    std::optional<bool> minimized;
    std::optional<bool> full_screen;
    std::optional<ImVec2> monitor_size;
};

// A command to a native window, applied after the window's frame. Within one frame the host
// applies them in this order: title, minimum size, full screen, inner size, position, focus.
struct Command {
    enum class Kind { InnerSize, MinInnerSize, OuterPosition, FullScreen, Focus, Title };
    Kind kind = Kind::Focus;
    ImVec2 vec{0, 0};   // InnerSize, MinInnerSize, OuterPosition (points)
    bool flag = false;  // FullScreen
    std::string text;   // Title (UTF-8)
};

// Premultiplied pixels put over a window's drawing (see Window::overlay).
struct Overlay {
    int x = 0, y = 0;  // top-left, in framebuffer pixels from the window's top-left corner
    int cols = 0, rows = 0;
    // cols columns of rows pixels each, column after column; R, G, B, A bytes in memory order.
    const uint32_t* px = nullptr;
};

// Description of a secondary window, given every frame it is shown. The inner size and the
// position are applied when the window is created and whenever they differ from the values of
// the previous description that carried them; absent, the window keeps its size and place. The
// title, the minimum size and full screen follow the description every frame.
struct WindowDesc {
    std::string title;
    ImVec2 min_inner_size{0, 0};
    std::optional<ImVec2> inner_size;  // without one, a new window opens at max(minimum, 400 × 300)
    std::optional<ImVec2> position;    // outer top-left
    bool full_screen = false;
    bool resizable = true;
};

// One native window during a frame: its ImGui context is current while the application draws
// into it. Valid only during the frame (do not keep the reference).
class Window {
  public:
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& id() const { return id_; }
    ImGuiContext* context() const { return context_; }

    // Geometry and state as last reported by the window system.
    const ViewportInfo& info() const { return info_; }
    float native_pixels_per_point() const { return native_ppp_; }
    // Drawn by a software rasteriser (no GPU): there, thousands of small shapes cost far more
    // than painting their pixels on the CPU and drawing them as one image.
    bool software_rendered() const { return software_; }
    float pixels_per_point() const;
    float zoom_factor() const;

    // Commands, applied after this window's frame.
    void send(Command c) { commands_.push_back(std::move(c)); }
    void set_inner_size(ImVec2 points);
    void set_min_inner_size(ImVec2 points);
    void set_outer_position(ImVec2 points);
    void set_full_screen(bool on);
    void focus();
    void set_title(std::string title);
    const std::vector<Command>& pending_commands() const { return commands_; }

    // True in the frame after the user pressed the window's close button (or the window
    // manager asked it to close). A secondary window stays open until it is no longer shown.
    bool close_requested() const { return close_requested_; }

    // Keyboard events of this frame, in arrival order. The events were also given to ImGui.
    // take_events empties the list and hides the taken key presses from ImGui for this frame
    // (IsKeyPressed is false for them) and the taken text from text fields; requeue_events
    // appends events back, in the order given, and makes them visible to ImGui again.
    const std::vector<InputEvent>& events() const { return events_; }
    std::vector<InputEvent> take_events();
    void requeue_events(const std::vector<InputEvent>& events);
    // Takes the first press (or repeat) of key whose modifiers include mods; true when found.
    bool consume_key(Key key, int mods = 0);
    // A widget of this window holds the keyboard (a text field is being edited).
    bool widget_has_focus() const;

    // Paths dropped on this window since the previous frame.
    const std::vector<std::string>& dropped_files() const { return dropped_; }

    // Asks for a frame within ms milliseconds (all windows are redrawn together).
    void request_repaint_after(std::chrono::milliseconds ms);

    // The textures of the host (usable from any window's frame).
    Textures& textures();

    // Puts the pixels over everything this frame draws in the window. Under a software
    // rasteriser whose pixels the host sends itself, they are composed on the processor as
    // the window's pixels are sent: the rasteriser neither draws them nor draws again what lies
    // under them when only they change. Elsewhere false: draw them yourself. The pixels must
    // stay valid until the frame is rendered; an overlay lasts for one frame.
    bool overlay(const Overlay& o);
    const std::optional<Overlay>& overlay() const { return overlay_; }

  private:
    friend class detail::Core;
    friend struct detail::Slot;
    Window(detail::Core& core, std::string id) : core_(core), id_(std::move(id)) {}

    detail::Core& core_;
    std::string id_;
    ImGuiContext* context_ = nullptr;
    ViewportInfo info_;
    float native_ppp_ = 1.0f;
    bool software_ = false;
    bool overlays_ = false;  // overlay() is taken
    std::optional<Overlay> overlay_;
    std::vector<Command> commands_;
    bool close_requested_ = false;
    std::vector<InputEvent> events_;
    // Key presses hidden from ImGui by take_events: key index and the duration to restore.
    std::vector<std::pair<int, float>> hidden_keys_;
    std::vector<std::string> dropped_;
};

// ---------------------------------------------------------------------------------------------
// Fonts

// Sans: DejaVu Sans; Mono: DejaVu Sans Mono; Bold: DejaVu Sans Bold (strong text); Italic:
// DejaVu Sans Oblique. A face takes what it lacks from DejaVu Sans.
enum class Face { Sans, Mono, Bold, Italic };

struct FontSpec {
    Face face = Face::Sans;
    float size = 14.0f;  // points
};

// The fonts built into every window's context, in the order given (index 0 is the default).
// Glyphs: Latin-1, the usual typographic symbols (— … « » • → ← ↑ ↓ − ≥ ★ ☆ ►…), every
// character of glyph_text (hand it every UI text) and those asked for later through
// want_glyphs (every other script). Fonts are rasterised at
// size × pixels per point and rebuilt when the pixels per point change.
struct FontOptions {
    std::vector<FontSpec> fonts{FontSpec{}};
    std::string glyph_text;
};

// The font at index of the current ImGui context (the default font when out of range).
ImFont* font(size_t index);

// Text the application shows, possibly in scripts the fonts were not built with: characters
// the atlases lack are added right after the frame, from the window's own face, then DejaVu
// Sans, then the installed CJK font (in batches), and a window frame that asked for them is
// not shown: the frame is drawn again with them at once, so no window ever shows a box for a
// character a font has. Hand it every text that comes from outside (file names, tags, station
// names…) when drawing it, before the frame renders; text already covered costs a scan of its
// bytes. A character no installed font has is drawn as a box. UI thread.
void want_glyphs(std::string_view utf8);

// True when the font at index of the current context has a glyph for the code point.
bool has_glyph(size_t index, unsigned codepoint);

// ---------------------------------------------------------------------------------------------
// Frames

class Frame {
  public:
    explicit Frame(detail::Core& core) : core_(core) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    Window& main();

    // Shows the secondary window id for this frame: creates its native window the first time,
    // makes its ImGui context current, starts its frame, calls body, then renders it and
    // applies its commands. A window not shown during a frame is destroyed after that frame.
    // Call it from the main window's frame only (not from another window's body). No ImGui
    // window is begun for body: it begins its own (see begin_full_panel).
    void show_window(std::string_view id, const WindowDesc& desc,
                     const std::function<void(Window&)>& body);

    // True when the secondary window id has its native window, that is when it was shown in
    // the previous frame (or already in this one).
    bool has_window(std::string_view id) const;

    // Asks for the next frame within ms milliseconds.
    void request_repaint_after(std::chrono::milliseconds ms);

    // Pixels per point of the main window; sets the zoom of every window (applied from the
    // next frame on, which follows at once when the value changed).
    void set_pixels_per_point(float ppp);
    float pixels_per_point() const;
    float zoom_factor() const;

    // The style of every context, live and future (applied from the next frame of each).
    void set_style(const ImGuiStyle& style);

    // False while the main window is iconified and no other window is open: no toolkit frame
    // is built, so the application calls no ImGui function and shows no window in this frame
    // (its work that draws nothing still runs). The main window's info says it is minimized.
    bool drawing() const;

  private:
    detail::Core& core_;
};

// Begins an ImGui window that covers the whole current window: no decoration, no move, the
// given padding and background (the style's window background when none). Pair with
// ImGui::End() whatever it returns.
bool begin_full_panel(const char* name, ImVec2 padding, std::optional<ImU32> fill = std::nullopt);

// ---------------------------------------------------------------------------------------------
// The application and the loop

class App {
  public:
    virtual ~App() = default;
    // Work step, then drawing step, once per frame; the main window's context is current.
    virtual void logic(Frame& frame) = 0;
    virtual void ui(Frame& frame) = 0;
    // Called once when the main window closes, before the application is destroyed.
    virtual void on_exit() {}
};

// What the creator gets: the main window (its GL and ImGui contexts are current).
struct Creation {
    Window& main;
    Frame& frame;
};

using Creator = std::function<util::Result<std::unique_ptr<App>>(Creation&)>;

struct MainOptions {
    std::string title = "Kavri";
    ImVec2 inner_size{400, 320};
    ImVec2 min_inner_size{400, 320};
    std::optional<ImVec2> position;  // outer top-left; none: the system places the window
    // The pixels per point the application will set (Frame::set_pixels_per_point): the window
    // is made at its size from the start, and the sizes and position above are points at it.
    // None: the monitor's own.
    std::optional<float> pixels_per_point;
    bool resizable = true;
    FontOptions fonts;
};

// Opens the main window (hidden until sized and placed), calls the creator, then runs frames
// until the main window is closed: on_exit, the application destroyed, every window closed.
// Returns the creator's error, or an error when no window or GL 3.3 context can be made.
util::Status run(const MainOptions& options, const Creator& creator);

// Wakes the loop for one frame. Any thread but a real-time one (it takes a lock); does nothing
// when no loop runs. Wake-ups that come before the loop looks make one frame.
void wake();

// Ends the loop as closing the main window does (on_exit, then the application destroyed),
// at its next turn; a loop not yet started ends at its first. Thread-safe.
void request_quit();

// The bounding box of all monitors, in pixels; none when the window system is unavailable.
// Callable before run (it opens the window system when needed; UI thread only).
std::optional<Rect> virtual_screen();

// The primary monitor's content scale (1.0 when unknown). Same rules as virtual_screen.
float system_scale();

// An id of the GL context current on this thread (0 when none); ids are never reused, so a
// map of per-context objects keyed by it never mistakes a new window for a closed one.
std::uint64_t current_gl_context();

// Clipboard of the desktop (UTF-8); empty when unavailable.
std::string clipboard();
void set_clipboard(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Headless host, for tests: the same Frame and Window objects without a display or GL. Each
// window gets an ImGui context with the fonts built (no texture upload); frames advance by
// 1/60 s; commands are recorded instead of applied; input is injected by the test.

class Headless {
  public:
    explicit Headless(ImVec2 main_size = {400, 320}, FontOptions fonts = {});
    ~Headless();
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // Runs one frame of the main window: body gets the Frame (call logic and ui from it).
    void frame(const std::function<void(Frame&)>& body);

    Window& main();
    // A secondary window alive after the last frame, or nullptr.
    Window* window(std::string_view id);

    // Input for the next frame of a window.
    void key(Window& w, Key key, KeyAction action = KeyAction::Press, int mods = 0);
    void press(Window& w, Key key, int mods = 0);  // press then release
    void text(Window& w, std::string_view utf8);
    void mouse_move(Window& w, ImVec2 points);
    void mouse_button(Window& w, int button, bool down);
    void drop(Window& w, std::vector<std::string> paths);
    void request_close(Window& w);
    void set_info(Window& w, ViewportInfo info);

    // Commands the window sent during the last frame; the description of its last showing.
    std::vector<Command> commands(const Window& w) const;
    std::optional<WindowDesc> desc(const Window& w) const;
    // How long the loop would wait after the last frame (none: until an event).
    std::optional<std::chrono::milliseconds> repaint_after() const;
    // host::wake() reaches the newest headless host while no window loop runs: the wake-ups
    // since the last take, and a wait for the next one (false when the timeout passed first).
    // Both clear the count.
    int take_wakes();
    bool wait_woken(std::chrono::milliseconds timeout);
    // Every window reports itself drawn by a software rasteriser (from the next frame), and
    // takes overlays unless told otherwise.
    void set_software_rendered(bool on, bool overlays = true);
    // How many native windows were opened and closed since the start.
    int opened() const;
    int closed() const;
    // Characters the atlases hold beyond their start-up ranges.
    size_t extra_glyphs() const;
    // Font atlases alive (one per scale in use) and built since the host started.
    size_t atlases() const;
    int atlases_built() const;
    // Frames of a window rendered (shown) since it opened; frames of any window held back
    // because they needed characters the atlas was still without.
    int rendered(const Window& w) const;
    int held_frames() const;
    // Each frame first waits for a build of new characters under way, so that the frame after
    // the one that asked for them draws them. While held, builds wait before they start and
    // frames do not wait for them; releasing lets the build run and wake the loop.
    void hold_font_builds(bool on);
    // A build of new characters started and not yet put in the atlases; builds put in.
    bool font_build_running() const;
    int font_builds() const;

    // What the textures interface was asked to do, in order, and the pixels a texture holds.
    struct TextureCall {
        enum class Op { Create, Update, Destroy };
        Op op;
        ImTextureID tex;
        uint32_t w = 0, h = 0;
    };
    const std::vector<TextureCall>& texture_calls() const;
    void clear_texture_calls();
    const std::vector<uint8_t>* texture_pixels(ImTextureID tex) const;

    // The paint callbacks of a window's last rendered frame, in draw order.
    struct PaintCall {
        ImDrawCallback callback;
        void* data;
        ImVec4 clip;
    };
    std::vector<PaintCall> paint_calls(const Window& w) const;

  private:
    std::unique_ptr<detail::Core> core_;
};

}  // namespace host
