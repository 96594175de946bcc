/*
 * Checks the text the debug log and the panic report produce, where the log's directory is looked
 * up, and how logged lines are kept. The formatters are called with fixed values and compared
 * whole. The other tests run under a temporary home and depend on process-wide state, the
 * environment and the log's on/off switch, so their steps build on each other in order.
 */
#include "dlog.h"

#include <gtest/gtest.h>

#include "support.h"
#include "util/panic.h"

TEST(Dlog, LineFormat) {
    // Seconds are rounded to three decimals and right-aligned in nine characters, so 1.23456 gives
    // four spaces and 1.235; level names are padded to five.
    EXPECT_EQ(dlog::format_line(1.23456, dlog::Level::Warn, "msg"), "[+    1.235] WARN  msg");
    EXPECT_EQ(dlog::format_line(0, dlog::Level::Info, "a"), "[+    0.000] INFO  a");
    EXPECT_EQ(dlog::format_line(12345.5, dlog::Level::Error, "b"), "[+12345.500] ERROR b");
}

TEST(Dlog, ConfigDirFromEnvironment) {
    test::TempHome home;
    EXPECT_EQ(dlog::config_dir(), home.path() / ".config" / "kavri");
    setenv("USERPROFILE", "/tmp/up", 1);
    // USERPROFILE wins over HOME while it holds a usable value.
    EXPECT_EQ(dlog::config_dir(), std::filesystem::path("/tmp/up/.config/kavri"));
    setenv("USERPROFILE", "", 1);  // empty counts as unset
    EXPECT_EQ(dlog::config_dir(), home.path() / ".config" / "kavri");
    setenv("USERPROFILE", "/tmp/up\xC0\xAF..", 1);  // an overlong "/" is not text
    EXPECT_EQ(dlog::config_dir(), home.path() / ".config" / "kavri");
    unsetenv("USERPROFILE");
    unsetenv("HOME");
    EXPECT_EQ(dlog::config_dir(), std::nullopt);
    setenv("HOME", home.path().c_str(), 1);
}

TEST(Dlog, CapAndFileAndVersionLine) {
    test::TempHome home;
    dlog::init();
    dlog::clear();
    dlog::push("dropped while off");
    EXPECT_TRUE(dlog::lines().empty());
    dlog::set_enabled(true);
    dlog::set_enabled(true);  // on twice: one version line
    auto l = dlog::lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("[Kavri] version v0.13.0 (commit ", 0), 0u);
    dlog::clear();
    for (size_t i = 0; i <= dlog::kMaxLines; ++i) dlog::push("line " + std::to_string(i));
    l = dlog::lines();
    ASSERT_EQ(l.size(), dlog::kMaxLines);
    EXPECT_EQ(l.front(), "line 1");
    EXPECT_EQ(l.back(), "line 50000");
    auto file = test::read_file(home.config() / "kavri_debug.log");
    EXPECT_NE(file.find("line 0\nline 1\n"), std::string::npos);
    EXPECT_EQ(file.substr(file.size() - 11), "line 50000\n");

    dlog::clear();
    dlog::debug("never reaches the logger");
    dlog::warn("w {}", 1);
    l = dlog::lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("] WARN  w 1"), std::string::npos);
    dlog::set_enabled(false);
    dlog::set_enabled(true);  // off then on: pushed again
    EXPECT_EQ(dlog::lines().back().rfind("[Kavri] version", 0), 0u);
    dlog::set_enabled(false);
}

TEST(Panic, LineFormat) {
    EXPECT_EQ(util::panic_line(1700000000, "src/x.cpp", 12, "boom"),
              "[ts=1700000000] panique @ src/x.cpp:12 : boom\n");
    // A negative time is printed as 0.
    EXPECT_EQ(util::panic_line(-5, "f", 1, "m"), "[ts=0] panique @ f:1 : m\n");
}
