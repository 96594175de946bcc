// The player started for real under the test display and sound server.
#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "host/x11_close.h"
#include "support.h"

using namespace std::chrono_literals;

TEST(ShellE2E, StartsSplashThenMainOpensAndClosesWindowsExitsCleanly) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    test::TempHome home;
    test::AppProcess app(home.path());

    auto main = test::find_window("Kavri", 60s);
    ASSERT_TRUE(main) << test::read_file(app.stderr_path());
    // Past the splash, the main view takes 400 × 320.
    ASSERT_TRUE(test::wait_past_splash(*main, 60s));
    ASSERT_TRUE(test::wait_size(*main, 400, 320, 60s));

    // F2 opens the help window, titled in French, at its default size.
    ASSERT_TRUE(test::send_keys(*main, {"F2"}));
    auto help = test::find_window("Kavri — Aide", 60s);
    ASSERT_TRUE(help);
    EXPECT_TRUE(test::wait_size(*help, 460, 520, 60s));

    // Its close button closes it; the program goes on.
    ASSERT_TRUE(test::send_wm_delete(*help));
    EXPECT_TRUE(test::eventually([&] { return !test::find_window("Kavri — Aide", 0ms); }, 60s));
    EXPECT_TRUE(app.running());

    // Closing the main window ends the program cleanly.
    ASSERT_TRUE(test::send_wm_delete(*main));
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0) << test::read_file(app.stderr_path());
    EXPECT_FALSE(std::filesystem::exists(home.config() / "panic.log"));
}

TEST(ShellE2E, EnglishFromTheStateFileAndNoSoundServerFails) {
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    test::TempHome home;
    test::write_file(home.config() / "playlist.json", R"({"tracks": [], "lang": 1})");
    {
        test::AppProcess app(home.path());
        auto main = test::find_window("Kavri", 60s);
        ASSERT_TRUE(main) << test::read_file(app.stderr_path());
        // Keys reach the main view once the splash has given way to it.
        ASSERT_TRUE(test::wait_past_splash(*main, 60s));
        ASSERT_TRUE(test::wait_size(*main, 400, 320, 60s));
        ASSERT_TRUE(test::send_keys(*main, {"F2"}));
        EXPECT_TRUE(test::find_window("Kavri — Help", 60s));
        ASSERT_TRUE(test::send_wm_delete(*main));
        EXPECT_EQ(app.wait_exit(60s), std::optional<int>(0));
    }
    // Without a sound server the start fails with the audio error and a failure status.
    std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/kavri-none", 1);
    {
        test::AppProcess app(home.path());
        auto status = app.wait_exit(60s);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_NE(test::read_file(app.stderr_path()).find("Impossible d'initialiser l'audio"),
                  std::string::npos);
    }
    if (saved.empty())
        unsetenv("PULSE_SERVER");
    else
        setenv("PULSE_SERVER", saved.c_str(), 1);
}
