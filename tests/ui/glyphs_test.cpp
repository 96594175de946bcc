// Characters no window has drawn yet, first shown by a window that draws only when the loop
// runs a frame (a wake-up or a repaint it asked for, never input): every frame the window shows
// draws them with their own pixels, never the box (□), and the first such frame comes without
// the pointer moving.
#include <gtest/gtest.h>

#include <imgui.h>

#include <chrono>
#include <functional>

#include "library.h"
#include "support.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/drawn.h"
#include "ui/library_window.h"
#include "ui/screen.h"
#include "util/bidi.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kBox = 0x25A1;

class PickerOf : public ui::FilePicker {
  public:
    explicit PickerOf(std::vector<fs::path> files) : files_(std::move(files)) {}
    util::Result<std::vector<fs::path>> pick_files(const std::string&) override { return files_; }
    util::Result<std::optional<fs::path>> pick_folder(const std::string&) override {
        return std::optional<fs::path>{};
    }

  private:
    std::vector<fs::path> files_;
};

// The atlas pixels of a glyph of font f in window w (empty when the font lacks it).
std::vector<unsigned char> glyph_pixels(host::Window& w, const ImFont* f, unsigned cp) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &tw, &th);
    std::vector<unsigned char> out;
    if (const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(cp)))
        for (int y = int(g->V0 * th); y < int(g->V1 * th); ++y)
            for (int x = int(g->U0 * tw); x < int(g->U1 * tw); ++x)
                out.push_back(px[y * tw + x]);
    ImGui::SetCurrentContext(prev);
    return out;
}

struct Case {
    const char* name;
    const char* window;  // "" for the main window
    // Sets the app up; returns the outside texts the window must draw.
    std::function<std::vector<std::string>(test::Screen&)> setup;
};

void add_library(test::Screen& s, const fs::path& music, const std::vector<std::string>& files) {
    s.app.library = library::Library::open_at(s.rig.dir.path() / "library.sqlite").value();
    for (const auto& f : files)
        test::write_file(music / f, "x");
    ASSERT_TRUE(s.app.library->add_folder(music));
}

}  // namespace

TEST(Glyphs, NewScriptsAreDrawnByTheFirstFrameEachWindowShows) {
    test::TempDir music;
    const Case cases[] = {
        {"a playlist row just added by ADD", "",
         [&](test::Screen& s) -> std::vector<std::string> {
             auto [tx, rx] = ui::inbox<std::vector<fs::path>>();
             s.app.added_files_tx = std::move(tx);
             s.app.added_files_rx = std::move(rx);
             s.app.files.file_picker = std::make_shared<PickerOf>(
                 std::vector<fs::path>{s.rig.file("03 東京.mp3"), s.rig.file("ليلى.mp3")});
             s.app.add_files();
             return {"03 東京.mp3", "ليلى.mp3"};
         }},
        {"the library's folder rows and breadcrumb", "Kavri-library",
         [&](test::Screen& s) -> std::vector<std::string> {
             add_library(s, music.path(), {"混合/様々.mp3", "混合/Кино.mp3", "混合/ليلى.mp3"});
             std::vector<std::string> parts;
             for (const auto& c : music.path())
                 parts.push_back(c == "/" ? "" : c.string());
             parts.push_back("混合");
             s.app.lib_navigate(ui::NavFolder{parts});
             s.app.win(ui::Win::Library).open = true;
             return {"混合", "様々.mp3", "Кино.mp3", "ليلى.mp3"};
         }},
        {"the library's artist view", "Kavri-library",
         [&](test::Screen& s) -> std::vector<std::string> {
             add_library(s, music.path(), {});
             const char* sql =
                 "INSERT INTO tracks(path, name, artist, album, title) VALUES "
                 "('/m/1.mp3', '1.mp3', 'فيروز', 'ألبوم', 'ليلى'), "
                 "('/m/2.mp3', '2.mp3', '椎名林檎', '無罪', '丸の内')";
             const auto st =
                 s.app.library->with_db([&](library::Library::Db& db) { return db.exec(sql); });
             EXPECT_TRUE(st);
             s.app.lib.mode = ui::LibMode::Artist;
             s.app.clear_lib_nav();
             s.app.win(ui::Win::Library).open = true;
             return {"فيروز", "椎名林檎"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Screen s(1, {900, 600});
        const std::vector<std::string> texts = c.setup(s);
        if (testing::Test::HasFatalFailure()) return;
        auto window = [&]() -> host::Window* {
            return *c.window ? s.h.window(c.window) : &s.main();
        };
        int seen = 0;  // frames the window showed
        std::vector<test::DrawnGlyph> glyphs;
        bool drawn = false;
        for (int k = 0; k < 1000 && !drawn; ++k) {
            // The loop runs a frame for a repaint asked for or a wake-up, never for input.
            if (!s.h.repaint_after()) {
                ASSERT_TRUE(s.h.wait_woken(60s)) << "the loop was left asleep";
            }
            s.frame();
            host::Window* w = window();
            if (!w || s.h.rendered(*w) == seen) continue;
            seen = s.h.rendered(*w);
            glyphs = test::drawn_glyphs(*w);
            for (const auto& g : glyphs)
                ASSERT_NE(g.cp, kBox) << "a box in the window's frame " << seen;
            drawn = std::all_of(texts.begin(), texts.end(), [&](const std::string& t) {
                return test::find_drawn(glyphs, util::visual_order(t)).has_value();
            });
        }
        ASSERT_TRUE(drawn);
        // Each new character is drawn with its own pixels, not those of the box.
        host::Window& w = *window();
        for (const auto& t : texts) {
            const auto drawn_text = test::find_drawn(glyphs, util::visual_order(t));
            for (const auto& g : *drawn_text) {
                if (g.cp < 0x100) continue;
                const auto own = glyph_pixels(w, g.font, g.cp);
                EXPECT_FALSE(own.empty()) << t;
                EXPECT_NE(own, glyph_pixels(w, g.font, kBox)) << t << " U+" << std::hex << g.cp;
            }
        }
    }
}
