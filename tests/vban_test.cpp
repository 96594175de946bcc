#include "vban.h"

#include <gtest/gtest.h>

TEST(Vban, ParseTargets) {
    struct Case {
        const char* text;
        std::vector<std::string> ok;
        std::vector<std::string> rejected;
    };
    const Case cases[] = {
        {"", {}, {}},
        {" 192.168.1.10 , ,10.0.0.2:7000", {"192.168.1.10:6980", "10.0.0.2:7000"}, {}},
        {"[::1]:6000,::1", {"[::1]:6000"}, {"::1"}},
        {"host.local, 1.2.3.4:99999, 300.1.1.1", {}, {"host.local", "1.2.3.4:99999", "300.1.1.1"}},
    };
    for (const auto& c : cases) {
        auto [ok, rejected] = vban::parse_targets(c.text, 6980);
        std::vector<std::string> got;
        for (auto& t : ok)
            got.push_back(t.text);
        EXPECT_EQ(got, c.ok) << c.text;
        EXPECT_EQ(rejected, c.rejected) << c.text;
    }
}
