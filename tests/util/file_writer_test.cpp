#include "util/file_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

// Holds the writer thread inside an edit of `gate` until released, so that the jobs queued
// meanwhile meet in the queue.
struct Held {
    std::promise<void> entered, release;
    explicit Held(util::FileWriter& w, const fs::path& gate) {
        auto go = release.get_future().share();
        w.edit(gate, [this, go](const std::string&) {
            entered.set_value();
            go.wait();
            return std::string("gate");
        });
        entered.get_future().wait();
    }
    void open() { release.set_value(); }
};

// Each row queues its jobs on one file while the writer is held, then checks what the file
// holds at the end and how many plain writes reached the disk.
TEST(FileWriter, TheLastContentLandsAndEditsSeeTheOneBefore) {
    struct Case {
        const char* name;
        // "=x" writes x; "+x" appends x to what is on disk; "!" runs a call that reads the file
        std::vector<std::string> jobs;
        std::string end;
        int writes;
        std::string seen = {};  // what the call read
    };
    const Case cases[] = {
        {"writes waiting together make one", {"=1", "=2", "=3"}, "3", 1},
        {"an edit reads the write queued before it", {"=a", "+b"}, "ab", 1},
        {"a write after an edit lands after it", {"=x", "+y", "=z"}, "z", 2},
        {"edits are never merged", {"+p", "+q"}, "oldpq", 0},
        {"a call runs in turn", {"+p", "!", "+q"}, "oldpq", 0, "oldp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.path() / "state.json";
        test::write_file(file, "old");
        int writes = 0;    // touched by the writer thread only, read after flush()
        std::string seen;  // the same
        util::FileWriter w;
        Held held(w, dir.path() / "gate");
        for (const std::string& j : c.jobs) {
            const std::string text = j.substr(1);
            if (j[0] == '=')
                w.replace(file, text, [&](const util::Status& st, auto) { writes += st.ok(); });
            else if (j[0] == '!')
                w.call([&] { seen = test::read_file(file); });
            else
                w.edit(file, [text](const std::string& old) { return old + text; });
        }
        held.open();
        w.flush();
        EXPECT_EQ(test::read_file(file), c.end);
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(FileWriter, EndingWritesWhatIsStillQueued) {
    test::TempDir dir;
    const fs::path file = dir.path() / "sub" / "state.json";
    {
        util::FileWriter w;
        Held held(w, dir.path() / "gate");
        w.replace(file, "first");
        w.replace(dir.path() / "other.json", "other");
        w.replace(file, "last");
        held.open();
    }
    EXPECT_EQ(test::read_file(file), "last");
    EXPECT_EQ(test::read_file(dir.path() / "other.json"), "other");
}

TEST(FileWriter, AFailedWriteIsReportedAndTheNextOneStillLands) {
    test::TempDir dir;
    test::write_file(dir.path() / "blocker", "a file where a folder is wanted");
    util::FileWriter w;
    std::string failed;
    w.replace(dir.path() / "blocker" / "state.json", "x",
              [&](const util::Status& st, auto) { failed = st.ok() ? "" : st.error(); });
    w.replace(dir.path() / "state.json", "y");
    w.flush();
    EXPECT_NE(failed.find("blocker"), std::string::npos) << failed;
    EXPECT_EQ(test::read_file(dir.path() / "state.json"), "y");
}

}  // namespace
