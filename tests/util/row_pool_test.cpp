#include "util/row_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(t.path() / "comm");
        std::string comm;
        std::getline(f, comm);
        n += comm == name;
    }
    return n;
}

TEST(RowPool, EveryRowOnceOnEveryRun) {
    for (unsigned helpers : {0u, 1u, 3u}) {
        util::RowPool pool(helpers, "test-pool");
        ASSERT_EQ(pool.helpers(), helpers);
        for (uint32_t rows : {0u, 1u, 7u, 8u, 9u, 1001u}) {
            std::vector<int> seen(rows);
            // Many short jobs in a row: a lost wake-up or an early return shows as a hang or
            // a row left at 0; a slice taken twice as a 2.
            for (int run = 0; run < 200; ++run) {
                pool.for_rows(rows, [&](uint32_t a, uint32_t b) {
                    for (uint32_t y = a; y < b; ++y)
                        ++seen[y];
                });
            }
            for (uint32_t y = 0; y < rows; ++y)
                ASSERT_EQ(seen[y], 200) << helpers << " helpers, " << rows << " rows, row " << y;
        }
    }
}

TEST(RowPool, NamedThreadsStartedOnceAndJoined) {
    {
        util::RowPool pool(3, "test-rows-named");
        // Every helper takes part in a job, so after one each has named itself.
        pool.for_rows(1, [](uint32_t, uint32_t) {});
        EXPECT_EQ(threads_named("test-rows-named"), 3);
        for (int run = 0; run < 50; ++run)
            pool.for_rows(64, [](uint32_t, uint32_t) {});
        EXPECT_EQ(threads_named("test-rows-named"), 3);
    }
    EXPECT_EQ(threads_named("test-rows-named"), 0);
}

}  // namespace
