// The GLFW host on a real X display (the test script's Xvfb): windows as the X server sees
// them, key routing, the close button, repeated opening and closing, paint callbacks with a GL
// program shared from the main context, zoom, and the end of run() when the main window closes.

#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/x11.h"
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "host/host.h"
#include "host/x11_close.h"
#include "support.h"

using host::Frame;
using host::Window;
using namespace std::chrono_literals;

namespace {

std::vector<unsigned long> find_windows(const std::string& title) {
    std::string out;
    test::run({"xdotool", "search", "--name", "^" + title + "$"}, &out);
    std::vector<unsigned long> ids;
    std::istringstream in(out);
    for (unsigned long id; in >> id;)
        ids.push_back(id);
    return ids;
}

struct XGeometry {
    int x = -1, y = -1, width = -1, height = -1;
};

XGeometry geometry(unsigned long id) {
    std::string out;
    test::run({"xdotool", "getwindowgeometry", "--shell", std::to_string(id)}, &out);
    XGeometry g;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq);
        const int v = std::atoi(line.c_str() + eq + 1);
        if (k == "X") g.x = v;
        if (k == "Y") g.y = v;
        if (k == "WIDTH") g.width = v;
        if (k == "HEIGHT") g.height = v;
    }
    return g;
}

// A GL program made on the main window that fills the viewport with red.
GLuint make_red_program() {
    const char* vs =
        "#version 330 core\n"
        "void main() { vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);"
        " gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); }\n";
    const char* fs =
        "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0, 0.0, 0.0, 1.0); }\n";
    auto compile = [](GLenum type, const char* src) {
        GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &src, nullptr);
        glCompileShader(s);
        return s;
    };
    GLuint p = glCreateProgram();
    glAttachShader(p, compile(GL_VERTEX_SHADER, vs));
    glAttachShader(p, compile(GL_FRAGMENT_SHADER, fs));
    glLinkProgram(p);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    return ok ? p : 0;
}

struct Paint {
    GLuint program = 0;
    std::map<std::uint64_t, GLuint> vaos;  // VAOs are per GL context
    unsigned char pixel[4] = {};
    bool read = false;
};

// Fills the command's clip rectangle with the shared program.
void paint_cb(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* p = static_cast<Paint*>(cmd->UserCallbackData);
    const ImDrawData* dd = ImGui::GetDrawData();
    const float sx = dd->FramebufferScale.x, sy = dd->FramebufferScale.y;
    const int fb_h = static_cast<int>(dd->DisplaySize.y * sy);
    const int x = static_cast<int>(cmd->ClipRect.x * sx);
    const int y = fb_h - static_cast<int>(cmd->ClipRect.w * sy);
    const int w = static_cast<int>((cmd->ClipRect.z - cmd->ClipRect.x) * sx);
    const int h = static_cast<int>((cmd->ClipRect.w - cmd->ClipRect.y) * sy);
    glViewport(x, y, w, h);
    glScissor(x, y, w, h);
    GLuint& vao = p->vaos[host::current_gl_context()];
    if (!vao) glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glUseProgram(p->program);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

// Reads back the centre of the command's clip rectangle (after the state reset).
void read_cb(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* p = static_cast<Paint*>(cmd->UserCallbackData);
    const ImDrawData* dd = ImGui::GetDrawData();
    const int fb_h = static_cast<int>(dd->DisplaySize.y * dd->FramebufferScale.y);
    const int cx =
        static_cast<int>((cmd->ClipRect.x + cmd->ClipRect.z) / 2 * dd->FramebufferScale.x);
    const int cy =
        static_cast<int>((cmd->ClipRect.y + cmd->ClipRect.w) / 2 * dd->FramebufferScale.y);
    glReadPixels(cx, fb_h - cy, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p->pixel);
    p->read = true;
}

void panel(const char* name) {
    host::begin_full_panel(name, ImVec2(8, 8));
    ImGui::TextUnformatted("Kavri — ★ ☆ → é");
    ImGui::End();
}

// Runs a script of steps, one call per frame; a step returns true when it is done.
class ScriptApp : public host::App {
  public:
    using Step = std::function<bool(Frame&, int frame_in_step)>;
    ScriptApp(std::vector<Step> steps, bool* exited) : steps_(std::move(steps)), exited_(exited) {}

    void logic(Frame& f) override { f.request_repaint_after(5ms); }
    void ui(Frame& f) override {
        panel("main");
        if (step_ < steps_.size() && steps_[step_](f, frame_++)) {
            ++step_;
            frame_ = 0;
        }
        if (frame_ > 400) {  // a step that never completes fails the test and ends it
            ADD_FAILURE() << "step " << step_ << " timed out";
            step_ = steps_.size();
        }
        if (step_ >= steps_.size() && !closing_) {
            closing_ = true;
            for (auto id : find_windows(title_))
                test::send_wm_delete(id);
        }
    }
    void on_exit() override { *exited_ = true; }

    std::string title_;

  private:
    std::vector<Step> steps_;
    size_t step_ = 0;
    int frame_ = 0;
    bool closing_ = false;
    bool* exited_;
};

// Runs the steps in a host with these options: true when the run ended well, through the
// application's exit.
bool run_steps(const host::MainOptions& opts, const std::vector<ScriptApp::Step>& steps) {
    bool exited = false;
    auto status = host::run(opts, [&](host::Creation&) -> util::Result<std::unique_ptr<host::App>> {
        auto app = std::make_unique<ScriptApp>(steps, &exited);
        app->title_ = opts.title;
        return std::unique_ptr<host::App>(std::move(app));
    });
    return status.ok() && exited;
}

TEST(GlfwHost, WindowsKeysCloseButtonPaintAndExit) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    const std::string tag = std::to_string(getpid());
    const std::string main_title = "Kavri hôte " + tag;
    const std::string second_title = "Second — ☆ " + tag;

    host::MainOptions opts;
    opts.title = main_title;
    opts.inner_size = ImVec2(400, 320);
    opts.position = ImVec2(20, 30);

    Paint paint;
    host::WindowDesc second;
    second.title = second_title;
    second.min_inner_size = ImVec2(200, 150);
    second.inner_size = ImVec2(300, 200);
    second.position = ImVec2(500, 100);
    auto draw_second = [&](Frame& f, const std::function<void(Window&)>& extra) {
        f.show_window("Kavri-second", second, [&](Window& w) {
            panel("second");
            if (extra) extra(w);
        });
    };

    unsigned long second_xid = 0;
    int main_f5 = 0, second_f5 = 0;
    std::set<std::uint64_t> gl_ids;
    std::vector<ScriptApp::Step> steps;
    // The main window, as the X server sees it.
    // Geometry is known once the window system has settled (a frame follows).
    auto settled = [](const Window& w, int n) { return w.info().outer_rect || n > 400; };
    steps.push_back([&](Frame& f, int n) {
        if (n < 3 || !settled(f.main(), n)) return false;
        auto ids = find_windows(main_title);
        EXPECT_EQ(ids.size(), 1u);
        if (ids.empty()) return true;
        XGeometry g = geometry(ids[0]);
        EXPECT_EQ(g.width, 400);
        EXPECT_EQ(g.height, 320);
        EXPECT_EQ(g.x, 20);
        EXPECT_EQ(g.y, 30);
        const auto& info = f.main().info();
        EXPECT_TRUE(info.inner_rect && info.inner_rect->width() == 400);
        EXPECT_TRUE(info.monitor_size && info.monitor_size->x > 0);
        EXPECT_EQ(info.full_screen, false);
        host::set_clipboard("Kavri ★ presse-papiers");
        EXPECT_EQ(host::clipboard(), "Kavri ★ presse-papiers");
        return true;
    });
    // A secondary window with its title, size and place; a key sent to it arrives there only.
    steps.push_back([&](Frame& f, int n) {
        for (auto& e : f.main().events())
            if (e.key == host::Key::F5) ++main_f5;
        draw_second(f, [&](Window& w) {
            for (auto& e : w.events())
                if (e.key == host::Key::F5 && e.pressed()) ++second_f5;
        });
        if (n == 4) {
            auto ids = find_windows(second_title);
            EXPECT_EQ(ids.size(), 1u);
            if (ids.empty()) return true;
            second_xid = ids[0];
            XGeometry g = geometry(second_xid);
            EXPECT_EQ(g.width, 300);
            EXPECT_EQ(g.height, 200);
            EXPECT_EQ(g.x, 500);
            EXPECT_EQ(g.y, 100);
            test::run({"xdotool", "key", "--window", std::to_string(second_xid), "F5"});
        }
        return second_f5 > 0;
    });
    // Commands: full screen and back, focus; the main window's size and place.
    steps.push_back([&](Frame& f, int n) {
        bool full = false;
        draw_second(f, [&](Window& w) {
            if (n == 0) w.set_full_screen(true);
            if (n == 0) w.focus();
            full = w.info().full_screen.value_or(false);
        });
        if (n == 0) {
            f.main().set_min_inner_size(ImVec2(200, 150));
            f.main().set_inner_size(ImVec2(250, 180));
            f.main().set_outer_position(ImVec2(40, 50));
        }
        if (n < 4 || !full || !settled(f.main(), n)) return false;
        XGeometry g = geometry(second_xid);
        EXPECT_EQ(g.width, 1280);
        EXPECT_EQ(g.height, 800);
        XGeometry m = geometry(find_windows(main_title).at(0));
        EXPECT_EQ(m.width, 250);
        EXPECT_EQ(m.height, 180);
        EXPECT_EQ(m.x, 40);
        EXPECT_EQ(m.y, 50);
        const auto& info = f.main().info();
        EXPECT_TRUE(info.outer_rect && info.outer_rect->min.x == 40 &&
                    info.inner_rect->width() == 250);
        std::string focus;
        test::run({"xdotool", "getwindowfocus"}, &focus);
        EXPECT_EQ(std::stoul(focus), second_xid);
        return true;
    });
    steps.push_back([&](Frame& f, int n) {
        bool full = true;
        draw_second(f, [&](Window& w) {
            if (n == 0) w.set_full_screen(false);
            full = w.info().full_screen.value_or(true);
        });
        if (n < 3 || full) return false;
        XGeometry g = geometry(second_xid);
        EXPECT_EQ(g.width, 300);
        EXPECT_EQ(g.height, 200);
        EXPECT_EQ(g.x, 500);
        return true;
    });
    // The close button: the request arrives, the window stays until it is no longer shown.
    steps.push_back([&](Frame& f, int n) {
        bool requested = false;
        draw_second(f, [&](Window& w) { requested = w.close_requested(); });
        if (n == 0) {
            EXPECT_TRUE(test::send_wm_delete(second_xid));
        }
        if (requested) {
            EXPECT_EQ(find_windows(second_title).size(), 1u);
        }
        return requested;
    });
    steps.push_back([&](Frame&, int n) {
        if (n < 2) return false;
        EXPECT_TRUE(find_windows(second_title).empty());
        return true;
    });
    // Opening and closing repeatedly; every native window gets a GL context of its own.
    steps.push_back([&](Frame& f, int n) {
        if (n % 3 != 2) draw_second(f, [&](Window&) { gl_ids.insert(host::current_gl_context()); });
        return n >= 60;
    });
    // A paint callback in a secondary window with the program made on the main window.
    steps.push_back([&](Frame& f, int n) {
        draw_second(f, [&](Window&) {
            host::begin_full_panel("paint", ImVec2(0, 0));
            ImDrawList* dl = ImGui::GetWindowDrawList();
            dl->PushClipRect(ImVec2(10, 10), ImVec2(60, 60), true);
            dl->AddCallback(paint_cb, &paint);
            dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
            dl->AddCallback(read_cb, &paint);
            dl->PopClipRect();
            ImGui::TextUnformatted("after");
            ImGui::End();
        });
        return n >= 2 && paint.read;
    });
    // Zoom: the window keeps its pixels, its size in points follows the zoom.
    steps.push_back([&](Frame& f, int n) {
        if (n == 0) f.set_pixels_per_point(2.0f);
        if (n < 3) return false;
        EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 125.0f);  // 250 pixels
        EXPECT_FLOAT_EQ(f.main().info().inner_rect->width(), 125.0f);
        f.set_pixels_per_point(1.0f);
        return true;
    });

    bool exited = false;
    std::string creator_gl;
    auto status =
        host::run(opts, [&](host::Creation& c) -> util::Result<std::unique_ptr<host::App>> {
            paint.program = make_red_program();
            creator_gl = reinterpret_cast<const char*>(glGetString(GL_VERSION));
            EXPECT_NE(host::current_gl_context(), 0u);
            EXPECT_EQ(c.main.info().inner_rect.has_value(), true);
            auto app = std::make_unique<ScriptApp>(std::move(steps), &exited);
            app->title_ = main_title;
            return std::unique_ptr<host::App>(std::move(app));
        });
    EXPECT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(exited);
    EXPECT_NE(paint.program, 0u) << creator_gl;
    EXPECT_EQ(main_f5, 0);
    EXPECT_GT(second_f5, 0);
    EXPECT_GE(gl_ids.size(), 20u);
    EXPECT_TRUE(paint.read);
    EXPECT_EQ(paint.pixel[0], 255);
    EXPECT_EQ(paint.pixel[1], 0);
    EXPECT_TRUE(find_windows(main_title).empty());
    // After the loop the host is idle: wake is harmless.
    host::wake();
}

TEST(GlfwHost, CreatorErrorEndsRunWithIt) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    host::MainOptions opts;
    opts.title = "Kavri échec " + std::to_string(getpid());
    auto status = host::run(opts, [](host::Creation&) -> util::Result<std::unique_ptr<host::App>> {
        return util::err("Impossible d'initialiser l'audio: pas de serveur");
    });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Impossible d'initialiser l'audio: pas de serveur");
    EXPECT_TRUE(find_windows(opts.title).empty());
}

// Made at the interface size the application will set, the main window comes up at its size
// in points; without a window manager to enforce the smallest size, size commands keep to it.
TEST(GlfwHost, MainWindowMadeAtItsZoomNeverSizedBelowItsSmallest) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    host::MainOptions opts;
    opts.title = "Kavri zoom " + std::to_string(getpid());
    opts.inner_size = ImVec2(400, 320);
    opts.min_inner_size = ImVec2(400, 320);
    opts.pixels_per_point = 1.5f;
    auto size_is = [&](int w, int h) {
        auto ids = find_windows(opts.title);
        if (ids.size() != 1) return false;
        XGeometry g = geometry(ids[0]);
        return g.width == w && g.height == h;
    };
    std::vector<ScriptApp::Step> steps;
    steps.push_back([&](Frame& f, int n) {
        if (n < 3 || !f.main().info().outer_rect) return false;
        EXPECT_TRUE(size_is(600, 480));
        EXPECT_FLOAT_EQ(f.pixels_per_point(), 1.5f);
        f.main().set_inner_size(ImVec2(200, 100));
        return true;
    });
    steps.push_back([&](Frame&, int n) {
        if (n < 30) return false;
        EXPECT_TRUE(size_is(600, 480));
        return true;
    });
    steps.push_back([&](Frame& f, int n) {
        if (n == 0) f.main().set_inner_size(ImVec2(500, 400));
        return size_is(750, 600);
    });
    EXPECT_TRUE(run_steps(opts, steps));
}

// Under the software rasteriser the overlay's pixels reach the screen composed over the
// window's drawing, follow their changes while nothing else is drawn, and leave the drawing
// as it was when the overlay goes.
TEST(GlfwHost, OverlayComposedOverTheDrawingAsItChangesAndGoes) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    host::MainOptions opts;
    opts.title = "Kavri calque " + std::to_string(getpid());
    opts.inner_size = ImVec2(400, 320);
    opts.position = ImVec2(20, 30);
    // 40 × 20 pixels at (100, 150): opaque red on the left half, half-transparent green
    // (premultiplied) on the right; R, G, B, A bytes in memory.
    constexpr int kX = 100, kY = 150, kCols = 40, kRows = 20;
    std::vector<std::uint32_t> px(kCols * kRows);
    auto fill = [&](std::uint32_t left, std::uint32_t right) {
        for (int c = 0; c < kCols; ++c)
            std::fill_n(px.begin() + c * kRows, kRows, c < kCols / 2 ? left : right);
    };
    fill(0xFF0000FFu, 0x80008000u);
    const host::Overlay over{kX, kY, kCols, kRows, px.data()};
    bool taken = true;
    std::optional<test::Shot> before, shown, changed, gone;
    auto shot = [&] { return test::capture(20, 30, 400, 320); };
    std::vector<ScriptApp::Step> steps;
    steps.push_back([&](Frame&, int n) {
        if (n < 10) return false;
        before = shot();
        return true;
    });
    steps.push_back([&](Frame& f, int n) {
        taken = f.main().overlay(over);
        if (!taken || n < 10) return !taken;
        shown = shot();
        return true;
    });
    steps.push_back([&](Frame& f, int n) {
        if (n == 0) fill(0xFFFF0000u, 0xFFFF0000u);  // opaque blue
        f.main().overlay(over);
        if (n < 10) return false;
        changed = shot();
        return true;
    });
    steps.push_back([&](Frame&, int n) {
        if (n < 10) return false;
        gone = shot();
        return true;
    });
    ASSERT_TRUE(run_steps(opts, steps));
    if (!taken) GTEST_SKIP() << "the renderer here is not a software one the host sends itself";
    ASSERT_TRUE(before && shown && changed && gone);
    const std::uint32_t bg = before->at(kX + 5, kY + 5);
    auto channel = [](std::uint32_t rgb, int shift) { return int(rgb >> shift) & 255; };
    EXPECT_EQ(shown->at(kX + 5, kY + 5), 0xFF0000u);
    // Green at half over the background: 128 + bg·(1 − 128/255) per channel, within rounding.
    const std::uint32_t half = shown->at(kX + kCols - 5, kY + 5);
    for (int shift : {16, 8, 0}) {
        const int want = (shift == 8 ? 128 : 0) + channel(bg, shift) * 127 / 255;
        EXPECT_NEAR(channel(half, shift), want, 1) << shift;
    }
    // Outside the overlay, the drawing as it was.
    EXPECT_EQ(shown->at(kX - 1, kY + 5), before->at(kX - 1, kY + 5));
    EXPECT_EQ(shown->at(kX + 5, kY + kRows), before->at(kX + 5, kY + kRows));
    EXPECT_EQ(changed->at(kX + 5, kY + 5), 0x0000FFu);
    EXPECT_EQ(changed->at(kX + kCols - 1, kY + kRows - 1), 0x0000FFu);
    EXPECT_TRUE(*gone == *before);
}

// Windows share one font atlas and its texture per scale: every shape samples it (its white
// pixel), so a window drawing with a texture deleted or of another atlas shows the wrong colour.
// Two secondary windows are drawn right at start, and again after the scale changes under them.
TEST(GlfwHost, EveryWindowDrawsWithItsScalesFontTexture) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    host::MainOptions opts;
    opts.title = "Kavri atlas " + std::to_string(getpid());
    opts.inner_size = ImVec2(400, 320);
    constexpr ImU32 kFill = IM_COL32(40, 120, 200, 255);
    std::map<std::string, Paint> reads;
    auto draw = [&](Frame& f) {
        int k = 0;
        for (const char* id : {"Kavri-a", "Kavri-b"}) {
            host::WindowDesc d;
            d.title = id;
            d.inner_size = ImVec2(240, 160);
            d.position = ImVec2(450.0f, 40.0f + 220.0f * float(k++));
            f.show_window(id, d, [&, id](Window&) {
                host::begin_full_panel(id, ImVec2(8, 8), kFill);
                ImGui::TextUnformatted("Kavri — ★");
                ImDrawList* dl = ImGui::GetWindowDrawList();
                dl->PushClipRect(ImVec2(100, 100), ImVec2(102, 102));
                dl->AddCallback(read_cb, &reads[id]);
                dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
                dl->PopClipRect();
                ImGui::End();
            });
        }
    };
    auto filled = [&](const char* id) {
        const Paint& p = reads[id];
        return p.read && std::abs(p.pixel[0] - 40) <= 2 && std::abs(p.pixel[1] - 120) <= 2 &&
               std::abs(p.pixel[2] - 200) <= 2;
    };
    std::vector<ScriptApp::Step> steps;
    steps.push_back([&](Frame& f, int n) {
        draw(f);
        return n >= 5 && filled("Kavri-a") && filled("Kavri-b");
    });
    steps.push_back([&](Frame& f, int n) {
        if (n == 0) {
            f.set_pixels_per_point(1.5f);
            reads.clear();
        }
        draw(f);
        return n >= 5 && f.pixels_per_point() == 1.5f && filled("Kavri-a") && filled("Kavri-b");
    });
    EXPECT_TRUE(run_steps(opts, steps));
    for (const char* id : {"Kavri-a", "Kavri-b"})
        EXPECT_TRUE(filled(id)) << id << " " << int(reads[id].pixel[0]) << ","
                                << int(reads[id].pixel[1]) << "," << int(reads[id].pixel[2]);
}

TEST(GlfwHost, VirtualScreenAndScale) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    std::string out;
    ASSERT_EQ(test::run({"xdotool", "getdisplaygeometry"}, &out), 0);
    int w = 0, h = 0;
    std::istringstream(out) >> w >> h;
    auto screen = host::virtual_screen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->min.x, 0);
    EXPECT_EQ(screen->width(), w);
    EXPECT_EQ(screen->height(), h);
    EXPECT_GT(host::system_scale(), 0.0f);
}

}  // namespace
