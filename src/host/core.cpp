/*
 * Runs the ImGui side of a multi-window host: it gives each window its own ImGui context, drives
 * its frames and shares font atlases between windows of equal scale. Input callbacks fill a slot's
 * incoming queues, begin_frame hands them to the window, the body reads them and queues commands,
 * and end_frame renders and applies those commands. main_frame wraps this cycle around the main
 * window, show_window nests it for a secondary one, and a secondary window not shown during a
 * frame is closed after it. Characters missing from the atlases are collected by want_glyphs,
 * built on a worker thread and swapped in at the start of a later main frame. ImGui works on
 * whichever context is current, so code that switches it must restore the one its caller expects.
 */
#include "host/core.h"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "dlog.h"
#include "host/fonts.h"
#include "util/thread.h"

namespace host {
namespace detail {
// The host whose frame runs (want_glyphs goes to it). UI thread only.
Core* g_active_core = nullptr;
}  // namespace detail

namespace {

// Makes ctx current for the lifetime of the guard.
class ContextGuard {
  public:
    // Remembers the context found on entry and puts it back on every way out, early returns
    // included, so guards can nest and a window can be queried while another one's frame is under
    // way.
    explicit ContextGuard(ImGuiContext* ctx) : prev_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(ctx);
    }
    ~ContextGuard() { ImGui::SetCurrentContext(prev_); }

  private:
    ImGuiContext* prev_;
};

// Bound of ImGui's per-key arrays. Key codes index them directly, so a code outside 0..kKeyCount-1
// must be stopped by key_index_ok first.
constexpr int kKeyCount = IM_ARRAYSIZE(ImGuiIO{}.KeysDown);

// A held-down duration that is neither a fresh press nor past the repeat delay.
constexpr float kHiddenDuration = 1e-6f;

bool key_index_ok(int k) {
    return k >= 0 && k < kKeyCount;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Window

float Window::pixels_per_point() const {
    // Pixels per point is the shared zoom times this window's own native scale: zoom 1.5 on a
    // native scale of 2 gives 3. Windows on screens of different scales therefore differ here
    // while sharing one zoom.
    return core_.zoom() * native_ppp_;
}
float Window::zoom_factor() const {
    return core_.zoom();
}

namespace {
Command command(Command::Kind kind, ImVec2 vec = {0, 0}, bool flag = false, std::string text = {}) {
    Command c;
    c.kind = kind;
    c.vec = vec;
    c.flag = flag;
    c.text = std::move(text);
    return c;
}
}  // namespace

// Like the other setters below, this only asks: end_frame applies the commands once the body has
// run, so the size read back during the same frame is still the old one.
void Window::set_inner_size(ImVec2 p) {
    send(command(Command::Kind::InnerSize, p));
}
void Window::set_min_inner_size(ImVec2 p) {
    send(command(Command::Kind::MinInnerSize, p));
}
void Window::set_outer_position(ImVec2 p) {
    send(command(Command::Kind::OuterPosition, p));
}
void Window::set_full_screen(bool on) {
    send(command(Command::Kind::FullScreen, {}, on));
}
void Window::focus() {
    send(command(Command::Kind::Focus));
}
void Window::set_title(std::string title) {
    send(command(Command::Kind::Title, {}, false, std::move(title)));
}

// Takes this frame's events away from the caller's successors and from ImGui too. Typed characters
// are removed from ImGui's queue one for one, and pressed keys get a duration ImGui does not
// report as a press. The original durations stay in hidden_keys_ so that requeue_events can undo
// this within the same frame.
std::vector<InputEvent> Window::take_events() {
    std::vector<InputEvent> out = std::move(events_);
    events_.clear();
    if (!context_) return out;
    ContextGuard guard(context_);
    ImGuiIO& io = ImGui::GetIO();
    for (const InputEvent& e : out) {
        if (e.kind == InputEvent::Kind::Text) {
            auto& q = io.InputQueueCharacters;
            for (int i = 0; i < q.Size; ++i) {
                if (q[i] == static_cast<ImWchar>(e.codepoint)) {
                    q.erase(q.Data + i);
                    break;
                }
            }
            continue;
        }
        const int k = static_cast<int>(e.key);
        if (!e.pressed() || !key_index_ok(k)) continue;
        const bool already = std::any_of(hidden_keys_.begin(), hidden_keys_.end(),
                                         [k](const auto& h) { return h.first == k; });
        // Saved once per key: with a press and a repeat of the same key in one frame, a second
        // save would record kHiddenDuration instead of the real duration.
        if (!already) hidden_keys_.emplace_back(k, io.KeysDownDuration[k]);
        // A negative duration means the key is up for ImGui and is left alone. A fresh press has
        // exactly 0, and replacing it with a tiny positive value makes ImGui see a key already
        // held.
        if (io.KeysDownDuration[k] >= 0.0f) io.KeysDownDuration[k] = kHiddenDuration;
    }
    return out;
}

// Reverse of take_events for the events given: they become visible to later readers again,
// characters return to ImGui's queue and each hidden key gets its saved duration back. A key with
// no entry in hidden_keys_ was not hidden, so its duration stays as it is, and this also keeps
// invalid key codes away from the array.
void Window::requeue_events(const std::vector<InputEvent>& events) {
    events_.insert(events_.end(), events.begin(), events.end());
    if (!context_) return;
    ContextGuard guard(context_);
    ImGuiIO& io = ImGui::GetIO();
    for (const InputEvent& e : events) {
        if (e.kind == InputEvent::Kind::Text) {
            io.AddInputCharacter(e.codepoint);
            continue;
        }
        const int k = static_cast<int>(e.key);
        if (!e.pressed()) continue;
        auto it = std::find_if(hidden_keys_.begin(), hidden_keys_.end(),
                               [k](const auto& h) { return h.first == k; });
        if (it == hidden_keys_.end()) continue;
        if (io.KeysDownDuration[k] >= 0.0f) io.KeysDownDuration[k] = it->second;
        hidden_keys_.erase(it);
    }
}

// Removes the first matching press and reports whether there was one. The modifiers in mods must
// be held but others may be as well, so mods of 0 accepts any combination.
bool Window::consume_key(Key key, int mods) {
    auto match = [&](const InputEvent& e) {
        return e.pressed() && e.key == key && (e.mods & mods) == mods;
    };
    // Tested first so that a miss leaves both the event list and ImGui's state untouched.
    if (std::none_of(events_.begin(), events_.end(), match)) return false;
    // take_events hides every press; put back all but the consumed one.
    std::vector<InputEvent> all = take_events();
    std::vector<InputEvent> rest;
    bool removed = false;
    for (const InputEvent& e : all) {
        if (!removed && match(e)) {
            removed = true;
            continue;
        }
        rest.push_back(e);
    }
    requeue_events(rest);
    return true;
}

bool Window::widget_has_focus() const {
    if (!context_) return false;
    ContextGuard guard(context_);
    return ImGui::GetIO().WantTextInput;
}

void Window::request_repaint_after(std::chrono::milliseconds ms) {
    core_.scheduler().request_after(core_.now(), ms);
}

Textures& Window::textures() {
    return core_.textures();
}

// Keeps at most one overlay per frame, a later call replacing the earlier one. begin_frame clears
// it, so it must be given again in each frame. False means nothing was stored and the caller has
// to manage without it.
bool Window::overlay(const Overlay& o) {
    if (!overlays_) return false;
    overlay_ = o;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Frame

Window& Frame::main() {
    return core_.main_slot().win;
}

void Frame::show_window(std::string_view id, const WindowDesc& desc,
                        const std::function<void(Window&)>& body) {
    core_.show_window(id, desc, body);
}

void Frame::request_repaint_after(std::chrono::milliseconds ms) {
    core_.scheduler().request_after(core_.now(), ms);
}

void Frame::set_pixels_per_point(float ppp) {
    core_.set_pixels_per_point(ppp);
}
float Frame::pixels_per_point() const {
    return core_.main_slot().win.pixels_per_point();
}
float Frame::zoom_factor() const {
    return core_.zoom();
}
bool Frame::drawing() const {
    return core_.drawing();
}
bool Frame::has_window(std::string_view id) const {
    return core_.find(id) != nullptr;
}
void Frame::set_style(const ImGuiStyle& style) {
    core_.set_style(style);
}

// Opens an undecorated window covering the whole display area. The style changes are popped right
// after Begin, so they shape this panel without leaking into popups or child windows opened inside
// it. As with ImGui::Begin, the caller must call ImGui::End whatever the result.
bool begin_full_panel(const char* name, ImVec2 padding, std::optional<ImU32> fill) {
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    if (fill) ImGui::PushStyleColor(ImGuiCol_WindowBg, *fill);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    const bool open = ImGui::Begin(name, nullptr, flags);
    if (fill) ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    return open;
}

// An index past the end falls back to the first font, and an atlas with no fonts to ImGui's
// current one, so callers may ask for a font that was not loaded.
ImFont* font(size_t index) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (!atlas || atlas->Fonts.empty()) return ImGui::GetFont();
    if (index >= static_cast<size_t>(atlas->Fonts.Size)) index = 0;
    return atlas->Fonts[static_cast<int>(index)];
}

void want_glyphs(std::string_view utf8) {
    if (detail::g_active_core) detail::g_active_core->want_glyphs(utf8);
}

// The limit is checked before the cast because narrowing to 16 bits would test another character:
// 0x1F600 would become 0xF600.
bool has_glyph(size_t index, unsigned codepoint) {
    ImFont* f = font(index);
    return f && codepoint <= 0xFFFF &&
           f->FindGlyphNoFallback(static_cast<ImWchar>(codepoint)) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Core

namespace detail {

Core::Core(FontOptions fonts) : fonts_(std::move(fonts)) {
    if (fonts_.fonts.empty()) fonts_.fonts.push_back(FontSpec{});
    rebuild_ranges();
    // Ranges are pairs of inclusive bounds ended by a zero, so {0x20, 0xFF, 0} marks 224
    // characters as present. The counter is wider than 16 bits so that a range ending at 0xFFFF
    // still terminates.
    for (int i = 0; i + 1 < ranges_->Size && (*ranges_)[i]; i += 2)
        for (unsigned c = (*ranges_)[i]; c <= (*ranges_)[i + 1]; ++c)
            glyphs_[c] = Built;
    auto [tx, rx] = ui::inbox<GlyphBuild>();
    built_tx_ = std::move(tx);
    built_ = std::move(rx);
    ImGui::StyleColorsDark(&style_);
}

// The gate is opened before joining, as a builder waiting on a closed gate would never end. Both
// threads must be finished before the members go, the prebuilder because it writes to prebuilt_.
Core::~Core() {
    set_glyph_gate(false);
    if (builder_.joinable()) builder_.join();
    if (prebuilder_.joinable()) prebuilder_.join();
    if (g_active_core == this) g_active_core = nullptr;
}

// Creates a new range table each time instead of editing the old one. Atlases and worker threads
// hold shared pointers to earlier tables and read from them, and acquire_atlas compares these
// pointers to detect a change.
void Core::rebuild_ranges() {
    auto ranges = std::make_shared<ImVector<ImWchar>>();
    build_glyph_ranges(fonts_.glyph_text, extra_, *ranges);
    ranges_ = std::move(ranges);
}

// Notes the characters of a text that the atlas lacks. Each one goes from Unknown to Asked when
// queued and to Built once handled, so it is queued a single time however often it is drawn. Built
// also covers characters given up on, which then neither hold frames back nor get asked for again.
void Core::want_glyphs(std::string_view utf8) {
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    // The window whose body is running is the one to hold back. A secondary body runs inside the
    // main frame, so it is tested first; between frames there is none and the characters are just
    // queued.
    Slot* drawing = in_secondary_ ? in_secondary_ : in_main_frame_ ? main_.get() : nullptr;
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {  // ASCII is always there
            ++p;
            continue;
        }
        unsigned c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        // Advances by at least one byte, so that malformed UTF-8 cannot stall the loop.
        p += n > 0 ? n : 1;
        // The atlas holds 16-bit code points; others are drawn as the missing-glyph box.
        if (c >= 0x10000 || glyphs_[c] == Built) continue;
        if (glyphs_[c] == Unknown) {
            glyphs_[c] = Asked;
            pending_.push_back(static_cast<ImWchar>(c));
        }
        if (drawing) drawing->needs_glyphs = true;
    }
}

// Starts one build at a time for the next batch of asked characters. building_ is cleared only
// after take_glyph_build has joined the thread, so builder_ is free to be replaced here.
void Core::start_glyph_build() {
    if (building_ || pending_.empty()) return;
    // Compared before subtracting, since the unsigned difference would wrap to a huge number once
    // the limit is passed.
    const size_t room = kMaxExtraGlyphs > extra_.size() ? kMaxExtraGlyphs - extra_.size() : 0;
    const size_t take = std::min({pending_.size(), kGlyphBatch, room});
    if (take < pending_.size() && take == room && !full_warned_) {
        full_warned_ = true;
        dlog::warn(
            "[host] police : {} caractères au plus ajoutés ; les autres sont dessinés "
            "comme des cases",
            kMaxExtraGlyphs);
    }
    // The batch is the smallest of what is pending, the batch limit and the room left. With 25
    // pending, a limit of 20 and room for 100, 20 go now and 5 wait for the next build; with room
    // for only 10, 10 go and the other 15 stay boxes for good.
    batch_.assign(pending_.begin(), pending_.begin() + static_cast<long>(take));
    if (take == room) {
        // The rest stays a box.
        for (ImWchar c : std::span(pending_).subspan(take))
            glyphs_[c] = Built;
        pending_.clear();
    } else {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
    }
    if (batch_.empty()) return;
    // Two records of the previous state: before_ lets take_glyph_build restore the character list
    // on the UI thread, while the old range table lets the worker build a fallback atlas.
    before_ = extra_;
    const auto before = ranges_;
    extra_.insert(extra_.end(), batch_.begin(), batch_.end());
    std::sort(extra_.begin(), extra_.end());
    rebuild_ranges();

    std::vector<float> scales;
    for (const auto& a : atlases_)
        scales.push_back(a->ppp);
    building_ = true;
    // The worker gets copies or shared pointers of all it needs and does not touch the Core, so
    // the UI thread may go on changing its own lists. The result comes back only through the
    // inbox.
    builder_ = util::spawn("kavri-fonts", [fonts = fonts_, ranges = ranges_, before,
                                           scales = std::move(scales), max_texture = max_texture_,
                                           tx = built_tx_, gate = gate_] {
        {
            std::unique_lock lock(gate->mu);
            gate->cv.wait(lock, [&] { return !gate->closed; });
        }
        const auto t0 = std::chrono::steady_clock::now();
        GlyphBuild out;
        auto build_all = [&](const std::shared_ptr<const ImVector<ImWchar>>& r) {
            out.atlases.clear();
            out.ranges = r;
            int height = 0;
            for (float ppp : scales) {
                auto atlas = std::make_unique<ImFontAtlas>();
                build_fonts(*atlas, fonts, r->Data, ppp, true);
                height = std::max(height, atlas->TexHeight);
                out.atlases.emplace_back(ppp, std::move(atlas));
            }
            return height;
        };
        // If the tallest atlas exceeds the texture limit, every scale is built again with the
        // previous ranges. With a limit of 4096, one scale reaching 8192 rejects the batch for the
        // smaller scales too, which keeps all windows on the same characters.
        if (build_all(ranges) > max_texture) {
            out.accepted = false;
            build_all(before);
        }
        out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count();
        tx.send(std::move(out));
    });
}

// Installs a finished build and returns true, or returns false at once if none is running or it is
// not done yet. It replaces atlases that contexts point to, so it has to run between frames, as
// main_frame does.
bool Core::take_glyph_build() {
    if (!building_) return false;
    std::optional<GlyphBuild> got = built_.try_recv();
    if (!got) return false;
    if (builder_.joinable()) builder_.join();
    building_ = false;
    ++glyph_builds_;
    // Done for a refused batch as well: its characters would otherwise stay Asked, and frames
    // drawing them would be held back forever.
    for (ImWchar c : batch_)
        glyphs_[c] = Built;
    if (!got->accepted) {
        // Too many characters for one texture: this batch stays drawn as boxes.
        dlog::warn("[host] police : texture trop grande, {} caractères dessinés comme des cases",
                   batch_.size());
        extra_ = before_;
        rebuild_ranges();
    }
    for (auto& [ppp, atlas] : got->atlases) {
        auto it = std::find_if(atlases_.begin(), atlases_.end(),
                               [ppp = ppp](const auto& a) { return a->ppp == ppp; });
        if (it == atlases_.end()) continue;  // no window draws at that scale any more
        SharedAtlas& shared = **it;
        // The new pixels go into the same texture.
        atlas->SetTexID(shared.atlas->TexID);
        // The old atlas now sits in the build result and is freed with it on return, so every
        // context using it must be repointed before then. Clearing uploaded makes the next
        // begin_frame send the new pixels.
        std::swap(shared.atlas, atlas);
        shared.ranges = got->ranges;
        shared.uploaded = false;
        auto repoint = [&](Slot& s) {
            if (s.atlas == &shared && s.win.context_) s.win.context_->IO.Fonts = shared.atlas.get();
        };
        repoint(*main_);
        for (auto& [id, s] : windows_)
            repoint(*s);
    }
    // Each window's next frame uploads its atlas if no other window did so before, and a
    // frame held back for these characters is drawn.
    main_->force_render = true;
    for (auto& [id, s] : windows_)
        s->force_render = true;
    dlog::info("[perf] police : +{} caractères ({} en tout) en {:.1f} ms", batch_.size(),
               extra_.size(), got->ms);
    batch_.clear();
    before_.clear();
    return true;
}

// Ends the thread without taking its result, which stays in the inbox for take_glyph_build.
// building_ remains set, so no second build can start in between. The gate is left open.
void Core::wait_glyph_build() {
    if (!builder_.joinable()) return;
    set_glyph_gate(false);
    builder_.join();
}

void Core::set_glyph_gate(bool closed) {
    {
        // Changed under the lock so that a worker between its test and its wait cannot miss the
        // notification.
        std::lock_guard lock(gate_->mu);
        gate_->closed = closed;
    }
    gate_->cv.notify_all();
}

Slot* Core::find(std::string_view id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Builds an atlas for an expected scale ahead of the first window that needs it. A further call
// does nothing until acquire_atlas has joined the thread.
void Core::prebuild_atlas(float ppp) {
    if (prebuilder_.joinable()) return;
    prebuilt_ppp_ = ppp;
    prebuilt_ranges_ = ranges_;
    prebuilder_ = util::spawn(
        "kavri-fonts", [this, fonts = fonts_, ranges = ranges_, ppp, fallback = !extra_.empty()] {
            auto atlas = std::make_unique<ImFontAtlas>();
            build_fonts(*atlas, fonts, ranges->Data, ppp, fallback);
            prebuilt_ = std::move(atlas);  // read once the thread is joined
        });
}

// Returns the atlas for exactly this scale, building it if no window uses it yet, and counts the
// caller as a user. Each call must be matched by one release_atlas.
SharedAtlas* Core::acquire_atlas(float ppp) {
    for (auto& a : atlases_)
        if (a->ppp == ppp) {
            ++a->users;
            return a.get();
        }
    auto a = std::make_unique<SharedAtlas>();
    a->ppp = ppp;
    // With the characters of a build under way too: that build leaves this scale out.
    a->ranges = ranges_;
    if (prebuilder_.joinable()) prebuilder_.join();
    // The prebuilt atlas serves only if both its scale and its range table are still the ones
    // wanted. Otherwise it is dropped and the fonts are built here, blocking the caller.
    if (prebuilt_ && prebuilt_ppp_ == ppp && prebuilt_ranges_ == ranges_)
        a->atlas = std::move(prebuilt_);
    else
        build_fonts(*a->atlas, fonts_, ranges_->Data, ppp, !extra_.empty());
    prebuilt_.reset();
    ++atlases_built_;
    a->users = 1;
    atlases_.push_back(std::move(a));
    return atlases_.back().get();
}

void Core::release_atlas(SharedAtlas* atlas) {
    if (!atlas || --atlas->users > 0) return;
    // Still locked when a context is torn down in the middle of a frame (an exception).
    atlas->atlas->Locked = false;
    drop_fonts(*atlas->atlas);
    std::erase_if(atlases_, [atlas](const auto& a) { return a.get() == atlas; });
}

// Makes the context for a slot and leaves it current, so the caller has to switch back. The atlas
// is passed in and thus not owned by the context, which lets several windows share it and lets it
// outlive any one of them.
void Core::create_context(Slot& s, float ppp) {
    s.atlas = acquire_atlas(ppp);
    s.font_ppp = ppp;
    s.win.context_ = ImGui::CreateContext(s.atlas->atlas.get());
    ImGui::SetCurrentContext(s.win.context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Brings fonts built for ppp back to sizes in points: with ppp 2 the factor is 0.5, and the
    // framebuffer scale enlarges them again when drawn.
    io.FontGlobalScale = 1.0f / ppp;
    // ImGui's named keys (text editing, Enter) at our key codes; the GLFW backend sets the
    // same map, the headless host relies on this one.
    static constexpr std::pair<ImGuiKey_, Key> kKeyMap[] = {
        {ImGuiKey_Tab, Key::Tab},
        {ImGuiKey_LeftArrow, Key::Left},
        {ImGuiKey_RightArrow, Key::Right},
        {ImGuiKey_UpArrow, Key::Up},
        {ImGuiKey_DownArrow, Key::Down},
        {ImGuiKey_PageUp, Key::PageUp},
        {ImGuiKey_PageDown, Key::PageDown},
        {ImGuiKey_Home, Key::Home},
        {ImGuiKey_End, Key::End},
        {ImGuiKey_Insert, Key::Insert},
        {ImGuiKey_Delete, Key::Delete},
        {ImGuiKey_Backspace, Key::Backspace},
        {ImGuiKey_Space, Key::Space},
        {ImGuiKey_Enter, Key::Enter},
        {ImGuiKey_Escape, Key::Escape},
        {ImGuiKey_KeyPadEnter, Key::KpEnter},
        {ImGuiKey_A, Key::A},
        {ImGuiKey_C, Key::C},
        {ImGuiKey_V, Key::V},
        {ImGuiKey_X, Key::X},
        {ImGuiKey_Y, Key::Y},
        {ImGuiKey_Z, Key::Z},
    };
    for (const auto& [imgui_key, key] : kKeyMap)
        io.KeyMap[imgui_key] = static_cast<int>(key);
    ImGui::GetStyle() = style_;
    s.style_gen = style_gen_;
}

// Does nothing for a slot without a context, so it can be called twice. The atlas is released last
// because the context refers to it until destroyed.
void Core::destroy_context(Slot& s) {
    if (!s.win.context_) return;
    // A build counts its allocations in the current context (ImGui's allocator does): it
    // must not see one that goes.
    wait_glyph_build();
    if (ImGui::GetCurrentContext() == s.win.context_) ImGui::SetCurrentContext(nullptr);
    ImGui::DestroyContext(s.win.context_);
    s.win.context_ = nullptr;
    release_atlas(std::exchange(s.atlas, nullptr));
}

// Prepares a slot and opens its ImGui frame. Scale, atlas and style are settled before NewFrame,
// which reads them, and the slot's context stays current for the body.
void Core::begin_frame(Slot& s) {
    g_active_core = this;
    ImGui::SetCurrentContext(s.win.context_);
    make_current(s);
    refresh_info(s);
    ImGuiIO& io = ImGui::GetIO();
    const float ppp = s.win.pixels_per_point();
    if (s.font_ppp != ppp) {
        // Another scale: the atlas of the windows already there, else a new one. The old one
        // goes with its last window (its texture with any context current).
        SharedAtlas* old = std::exchange(s.atlas, acquire_atlas(ppp));
        // The context is moved to the new atlas before the old one is released, as that release
        // may free it.
        io.Fonts = s.atlas->atlas.get();
        release_atlas(old);
        make_current(s);
        s.font_ppp = ppp;
        io.FontGlobalScale = 1.0f / ppp;
        s.force_render = true;
    }
    if (!s.atlas->uploaded) {
        upload_fonts(*s.atlas->atlas);
        s.atlas->uploaded = true;
    }
    if (s.style_gen != style_gen_) {
        ImGui::GetStyle() = style_;
        s.style_gen = style_gen_;
        s.force_render = true;
    }
    platform_new_frame(s);
    // ImGui is to work in points while the backend reports its own units. A display size of 1920
    // with ppp 3 becomes 640, and the framebuffer scale is multiplied by 3 so that the product is
    // unchanged. An invalid mouse position is a marker and must not be scaled.
    io.DisplaySize = ImVec2(io.DisplaySize.x / ppp, io.DisplaySize.y / ppp);
    io.DisplayFramebufferScale =
        ImVec2(io.DisplayFramebufferScale.x * ppp, io.DisplayFramebufferScale.y * ppp);
    if (ImGui::IsMousePosValid(&io.MousePos))
        io.MousePos = ImVec2(io.MousePos.x / ppp, io.MousePos.y / ppp);

    // The window sees what arrived since its last frame. Later input goes to the emptied incoming
    // queue and waits for the next one, so the set stays fixed while the body runs.
    s.win.events_ = std::move(s.incoming);
    s.incoming.clear();
    s.win.dropped_ = std::move(s.incoming_drops);
    s.incoming_drops.clear();
    s.win.close_requested_ = std::exchange(s.close_pending, false);
    s.win.hidden_keys_.clear();
    s.win.overlay_.reset();
    s.pressed_since_frame.clear();
    s.needs_glyphs = false;
    ImGui::NewFrame();
}

// Closes the frame begun by begin_frame, with the same context still current. Commands are applied
// and events dropped even when the picture is held back, so input is not handled twice when the
// frame is drawn again.
void Core::end_frame(Slot& s) {
    ImGui::Render();
    if (!s.needs_glyphs) {
        render(s);
    } else {
        // The frame draws characters the atlas lacks: it is not shown (the window keeps its
        // last picture) and is drawn again once they are built, when the build wakes the loop.
        s.force_render = true;
        ++held_frames_;
    }
    // Releases held back from the previous interval reach ImGui now, for its next frame.
    for (auto [key, mods] : s.deferred_releases)
        forward_key(s, key, 0 /*release*/, mods);
    s.deferred_releases.clear();
    apply_commands(s);
    s.win.events_.clear();
    s.win.dropped_.clear();
    s.win.close_requested_ = false;
}

// Takes the queue first, then sorts by kind. The sort is stable, so among several commands of one
// kind the last one sent is applied last: a size of 300 then 500 ends at 500.
void Core::apply_commands(Slot& s) {
    if (s.win.commands_.empty()) return;
    std::vector<Command> commands = std::move(s.win.commands_);
    s.win.commands_.clear();
    // Minimum size before the size, so a window can shrink below its former minimum.
    std::stable_sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) {
        auto rank = [](Command::Kind k) {
            switch (k) {
                case Command::Kind::Title:
                    return 0;
                case Command::Kind::MinInnerSize:
                    return 1;
                case Command::Kind::FullScreen:
                    return 2;
                case Command::Kind::InnerSize:
                    return 3;
                case Command::Kind::OuterPosition:
                    return 4;
                case Command::Kind::Focus:
                    return 5;
            }
            return 6;
        };
        return rank(a.kind) < rank(b.kind);
    });
    apply(s, commands);
}

// Runs one complete turn: installs finished glyphs, runs the body between begin_frame and
// end_frame, closes secondary windows no longer shown and starts the next glyph build.
void Core::main_frame(const std::function<void(Frame&)>& body) {
    Slot& m = *main_;
    // A finished build, then one for the characters asked for between frames.
    take_glyph_build();
    start_glyph_build();
    // An iconified main window with no other window shows nothing: the application's steps
    // run, but no toolkit frame is built, nothing is asked of the window system and nothing
    // is drawn. (A frame has seen it iconified first, so the application knows.)
    if (windows_.empty() && iconified(m) && m.win.info_.minimized.value_or(false)) {
        g_active_core = this;
        ImGui::SetCurrentContext(m.win.context_);
        in_main_frame_ = true;
        // With drawing_ false, show_window refuses to open anything, since no ImGui frame exists
        // to return to.
        drawing_ = false;
        Frame frame(*this);
        body(frame);
        drawing_ = true;
        in_main_frame_ = false;
        ImGui::SetCurrentContext(m.win.context_);
        apply_commands(m);
        return;
    }
    // A secondary window lives only as long as the body keeps showing it: show_window sets the
    // flag again, and the loop after the frame closes those left false.
    for (auto& [id, s] : windows_)
        s->shown = false;
    begin_frame(m);
    in_main_frame_ = true;
    Frame frame(*this);
    body(frame);
    in_main_frame_ = false;
    // The secondary windows may have changed the current contexts.
    ImGui::SetCurrentContext(m.win.context_);
    make_current(m);
    end_frame(m);
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->second->shown) {
            ++it;
            continue;
        }
        Slot& s = *it->second;
        ImGui::SetCurrentContext(s.win.context_);
        close_native(s);
        destroy_context(s);
        ++closed;
        it = windows_.erase(it);
    }
    ImGui::SetCurrentContext(m.win.context_);
    make_current(m);
    // Characters first needed in this frame: built at once on the builder's thread, whose
    // result wakes the loop.
    start_glyph_build();
}

// Compares with the last description asked for, not with the window's real state. If 800x600 is
// asked for and the user resizes to 1000x700, the same description sends nothing and the user's
// size stays; asking for 900x600 then resizes it.
void Core::apply_desc(Slot& s, const WindowDesc& d) {
    if (!s.desc) {
        s.desc = d;
        return;
    }
    WindowDesc& prev = *s.desc;
    if (d.title != prev.title) s.win.set_title(d.title);
    if (d.min_inner_size.x != prev.min_inner_size.x || d.min_inner_size.y != prev.min_inner_size.y)
        s.win.set_min_inner_size(d.min_inner_size);
    if (d.full_screen != prev.full_screen) s.win.set_full_screen(d.full_screen);
    if (d.inner_size && (!prev.inner_size || d.inner_size->x != prev.inner_size->x ||
                         d.inner_size->y != prev.inner_size->y))
        s.win.set_inner_size(*d.inner_size);
    if (d.position &&
        (!prev.position || d.position->x != prev.position->x || d.position->y != prev.position->y))
        s.win.set_outer_position(*d.position);
    // Field by field, so that an unchanged title is not copied every frame.
    if (d.title != prev.title) prev.title = d.title;
    prev.min_inner_size = d.min_inner_size;
    // An absent size keeps the last one asked for, so leaving it out for a while and then giving
    // the same value again does not resize the window.
    if (d.inner_size) prev.inner_size = d.inner_size;
    if (d.position) prev.position = d.position;
    prev.full_screen = d.full_screen;
    prev.resizable = d.resizable;
}

// Opens the window on its first call and runs a full frame for it inside the main one, then makes
// the main context current again. Calls from another secondary body or outside the main frame are
// refused, and so is a second call for the same id in one frame.
void Core::show_window(std::string_view id, const WindowDesc& desc,
                       const std::function<void(Window&)>& body) {
    if (!in_main_frame_ || in_secondary_ || !drawing_) {
        dlog::warn("[host] fenêtre {} montrée hors de la frame principale : ignorée", id);
        return;
    }
    Slot* s = find(id);
    bool fresh = false;
    if (!s) {
        auto slot = std::make_unique<Slot>(*this, std::string(id));
        // The window's own scale is not known yet, so the main window's is assumed; begin_frame
        // changes the atlas if it turns out different.
        create_context(*slot, zoom_ * main_->win.native_pixels_per_point());
        // On failure the slot is not stored, so the next frame that shows this id tries again.
        if (!open_native(*slot, desc)) {
            destroy_context(*slot);
            ImGui::SetCurrentContext(main_->win.context_);
            make_current(*main_);
            return;
        }
        ++opened;
        s = slot.get();
        windows_.emplace(std::string(id), std::move(slot));
        fresh = true;
        // A new window needs a couple of frames to lay out.
        sched_.request_frames(2);
    } else if (s->shown) {
        dlog::warn("[host] fenêtre {} montrée deux fois dans la même frame", id);
        return;
    }
    s->shown = true;
    ImGuiContext* main_ctx = main_->win.context_;
    in_secondary_ = s;
    begin_frame(*s);
    // A new window was already opened with this description, so it is only remembered. For an
    // existing one the differences are queued before the body runs, so a command of the same kind
    // sent by the body is applied later and wins.
    if (fresh)
        s->desc = desc;
    else
        apply_desc(*s, desc);
    body(s->win);
    end_frame(*s);
    in_secondary_ = nullptr;
    ImGui::SetCurrentContext(main_ctx);
    make_current(*main_);
}

// Closes them all at once, outside the usual check of shown. Destroying a context leaves none
// current, so the caller must select one before using ImGui again.
void Core::close_all_secondary() {
    for (auto& [id, s] : windows_) {
        ImGui::SetCurrentContext(s->win.context_);
        close_native(*s);
        destroy_context(*s);
        ++closed;
    }
    windows_.clear();
}

// Records the event for the window and passes it on to ImGui. The recorded list keeps the real
// order at once; only ImGui's view of a release may be delayed.
void Core::key_event(Slot& s, int key, int action, int mods) {
    mark_input();
    InputEvent e;
    e.kind = InputEvent::Kind::Key;
    e.key = static_cast<Key>(key);
    e.action = action == 0   ? KeyAction::Release
               : action == 2 ? KeyAction::Repeat
                             : KeyAction::Press;
    e.mods = mods;
    s.incoming.push_back(e);
    ContextGuard guard(s.win.context_);
    // ImGui samples key states once per frame, so a press and release both arriving between two
    // frames would go unnoticed. The release is kept back until end_frame: ImGui sees the key down
    // in one frame and up in the next.
    if (action == 0 && std::find(s.pressed_since_frame.begin(), s.pressed_since_frame.end(), key) !=
                           s.pressed_since_frame.end()) {
        s.deferred_releases.emplace_back(key, mods);
        return;
    }
    if (action == 1) s.pressed_since_frame.push_back(key);
    forward_key(s, key, action, mods);
}

// The character goes both to the window's events and to ImGui's queue; take_events later removes
// the second copy if the window claims it.
void Core::char_event(Slot& s, unsigned codepoint) {
    mark_input();
    InputEvent e;
    e.kind = InputEvent::Kind::Text;
    e.codepoint = codepoint;
    s.incoming.push_back(e);
    ContextGuard guard(s.win.context_);
    ImGui::GetIO().AddInputCharacter(codepoint);
}

void Core::set_pixels_per_point(float ppp) {
    if (!std::isfinite(ppp) || ppp <= 0.0f) return;
    const float native = main_ ? main_->win.native_pixels_per_point() : 1.0f;
    // Solves for the zoom that gives the main window the requested scale: 3 on a native scale of 2
    // gives 1.5. Other windows apply that zoom to their own native scale. Zero, negative and
    // non-finite requests were ignored above.
    const float z = ppp / (native > 0.0f ? native : 1.0f);
    if (z == zoom_) return;
    zoom_ = z;
    sched_.request_frames(2);
}

// Only stores the style and advances its generation. Each window copies it in its next begin_frame
// when the numbers differ, so no context has to be current here.
void Core::set_style(const ImGuiStyle& style) {
    style_ = style;
    ++style_gen_;
    sched_.request_frames(1);
}

}  // namespace detail
}  // namespace host
