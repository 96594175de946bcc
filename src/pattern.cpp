// The GPU scenes' GL layer: programs, uniform buffers and the paint callback. The only file
// that makes scene GL calls.
#include "pattern.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "dlog.h"
#include "host/host.h"

namespace pattern {
namespace {

float at(std::span<const float> v, size_t i) {
    return i < v.size() ? v[i] : 0.0f;
}

// The six floats fill bytes 0 to 23, which puts res at byte 8 and origin at byte 16, both on the
// 8-byte boundary std140 requires of a vec2. Scene values therefore begin at f[6], byte 24. Floats
// not written afterwards stay zero, because Block initialises its array.
Block start(const Frame& f, uint32_t bytes) {
    Block b;
    b.bytes = bytes;
    b.f[0] = f.time;
    b.f[1] = f.energy;
    b.f[2] = f.res_x;
    b.f[3] = f.res_y;
    b.f[4] = f.origin_x;
    b.f[5] = f.origin_y;
    return b;
}

// The parts every fragment program shares: the version, the fragment position with its
// origin at the window's top-left, the output, and the contract's main().
constexpr std::string_view kPrelude =
    "#version 330 core\n"
    "layout(origin_upper_left) in vec4 gl_FragCoord;\n"
    "out vec4 frag_colour;\n";
constexpr std::string_view kMain =
    "\nvoid main() {\n"
    "    if (res.y <= 1.0) { frag_colour = vec4(0.0); return; }\n"
    "    vec2 local = vec2(gl_FragCoord.x - origin.x, origin.y + res.y - gl_FragCoord.y);\n"
    "    frag_colour = vec4(clamp(scene(local), 0.0, 1.0), 1.0);\n"
    "}\n";

// The reported length includes the closing null and may be 0, so the buffer holds at least one
// character. The text is then cut to the count actually written, and trailing newlines go so that
// the log entry ends cleanly.
std::string info_log(GLuint object, bool program) {
    GLint n = 0;
    if (program)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &n);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &n);
    std::string text(static_cast<size_t>(std::max(n, 1)), '\0');
    GLsizei got = 0;
    if (program)
        glGetProgramInfoLog(object, n, &got, text.data());
    else
        glGetShaderInfoLog(object, n, &got, text.data());
    text.resize(static_cast<size_t>(std::max(got, 0)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Returns a shader the caller must delete, or 0 after logging the compiler's message under key.
// The explicit lengths let the parts be views without a closing null.
GLuint compile(GLenum type, std::span<const std::string_view> parts, std::string_view key) {
    GLuint s = glCreateShader(type);
    std::array<const char*, 8> texts{};
    std::array<GLint, 8> lengths{};
    const size_t n = std::min(parts.size(), texts.size());
    for (size_t k = 0; k < n; ++k) {
        // An empty view may hold a null pointer, so GL gets a real empty string with length 0
        // instead.
        texts[k] = parts[k].empty() ? "" : parts[k].data();
        lengths[k] = static_cast<GLint>(parts[k].size());
    }
    glShaderSource(s, static_cast<GLsizei>(n), texts.data(), lengths.data());
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        dlog::warn("[copper] shader {} refusé : {}", key, info_log(s, false));
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

// 28 bytes cover the six shared floats and f[6], which stays zero.
Block common_block(const Frame& f) {
    return start(f, 28);
}

// Eleven values go to f[6] to f[16], and f[17] stays zero to complete the 72 bytes. Element 6 of
// q3 is not sent. Element 7 is multiplied by the kick here, so 0.5 with a kick of 0.8 reaches the
// shader as 0.4.
Block quasar3_block(const Frame& f, std::span<const float> q3, const Music& m) {
    Block b = start(f, 72);
    const float v[] = {m.bass,    m.mid,     m.treble,  at(q3, 0),          at(q3, 1), at(q3, 2),
                       at(q3, 3), at(q3, 4), at(q3, 5), at(q3, 7) * m.kick, at(q3, 8)};
    std::copy(std::begin(v), std::end(v), b.f.begin() + 6);
    return b;
}

// Element 1 of s2 is not sent. The four values end at byte 40, and f[10] stays zero up to byte 44.
Block seascape2_block(const Frame& f, std::span<const float> s2) {
    Block b = start(f, 44);
    const float v[] = {at(s2, 0), at(s2, 2), at(s2, 3), at(s2, 4)};
    std::copy(std::begin(v), std::end(v), b.f.begin() + 6);
    return b;
}

// The thirty values after the six shared ones make exactly 36 floats, or 144 bytes. The order is
// the block's layout, so the two literal zeros, at f[19] and f[35], must keep their places or
// later values would shift. Elements 1, 2, 9 and 24 of s3 are not sent.
Block seascape3_block(const Frame& f, std::span<const float> s3, float cam_t, float sea_t,
                      float cloud_t) {
    Block b = start(f, 144);
    const float v[] = {at(s3, 0),  at(s3, 3),  at(s3, 4),  at(s3, 5),  cam_t,      sea_t,
                       at(s3, 6),  at(s3, 7),  at(s3, 8),  at(s3, 10), at(s3, 11), at(s3, 12),
                       at(s3, 13), 0.0f,       at(s3, 14), at(s3, 15), at(s3, 16), at(s3, 17),
                       at(s3, 18), at(s3, 19), at(s3, 20), at(s3, 21), at(s3, 22), cloud_t,
                       at(s3, 23), at(s3, 25), at(s3, 26), at(s3, 27), at(s3, 28), 0.0f};
    std::copy(std::begin(v), std::end(v), b.f.begin() + 6);
    return b;
}

// Element 0 of l2 is not sent. Unlike in quasar3_block, the music bands come last, at f[14] to
// f[16], and the kick product sits at f[12]; f[17] stays zero.
Block luminescence2_block(const Frame& f, std::span<const float> l2, const Music& m) {
    Block b = start(f, 72);
    const float v[] = {at(l2, 1),          at(l2, 2), at(l2, 3), at(l2, 4), at(l2, 5), at(l2, 6),
                       at(l2, 7) * m.kick, at(l2, 8), m.bass,    m.mid,     m.treble};
    std::copy(std::begin(v), std::end(v), b.f.begin() + 6);
    return b;
}

std::unique_ptr<PatternSet> PatternSet::build() {
    return build(
        [](size_t kind) { return shader_source(std::string(kKinds[kind].key) + ".frag"); });
}

// The result is never null: when the vertex shader fails, the set comes back with no kind ready,
// and a failure in one kind only skips that kind. Callers check ready() or ready_count().
std::unique_ptr<PatternSet> PatternSet::build(
    const std::function<std::string_view(size_t kind)>& fragment) {
    std::unique_ptr<PatternSet> set(new PatternSet);
    const std::string_view vs[] = {shader_source("fullscreen.vert")};
    set->vertex_ = compile(GL_VERTEX_SHADER, vs, "fullscreen");
    if (!set->vertex_) return set;
    for (size_t kind = 0; kind < kKindCount; ++kind) {
        const std::string_view key = kKinds[kind].key;
        const std::string_view body = fragment(kind);
        if (body.empty()) {
            dlog::warn("[copper] shader {} absent", key);
            continue;
        }
        const std::string_view library = kKinds[kind].library.empty()
                                             ? std::string_view("")
                                             : shader_source(kKinds[kind].library);
        // The prelude must come first because #version has to precede all other code. The #line
        // directive restarts the numbering at the scene's own text, so compiler messages count
        // from there and not from the shared parts.
        const std::string_view parts[] = {
            kPrelude, shader_source("common.glsl"), library, "\n#line 1\n", body, kMain};
        GLuint fs = compile(GL_FRAGMENT_SHADER, parts, key);
        if (!fs) continue;
        GLuint p = glCreateProgram();
        glAttachShader(p, set->vertex_);
        glAttachShader(p, fs);
        glLinkProgram(p);
        // The linked program keeps its own executable, so the fragment shader can go now. The
        // vertex shader stays, since the next kinds link with it too.
        glDetachShader(p, fs);
        glDeleteShader(fs);
        GLint ok = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        // The index can be asked only of a linked program. One without an active SceneU block
        // could not receive its values, so it is refused like a failed link.
        const GLuint block = ok ? glGetUniformBlockIndex(p, "SceneU") : GL_INVALID_INDEX;
        if (!ok || block == GL_INVALID_INDEX) {
            dlog::warn("[copper] programme {} refusé : {}", key,
                       ok ? std::string("bloc SceneU absent") : info_log(p, true));
            glDeleteProgram(p);
            continue;
        }
        // Binding point 0 is the one paint_callback attaches the buffer to.
        glUniformBlockBinding(p, block, 0);
        GLuint ubo = 0;
        glGenBuffers(1, &ubo);
        glBindBuffer(GL_UNIFORM_BUFFER, ubo);
        glBufferData(GL_UNIFORM_BUFFER, sizeof(Block::f), nullptr, GL_DYNAMIC_DRAW);
        glBindBuffer(GL_UNIFORM_BUFFER, 0);
        // Both names are stored only once everything has succeeded, so ready(), which looks at the
        // program alone, also vouches for the buffer.
        set->programs_[kind] = p;
        set->buffers_[kind] = ubo;
    }
    return set;
}

PatternSet::~PatternSet() {
    // The objects belong to the shared context group; without a current context (the
    // program is ending) they go with it.
    if (host::current_gl_context() == 0) return;
    for (size_t k = 0; k < kKindCount; ++k) {
        if (programs_[k]) glDeleteProgram(programs_[k]);
        if (buffers_[k]) glDeleteBuffers(1, &buffers_[k]);
    }
    if (vertex_) glDeleteShader(vertex_);
    // Only the current context's VAO can be deleted; the others died with their window.
    if (auto it = vaos_.find(host::current_gl_context()); it != vaos_.end())
        glDeleteVertexArrays(1, &it->second);
}

size_t PatternSet::ready_count() const {
    return static_cast<size_t>(
        std::count_if(programs_.begin(), programs_.end(), [](uint32_t p) { return p != 0; }));
}

// A context seen for the first time gets a zero entry from the map, filled through the reference.
// The core profile refuses to draw without a bound VAO, even when no vertex attributes are used.
uint32_t PatternSet::vao_for_current_context() {
    GLuint& vao = vaos_[host::current_gl_context()];
    if (!vao) glGenVertexArrays(1, &vao);
    return vao;
}

bool init(std::unique_ptr<PatternSet>& out) {
    out.reset();
    if (host::current_gl_context() == 0) return false;
    auto set = PatternSet::build();
    // One working kind is enough to succeed; the others are simply not ready.
    if (set->ready_count() == 0) {
        dlog::warn("[copper] aucun programme GPU — scènes dessinées par le processeur");
        return false;
    }
    out = std::move(set);
    dlog::info("[copper] pipeline GPU prêt : quasar3");
    return true;
}

// The reset must follow the scene, because paint_callback leaves its own program, VAO, viewport,
// scissor and blend state behind.
void queue(ImDrawList* dl, PatternCallback* cb) {
    dl->AddCallback(paint_callback, cb);
    dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void paint_callback(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* cb = static_cast<PatternCallback*>(cmd->UserCallbackData);
    if (!cb) return;
    PatternSet* set = cb->set;
    if (!set || !set->ready(cb->kind)) {
        // Scenes are queued only for built kinds; never abort inside rendering.
        static bool logged = false;
        if (!std::exchange(logged, true)) dlog::error("[copper] ressources pattern");
        return;
    }
    const ImDrawData* dd = ImGui::GetDrawData();
    if (!dd) return;
    const ImVec2 pos = dd->DisplayPos, scale = dd->FramebufferScale;
    const int fb_w = static_cast<int>(std::lround(dd->DisplaySize.x * scale.x));
    const int fb_h = static_cast<int>(std::lround(dd->DisplaySize.y * scale.y));
    // The toolkit does not apply ClipRect before a callback: clip to it and to the scene.
    const float x0 = std::max(cmd->ClipRect.x, cb->rect.x),
                y0 = std::max(cmd->ClipRect.y, cb->rect.y);
    const float x1 = std::min(cmd->ClipRect.z, cb->rect.z),
                y1 = std::min(cmd->ClipRect.w, cb->rect.w);
    // Points become framebuffer pixels relative to the window: x0 110 with pos.x 10 and scale 1.5
    // gives 150. Edges are rounded rather than sizes, so neighbouring rectangles meet on the same
    // pixel.
    const int px0 = static_cast<int>(std::lround((x0 - pos.x) * scale.x));
    const int py0 = static_cast<int>(std::lround((y0 - pos.y) * scale.y));
    const int px1 = static_cast<int>(std::lround((x1 - pos.x) * scale.x));
    const int py1 = static_cast<int>(std::lround((y1 - pos.y) * scale.y));
    if (px1 <= px0 || py1 <= py0) return;

    const GLuint ubo = set->buffers_[cb->kind];
    glBindBuffer(GL_UNIFORM_BUFFER, ubo);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, cb->block.bytes, cb->block.f.data());
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo);
    glEnable(GL_SCISSOR_TEST);
    // GL counts scissor rows from the bottom: with fb_h 1080, py0 100 and py1 400, the box starts
    // at 680 and is 300 high.
    glScissor(px0, fb_h - py1, px1 - px0, py1 - py0);
    // The viewport spans the whole window, not the scene, so that gl_FragCoord stays in window
    // pixels, as the origin subtraction in kMain expects.
    glViewport(0, 0, fb_w, fb_h);
    glDisable(GL_BLEND);
    glUseProgram(set->programs_[cb->kind]);
    glBindVertexArray(set->vao_for_current_context());
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

}  // namespace pattern
