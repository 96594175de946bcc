/*
 * Checks that metadata blocks are cut out of a station's bytes and that their titles are
 * published. Wire bytes are cut into chunks that carry a metadata interval and a connection
 * generation, pass through a queue and a buffered reader, and come out of the stripper as audio to
 * compare with the original. The title is read separately from a holder shared with the stripper.
 * Pushing and reading happen on one thread, so a test queues its data and finishes the queue
 * before it reads to the end.
 */
#include "radio/icy.h"

#include <gtest/gtest.h>

#include "radio/stream_server.h"

namespace {

struct Rig {
    // One MiB is more than any test here queues, so push does not block the single thread that
    // would also have to read.
    std::shared_ptr<radio::BoundedQueue> q = std::make_shared<radio::BoundedQueue>(1 << 20);
    std::shared_ptr<std::atomic<std::uint64_t>> gen =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    backend::SharedTitle title = std::make_shared<backend::StreamTitle>();
    // Declared last because its initializer uses q, gen and title, and members are initialized in
    // declaration order.
    radio::IcyStripper icy{std::make_unique<radio::StreamBuf>(q, nullptr, gen), title};

    void push(const std::string& s, std::optional<std::uint64_t> metaint,
              std::uint64_t generation = 0, std::size_t piece = 1000) {
        // Cuts at fixed sizes regardless of content, so a length byte or a block can fall across
        // two chunks. An empty string queues nothing.
        for (std::size_t at = 0; at < s.size(); at += piece) {
            const std::string part = s.substr(at, piece);
            q->push(radio::Chunk{generation, metaint, {part.begin(), part.end()}});
        }
    }
    // Reads everything up to the end (or the error), as the decoder would.
    std::string read_all(std::string* error = nullptr, std::size_t bufsize = 777) {
        // Audio read before an error is still returned. The default buffer of 777 bytes does not
        // line up with the intervals, so reads end at odd places.
        std::string out;
        std::vector<std::uint8_t> buf(bufsize);
        for (;;) {
            auto r = icy.read(buf);
            if (!r) {
                if (error) *error = r.error();
                return out;
            }
            if (*r == 0) return out;
            out.append(reinterpret_cast<char*>(buf.data()), *r);
        }
    }
    std::optional<std::string> t() {
        std::lock_guard lock(title->mutex);
        return title->text;
    }
};

std::string bytes_of_len(std::size_t n, char seed = 'a') {
    // The pattern repeats every 23 bytes, so a lost, added or shifted byte shows up in the
    // comparison unless the shift is a multiple of 23.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

}  // namespace

// An apostrophe inside the title must not end it, with or without the closing semicolon. Text that
// is not a closed StreamTitle field comes back whole, trimmed of surrounding whitespace.
TEST(Icy, TitleParsing) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"StreamTitle='A - B';", "A - B"},
        {"StreamTitle='Don't Stop';StreamUrl='x';", "Don't Stop"},
        {"StreamTitle='';", ""},
        {"StreamUrl='http://x';", "StreamUrl='http://x';"},
        {"  plain text \n", "plain text"},
        {"StreamTitle='unterminated", "StreamTitle='unterminated"},
        {"StreamTitle='Guns N' Roses'", "Guns N' Roses"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(radio::parse_icy_title(c.in), c.out) << c.in;
}

TEST(Icy, PassThroughWithoutInterval) {
    Rig r;
    const std::string a = bytes_of_len(5000);
    r.push(a, std::nullopt);
    r.q->finish();
    EXPECT_EQ(r.read_all(), a);
    EXPECT_EQ(r.t(), std::nullopt);
}

TEST(Icy, BlocksRemovedAndTitlesPublished) {
    // Blocks: "A - B" (2 × 16 bytes with NULs), empty (L = 0), empty title (keeps the
    // previous), StreamUrl only (taken whole), Latin-1 (ignored), 4,080 bytes.
    const std::string latin1 = "StreamTitle='caf\xe9';";
    // The field's fixed text takes 15 bytes, so 4065 characters make 4080 = 255 × 16, the most
    // that one length byte can announce.
    std::string long_title(4065, 'x');
    // The length byte counts units of 16: \x02 announces 32 bytes, here the 14 of StreamUrl='u';
    // and 18 NULs.
    const std::vector<std::string> blocks = {
        test::icy_block("A - B"),
        std::string(1, '\0'),
        test::icy_block(""),
        std::string(1, '\x02') + std::string("StreamUrl='u';").append(18, '\0'),
        std::string(1, '\x02') + std::string(latin1).append(32 - latin1.size(), '\0'),
        std::string(1, '\xff') + ("StreamTitle='" + long_title.substr(0, 4080 - 15) + "';"),
    };
    const std::size_t m = 16000;
    // The extra 100 bytes of audio make the reader go through the last block instead of stopping
    // in front of it.
    const std::string a = bytes_of_len(m * blocks.size() + 100);
    std::string wire;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        wire += a.substr(i * m, m) + blocks[i];
    }
    wire += a.substr(blocks.size() * m);
    ASSERT_EQ(blocks[5].size(), 4081u);
    Rig r;
    // In pieces of 1500 bytes, the 4081 bytes of the longest block are spread over at least three
    // chunks.
    r.push(wire, m, 0, 1500);
    r.q->finish();
    EXPECT_EQ(r.read_all(nullptr, m), a);
    EXPECT_EQ(r.t(), std::optional<std::string>(long_title.substr(0, 4080 - 15)));
}

TEST(Icy, TitleSequence) {
    const std::size_t m = 1000;
    const std::vector<std::string> blocks = {
        test::icy_block("A - B"),
        std::string(1, '\0'),
        test::icy_block(""),
        std::string(1, '\x02') + std::string("StreamUrl='u';").append(18, '\0'),
        std::string(1, '\x02') + std::string("StreamTitle='caf\xe9';").append(13, '\0'),
    };
    // Entry i is the title after block i. A zero length and an empty title both keep the previous
    // one, and so does the last block, which is not valid UTF-8.
    const std::vector<std::optional<std::string>> expected = {"A - B", "A - B", "A - B",
                                                              "StreamUrl='u';", "StreamUrl='u';"};
    Rig r;
    const std::string a = bytes_of_len(m * (blocks.size() + 1));
    std::string wire;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        wire += a.substr(i * m, m) + blocks[i];
    wire += a.substr(blocks.size() * m);
    r.push(wire, m, 0, 333);
    r.q->finish();
    std::vector<std::uint8_t> buf(m);
    std::string got;
    for (std::size_t i = 0; i <= blocks.size(); ++i) {
        std::size_t have = 0;
        // A read may return less than asked. The span limits it to the rest of this interval, so
        // the next block is not touched before the title is checked.
        while (have < m) {
            auto n = r.icy.read(std::span(buf).subspan(have));
            ASSERT_TRUE(n);
            ASSERT_GT(*n, 0u);
            have += *n;
        }
        got.append(reinterpret_cast<char*>(buf.data()), m);
        // Block i - 1 lies between intervals i - 1 and i, so its title must be in place once
        // interval i is read, while block i must not have been applied yet.
        if (i > 0) {
            EXPECT_EQ(r.t(), expected[i - 1]) << "after block " << i - 1;
        }
    }
    EXPECT_EQ(got, a);
}

TEST(Icy, EndInsideABlockFails) {
    for (const std::size_t cut : {0u, 10u}) {  // after the length byte, inside the block
        Rig r;
        std::string wire = bytes_of_len(100) + test::icy_block("Title");
        // Keeps 100 bytes of audio, the length byte and then 0 or 10 of the 32 bytes it announces.
        wire.resize(100 + 1 + cut);
        r.push(wire, 100);
        r.q->finish();
        std::string err;
        // The buffer could hold more than the 100 bytes of audio; they must still be delivered
        // before the error is reported.
        const std::string got = r.read_all(&err, 150);
        EXPECT_EQ(got, bytes_of_len(100));
        EXPECT_EQ(err, "failed to fill whole buffer") << cut;
    }
    Rig r;
    r.push(bytes_of_len(100), 100);  // ends right before a length byte
    // Queued directly because push() sends nothing for an empty string. The empty chunk must not
    // stand in for the missing length byte.
    r.q->push(radio::Chunk{0, 100, {}});
    r.q->finish();
    std::string err;
    std::vector<std::uint8_t> buf(200);
    auto n = r.icy.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    // A length byte is due here, so the end counts as a truncated stream and not as a normal end,
    // which would be a read of 0.
    n = r.icy.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "failed to fill whole buffer");
}

TEST(Icy, ReconnectionRestartsCountingAtTheNewConnection) {
    // The old connection ends mid-interval (and the reader holds part of its last chunk);
    // the new one announces another interval. Its audio and titles come through intact.
    Rig r;
    const std::string old_audio = bytes_of_len(1500, 'A');
    std::string old_wire =
        old_audio.substr(0, 1000) + test::icy_block("old") + old_audio.substr(1000);
    r.push(old_wire, 1000, 0, 700);
    std::vector<std::uint8_t> buf(300);
    // The first chunk has 700 bytes, so 400 of the old connection stay with the reader, where
    // flushing the queue cannot reach them.
    auto n = r.icy.read(buf);  // takes part of the first chunk
    ASSERT_TRUE(n);
    // Reconnection: the downloader flushes what is queued and counts the generation up.
    r.q->flush();
    // Raised before chunks of generation 1 are queued; the change is what tells the reader to drop
    // its leftover.
    r.gen->store(1);
    const std::string new_audio = bytes_of_len(3000, 'k');
    // 3000 bytes at 512 make five full intervals and a rest of 440 without a block, so the titles
    // run from "new 0" to "new 4".
    const std::string new_wire = test::icy_interleave(
        new_audio, 512, [](std::size_t b) { return "new " + std::to_string(b); });
    r.push(new_wire, 512, 1, 100);
    r.q->finish();
    const std::string rest = r.read_all(nullptr, 1000);
    EXPECT_EQ(rest, new_audio);
    EXPECT_EQ(r.t(), std::optional<std::string>("new 4"));
}

TEST(Icy, AReconnectionWithoutIntervalPassesBytesThrough) {
    Rig r;
    r.push(bytes_of_len(600) + test::icy_block("x"), 600);
    std::vector<std::uint8_t> buf(100);
    ASSERT_EQ(*r.icy.read(buf), 100u);
    r.q->flush();
    r.gen->store(1);
    const std::string plain = bytes_of_len(2000, 'p');
    // Without an interval nothing may be cut out, even though the previous connection had one.
    r.push(plain, std::nullopt, 1);
    r.q->finish();
    const std::string got = r.read_all();
    EXPECT_EQ(got, plain);  // the old connection's unread leftover was dropped
}
