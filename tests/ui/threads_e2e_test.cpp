// The program's threads, seen from /proc: with the App started as main() starts it (real
// engine on a null sink of the test's own), a file playing, a folder scanned into the library
// and the web server answering, every thread the program added carries a name of its own
// kind; once the App is shut down and dropped, none of them is left.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "device/pulse_rig.h"
#include "app_in_frame.h"
#include "e2e/private_sink.h"
#include "radio/tasks.h"
#include "ui/app.h"
#include "ui/screen.h"
#include "util/file_writer.h"
#include "util/thread_names.h"
#include "websrv.h"

using namespace std::chrono_literals;

namespace {

// Thread id → name, for every thread of this process.
std::map<std::string, std::string> threads_now() {
    std::map<std::string, std::string> out;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(t.path() / "comm");
        std::string comm;
        if (std::getline(f, comm)) out[t.path().filename().string()] = comm;
    }
    return out;
}

struct Program {
    host::Headless h{{900, 700}, test::app_font_options()};
    std::unique_ptr<ui::App> app;

    Program() {
        auto made = test::app_in_frame(h);
        if (made)
            app = std::move(made.value());
        else
            ADD_FAILURE() << made.error();
    }
    void frame() {
        h.frame([&](host::Frame& f) {
            app->logic(f);
            app->ui(f);
        });
    }
};

}  // namespace

TEST(ProgramThreads, EveryThreadNamedByKindAndNoneLeftAfterShutDown) {
    if (!test::have_pulse()) GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::PrivateSink sink;
    ASSERT_TRUE(sink.ok());
    test::TempHome home;
    test::TempDir music;
    for (int hz : {440, 550, 660}) {
        auto f = test::fixture(
            "threads_" + std::to_string(hz) + ".flac",
            {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(hz) + ":duration=20"});
        std::filesystem::copy_file(f, music.path() / f.filename());
    }
    std::filesystem::create_directories(home.config());
    test::write_file(home.config() / "playlist.json",
                     nlohmann::json{{"tracks",
                                     {(music.path() / "threads_440.flac").string(),
                                      (music.path() / "threads_550.flac").string()}},
                                    {"local_out", sink.description()}}
                         .dump());

    (void)util::file_writer();  // process-wide, started before the count
    const auto before = threads_now();
    std::set<std::string> allowed;
    for (auto name : util::thread_name::kAll)
        allowed.insert(std::string(name.substr(0, 15)));
    std::map<std::string, std::string> seen;  // added threads: id → name
    auto look = [&] {
        for (auto& [tid, name] : threads_now())
            if (!before.contains(tid)) seen[tid] = name;
    };

    {
        Program p;
        ASSERT_TRUE(p.app);
        ui::App& app = *p.app;
        auto until = [&](auto cond) {
            return test::wait_for(
                [&] {
                    p.frame();
                    look();
                    return cond();
                },
                60s);
        };
        // Playing: the file's decoding thread joins the engine's.
        app.start_transition_to(0);
        EXPECT_TRUE(until([&] { return app.player->has_track() && !app.player->is_stopped(); }));
        // A folder scan, then the browse index the library window asks for.
        app.start_folder_scan(music.path());
        EXPECT_TRUE(until([&] { return !app.lib.folder_scan_running; }));
        EXPECT_TRUE(until([&] {
            (void)app.lib_view_rows();
            return !app.lib.building && !app.lib.dirty;
        }));
        // The web server, and a request on its pool.
        ASSERT_TRUE(app.start_websrv());
        httplib::Client client("127.0.0.1", app.web.websrv->port);
        auto res = client.Get("/api/playlist");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        look();

        app.on_exit();
        p.app.reset();
    }
    ASSERT_TRUE(websrv::shutdown_all(60s));
    ASSERT_TRUE(radio::wait_tasks(60s));

    std::set<std::string> names;
    for (auto& [tid, name] : seen) {
        names.insert(name);
        EXPECT_TRUE(allowed.contains(name)) << "thread " << tid << " named \"" << name << "\"";
    }
    // The kinds that run the whole time were all seen.
    for (auto kind :
         {util::thread_name::kCoreDriver, util::thread_name::kPulse, util::thread_name::kOutput,
          util::thread_name::kDecode, util::thread_name::kPreload, util::thread_name::kNormPool,
          util::thread_name::kTagPool, util::thread_name::kLibScanPool,
          util::thread_name::kDirectory, util::thread_name::kWebServer,
          util::thread_name::kWebRequests})
        EXPECT_TRUE(names.contains(std::string(kind.substr(0, 15)))) << kind << " never seen";

    // Shut down: every added thread has been joined.
    for (auto& [tid, name] : threads_now())
        EXPECT_TRUE(before.contains(tid)) << "thread " << tid << " \"" << name << "\" left";
}
