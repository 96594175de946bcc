// The web client in Chromium against a server started here, on the test PulseAudio daemon:
// tests/web/browser.mjs drives the page and listens to the sink Chromium plays into.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/private_sink.h"
#include "support.h"
#include "websrv.h"

namespace {

namespace fs = std::filesystem;

// Checks playback end to end: three generated files are listed on a server, a node script drives
// the page, and what the script needs reaches it through environment variables and the server's
// URL. The sink and the server have to be up before the script starts, and both stay in scope
// until it has finished.
TEST(WebBrowser, PlaysTheDesktopPlaylist) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test PulseAudio daemon";
    const fs::path modules = KAVRI_NODE_MODULES;
    if (!fs::exists("/usr/bin/chromium") || !fs::exists(modules / "playwright-core")) {
        GTEST_SKIP() << "needs chromium and playwright-core (installed by scripts/test.sh)";
    }
    test::PrivateSink sink;
    ASSERT_TRUE(sink.ok()) << "pactl could not add a null sink";

    test::TempHome home;
    // Travels as the album tag of tagged.mp3: put into a page as HTML, the broken image would run
    // its handler and set window.__xss to 1.
    const std::string xss = "<img src=x onerror=\"window.__xss=1\">";
    const auto tone = test::fixture(
        "web_1k_30s.flac", {"-f", "lavfi", "-i", "sine=frequency=1000:duration=30", "-ac", "2"});
    const auto other = test::fixture(
        "web_440_30s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-ac", "2"});
    const auto tagged = home.path() / "tagged.mp3";
    ASSERT_EQ(
        test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                   "sine=frequency=660:duration=5", "-metadata", "album=" + xss, tagged.string()}),
        0);
    // Kept out of the path list, so the server doesn't offer it; the script gets its full path
    // instead.
    const auto local =
        test::fixture("web_local_3s.wav", {"-f", "lavfi", "-i", "sine=frequency=880:duration=3"});
    auto paths = std::make_shared<websrv::PathList>(
        std::vector<std::string>{tone.string(), other.string(), tagged.string()});
    auto server = websrv::start(paths, nullptr);
    ASSERT_TRUE(server) << server.error();

    setenv("PULSE_SINK", sink.name().c_str(), 1);
    setenv("KAVRI_NODE_MODULES", modules.c_str(), 1);
    setenv("KAVRI_MONITOR", sink.monitor().c_str(), 1);
    setenv("KAVRI_TONE", tone.filename().c_str(), 1);
    setenv("KAVRI_OTHER", other.filename().c_str(), 1);
    setenv("KAVRI_XSS", xss.c_str(), 1);
    setenv("KAVRI_LOCAL", local.c_str(), 1);
    std::string out;
    // A hung browser is stopped after 170 seconds and timeout's non-zero exit code fails the test.
    const int rc = test::run(
        {"timeout", "170", "node", std::string(KAVRI_TEST_WEB) + "/browser.mjs", server->url()},
        &out);
    // Cleared so that later tests in this process don't inherit the sink.
    unsetenv("PULSE_SINK");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("all checks held"), std::string::npos) << out;
    std::printf("%s", out.c_str());
}

}  // namespace
