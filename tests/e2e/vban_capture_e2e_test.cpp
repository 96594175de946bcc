// End to end: the built program with VBAN output to a receiver on 127.0.0.1 and a capture
// input, both saved in playlist.json. The input is heard in the packets from the start;
// Enter plays the selected entry, which joins it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/pulse_rig.h"
#include "e2e/app_process.h"
#include "support.h"
#include "vban_receiver.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

pid_t spawn_with_home(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = KAVRI_BINARY;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return 0;
    return pid;
}

void end(pid_t pid) {
    kill(pid, SIGTERM);
    for (int k = 0; k < 100; ++k) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(VbanCaptureEndToEnd, InputAndEntryArriveInThePackets) {
    if (!test::have_pulse()) GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    std::string probe;
    if (test::run({"xdotool", "version"}, &probe) != 0) GTEST_SKIP() << "xdotool missing";

    test::Module feed(test::null_sink("kve2e_feed", "KvE2eFeed"));
    test::Module mic({"module-remap-source", "master=kve2e_feed.monitor", "source_name=kve2e_mic",
                      "source_properties=device.description=KvE2eMic"});
    ASSERT_TRUE(feed.ok() && mic.ok());
    test::Tone tone("kve2e_feed", 1000, 0.3f);
    test::Receiver rx("127.0.0.1");

    test::TempDir home;
    const auto track =
        test::fixture("sine440_30s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=30"});
    const auto state = home.path() / ".config" / "kavri" / "playlist.json";
    test::write_file(state, nlohmann::json{{"tracks", {track.string()}},
                                           {"selected", 0},
                                           {"vban_enabled", true},
                                           {"vban_ips", rx.target()},
                                           {"source_name", "KvE2eMic"},
                                           {"source_vol", 1.0}}
                                .dump());
    const pid_t pid = spawn_with_home(home.path().string());
    ASSERT_GT(pid, 0);
    struct Ender {
        pid_t pid;
        ~Ender() { end(pid); }
    } ender{pid};

    // About 0.5 s of packets once they flow.
    auto levels = [&] {
        rx.receive(100000, 5ms);  // what queued meanwhile
        const auto ps = rx.receive(90, 3s);
        return std::pair{test::amplitude(ps, 0, 48000, 1000), test::amplitude(ps, 0, 48000, 440)};
    };
    std::pair<double, double> l;
    ASSERT_TRUE(test::wait_for(
        [&] {
            l = levels();
            return l.first > 0.25;
        },
        60s))
        << "the capture input is not in the packets: " << l.first;
    EXPECT_LT(l.second, 0.01);

    std::string out;
    ASSERT_TRUE(test::wait_for(
        [&] {
            test::run({"xdotool", "search", "--name", "^Kavri$"}, &out);
            return !out.empty();
        },
        60s));
    const auto wid = std::stoul(out.substr(0, out.find('\n')));
    ASSERT_TRUE(test::wait_past_splash(wid, 60s));
    test::run({"xdotool", "key", "--window", std::to_string(wid), "Return"});
    // Both at once: the entry joins and the input plays on beside it. (One half-second
    // window can miss capture frames on a busy machine, hence several tries.)
    ASSERT_TRUE(test::wait_for(
        [&] {
            l = levels();
            return l.second > 0.1 && l.first > 0.25;
        },
        60s))
        << "entry " << l.second << ", input " << l.first;
}

}  // namespace
