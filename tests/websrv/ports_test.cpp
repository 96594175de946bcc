// The port scan, in a network namespace of its own so that no other test's server (nor any
// other program on this machine) holds a port of the range.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "library.h"
#include "support.h"
#include "websrv/http.h"
#include "ui/rig.h"
#include "websrv.h"

namespace {

// Set in the child run inside the namespace.
const char* netns() {
    return std::getenv("KAVRI_TEST_NETNS");
}

// Runs this test again, alone, in a new network namespace; true in that run.
bool in_private_network() {
    if (netns()) return true;
    if (test::run({"unshare", "-n", "true"}) != 0) {
        ADD_FAILURE() << "no private network namespace here (unshare -n)";
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    setenv("KAVRI_TEST_NETNS", "1", 1);
    std::string out;
    const int rc =
        test::run({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
                   "--gtest_filter=" + filter},
                  &out);
    unsetenv("KAVRI_TEST_NETNS");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    return false;
}

// In a network of its own, where no other test's server (nor any other program) holds a port
// of the range: the first free port from 4780 is taken, a held one is passed over, and with
// all 100 held the start fails with its error, desktop playback left alone.
TEST(WebPorts, ScanTakesTheFirstFreePortFrom4780) {
    if (!in_private_network()) return;
    {
        auto s = websrv::start(nullptr, nullptr);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->port, 4780);
        // A second server never shares the port.
        auto t = websrv::start(nullptr, nullptr);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->port, 4781);
        EXPECT_EQ(t->url(), "http://127.0.0.1:4781");
    }
    // 4780 held by another program: 4781. (The dropped server lets its port go as soon as its
    // accept loop wakes.)
    int held = -1;
    for (int i = 0; i < 500 && held < 0; ++i) {
        held = webtest::listen_on(4780);
        if (held < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(held, 0);
    {
        auto s = websrv::start(nullptr, nullptr);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->port, 4781);
    }
    std::vector<int> all = {held};
    for (int p = 4781; p <= 4879; ++p) {
        int fd = -1;
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = webtest::listen_on(static_cast<std::uint16_t>(p));
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(fd, 0) << p;
        all.push_back(fd);
    }
    auto none = websrv::start(nullptr, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "aucun port libre à partir de 4780");
    {
        // From the application: the error line, and desktop playback left alone.
        test::Rig rig;
        auto lib = library::Library::open_at(rig.home.path() / "library.sqlite");
        ASSERT_TRUE(lib);
        rig.app.library = *lib;
        rig.play(0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rig.app.start_websrv());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "WebSrv : démarrage impossible : aucun port libre à partir de 4780"),
                  std::string::npos);
        EXPECT_FALSE(rig.app.web_mode());
        EXPECT_TRUE(rig.eng->calls.empty());
    }
    ::close(all.back());
    auto last = websrv::start(nullptr, nullptr);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->port, 4879);
    for (int fd : all)
        ::close(fd);
}

TEST(WebPorts, ScanRules) {
    std::vector<int> tried;
    auto scan = [&](std::function<int(int)> answer) {
        tried.clear();
        return websrv::scan_ports([&](std::uint16_t p) {
            tried.push_back(p);
            return answer(p);
        });
    };
    auto r = scan([](int p) { return p == 4780 ? EADDRINUSE : 0; });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 4781);
    // Refused for another reason: that error's text, and no further port.
    r = scan([](int) { return EADDRNOTAVAIL; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::strerror(EADDRNOTAVAIL));
    EXPECT_EQ(tried, std::vector<int>{4780});
    r = scan([](int) { return EADDRINUSE; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "aucun port libre à partir de 4780");
    EXPECT_EQ(tried.size(), 100u);
    EXPECT_EQ(tried.back(), 4879);
}

}  // namespace
