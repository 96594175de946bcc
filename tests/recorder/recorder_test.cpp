/*
 * Drives a recorder of live streams against a temporary folder and compares the file names and
 * bytes left on disk. Data arrives tagged with a stream id, by direct writes or through a tee that
 * copies what a reader consumes, and is kept while a recording runs and the id is the followed
 * one. A stream is therefore followed before it is written. The Ogg case walks the finished file
 * page by page.
 */
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>

#include "support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The folder is declared before the recorder, so it is destroyed after it: members go in reverse
// order, and the recorder is gone before its directory is.
struct Rig {
    test::TempDir dir;
    recorder::Recorder rec;
    Rig() {
        // A constant stamp makes the names exact and forces a clash when one title is used twice.
        rec.set_stamp_source([] { return std::string("20260101120000"); });
        rec.follow(1, "mp3");
    }
    fs::path folder() const { return dir.path() / "rec"; }
    void put(const std::string& s) {
        auto b = bytes(s);
        rec.write(1, b);
    }
};

}  // namespace

TEST(Recorder, NamingThroughALifetime) {
    Rig r;
    auto first = r.rec.start(r.folder(), "A");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->filename(), "20260101120000-A_partial_.mp3");
    r.put("aaa");
    // Starting again changes nothing and gives the current file.
    auto again = r.rec.start(r.folder(), "Z");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // The first title change leaves the first file partial.
    ASSERT_TRUE(r.rec.rotate(r.folder(), "B", true));
    r.put("bbb");
    // The next one completes the second file.
    ASSERT_TRUE(r.rec.rotate(r.folder(), "C", true));
    r.put("ccc");
    // A failure during the third file, then another stream.
    r.rec.mark_error();
    // The extension applies from the next file on: C keeps .mp3 and D gets .aac.
    r.rec.set_ext("aac");
    ASSERT_TRUE(r.rec.rotate(r.folder(), "D", false));
    r.put("ddd");
    // Rotation does not reset the count: four files of 3 bytes give 12.
    EXPECT_EQ(r.rec.bytes(), 12u);
    r.rec.stop();
    EXPECT_FALSE(r.rec.active());
    EXPECT_EQ(r.rec.elapsed(), std::chrono::nanoseconds(0));
    EXPECT_EQ(
        names(r.folder()),
        (std::vector<std::string>{"20260101120000-A_partial_.mp3", "20260101120000-B.mp3",
                                  "20260101120000-C_error_.mp3", "20260101120000-D_partial_.aac"}));
    EXPECT_EQ(test::read_file(r.folder() / "20260101120000-B.mp3"), "bbb");
    EXPECT_EQ(test::read_file(r.folder() / "20260101120000-D_partial_.aac"), "ddd");
}

TEST(Recorder, RulesWhenIdleAndRestart) {
    Rig r;
    auto rot = r.rec.rotate(r.folder(), "x", true);
    ASSERT_FALSE(rot);
    EXPECT_EQ(rot.error(), "inactif");
    r.put("ignored");
    r.rec.stop();  // nothing to stop
    ASSERT_TRUE(r.rec.start(r.folder(), "Same"));
    r.put("12345");
    r.rec.stop();
    // Same title, same second: "-2", and the counters start again.
    auto second = r.rec.start(r.folder(), "Same");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename(), "20260101120000-Same_partial_-2.mp3");
    EXPECT_EQ(r.rec.bytes(), 0u);
    r.put("67");
    r.rec.stop();
    EXPECT_EQ(test::read_file(r.folder() / "20260101120000-Same_partial_.mp3"), "12345");
    EXPECT_EQ(test::read_file(*second), "67");
}

TEST(Recorder, OnlyTheFollowedStreamIsWritten) {
    Rig r;
    ASSERT_TRUE(r.rec.start(r.folder(), "A"));
    auto a = bytes("from-a");
    auto b = bytes("from-b");
    r.rec.write(1, a);
    r.rec.write(2, b);  // an opening in progress: not recorded
    r.rec.follow(2, "ogg");
    auto next = r.rec.rotate(r.folder(), std::nullopt, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->extension(), ".ogg");
    r.rec.write(1, a);  // the superseded stream's last bytes
    r.rec.write(2, b);
    r.rec.stop();
    EXPECT_EQ(test::read_file(r.folder() / "20260101120000-A_partial_.mp3"), "from-a");
    EXPECT_EQ(test::read_file(*next), "from-b");
}

TEST(Recorder, StartFailsWhenTheFolderCannotBeMade) {
    Rig r;
    // A regular file where a parent folder is needed makes directory creation fail whatever the
    // user's permissions.
    test::write_file(r.dir.path() / "file", "x");
    auto s = r.rec.start(r.dir.path() / "file" / "sub", "A");
    EXPECT_FALSE(s);
    EXPECT_FALSE(r.rec.active());
}

TEST(Recorder, DiskFullEndsTheRecordingAndKeepsTheBytes) {
    Rig r;
    ASSERT_TRUE(r.rec.start(r.folder(), "A"));
    const auto path = *r.rec.current_path();
    // By default, growing a file past RLIMIT_FSIZE raises SIGXFSZ and kills the process; with the
    // signal ignored, the write fails with an error the recorder can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    // Four chunks make 16384 bytes: two fit whole (8192), and the third has room for 1808 before
    // the limit of 10000.
    std::vector<std::uint8_t> chunk(4096, 0x55);
    for (int i = 0; i < 4; ++i)
        r.rec.write(1, chunk);
    // The limit covers the whole process, so it is lifted before the checks.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(r.rec.active());
    EXPECT_EQ(fs::file_size(path), 10000u);
    EXPECT_EQ(r.rec.bytes(), 10000u);
    EXPECT_EQ(path.filename(), "20260101120000-A_partial_.mp3");
}

namespace {
// Serves at most one piece per read, so reads come back short at piece ends. Pieces must not be
// empty: an empty one at the front would return 0, which readers take as the end.
class Chunks final : public util::ByteReader {
  public:
    explicit Chunks(std::deque<std::string> c) : c_(std::move(c)) {}
    util::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (c_.empty()) return std::size_t{0};
        std::string& s = c_.front();
        const std::size_t n = std::min(buf.size(), s.size());
        std::copy_n(s.begin(), n, buf.begin());
        s.erase(0, n);
        if (s.empty()) c_.pop_front();
        return n;
    }

  private:
    std::deque<std::string> c_;
};
}  // namespace

TEST(Recorder, TeeRecordsExactlyWhatIsConsumed) {
    auto rec = std::make_shared<recorder::Recorder>();
    test::TempDir dir;
    rec->follow(7, "mp3");
    recorder::Tee tee(std::make_unique<Chunks>(std::deque<std::string>{"hello", "world"}), rec, 7);
    std::uint8_t buf[3];
    // Reads of 3 bytes over the two pieces give "hel" here, then "lo", "wor" and "ld" after the
    // start.
    ASSERT_EQ(*tee.read(buf), 3u);  // before the start: not recorded
    ASSERT_TRUE(rec->start(dir.path(), "t"));
    std::string seen;
    for (;;) {
        auto n = tee.read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        seen.append(reinterpret_cast<char*>(buf), *n);
    }
    const auto path = *rec->current_path();
    rec->stop();
    EXPECT_EQ(seen, "loworld");
    EXPECT_EQ(test::read_file(path), "loworld");
    EXPECT_FALSE(tee.seek(0));
    EXPECT_EQ(tee.seek(0).error(), "flux live non seekable");
}

#include "radio/radio_fixtures.h"
#include "recorder/ogg_pages.h"

// An Ogg stream recorded from its middle, then cut inside a page (a reconnection) and begun
// again: the file holds the first stream's header pages, then only whole pages (the cut one is
// left out), and the second stream whole from its first page.
TEST(Recorder, OggRecordingHoldsWholePagesBehindTheHeaders) {
    const std::string a = test::ogg_tone(880, 3), b = test::ogg_tone(440, 3);
    const std::size_t cut = a.size() / 2 + 17;
    auto rec = std::make_shared<recorder::Recorder>();
    test::TempDir dir;
    rec->follow(7, "ogg");
    std::deque<std::string> pieces;
    const std::string wire = a.substr(0, cut) + b;
    // A piece of 1000 bytes read 333 at a time takes four reads, the last of 1 byte, so reads fall
    // out of step with the pages.
    for (std::size_t at = 0; at < wire.size(); at += 1000)
        pieces.push_back(wire.substr(at, 1000));
    recorder::Tee tee(std::make_unique<Chunks>(pieces), rec, 7);
    std::uint8_t buf[333];
    // The stream's first page has gone by before the start; finding it in the file shows that the
    // recorder keeps header pages seen while idle.
    for (std::size_t seen = 0; seen < a.size() / 4;)
        seen += *tee.read(buf);
    ASSERT_TRUE(rec->start(dir.path(), "t"));
    while (*tee.read(buf) > 0) {
    }
    const auto path = *rec->current_path();
    rec->stop();
    const std::string file = test::read_file(path);
    ASSERT_GT(file.size(), b.size());
    EXPECT_TRUE(file.ends_with(b));
    std::size_t pages = 0, first_pages = 0;
    for (std::size_t at = 0; at < file.size(); ++pages) {
        ASSERT_EQ(file.compare(at, 4, "OggS"), 0) << "page " << pages;
        const auto* p = reinterpret_cast<const std::uint8_t*>(file.data() + at);
        // A page is a 27-byte header, a table of p[26] segment lengths, then the segments: a table
        // of 255 and 10 gives 27 + 2 + 265 = 294 bytes.
        std::size_t len = 27 + p[26];
        for (int s = 0; s < p[26]; ++s)
            len += p[27 + s];
        const std::span<const std::uint8_t> page(p, len);
        // The stored checksum is little-endian; the top byte is widened first because shifting it
        // as an int could reach the sign bit.
        const std::uint32_t crc = p[22] | p[23] << 8 | p[24] << 16 | std::uint32_t{p[25]} << 24;
        EXPECT_EQ(recorder::OggPager::page_crc(page), crc) << "page " << pages;
        // Bit 0x02 marks the first page of a logical stream; one for each of the two tones makes
        // the expected two.
        if (p[5] & 0x02) ++first_pages;
        if (pages == 0) {
            EXPECT_TRUE(p[5] & 0x02);
        }
        // Every page of the first stream is one of its own, whole.
        if (at + len <= file.size() - b.size()) {
            EXPECT_NE(a.find(file.substr(at, len)), std::string::npos) << "page " << pages;
        }
        at += len;
    }
    EXPECT_EQ(first_pages, 2u);
    EXPECT_EQ(rec->bytes(), file.size());
}
