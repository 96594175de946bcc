// The headless half of the window host: ImGui contexts with built fonts and simulated windows,
// for tests of windows, input handling and geometry logic without a display.

#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "host/core.h"
#include "host/wake.h"

namespace host {
namespace {

using detail::Slot;

// Textures without GL: calls are recorded, ids made up, pixels kept.
class RecordingTextures final : public Textures {
  public:
    ImTextureID create(uint32_t w, uint32_t h) override {
        // Ids count up from 1 and are not reused after destroy, so the null id never names a
        // texture and a stale id finds no entry in pixels.
        auto tex = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(++next_));
        calls.push_back({Headless::TextureCall::Op::Create, tex, w, h});
        pixels[tex].assign(size_t(w) * h * 4, 0);
        // Alpha is every fourth byte, which makes the zeroed pixels opaque black: a 2 × 1 texture
        // has 8 bytes, and bytes 3 and 7 become 255.
        for (size_t k = 3; k < pixels[tex].size(); k += 4)
            pixels[tex][k] = 255;
        return tex;
    }
    void update(ImTextureID tex, uint32_t w, uint32_t h, const uint8_t* rgba) override {
        calls.push_back({Headless::TextureCall::Op::Update, tex, w, h});
        auto it = pixels.find(tex);
        // An unknown id or null pixels still leave a recorded call but change no content.
        // Otherwise rgba must hold w × h × 4 bytes, and the stored size follows this call, not
        // create.
        if (it != pixels.end() && rgba) it->second.assign(rgba, rgba + size_t(w) * h * 4);
    }
    void destroy(ImTextureID tex) override {
        calls.push_back({Headless::TextureCall::Op::Destroy, tex, 0, 0});
        pixels.erase(tex);
    }

    std::vector<Headless::TextureCall> calls;
    std::map<ImTextureID, std::vector<uint8_t>> pixels;

  private:
    intptr_t next_ = 0;
};

// State of one simulated window, owned through the untyped Slot::native: open_main and open_native
// allocate it, close_native deletes it.
struct Sim {
    ImVec2 pos{0, 0};
    ImVec2 size{400, 320};  // points
    bool full_screen = false;
    // Once set, refresh_info reports this instead of the geometry above, and apply keeps its
    // rectangles moving with the commands.
    std::optional<ViewportInfo> forced;
    // ImGui's own mark for an absent mouse, which IsMousePosValid rejects until a test moves the
    // mouse.
    ImVec2 mouse{-FLT_MAX, -FLT_MAX};
    bool buttons[5] = {};
    std::vector<Command> last_commands;
    std::vector<Headless::PaintCall> paints;
    int rendered = 0;
};

Sim& sim(Slot& s) {
    return *static_cast<Sim*>(s.native);
}

// host::wake() while a headless host is the target: counted, for a test's loop to take.
struct WakeCount final : detail::WakeTarget {
    void woken() override {
        {
            // The lock ends before the notification, so a waiter that wakes up does not at once
            // block on a mutex still held here.
            std::lock_guard lock(mu);
            ++count;
        }
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;  // guarded by mu
};

class HeadlessCore final : public detail::Core {
  public:
    bool font_builds_held = false;  // Headless::hold_font_builds
    explicit HeadlessCore(FontOptions fonts) : Core(std::move(fonts)) {
        scheduler() = RepaintScheduler(RepaintScheduler::Clock::duration::zero());
        previous_wake_ = detail::set_wake_target(&wakes);
    }
    // The wake target is taken back first because wakes is a member of this object and wake() may
    // come from another thread. The windows are closed here rather than left to the base
    // destructor, where calls to close_native would no longer reach this class.
    ~HeadlessCore() override {
        set_glyph_gate(false);
        detail::restore_wake_target(&wakes, previous_wake_);
        close_all_secondary();
        if (main_) {
            ImGui::SetCurrentContext(main_->win.context());
            close_native(*main_);
            destroy_context(*main_);
        }
    }

    void open_main(ImVec2 size) {
        main_ = std::make_unique<Slot>(*this, "main");
        create_context(*main_, zoom());
        auto* s = new Sim;
        s->size = size;
        main_->native = s;
        main_->gl_id = 0;
    }

    // For callers that need an open window: the main one is recognised by address, others are
    // looked up by id.
    Slot& slot(Window& w) {
        if (&w == &main_->win) return *main_;
        Slot* s = find(w.id());
        IM_ASSERT(s && "window is not open");
        return *s;
    }
    // For queries: a window that is not open gives null, which the callers turn into an empty or
    // zero answer.
    const Slot* slot(const Window& w) const {
        if (&w == &main_->win) return main_.get();
        auto it = windows_.find(w.id());
        return it == windows_.end() ? nullptr : it->second.get();
    }

    bool open_native(Slot& s, const WindowDesc& d) override {
        auto* m = new Sim;
        // Without a requested size each axis takes the larger of its minimum and the default: a
        // minimum of 500 × 200 opens at 500 × 300.
        m->size = d.inner_size.value_or(
            ImVec2(std::max(d.min_inner_size.x, 400.0f), std::max(d.min_inner_size.y, 300.0f)));
        if (d.position) m->pos = *d.position;
        m->full_screen = d.full_screen;
        s.native = m;
        return true;
    }
    void close_native(Slot& s) override {
        delete &sim(s);
        s.native = nullptr;
    }
    void make_current(Slot&) override {}
    void upload_fonts(ImFontAtlas&) override {}
    void drop_fonts(ImFontAtlas&) override {}
    void platform_new_frame(Slot& s) override {
        Sim& m = sim(s);
        ImGuiIO& io = ImGui::GetIO();
        const float ppp = s.win.pixels_per_point();
        // The simulated size is in points and ImGui is given pixels, hence a framebuffer scale of
        // 1: 400 × 320 points at 1.5 pixels per point become 600 × 480.
        io.DisplaySize = ImVec2(m.size.x * ppp, m.size.y * ppp);
        io.DisplayFramebufferScale = ImVec2(1, 1);
        io.DeltaTime = 1.0f / 60.0f;
        // Draws nothing, so it honours vertex offsets as the GL renderer does: large meshes
        // split into commands instead of overflowing 16-bit indices.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        // The absent-mouse mark is passed on unscaled, since multiplying -FLT_MAX by a scale above
        // 1 would overflow to minus infinity.
        io.MousePos =
            ImGui::IsMousePosValid(&m.mouse) ? ImVec2(m.mouse.x * ppp, m.mouse.y * ppp) : m.mouse;
        // Only the state at the start of the frame is seen: a button pressed and released between
        // two frames gives no click, so a test needs a frame in between.
        for (int i = 0; i < 5; ++i)
            io.MouseDown[i] = m.buttons[i];
    }
    void refresh_info(Slot& s) override {
        // Set before the early return below, so that forced info does not hide the software
        // rendering flags.
        set_software(s, software);
        set_overlays(s, software && overlays);
        Sim& m = sim(s);
        ViewportInfo& info = info_of(s);
        if (m.forced) {
            info = *m.forced;
            // An unknown scale stays unknown in the info, but the window still needs a number to
            // compute with and gets 1.
            set_native_ppp(s, info.native_pixels_per_point.value_or(1.0f));
            return;
        }
        set_native_ppp(s, 1.0f);
        info = ViewportInfo{};
        info.native_pixels_per_point = 1.0f;
        info.minimized = false;
        info.full_screen = m.full_screen;
        // A fixed monitor of 1280 × 800 pixels expressed in points: at zoom 2 it is 640 × 400.
        info.monitor_size = ImVec2(1280.0f / zoom(), 800.0f / zoom());
        info.inner_rect = Rect{m.pos, ImVec2(m.pos.x + m.size.x, m.pos.y + m.size.y)};
        info.outer_rect = info.inner_rect;
    }
    // Records the frame's paint callbacks (nothing is drawn).
    void render(Slot& s) override {
        Sim& m = sim(s);
        ++m.rendered;
        // Cleared before the draw data is checked, so a frame without any leaves an empty list
        // instead of the previous frame's callbacks.
        m.paints.clear();
        const ImDrawData* dd = ImGui::GetDrawData();
        if (!dd) return;
        for (int i = 0; i < dd->CmdListsCount; ++i)
            for (const ImDrawCmd& cmd : dd->CmdLists[i]->CmdBuffer)
                if (cmd.UserCallback)
                    m.paints.push_back({cmd.UserCallback, cmd.UserCallbackData, cmd.ClipRect});
    }
    Textures& textures() override { return textures_; }
    // A simulated window counts as iconified only when set_info said so; an unknown value means it
    // is not.
    bool iconified(const Slot& s) const override {
        const auto* m = static_cast<const Sim*>(s.native);
        return m && m->forced && m->forced->minimized.value_or(false);
    }
    RecordingTextures textures_;
    bool software = false, overlays = false;
    WakeCount wakes;
    detail::WakeTarget* previous_wake_ = nullptr;
    void apply(Slot& s, const std::vector<Command>& commands) override {
        Sim& m = sim(s);
        // The whole list is replaced on each call, so commands() shows the latest batch only,
        // including the kinds that change nothing below.
        m.last_commands = commands;
        for (const Command& c : commands) {
            switch (c.kind) {
                case Command::Kind::InnerSize:
                    m.size = c.vec;
                    break;
                case Command::Kind::OuterPosition:
                    m.pos = c.vec;
                    break;
                case Command::Kind::FullScreen:
                    m.full_screen = c.flag;
                    break;
                // Minimum size, focus and title have no simulated state; they can be checked only
                // through the recorded list.
                default:
                    break;
            }
            // refresh_info returns forced info as it stands, so without this a window with a
            // forced rectangle would never appear to obey a size or position command.
            if (m.forced && m.forced->inner_rect) {
                Rect& r = *m.forced->inner_rect;
                if (c.kind == Command::Kind::InnerSize)
                    r.max = ImVec2(r.min.x + c.vec.x, r.min.y + c.vec.y);
                if (c.kind == Command::Kind::OuterPosition) {
                    // The shift must be taken before r.min is overwritten, because the other
                    // corners move by it and the sizes stay the same: (10, 10)–(410, 330) sent to
                    // (50, 30) shifts by (40, 20) and ends at (450, 350).
                    const ImVec2 d(c.vec.x - r.min.x, c.vec.y - r.min.y);
                    r.min = c.vec;
                    r.max = ImVec2(r.max.x + d.x, r.max.y + d.y);
                    if (m.forced->outer_rect) {
                        Rect& o = *m.forced->outer_rect;
                        o.min = ImVec2(o.min.x + d.x, o.min.y + d.y);
                        o.max = ImVec2(o.max.x + d.x, o.max.y + d.y);
                    }
                }
            }
        }
    }
    void forward_key(Slot&, int key, int action, int) override {
        ImGuiIO& io = ImGui::GetIO();
        // The range check drops Key::Unknown, which is -1. Press and repeat are both non-zero and
        // count as down.
        if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[key] = action != 0;
        auto down = [&](Key a, Key b) {
            return io.KeysDown[static_cast<int>(a)] || io.KeysDown[static_cast<int>(b)];
        };
        // Modifiers are derived from the keys held, after the update above, and not from the
        // event's modifier bits: ModCtrl passed without a Control key down leaves KeyCtrl false
        // here.
        io.KeyCtrl = down(Key::LeftControl, Key::RightControl);
        io.KeyShift = down(Key::LeftShift, Key::RightShift);
        io.KeyAlt = down(Key::LeftAlt, Key::RightAlt);
        io.KeySuper = down(Key::LeftSuper, Key::RightSuper);
    }
};

// The cast holds because the Headless constructor puts nothing but a HeadlessCore in core_.
HeadlessCore& core(std::unique_ptr<detail::Core>& c) {
    return static_cast<HeadlessCore&>(*c);
}
const HeadlessCore& core(const std::unique_ptr<detail::Core>& c) {
    return static_cast<const HeadlessCore&>(*c);
}

}  // namespace

Headless::Headless(ImVec2 main_size, FontOptions fonts)
    : core_(std::make_unique<HeadlessCore>(std::move(fonts))) {
    // The caller's ImGui context is put back afterwards, so several hosts, or a test's own
    // context, can live side by side.
    ImGuiContext* prev = ImGui::GetCurrentContext();
    core(core_).open_main(main_size);
    ImGui::SetCurrentContext(prev);
}

Headless::~Headless() = default;

void Headless::frame(const std::function<void(Frame&)>& body) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    auto& c = core(core_);
    // Input since the last frame asks for three frames, which then shows in repaint_after.
    if (c.take_input()) c.scheduler().request_frames(3);
    c.scheduler().frame_started(c.now());
    // Must come before the frame is drawn, so that characters requested by the previous frame are
    // there for this one.
    if (!c.font_builds_held) c.wait_glyph_build();
    c.main_frame(body);
    ImGui::SetCurrentContext(prev);
}

int Headless::take_wakes() {
    WakeCount& w = core(core_).wakes;
    std::lock_guard lock(w.mu);
    // Read and reset under one lock, so a wake-up arriving meanwhile is counted either now or in
    // the next take.
    return std::exchange(w.count, 0);
}

bool Headless::wait_woken(std::chrono::milliseconds timeout) {
    WakeCount& w = core(core_).wakes;
    std::unique_lock lock(w.mu);
    // The predicate makes an earlier, untaken wake-up return at once and ignores spurious ones.
    // Several wake-ups satisfy a single wait, as the count is then cleared.
    if (!w.cv.wait_for(lock, timeout, [&] { return w.count > 0; })) return false;
    w.count = 0;
    return true;
}

Window& Headless::main() {
    return core(core_).main_slot().win;
}

Window* Headless::window(std::string_view id) {
    Slot* s = core(core_).find(id);
    return s ? &s->win : nullptr;
}

void Headless::key(Window& w, Key key, KeyAction action, int mods) {
    // Uses GLFW's action numbers: 0 release, 1 press, 2 repeat.
    const int a = action == KeyAction::Release ? 0 : action == KeyAction::Repeat ? 2 : 1;
    core(core_).key_event(core(core_).slot(w), static_cast<int>(key), a, mods);
}

void Headless::press(Window& w, Key k, int mods) {
    key(w, k, KeyAction::Press, mods);
    key(w, k, KeyAction::Release, mods);
}

void Headless::text(Window& w, std::string_view utf8) {
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        unsigned c = 0;
        // Returns the bytes consumed, so each code point becomes one event: é takes two bytes and
        // sends 233. Stopping when nothing is consumed prevents an endless loop.
        const int n = ImTextCharFromUtf8(&c, p, end);
        if (n <= 0) break;
        p += n;
        core(core_).char_event(core(core_).slot(w), c);
    }
}

void Headless::mouse_move(Window& w, ImVec2 points) {
    core(core_).mark_input();
    // Kept in points until the next move; each frame scales it anew, so the mouse stays at the
    // same point when the zoom changes.
    sim(core(core_).slot(w)).mouse = points;
}

void Headless::mouse_button(Window& w, int button, bool down) {
    core(core_).mark_input();
    if (button >= 0 && button < 5) sim(core(core_).slot(w)).buttons[button] = down;
}

void Headless::drop(Window& w, std::vector<std::string> paths) {
    Slot& s = core(core_).slot(w);
    for (auto& p : paths)
        s.incoming_drops.push_back(std::move(p));
}

void Headless::request_close(Window& w) {
    // Only a flag: the window's Sim stays alive until the core closes it.
    core(core_).slot(w).close_pending = true;
}

void Headless::set_info(Window& w, ViewportInfo info) {
    // Stays in force for all later frames until replaced. An empty ViewportInfo is forced too, and
    // makes every value unknown.
    sim(core(core_).slot(w)).forced = info;
}

std::vector<Command> Headless::commands(const Window& w) const {
    const Slot* s = core(core_).slot(w);
    return s ? static_cast<const Sim*>(s->native)->last_commands : std::vector<Command>{};
}

std::optional<WindowDesc> Headless::desc(const Window& w) const {
    const Slot* s = core(core_).slot(w);
    return s ? s->desc : std::nullopt;
}

std::optional<std::chrono::milliseconds> Headless::repaint_after() const {
    auto& c = const_cast<HeadlessCore&>(core(core_));
    auto wait = c.scheduler().wait_for(c.now());
    if (!wait) return std::nullopt;
    // Rounded up so that a short remaining wait does not read as zero: 0.2 ms gives 1 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(*wait);
}

void Headless::set_software_rendered(bool on, bool overlays) {
    core(core_).software = on;
    core(core_).overlays = overlays;
}

int Headless::opened() const {
    return core(core_).opened;
}
int Headless::closed() const {
    return core(core_).closed;
}

size_t Headless::extra_glyphs() const {
    return core_->extra_glyphs();
}

size_t Headless::atlases() const {
    return core_->atlases();
}
int Headless::atlases_built() const {
    return core_->atlases_built();
}

int Headless::rendered(const Window& w) const {
    const Slot* s = core(core_).slot(w);
    return s && s->native ? static_cast<const Sim*>(s->native)->rendered : 0;
}

int Headless::held_frames() const {
    return core_->held_frames();
}

void Headless::hold_font_builds(bool on) {
    auto& c = core(core_);
    // Both switches go together: the gate keeps builds from starting, and the flag keeps frame()
    // from waiting for a build that cannot start.
    c.font_builds_held = on;
    c.set_glyph_gate(on);
}

bool Headless::font_build_running() const {
    return core_->glyph_build_running();
}

int Headless::font_builds() const {
    return core_->glyph_builds();
}

const std::vector<Headless::TextureCall>& Headless::texture_calls() const {
    // A reference to the live list: later texture calls add to it and clear_texture_calls empties
    // it, so copy it to compare before and after.
    return core(core_).textures_.calls;
}

void Headless::clear_texture_calls() {
    core(core_).textures_.calls.clear();
}

const std::vector<uint8_t>* Headless::texture_pixels(ImTextureID tex) const {
    const auto& px = core(core_).textures_.pixels;
    auto it = px.find(tex);
    // The pointer follows later updates of the same texture and dangles once the texture is
    // destroyed.
    return it == px.end() ? nullptr : &it->second;
}

std::vector<Headless::PaintCall> Headless::paint_calls(const Window& w) const {
    const Slot* s = core(core_).slot(w);
    return s && s->native ? static_cast<const Sim*>(s->native)->paints
                          : std::vector<Headless::PaintCall>{};
}

}  // namespace host
