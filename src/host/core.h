#pragma once
// Internal to the window host: what the GLFW host and the headless host share (the window
// registry, per-frame set-up of each context, input hand-over, zoom, style, fonts and the
// repaint schedule). A platform derives from Core and supplies the native half.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/repaint.h"
#include "ui/inbox.h"

namespace host::detail {

// The fonts rasterised at one pixels-per-point, shared by every window drawn at it: building
// an atlas costs tens of milliseconds, so a new window at the scale of one already open only
// takes a reference. Outlives every context that draws with it.
struct SharedAtlas {
    float ppp = 0.0f;
    // Replaced whole when new characters come (every context drawing with it is pointed at
    // the new one between frames).
    std::unique_ptr<ImFontAtlas> atlas = std::make_unique<ImFontAtlas>();
    // The glyph ranges it was built with: its fonts keep pointing at them.
    std::shared_ptr<const ImVector<ImWchar>> ranges;
    int users = 0;
    // The atlas's pixels are in its texture (the platform's; all contexts share it).
    bool uploaded = false;
};

// One native window and everything the host keeps for it between frames.
struct Slot {
    Slot(Core& core, std::string id) : win(core, std::move(id)) {}

    Window win;
    SharedAtlas* atlas = nullptr;  // one of the host's, at font_ppp
    std::uint64_t gl_id = 0;
    void* native = nullptr;  // the platform's data

    // Input gathered since the window's last frame (moved into win at its next frame).
    std::vector<InputEvent> incoming;
    std::vector<std::string> incoming_drops;
    bool close_pending = false;
    // Keys pressed since the last frame start, and releases held back so that ImGui sees a
    // press and release arriving between two frames as a press in the next frame.
    std::vector<int> pressed_since_frame;
    std::vector<std::pair<int, int>> deferred_releases;  // key, mods

    // What the last descriptions asked for (secondary windows).
    std::optional<WindowDesc> desc;
    bool shown = false;

    float font_ppp = 0.0f;  // pixels per point the fonts were built at
    // This frame draws characters its atlas does not hold yet: it is not shown.
    bool needs_glyphs = false;
    unsigned style_gen = 0;
    // The next frame must be drawn even if it looks like the last one (new fonts or style,
    // damaged or resized window).
    bool force_render = true;
};

class Core {
  public:
    explicit Core(FontOptions fonts);
    virtual ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // ---- the platform's half
    // Creates the native window of a secondary slot (hidden, sized, placed, then shown) and its
    // backends; the slot's ImGui context exists and is current. False when it cannot.
    virtual bool open_native(Slot& s, const WindowDesc& desc) = 0;
    virtual void close_native(Slot& s) = 0;
    virtual void make_current(Slot& s) = 0;
    // Puts the atlas's pixels in its texture (atlas.TexID), made at the first call; some
    // window's context is current. drop_fonts deletes the texture, with or without a current
    // context.
    virtual void upload_fonts(ImFontAtlas& atlas) = 0;
    virtual void drop_fonts(ImFontAtlas& atlas) = 0;
    // Backend frame start: DisplaySize and MousePos in window coordinates (pixels), time.
    virtual void platform_new_frame(Slot& s) = 0;
    virtual void refresh_info(Slot& s) = 0;
    virtual void render(Slot& s) = 0;
    virtual void apply(Slot& s, const std::vector<Command>& commands) = 0;
    // Gives a key transition to ImGui (the slot's context is current).
    virtual void forward_key(Slot& s, int key, int action, int mods) = 0;
    virtual Textures& textures() = 0;
    // The window system has iconified the window (known without asking it).
    virtual bool iconified(const Slot& s) const = 0;

    // ---- shared
    Slot& main_slot() { return *main_; }
    Slot* find(std::string_view id);
    float zoom() const { return zoom_; }
    RepaintScheduler& scheduler() { return sched_; }
    RepaintScheduler::TimePoint now() const { return RepaintScheduler::Clock::now(); }
    const std::map<std::string, std::unique_ptr<Slot>, std::less<>>& windows() const {
        return windows_;
    }

    // Creates the slot's ImGui context drawing with the font atlas of pixels per point ppp
    // (built when no window uses it yet), and makes the context current.
    void create_context(Slot& s, float ppp);
    void destroy_context(Slot& s);

    // One frame of a window: context current, fonts and style up to date, input handed over,
    // ImGui frame started; end_frame renders and applies the commands.
    void begin_frame(Slot& s);
    void end_frame(Slot& s);

    // The main window's frame: body gets the Frame; then every secondary window not shown
    // during it is closed.
    void main_frame(const std::function<void(Frame&)>& body);
    // False during a main frame that builds no toolkit frame (see Frame::drawing).
    bool drawing() const { return drawing_; }
    void show_window(std::string_view id, const WindowDesc& desc,
                     const std::function<void(Window&)>& body);
    void close_all_secondary();

    // A key event from the window system (any thread state; the slot's context need not be
    // current).
    void key_event(Slot& s, int key, int action, int mods);
    void char_event(Slot& s, unsigned codepoint);

    void set_pixels_per_point(float ppp);
    void set_style(const ImGuiStyle& style);

    // Characters the application shows: those the atlases lack are built on a thread of
    // their own (start_glyph_build); the frame of a window that draws one of them before its
    // atlas holds it is not shown.
    void want_glyphs(std::string_view utf8);
    // Starts building every atlas again with the characters asked for since the last build
    // (at most kGlyphBatch of them), unless a build is under way. Between frames only.
    void start_glyph_build();
    // Puts in the atlases of a finished build (their textures are uploaded by the next frame
    // of a window drawing with them). Between frames only; true when there was one.
    bool take_glyph_build();
    // Waits until the build under way (if any) has finished; take_glyph_build then takes it.
    void wait_glyph_build();
    bool glyph_build_running() const { return building_; }
    // While closed, a build waits before it starts (tests watch the frames meanwhile).
    void set_glyph_gate(bool closed);
    // Starts building the fonts at pixels per point ppp on a thread of their own, for the
    // first context made at that scale (the main window's, while the window system makes the
    // window). Before any context exists.
    void prebuild_atlas(float ppp);
    // The largest texture side the renderer takes.
    void set_max_texture_size(int px) { max_texture_ = px; }
    // How many characters beyond the start-up ranges the atlases hold.
    size_t extra_glyphs() const { return extra_.size(); }
    // Atlases alive (one per scale in use) and built since start-up.
    size_t atlases() const { return atlases_.size(); }
    int atlases_built() const { return atlases_built_; }
    // Window frames not shown because they needed characters the atlas did not hold yet.
    int held_frames() const { return held_frames_; }
    // Atlas builds for new characters finished since start-up.
    int glyph_builds() const { return glyph_builds_; }

    static constexpr size_t kGlyphBatch = 2000;
    static constexpr size_t kMaxExtraGlyphs = 8000;
    void mark_input() { input_ = true; }
    bool take_input() { return std::exchange(input_, false); }

    int opened = 0;
    int closed = 0;

  protected:
    // Window fields the platforms fill in (Window befriends Core only).
    static ViewportInfo& info_of(Slot& s) { return s.win.info_; }
    static void set_native_ppp(Slot& s, float v) { s.win.native_ppp_ = v; }
    static void set_software(Slot& s, bool v) { s.win.software_ = v; }
    static void set_overlays(Slot& s, bool v) { s.win.overlays_ = v; }

    std::unique_ptr<Slot> main_;
    std::map<std::string, std::unique_ptr<Slot>, std::less<>> windows_;

  private:
    void apply_desc(Slot& s, const WindowDesc& desc);
    // The window's commands of this frame, minimum size before size.
    void apply_commands(Slot& s);

    // ranges_ from the start-up ranges and extra_.
    void rebuild_ranges();
    // The atlas at ppp, built when none is alive; released when the last window using it goes.
    SharedAtlas* acquire_atlas(float ppp);
    void release_atlas(SharedAtlas* atlas);

    FontOptions fonts_;
    std::vector<std::unique_ptr<SharedAtlas>> atlases_;
    int atlases_built_ = 0;
    int held_frames_ = 0;
    std::shared_ptr<const ImVector<ImWchar>> ranges_;
    // What the atlases hold of each code point of the Basic Multilingual Plane.
    enum Glyph : unsigned char { Unknown, Asked, Built };
    std::vector<Glyph> glyphs_ = std::vector<Glyph>(0x10000, Unknown);
    std::vector<ImWchar> extra_;    // added to the ranges since start-up, sorted
    std::vector<ImWchar> pending_;  // asked for, no build started for them yet
    bool full_warned_ = false;

    // A build of every atlas with new characters, done on a thread of its own.
    struct GlyphBuild {
        std::vector<std::pair<float, std::unique_ptr<ImFontAtlas>>> atlases;
        std::shared_ptr<const ImVector<ImWchar>> ranges;
        bool accepted = true;  // false: too large for a texture, built without the batch
        double ms = 0.0;
    };
    struct GlyphGate {
        std::mutex mu;
        std::condition_variable cv;
        bool closed = false;
    };
    ui::Inbox<GlyphBuild> built_;
    util::Sender<GlyphBuild> built_tx_;
    std::thread builder_;
    bool building_ = false;
    std::vector<ImWchar> batch_;   // the characters of the build under way
    std::vector<ImWchar> before_;  // extra_ before it
    std::shared_ptr<GlyphGate> gate_ = std::make_shared<GlyphGate>();
    // The atlas prebuild_atlas makes, for its scale and the ranges it was started with.
    std::thread prebuilder_;
    std::unique_ptr<ImFontAtlas> prebuilt_;
    float prebuilt_ppp_ = 0.0f;
    std::shared_ptr<const ImVector<ImWchar>> prebuilt_ranges_;
    int glyph_builds_ = 0;
    int max_texture_ = 16384;
    float zoom_ = 1.0f;
    ImGuiStyle style_;
    unsigned style_gen_ = 0;
    RepaintScheduler sched_;
    bool input_ = false;
    bool in_main_frame_ = false;
    bool drawing_ = true;
    Slot* in_secondary_ = nullptr;
};

}  // namespace host::detail
