// The add-files dialog: the zenity picker against stand-in programs on PATH, and the whole
// path from the L key to new playlist entries with a fake picker.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support.h"
#include "ui/screen.h"

namespace fs = std::filesystem;

namespace {

// PATH holds only a folder with a "zenity" made of the given shell script (none: empty).
class FakePath {
  public:
    explicit FakePath(const std::string& script) {
        if (const char* p = std::getenv("PATH")) old_ = p;
        if (!script.empty()) {
            fs::path z = dir_.path() / "zenity";
            test::write_file(z, "#!/bin/sh\n" + script);
            chmod(z.c_str(), 0755);
        }
        setenv("PATH", (dir_.path().string() + ":/bin:/usr/bin").c_str(), 1);
        if (script.empty()) setenv("PATH", dir_.path().c_str(), 1);
    }
    ~FakePath() { setenv("PATH", old_.c_str(), 1); }
    fs::path file(const char* name) const { return dir_.path() / name; }

  private:
    test::TempDir dir_;
    std::string old_;
};

class ScriptedPicker : public ui::FilePicker {
  public:
    util::Result<std::vector<fs::path>> result = std::vector<fs::path>{};
    std::string title;
    util::Result<std::vector<fs::path>> pick_files(const std::string& t) override {
        title = t;
        return result;
    }
    util::Result<std::optional<fs::path>> pick_folder(const std::string& t) override {
        title = t;
        return std::optional<fs::path>{};
    }
};

void wire_channels(ui::App& app) {
    auto [tx, rx] = ui::inbox<std::vector<fs::path>>();
    app.added_files_tx = std::move(tx);
    app.added_files_rx = std::move(rx);
}

// Frames until done() holds (the picker runs on its own thread), at most about 2 s.
template <typename F>
bool frames_until(test::Screen& s, F done) {
    for (int k = 0; k < 200 && !done(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.frame();
    }
    return done();
}

}  // namespace

TEST(AddFilesDialog, ParsesOneChosenPathPerLine) {
    EXPECT_EQ(ui::parse_picked("/a/b.mp3\n/c d/é.flac\n"),
              (std::vector<fs::path>{"/a/b.mp3", "/c d/é.flac"}));
    EXPECT_EQ(ui::parse_picked("/x.ogg"), (std::vector<fs::path>{"/x.ogg"}));
    EXPECT_TRUE(ui::parse_picked("").empty());
    EXPECT_TRUE(ui::parse_picked("\n\n").empty());
}

TEST(AddFilesDialog, ZenityIsRunWithoutAShellAndItsAnswerRead) {
    struct Case {
        const char* name;
        std::string script;
        bool ok;
        std::vector<fs::path> paths;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"two files",
         "printf '/m/a.mp3\\n/m/b $(x).flac\\n'\n",
         true,
         {"/m/a.mp3", "/m/b $(x).flac"},
         ""},
        {"cancelled", "exit 1\n", true, {}, ""},
        {"failure", "exit 5\n", false, {}, "code 5"},
        {"missing", "", false, {}, "zenity introuvable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePath path(c.script);
        auto got = ui::zenity_picker()->pick_files("Ajouter ; $(rm -rf x) des fichiers");
        ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error());
        if (c.ok)
            EXPECT_EQ(got.value(), c.paths);
        else
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
    // The arguments reach the program as they are, one per argv entry.
    FakePath path("for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
    ASSERT_TRUE(ui::zenity_picker()->pick_files("Titre ; $(x) « é »").ok());
    EXPECT_EQ(test::read_file(path.file("args")),
              "--file-selection|--multiple|--separator=\n|--title=Titre ; $(x) « é »|");
}

TEST(AddFilesDialog, KeyLOpensThePickerAndTheChosenFilesAreAppended) {
    test::Screen s(1);
    wire_channels(s.app);
    auto picker = std::make_shared<ScriptedPicker>();
    picker->result = std::vector<fs::path>{s.rig.file("x.mp3"), s.rig.file("y.flac")};
    s.app.files.file_picker = picker;
    s.key(host::Key::L, 0, "l");
    ASSERT_TRUE(frames_until(s, [&] { return s.app.playlist.tracks.size() == 3; }));
    EXPECT_EQ(s.app.playlist.tracks[1].name, "x.mp3");
    EXPECT_EQ(s.app.playlist.tracks[2].name, "y.flac");
    EXPECT_EQ(picker->title, "Ajouter des fichiers audio");
}

TEST(AddFilesDialog, AFailedPickerIsShownAndNothingIsAdded) {
    test::Screen s(1);
    wire_channels(s.app);
    FakePath path("");  // no zenity at all
    s.app.files.file_picker = ui::zenity_picker();
    s.app.add_files();
    ASSERT_TRUE(frames_until(s, [&] { return !s.app.files.add_files_status.empty(); }));
    EXPECT_NE(s.app.files.add_files_status.find("zenity introuvable"), std::string::npos);
    EXPECT_EQ(s.app.playlist.tracks.size(), 1u);
}

// Closing the program while the picker is open ends the picker instead of waiting for it.
TEST(AddFilesDialog, ShutDownClosesAnOpenPicker) {
    // A picker that stays open for an hour unless it is ended.
    FakePath path("echo $$ > \"$(dirname \"$0\")/shown\"\nexec sleep 3600\n");
    auto start = std::chrono::steady_clock::now();
    {
        auto [tx, rx] = ui::inbox<std::vector<fs::path>>();
        auto [etx, erx] = util::channel<std::string>();
        ui::AddFilesDialog d;
        ASSERT_TRUE(d.open(ui::zenity_picker(), "t", tx, etx));
        // Closed once the picker is up.
        const auto until = start + std::chrono::seconds(60);
        while (!fs::exists(path.file("shown")) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(path.file("shown")));
    }
    // The picker was ended and reaped, not left waiting for the user's answer.
    const int pid = std::stoi(test::read_file(path.file("shown")));
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A picker asked for once shut-down has begun (its task thread started late) is never shown:
// the thread joining the task would wait for the user.
TEST(AddFilesDialog, NoPickerIsShownOnceShutDownHasBegun) {
    FakePath path("touch \"$(dirname \"$0\")/shown\"\n");
    auto picker = ui::zenity_picker();
    picker->cancel_all();
    auto files = picker->pick_files("t");
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_TRUE(files.value().empty());
    auto folder = picker->pick_folder("t");
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_FALSE(folder.value());
    EXPECT_FALSE(fs::exists(path.file("shown")));
}
