// The GLFW + OpenGL 3.3 half of the window host: native windows, callback routing, geometry,
// commands, rendering and the event loop.

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "dlog.h"
#include "host/core.h"
#include "host/damage.h"
#include "host/present.h"
#include "host/wake.h"
#include "util/sat.h"

namespace host {
namespace {

using Clock = RepaintScheduler::Clock;
using detail::Slot;

// How long geometry stays unknown after a size or position command the window system has not
// yet applied.
constexpr auto kGeometrySettle = std::chrono::milliseconds(500);
// How long geometry stays unknown after the window system reported a move or resize. A window
// manager answers a maximize or a move in several steps (frame, client, frame extents), and a
// rectangle read in between would combine the new size with the old frame.
constexpr auto kWmSettle = std::chrono::milliseconds(150);

static_assert(static_cast<int>(Key::F1) == GLFW_KEY_F1);
static_assert(static_cast<int>(Key::KpEnter) == GLFW_KEY_KP_ENTER);
static_assert(static_cast<int>(Key::RightSuper) == GLFW_KEY_RIGHT_SUPER);
static_assert(static_cast<int>(Key::Z) == GLFW_KEY_Z);
static_assert(ModShift == GLFW_MOD_SHIFT && ModCtrl == GLFW_MOD_CONTROL && ModAlt == GLFW_MOD_ALT &&
              ModSuper == GLFW_MOD_SUPER);

struct Native {
    GLFWwindow* w = nullptr;
    bool backends = false;
    // Client-area geometry in pixels, refreshed after the window system reports a change.
    int x = 0, y = 0, width = 0, height = 0;
    bool geometry_dirty = true;
    bool extents_dirty = true;
    int frame_left = 0, frame_top = 0, frame_right = 0, frame_bottom = 0;
    bool iconified = false;
    // Until then the window manager may still be moving, sizing or framing the window.
    Clock::time_point settle_until{};
    // Commands not yet reflected by the window system.
    std::optional<std::pair<int, int>> want_size, want_pos;
    Clock::time_point want_size_until, want_pos_until;
    // The windowed rectangle to go back to after full screen.
    int saved_x = 0, saved_y = 0, saved_w = 0, saved_h = 0;
    // The smallest inner size, in pixels. Only a window manager enforces it on the window
    // system's side: size commands keep to it themselves.
    int min_w = 1, min_h = 1;
    std::string title;
    // What was drawn in the last frame presented, to draw only what changed since.
    detail::FrameDamage damage;
    // Set when parts of the back buffer can be shown (it is never swapped then).
    std::unique_ptr<detail::PartialPresenter> partial;
    int presented_w = 0, presented_h = 0;  // framebuffer size of the last frame presented
    // Draw data clip rectangles, saved while a frame is drawn clipped to a damaged area.
    std::vector<ImVec4> clips;
    // The damaged rectangles of a frame, reused.
    std::vector<detail::DamageRect> rects;
    // The overlay last sent and a copy of its pixels, to send its rectangle again only when
    // they change.
    std::optional<Overlay> sent_overlay;
    std::vector<uint32_t> sent_pixels;
};

Native& native(Slot& s) {
    return *static_cast<Native*>(s.native);
}

std::atomic<std::uint64_t> g_gl_ids{0};
bool g_glfw_up = false;
std::atomic<bool> g_woken{false};
std::atomic<bool> g_quit{false};  // the main window is to close as if the user closed it

// Wake-ups of the running loop: the first since the loop last looked posts an empty event,
// later ones find the flag set and cost nothing (a busy sender cannot flood the X queue).
struct LoopWake final : detail::WakeTarget {
    void woken() override {
        if (!g_woken.exchange(true)) glfwPostEmptyEvent();
    }
};
LoopWake g_loop_wake;

void on_glfw_error(int code, const char* text) {
    dlog::warn("[host] GLFW {:#x} : {}", code, text ? text : "");
}

void on_monitor_change(GLFWmonitor*, int);

bool ensure_glfw() {
    if (g_glfw_up) return true;
    // Mesa's software rasteriser, on a machine without a GPU, otherwise starts a thread per
    // core and wakes them all for every frame drawn; the windows' frames are small damaged
    // rectangles, for which two threads cost far less. A value the user set is kept.
    setenv("LP_NUM_THREADS", "2", 0);
    glfwSetErrorCallback(on_glfw_error);
    // A busy X server sometimes refuses a connection right after another one closed: retry
    // a couple of times before giving up.
    for (int attempt = 0; attempt < 3 && !g_glfw_up; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        g_glfw_up = glfwInit() == GLFW_TRUE;
    }
    if (g_glfw_up) glfwSetMonitorCallback(on_monitor_change);
    return g_glfw_up;
}

std::string last_glfw_error() {
    const char* text = nullptr;
    glfwGetError(&text);
    return text ? text : "erreur inconnue";
}

// Window coordinates are 16-bit on X11: a saved position or size past them saturates.
int to_px(float points, float ppp) {
    return util::sat_cast<std::int16_t>(std::round(points * ppp));
}

// The monitors' boxes, read from the window system at most once a second or after a monitor
// comes or goes: reading a video mode is a round trip to the X server, too dear for every
// frame of every window.
struct MonitorBox {
    GLFWmonitor* monitor;
    int x, y, w, h;
};
std::vector<MonitorBox> g_monitors;
std::chrono::steady_clock::time_point g_monitors_read;
bool g_monitors_stale = true;

void on_monitor_change(GLFWmonitor*, int) {
    g_monitors_stale = true;
}

const std::vector<MonitorBox>& monitors() {
    const auto now = std::chrono::steady_clock::now();
    if (g_monitors_stale || now - g_monitors_read >= std::chrono::seconds(1)) {
        g_monitors.clear();
        int count = 0;
        GLFWmonitor** list = glfwGetMonitors(&count);
        for (int i = 0; i < count; ++i) {
            int mx = 0, my = 0;
            glfwGetMonitorPos(list[i], &mx, &my);
            if (const GLFWvidmode* mode = glfwGetVideoMode(list[i]))
                g_monitors.push_back({list[i], mx, my, mode->width, mode->height});
        }
        g_monitors_read = now;
        g_monitors_stale = false;
    }
    return g_monitors;
}

// The monitor holding the point, else the first one (none when there is no monitor).
const MonitorBox* monitor_at(int cx, int cy) {
    const auto& all = monitors();
    for (const auto& m : all)
        if (cx >= m.x && cy >= m.y && cx < m.x + m.w && cy < m.y + m.h) return &m;
    return all.empty() ? nullptr : &all.front();
}

// Textures of the shared GL context group. Each call runs with some window's context
// current; the ones left are deleted with the main window's.
class GlTextures final : public Textures {
  public:
    ImTextureID create(uint32_t w, uint32_t h) override {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        if (!tex) return nullptr;
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        std::vector<uint32_t> black(size_t(w) * h, 0xFF000000u);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(w), GLsizei(h), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, black.data());
        live_.push_back(tex);
        return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex));
    }
    void update(ImTextureID t, uint32_t w, uint32_t h, const uint8_t* rgba) override {
        const auto tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(t));
        if (!tex || !rgba || !w || !h) return;
        glBindTexture(GL_TEXTURE_2D, tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE,
                        rgba);
    }
    void destroy(ImTextureID t) override {
        const auto tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(t));
        if (!tex) return;
        std::erase(live_, tex);
        glDeleteTextures(1, &tex);
    }
    // With the main window's context current.
    void destroy_all() {
        if (!live_.empty()) glDeleteTextures(GLsizei(live_.size()), live_.data());
        live_.clear();
    }

  private:
    std::vector<GLuint> live_;
};

class GlfwHost;
GlfwHost* g_host = nullptr;

class GlfwHost final : public detail::Core {
  public:
    explicit GlfwHost(FontOptions fonts) : Core(std::move(fonts)) {}

    util::Status open_main(const MainOptions& o);
    void close_main();
    bool main_should_close() { return glfwWindowShouldClose(native(*main_).w) != 0; }

    bool open_native(Slot& s, const WindowDesc& desc) override;
    void close_native(Slot& s) override;
    void make_current(Slot& s) override {
        if (glfwGetCurrentContext() != native(s).w) glfwMakeContextCurrent(native(s).w);
    }
    void upload_fonts(ImFontAtlas& atlas) override;
    void drop_fonts(ImFontAtlas& atlas) override;
    void platform_new_frame(Slot&) override {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
    }
    void refresh_info(Slot& s) override;
    void render(Slot& s) override;
    void apply(Slot& s, const std::vector<Command>& commands) override;
    void forward_key(Slot& s, int key, int action, int mods) override {
        ImGui_ImplGlfw_KeyCallback(native(s).w, key, 0, action, mods);
    }
    Textures& textures() override { return textures_; }
    bool iconified(const Slot& s) const override {
        return s.native && static_cast<const Native*>(s.native)->iconified;
    }

  private:
    GLFWwindow* create_window(int w, int h, const std::string& title, bool resizable,
                              GLFWwindow* share);
    bool init_window(Slot& s, GLFWwindow* w, ImVec2 min_size, std::optional<ImVec2> position,
                     bool full_screen);
    void set_full_screen(Slot& s, bool on);

    GlTextures textures_;
    // The font atlases' textures, one per atlas, shared by the contexts.
    std::vector<GLuint> font_textures_;
};

// ---- callbacks: find the window's slot, make its context current, forward to the backend.

Slot* slot_of(GLFWwindow* w) {
    return static_cast<Slot*>(glfwGetWindowUserPointer(w));
}

class CtxScope {
  public:
    explicit CtxScope(Slot& s) : prev_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(s.win.context());
    }
    ~CtxScope() { ImGui::SetCurrentContext(prev_); }

  private:
    ImGuiContext* prev_;
};

void cb_key(GLFWwindow* w, int key, int, int action, int mods) {
    if (Slot* s = slot_of(w)) g_host->key_event(*s, key, action, mods);
}
void cb_char(GLFWwindow* w, unsigned c) {
    if (Slot* s = slot_of(w)) g_host->char_event(*s, c);
}
void cb_mouse_button(GLFWwindow* w, int button, int action, int mods) {
    g_host->mark_input();
    if (Slot* s = slot_of(w)) {
        CtxScope scope(*s);
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
    }
}
void cb_scroll(GLFWwindow* w, double dx, double dy) {
    g_host->mark_input();
    if (Slot* s = slot_of(w)) {
        CtxScope scope(*s);
        ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
    }
}
void cb_cursor_pos(GLFWwindow*, double, double) {
    g_host->mark_input();
}
void cb_cursor_enter(GLFWwindow* w, int entered) {
    g_host->mark_input();
    if (Slot* s = slot_of(w)) {
        CtxScope scope(*s);
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    }
}
void cb_focus(GLFWwindow* w, int focused) {
    g_host->mark_input();
    if (Slot* s = slot_of(w)) {
        // Some window managers redraw a frame around the client on focus changes and leave
        // the client area to be redrawn.
        s->force_render = true;
        CtxScope scope(*s);
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    }
}
void cb_drop(GLFWwindow* w, int count, const char** paths) {
    g_host->mark_input();
    if (Slot* s = slot_of(w))
        for (int i = 0; i < count; ++i)
            s->incoming_drops.emplace_back(paths[i]);
}
void cb_close(GLFWwindow* w) {
    g_host->mark_input();
    Slot* s = slot_of(w);
    if (!s) return;
    s->close_pending = true;
    // A secondary window stays until the application stops showing it.
    if (s != &g_host->main_slot()) glfwSetWindowShouldClose(w, GLFW_FALSE);
}
void cb_geometry(GLFWwindow* w, int, int) {
    g_host->mark_input();
    if (Slot* s = slot_of(w)) {
        s->force_render = true;
        Native& n = native(*s);
        n.geometry_dirty = true;
        n.extents_dirty = true;
        n.settle_until = Clock::now() + kWmSettle;
    }
}
void cb_iconify(GLFWwindow* w, int iconified) {
    g_host->mark_input();
    if (Slot* s = slot_of(w)) {
        Native& n = native(*s);
        n.iconified = iconified != 0;
        n.geometry_dirty = n.extents_dirty = true;
        n.settle_until = Clock::now() + kWmSettle;
        s->force_render = true;
    }
}
// The window system lost (part of) the window's pixels: uncovered, resized, restored. Without
// a compositor nothing else puts them back, so the next frame is drawn even when it looks
// like the last one.
void cb_refresh(GLFWwindow* w) {
    g_host->mark_input();
    if (Slot* s = slot_of(w)) s->force_render = true;
}
void cb_scale(GLFWwindow*, float, float) {
    g_host->mark_input();
}

void install_callbacks(GLFWwindow* w) {
    glfwSetKeyCallback(w, cb_key);
    glfwSetCharCallback(w, cb_char);
    glfwSetMouseButtonCallback(w, cb_mouse_button);
    glfwSetScrollCallback(w, cb_scroll);
    glfwSetCursorPosCallback(w, cb_cursor_pos);
    glfwSetCursorEnterCallback(w, cb_cursor_enter);
    glfwSetWindowFocusCallback(w, cb_focus);
    glfwSetDropCallback(w, cb_drop);
    glfwSetWindowCloseCallback(w, cb_close);
    glfwSetWindowPosCallback(w, cb_geometry);
    glfwSetWindowSizeCallback(w, cb_geometry);
    glfwSetWindowIconifyCallback(w, cb_iconify);
    glfwSetWindowRefreshCallback(w, cb_refresh);
    glfwSetWindowContentScaleCallback(w, cb_scale);
}

// ---- fonts

// The renderer's device objects without a font texture of its own: the backend makes one from
// the context's atlas with them, which is given a one-pixel atlas for that and deleted at
// once. The fonts' textures are the host's, one per atlas, shared by every context.
void create_device_objects() {
    static ImFontAtlas blank;
    if (!blank.TexPixelsRGBA32) {
        blank.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(sizeof(unsigned int)));
        *blank.TexPixelsRGBA32 = 0;
        blank.TexWidth = blank.TexHeight = 1;
    }
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* fonts = std::exchange(io.Fonts, &blank);
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = fonts;
}

void GlfwHost::upload_fonts(ImFontAtlas& atlas) {
    // One byte a pixel, its coverage; the texture reads it as white of that opacity, as the
    // renderer expects (a quarter of the bytes of the RGBA form to send).
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
    auto tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(atlas.TexID));
    GLint last = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
    if (!tex) {
        glGenTextures(1, &tex);
        if (!tex) return;
        font_textures_.push_back(tex);
        atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex)));
    }
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    static constexpr GLint kWhiteOfCoverage[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, kWhiteOfCoverage);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last));
    // Other contexts see the new pixels once this one has sent them.
    glFlush();
}

void GlfwHost::drop_fonts(ImFontAtlas& atlas) {
    const auto tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(atlas.TexID));
    atlas.SetTexID(nullptr);
    // Not there: never made, or deleted with the main window's context.
    if (!tex || std::erase(font_textures_, tex) == 0) return;
    // Any context of the group deletes it; none is current after a window was destroyed.
    if (!glfwGetCurrentContext()) {
        if (!main_ || !main_->native) return;
        make_current(*main_);
    }
    glDeleteTextures(1, &tex);
}

// ---- windows

GLFWwindow* GlfwHost::create_window(int w, int h, const std::string& title, bool resizable,
                                    GLFWwindow* share) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Kavri");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "kavri");
    return glfwCreateWindow(std::max(1, w), std::max(1, h), title.c_str(), nullptr, share);
}

// Makes the window the slot's native window: callbacks, GL set-up, backends, limits, place,
// then shows it.
bool GlfwHost::init_window(Slot& s, GLFWwindow* w, ImVec2 min_size, std::optional<ImVec2> position,
                           bool full_screen) {
    auto* n = new Native;
    n->w = w;
    s.native = n;
    s.gl_id = ++g_gl_ids;
    glfwSetWindowUserPointer(w, &s);
    install_callbacks(w);
    glfwMakeContextCurrent(w);
    glfwSwapInterval(0);
    const float ppp = s.win.pixels_per_point();
    if (min_size.x > 0 || min_size.y > 0) {
        n->min_w = std::max(1, to_px(min_size.x, ppp));
        n->min_h = std::max(1, to_px(min_size.y, ppp));
        glfwSetWindowSizeLimits(w, n->min_w, n->min_h, GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    if (position) glfwSetWindowPos(w, to_px(position->x, ppp), to_px(position->y, ppp));
    glfwShowWindow(w);
    if (position) {
        // The position names the outer corner: once the window manager has framed the
        // window, shift the client area by the frame.
        int left = 0, top = 0, right = 0, bottom = 0;
        glfwGetWindowFrameSize(w, &left, &top, &right, &bottom);
        if (left || top)
            glfwSetWindowPos(w, to_px(position->x, ppp) + left, to_px(position->y, ppp) + top);
    }
    if (full_screen) set_full_screen(s, true);
    if (!ImGui_ImplGlfw_InitForOpenGL(w, false) || !ImGui_ImplOpenGL3_Init("#version 330 core")) {
        dlog::error("[host] initialisation ImGui impossible pour {}", s.win.id());
        return false;
    }
    create_device_objects();
    n->backends = true;
    n->partial = detail::PartialPresenter::create(w);
    set_overlays(s, n->partial != nullptr);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    set_software(
        s, renderer && (std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe")));
    if (s.win.id() == "main")
        dlog::info("[host] présentation partielle : {}", n->partial ? "oui" : "non");
    return true;
}

util::Status GlfwHost::open_main(const MainOptions& o) {
    main_ = std::make_unique<Slot>(*this, "main");
    float sx = 1.0f, sy = 1.0f;
    glfwGetMonitorContentScale(glfwGetPrimaryMonitor(), &sx, &sy);
    const float native_ppp = sx > 0.0f ? sx : 1.0f;
    set_native_ppp(*main_, native_ppp);
    if (o.pixels_per_point) set_pixels_per_point(*o.pixels_per_point);
    const float ppp = main_->win.pixels_per_point();
    // The fonts are rasterised while the window system and the GL driver make the window.
    prebuild_atlas(ppp);
    GLFWwindow* w = create_window(to_px(o.inner_size.x, ppp), to_px(o.inner_size.y, ppp), o.title,
                                  o.resizable, nullptr);
    if (!w) return util::err("création de la fenêtre principale impossible : " + last_glfw_error());
    create_context(*main_, ppp);
    if (!init_window(*main_, w, o.min_inner_size, o.position, false)) {
        close_main();
        return util::err("initialisation de l'interface impossible");
    }
    native(*main_).title = o.title;
    GLint max_texture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    if (max_texture > 0) set_max_texture_size(max_texture);
    refresh_info(*main_);
    return {};
}

void GlfwHost::close_main() {
    if (!main_) return;
    if (main_->native) {
        ImGui::SetCurrentContext(main_->win.context());
        make_current(*main_);
        textures_.destroy_all();
        if (!font_textures_.empty())
            glDeleteTextures(GLsizei(font_textures_.size()), font_textures_.data());
        font_textures_.clear();
        close_native(*main_);
    }
    destroy_context(*main_);
    main_.reset();
}

bool GlfwHost::open_native(Slot& s, const WindowDesc& d) {
    const float ppp = zoom() * main_->win.native_pixels_per_point();
    ImVec2 size = d.inner_size.value_or(
        ImVec2(std::max(d.min_inner_size.x, 400.0f), std::max(d.min_inner_size.y, 300.0f)));
    set_native_ppp(s, main_->win.native_pixels_per_point());
    GLFWwindow* w = create_window(to_px(size.x, ppp), to_px(size.y, ppp), d.title, d.resizable,
                                  native(*main_).w);
    if (!w) {
        dlog::error("[host] fenêtre {} : création impossible : {}", s.win.id(), last_glfw_error());
        return false;
    }
    if (!init_window(s, w, d.min_inner_size, d.position, d.full_screen)) {
        close_native(s);
        return false;
    }
    native(s).title = d.title;
    return true;
}

void GlfwHost::close_native(Slot& s) {
    if (!s.native) return;
    Native& n = native(s);
    glfwMakeContextCurrent(n.w);
    if (n.backends) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
    }
    n.partial.reset();
    glfwSetWindowUserPointer(n.w, nullptr);
    glfwDestroyWindow(n.w);
    delete &n;
    s.native = nullptr;
}

void GlfwHost::refresh_info(Slot& s) {
    Native& n = native(s);
    float sx = 1.0f, sy = 1.0f;
    glfwGetWindowContentScale(n.w, &sx, &sy);
    set_native_ppp(s, sx > 0.0f ? sx : 1.0f);
    const auto now = Clock::now();
    // While the window manager is still at work, what it has applied so far is not read; a
    // frame is asked for once it has had time to finish, and everything is read then.
    const bool settling = now < n.settle_until;
    if (settling) scheduler().request_at(n.settle_until + std::chrono::milliseconds(1));
    if (n.geometry_dirty && !settling) {
        glfwGetWindowPos(n.w, &n.x, &n.y);
        glfwGetWindowSize(n.w, &n.width, &n.height);
        n.geometry_dirty = false;
    }
    const bool full = glfwGetWindowMonitor(n.w) != nullptr;
    // (Asking whether the window is visible is a round trip to the X server: not while it is
    // iconified, when the answer is no.)
    if (n.extents_dirty && !settling && !n.iconified && glfwGetWindowAttrib(n.w, GLFW_VISIBLE)) {
        glfwGetWindowFrameSize(n.w, &n.frame_left, &n.frame_top, &n.frame_right, &n.frame_bottom);
        n.extents_dirty = false;
    }
    if (n.want_size && ((std::abs(n.width - n.want_size->first) <= 1 &&
                         std::abs(n.height - n.want_size->second) <= 1) ||
                        now >= n.want_size_until))
        n.want_size.reset();
    if (n.want_pos &&
        ((std::abs(n.x - n.want_pos->first) <= 1 && std::abs(n.y - n.want_pos->second) <= 1) ||
         now >= n.want_pos_until))
        n.want_pos.reset();

    const float ppp = s.win.pixels_per_point();
    ViewportInfo& info = info_of(s);
    info = ViewportInfo{};
    info.native_pixels_per_point = s.win.native_pixels_per_point();
    info.minimized = n.iconified;
    info.full_screen = full;
    if (!n.want_size && !n.want_pos && !n.iconified && !settling && !n.geometry_dirty &&
        !n.extents_dirty) {
        info.inner_rect =
            Rect{{n.x / ppp, n.y / ppp}, {(n.x + n.width) / ppp, (n.y + n.height) / ppp}};
        info.outer_rect =
            Rect{{(n.x - n.frame_left) / ppp, (n.y - n.frame_top) / ppp},
                 {(n.x + n.width + n.frame_right) / ppp, (n.y + n.height + n.frame_bottom) / ppp}};
    }
    if (const MonitorBox* m = monitor_at(n.x + n.width / 2, n.y + n.height / 2))
        info.monitor_size = ImVec2(m->w / ppp, m->h / ppp);
}

// Draws the draw data clipped to r (points): every command's clip rectangle is narrowed to it,
// so that the triangles outside are not rasterised.
void draw_clipped(ImDrawData* dd, const detail::DamageRect& r, std::vector<ImVec4>& saved) {
    saved.clear();
    for (int l = 0; l < dd->CmdListsCount; ++l)
        for (ImDrawCmd& cmd : dd->CmdLists[l]->CmdBuffer) {
            saved.push_back(cmd.ClipRect);
            cmd.ClipRect = ImVec4(std::max(cmd.ClipRect.x, r.x0), std::max(cmd.ClipRect.y, r.y0),
                                  std::min(cmd.ClipRect.z, r.x1), std::min(cmd.ClipRect.w, r.y1));
        }
    ImGui_ImplOpenGL3_RenderDrawData(dd);
    size_t k = 0;
    for (int l = 0; l < dd->CmdListsCount; ++l)
        for (ImDrawCmd& cmd : dd->CmdLists[l]->CmdBuffer)
            cmd.ClipRect = saved[k++];
}

// At most this many rectangles of a frame are drawn apart (more are merged).
constexpr int kMaxDamageRects = 6;

void GlfwHost::render(Slot& s) {
    ImDrawData* dd = ImGui::GetDrawData();
    Native& n = native(s);
    // Nothing of an iconified window is seen: it is drawn in full when it comes back.
    if (n.iconified) {
        s.force_render = true;
        return;
    }
    // Only what changed since the last frame is drawn and sent to the window: a playing
    // position or a spectrum costs its own rectangle, not the whole window. Identical frames
    // (an idle window's periodic repaint) cost nothing but the comparison.
    const bool comparable = n.damage.snapshot(dd, ImGui::GetIO().Fonts->TexID);
    const bool same_base = comparable && !s.force_render && n.damage.same_display();
    const ImVec2 scale = dd->FramebufferScale;
    const int fb_w = static_cast<int>(dd->DisplaySize.x * scale.x);
    const int fb_h = static_cast<int>(dd->DisplaySize.y * scale.y);
    // In framebuffer pixels, bottom-left origin.
    struct Px {
        int x, y, w, h;
    };
    // An overlay whose pixels or place changed is sent again over what the back buffer holds,
    // and so is the place of one that went.
    const Overlay* overlay = s.win.overlay() ? &*s.win.overlay() : nullptr;
    std::array<Px, 2> resend{};
    size_t resends = 0;
    if (n.partial) {
        auto px_of = [&](const Overlay& o) {
            const int x0 = std::clamp(o.x, 0, fb_w), x1 = std::clamp(o.x + o.cols, 0, fb_w);
            const int y0 = std::clamp(o.y, 0, fb_h), y1 = std::clamp(o.y + o.rows, 0, fb_h);
            return Px{x0, fb_h - y1, x1 - x0, y1 - y0};
        };
        const auto same_place = [](const Overlay& a, const Overlay& b) {
            return a.x == b.x && a.y == b.y && a.cols == b.cols && a.rows == b.rows;
        };
        const Overlay* sent = n.sent_overlay ? &*n.sent_overlay : nullptr;
        const size_t count =
            overlay ? size_t(std::max(overlay->cols, 0)) * size_t(std::max(overlay->rows, 0)) : 0;
        const bool unchanged = overlay && sent && same_place(*overlay, *sent) &&
                               std::equal(overlay->px, overlay->px + count, n.sent_pixels.begin(),
                                          n.sent_pixels.end());
        if (!unchanged) {
            auto add = [&](const Px& p) {
                if (p.w > 0 && p.h > 0) resend[resends++] = p;
            };
            if (sent && !(overlay && same_place(*overlay, *sent))) add(px_of(*sent));
            if (overlay) add(px_of(*overlay));
            n.sent_overlay.reset();
            if (overlay) {
                n.sent_pixels.assign(overlay->px, overlay->px + count);
                n.sent_overlay = *overlay;
            }
        }
    }
    std::vector<detail::DamageRect>& rects = n.rects;
    rects.clear();
    float damaged = 0;
    if (same_base) {
        n.damage.changed_into(rects, kMaxDamageRects);
        if (rects.empty()) {
            n.damage.commit();
            for (size_t k = 0; k < resends; ++k)
                n.partial->present(resend[k].x, resend[k].y, resend[k].w, resend[k].h, fb_h,
                                   overlay);
            return;
        }
        for (const detail::DamageRect& r : rects)
            damaged += (r.x1 - r.x0) * (r.y1 - r.y0);
    }
    // Most of the window changed: one pass over all of it is cheaper than several.
    const bool full =
        !same_base || !n.partial || damaged > 0.5f * dd->DisplaySize.x * dd->DisplaySize.y;
    s.force_render = false;
    if (comparable)
        n.damage.commit();
    else
        n.damage.reset();

    glViewport(0, 0, fb_w, fb_h);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    if (full) {
        if (n.partial && (fb_w != n.presented_w || fb_h != n.presented_h)) {
            // A back buffer that is never swapped keeps its old size: a swap makes the driver
            // take the window's new size for the frames to come.
            glfwSwapBuffers(n.w);
            n.presented_w = fb_w;
            n.presented_h = fb_h;
        }
        glDisable(GL_SCISSOR_TEST);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(dd);
        if (n.partial)
            n.partial->present(0, 0, fb_w, fb_h, fb_h, overlay);
        else
            glfwSwapBuffers(n.w);
        return;
    }
    // Whole pixels around each rectangle.
    std::array<Px, kMaxDamageRects> px{};
    size_t pxs = 0;
    for (const detail::DamageRect& r : rects) {
        auto to_px = [](float v, float origin, float scale, int limit, bool up) {
            const float p = (v - origin) * scale;
            return std::clamp(static_cast<int>(up ? std::ceil(p) : std::floor(p)), 0, limit);
        };
        const int x0 = to_px(r.x0, dd->DisplayPos.x, scale.x, fb_w, false);
        const int x1 = to_px(r.x1, dd->DisplayPos.x, scale.x, fb_w, true);
        const int y0 = to_px(r.y0, dd->DisplayPos.y, scale.y, fb_h, false);
        const int y1 = to_px(r.y1, dd->DisplayPos.y, scale.y, fb_h, true);
        if (x1 > x0 && y1 > y0 && pxs < px.size()) px[pxs++] = {x0, fb_h - y1, x1 - x0, y1 - y0};
    }
    for (const Px& p : std::span(px.data(), pxs)) {
        glEnable(GL_SCISSOR_TEST);
        glScissor(p.x, p.y, p.w, p.h);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        const float top = static_cast<float>(fb_h - p.y - p.h);
        const detail::DamageRect clip{dd->DisplayPos.x + static_cast<float>(p.x) / scale.x,
                                      dd->DisplayPos.y + top / scale.y,
                                      dd->DisplayPos.x + static_cast<float>(p.x + p.w) / scale.x,
                                      dd->DisplayPos.y + (top + static_cast<float>(p.h)) / scale.y};
        draw_clipped(dd, clip, n.clips);
    }
    for (const Px& p : std::span(px.data(), pxs))
        n.partial->present(p.x, p.y, p.w, p.h, fb_h, overlay);
    for (size_t k = 0; k < resends; ++k)
        n.partial->present(resend[k].x, resend[k].y, resend[k].w, resend[k].h, fb_h, overlay);
}

void GlfwHost::set_full_screen(Slot& s, bool on) {
    Native& n = native(s);
    GLFWmonitor* current = glfwGetWindowMonitor(n.w);
    if (on && !current) {
        glfwGetWindowPos(n.w, &n.saved_x, &n.saved_y);
        glfwGetWindowSize(n.w, &n.saved_w, &n.saved_h);
        g_monitors_stale = true;  // full screen takes the monitor as it is now
        const MonitorBox* box = monitor_at(n.saved_x + n.saved_w / 2, n.saved_y + n.saved_h / 2);
        GLFWmonitor* m = box ? box->monitor : glfwGetPrimaryMonitor();
        const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
        if (!mode) return;
        glfwSetWindowMonitor(n.w, m, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else if (!on && current) {
        glfwSetWindowMonitor(n.w, nullptr, n.saved_x, n.saved_y, std::max(1, n.saved_w),
                             std::max(1, n.saved_h), 0);
    }
    n.geometry_dirty = n.extents_dirty = true;
}

void GlfwHost::apply(Slot& s, const std::vector<Command>& commands) {
    Native& n = native(s);
    const float ppp = s.win.pixels_per_point();
    const auto until = Clock::now() + kGeometrySettle;
    for (const Command& c : commands) {
        switch (c.kind) {
            case Command::Kind::Title:
                if (c.text != n.title) {
                    glfwSetWindowTitle(n.w, c.text.c_str());
                    n.title = c.text;
                }
                break;
            case Command::Kind::MinInnerSize:
                n.min_w = std::max(1, to_px(c.vec.x, ppp));
                n.min_h = std::max(1, to_px(c.vec.y, ppp));
                glfwSetWindowSizeLimits(n.w, n.min_w, n.min_h, GLFW_DONT_CARE, GLFW_DONT_CARE);
                break;
            case Command::Kind::FullScreen:
                set_full_screen(s, c.flag);
                break;
            case Command::Kind::InnerSize: {
                if (glfwGetWindowMonitor(n.w)) break;
                const auto want = std::make_pair(std::max(n.min_w, to_px(c.vec.x, ppp)),
                                                 std::max(n.min_h, to_px(c.vec.y, ppp)));
                if (n.want_size == want) break;  // asked for already: keep its deadline
                if (!n.want_size && want == std::make_pair(n.width, n.height)) break;
                glfwSetWindowSize(n.w, want.first, want.second);
                n.want_size = want;
                n.want_size_until = until;
                n.geometry_dirty = true;
                break;
            }
            case Command::Kind::OuterPosition: {
                if (glfwGetWindowMonitor(n.w)) break;
                const auto want = std::make_pair(to_px(c.vec.x, ppp) + n.frame_left,
                                                 to_px(c.vec.y, ppp) + n.frame_top);
                if (n.want_pos == want) break;
                if (!n.want_pos && want == std::make_pair(n.x, n.y)) break;
                glfwSetWindowPos(n.w, want.first, want.second);
                n.want_pos = want;
                n.want_pos_until = until;
                n.geometry_dirty = true;
                break;
            }
            case Command::Kind::Focus:
                glfwFocusWindow(n.w);
                break;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

util::Status run(const MainOptions& options, const Creator& creator) {
    if (g_host) return util::err("la boucle de fenêtres tourne déjà");
    if (!ensure_glfw()) return util::err("système de fenêtres indisponible : " + last_glfw_error());
    auto host = std::make_unique<GlfwHost>(options.fonts);
    g_host = host.get();
    detail::WakeTarget* previous_wake = nullptr;
    auto teardown = [&](std::unique_ptr<App> app) {
        if (app) {
            ImGui::SetCurrentContext(host->main_slot().win.context());
            host->make_current(host->main_slot());
        }
        app.reset();
        host->close_all_secondary();
        host->close_main();
        detail::restore_wake_target(&g_loop_wake, previous_wake);
        host.reset();
        g_host = nullptr;
        glfwTerminate();
        g_glfw_up = false;
    };

    if (auto st = host->open_main(options); !st) {
        teardown(nullptr);
        return st;
    }
    previous_wake = detail::set_wake_target(&g_loop_wake);
    Frame creation_frame(*host);
    Creation creation{host->main_slot().win, creation_frame};
    auto made = creator(creation);
    if (!made) {
        const std::string error = made.error();
        teardown(nullptr);
        return util::err(error);
    }
    std::unique_ptr<App> app = std::move(made).value();

    auto& sched = host->scheduler();
    sched.request_frames(1);
    try {
        for (;;) {
            const auto wait = sched.wait_for(Clock::now());
            if (!wait)
                glfwWaitEvents();
            else if (*wait > Clock::duration::zero())
                glfwWaitEventsTimeout(std::chrono::duration<double>(*wait).count());
            else
                glfwPollEvents();
            if (host->main_should_close() || g_quit.load()) break;
            // A frame for the input and two more, so ImGui settles hover and active states.
            if (host->take_input()) sched.request_frames(3);
            if (g_woken.exchange(false)) sched.request_frames(1);
            const auto now = Clock::now();
            if (!sched.due(now)) continue;
            sched.frame_started(now);
            host->main_frame([&](Frame& f) {
                app->logic(f);
                app->ui(f);
            });
        }
        ImGui::SetCurrentContext(host->main_slot().win.context());
        host->make_current(host->main_slot());
        app->on_exit();
    } catch (...) {
        teardown(std::move(app));
        throw;
    }
    teardown(std::move(app));
    return {};
}

void request_quit() {
    g_quit.store(true);
    wake();
}

std::optional<Rect> virtual_screen() {
    if (!ensure_glfw()) return std::nullopt;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::optional<Rect> box;
    for (int i = 0; i < count; ++i) {
        int x = 0, y = 0;
        glfwGetMonitorPos(monitors[i], &x, &y);
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (!mode) continue;
        Rect r{ImVec2(float(x), float(y)), ImVec2(float(x + mode->width), float(y + mode->height))};
        if (!box) {
            box = r;
        } else {
            box->min = ImVec2(std::min(box->min.x, r.min.x), std::min(box->min.y, r.min.y));
            box->max = ImVec2(std::max(box->max.x, r.max.x), std::max(box->max.y, r.max.y));
        }
    }
    return box;
}

float system_scale() {
    if (!ensure_glfw()) return 1.0f;
    GLFWmonitor* m = glfwGetPrimaryMonitor();
    if (!m) return 1.0f;
    float sx = 1.0f, sy = 1.0f;
    glfwGetMonitorContentScale(m, &sx, &sy);
    return sx > 0.0f && std::isfinite(sx) ? sx : 1.0f;
}

std::uint64_t current_gl_context() {
    if (!g_glfw_up) return 0;
    GLFWwindow* w = glfwGetCurrentContext();
    if (!w) return 0;
    Slot* s = slot_of(w);
    return s ? s->gl_id : 0;
}

std::string clipboard() {
    if (!g_host) return {};
    const char* text = glfwGetClipboardString(nullptr);
    return text ? text : "";
}

void set_clipboard(const std::string& text) {
    if (!g_host) return;
    glfwSetClipboardString(nullptr, text.c_str());
}

}  // namespace host
