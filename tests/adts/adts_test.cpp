/*
 * Builds ADTS byte streams in memory and checks what is made of them at each stage: header
 * parsing, format detection, packet reading, decoding and playback. The streams come from
 * frames(), and small readers hand them out in limited pieces, so short reads are exercised too.
 * Bytes pass from a reader to AdtsFormat, which cuts them into packets, then to a decoder and on
 * to AdtsSource. The payload is filler, not real AAC: a scripted decoder decides, call by call,
 * whether a packet gives a frame or an error. Playback totals count interleaved floats, so 1,024
 * stereo samples count as 2,048.
 */
#include "adts/adts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "adts/aac.h"

using adts::AdtsHeader;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Byte 2 is 01 0100 0 0 in bits: profile 1, rate index 4, a private bit, then the high bit of the
// channel configuration, whose two low bits open byte 3 (10, so 2). The length takes 13 bits
// across bytes 3 to 5: 0, 0x2E and the top three bits of 0x7F give 46 * 8 + 3 = 371, header
// included.
const Bytes kHeader = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};  // LC, 44.1 kHz, stereo, 371

// `n` frames of `len` bytes each, valid headers, payload bytes `fill`.
Bytes frames(int n, unsigned len = 371, std::uint8_t fill = 0x11) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
        Bytes h = kHeader;
        // The mask keeps the channel bits that share this byte with the top of the length. As the
        // field has 13 bits, len must stay at or below 8191; it must also be at least 7, or the
        // unsigned len - 7 below wraps around to a huge payload.
        h[3] = static_cast<std::uint8_t>((h[3] & 0xFC) | ((len >> 11) & 3));
        h[4] = static_cast<std::uint8_t>((len >> 3) & 0xFF);
        h[5] = static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), len - 7, fill);
    }
    return out;
}

// Serves a byte vector in reads of at most `piece` bytes, whatever the caller's buffer could take.
// A result of 0 means the end of the data; this reader never returns an error.
class MemReader final : public util::ByteReader {
  public:
    explicit MemReader(Bytes b, std::size_t piece = 1000) : b_(std::move(b)), piece_(piece) {}
    util::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min({buf.size(), b_.size() - pos_, piece_});
        std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

  private:
    Bytes b_;
    std::size_t pos_ = 0;
    std::size_t piece_;
};

}  // namespace

TEST(Adts, HeaderTable) {
    auto h = AdtsHeader::parse(kHeader);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sample_rate, 44100u);
    EXPECT_EQ(h->channels, 2u);
    EXPECT_EQ(h->frame_len, 371u);
    EXPECT_FALSE(h->has_crc);

    Bytes crc = kHeader;
    // Clearing the lowest bit of byte 1 announces a CRC, which lengthens the header from 7 to 9
    // bytes. The 7 bytes alone must then be refused, and once two more follow, the unchanged
    // length of 371 leaves 362 bytes of payload.
    crc[1] = 0xF0;
    EXPECT_FALSE(AdtsHeader::parse(crc));  // a CRC needs 9 bytes
    crc.push_back(0);
    crc.push_back(0);
    h = AdtsHeader::parse(crc);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->has_crc);
    EXPECT_EQ(h->frame_len - h->header_len(), 371u - 9);

    // Each row overwrites one byte of a fresh copy of the valid header, so a refusal can come from
    // that byte alone. For example 0x74 is 01 1101 00: still profile LC, but rate index 13.
    struct Refused {
        int byte;
        std::uint8_t value;
    } refused[] = {
        {2, 0x10}, {2, 0x90},             // profiles Main and SSR
        {2, 0x74}, {2, 0x78}, {2, 0x7C},  // rate index 13, 14, 15
        {3, 0xC0},                        // channel configuration 3
        {2, 0x51},                        // configuration 4 and more (high bit)
        {6, 0xFD},                        // two raw blocks
        {0, 0xFE}, {1, 0xE1},             // no sync
    };
    for (const auto& r : refused) {
        Bytes b = kHeader;
        b[r.byte] = r.value;
        EXPECT_FALSE(AdtsHeader::parse(b)) << r.byte << " " << int(r.value);
    }
    // Channel configuration 0 passes the parser, which merely reports it; it is
    // AdtsFormat::try_new that turns such a stream down, as the reader test below shows.
    Bytes zero_ch = kHeader;
    zero_ch[3] = 0x00 | (zero_ch[3] & 0x3F);
    h = AdtsHeader::parse(zero_ch);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->channels, 0u);
    Bytes short_len = kHeader;
    short_len[3] &= 0xFC;
    short_len[4] = 0;
    // The top three bits of 0xC0 are 110, so the length reads 6, less than the 7 bytes of the
    // header itself.
    short_len[5] = 0xC0;  // frame length 6
    EXPECT_FALSE(AdtsHeader::parse(short_len));
}

TEST(Adts, DetectionTable) {
    Bytes junk(100, 0x42);
    Bytes adts = junk;
    const Bytes f = frames(5);
    adts.insert(adts.end(), f.begin(), f.end());
    // Starts at a value other than the expected 100, so the check below proves that detection
    // wrote the offset of the first frame.
    std::size_t skip = 99;
    EXPECT_EQ(adts::detect_bytes(adts, &skip).kind, adts::Kind::Adts);
    EXPECT_EQ(skip, 100u);

    Bytes lone = frames(1);
    // The header announces 371 bytes, and zeros stand where the next header should begin. One
    // plausible header is not enough to call the data ADTS.
    lone.resize(371 + 20, 0x00);  // no second header
    EXPECT_EQ(adts::detect_bytes(lone).kind, adts::Kind::Unknown);

    Bytes main_profile = frames(5);
    // Every frame is patched, not just the first; otherwise detection could skip ahead and lock on
    // to a later valid one.
    for (std::size_t i = 0; i < 5; ++i)
        main_profile[i * 371 + 2] = 0x10;
    EXPECT_EQ(adts::detect_bytes(main_profile).kind, adts::Kind::Unknown);

    Bytes ogg = {'O', 'g', 'g', 'S', 0, 2};
    EXPECT_EQ(adts::detect_bytes(ogg).kind, adts::Kind::Ogg);
    Bytes cut_ogg = {'g', 'g', 'S', 0, 2, 0, 0};
    EXPECT_EQ(adts::detect_bytes(cut_ogg).kind, adts::Kind::Unknown);

    // A ten-byte ID3v2 tag header with a tag size of 0, so the MPEG audio header starts right
    // after it, at offset 10.
    Bytes mp3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64};
    EXPECT_EQ(adts::detect_bytes(mp3).kind, adts::Kind::Mp3);
    EXPECT_EQ(adts::find_mp3_sync(mp3), 10u);
    Bytes mp2 = {0xFF, 0xFD, 0x90, 0x64, 0, 0};  // layer II
    EXPECT_EQ(adts::detect_bytes(mp2).kind, adts::Kind::Unknown);
    // The same sync bytes cut to three: an MPEG audio header takes four, so there is nothing to
    // decide on.
    EXPECT_EQ(adts::detect_bytes(Bytes{0xFF, 0xFB, 0x90}).kind, adts::Kind::Unknown);
    // The upper half of the third byte is the bitrate index. Index 0 means free format, which
    // gives no bitrate to work out a frame length from.
    Bytes free_bitrate = {0xFF, 0xFB, 0x00, 0x64};
    EXPECT_FALSE(adts::find_mp3_sync(free_bitrate));
    // 0x9C is 1001 11 00: a usable bitrate index, 9, but sample rate index 3, which is reserved.
    Bytes bad_rate = {0xFF, 0xFB, 0x9C, 0x64};
    EXPECT_FALSE(adts::find_mp3_sync(bad_rate));
}

TEST(Adts, PeekingDetectionReplaysFromTheFrame) {
    Bytes in(100, 0x42);
    const Bytes f = frames(60);
    in.insert(in.end(), f.begin(), f.end());
    // With reads of 7 bytes, the piece boundaries fall at 98 and 105, so the first header, at 100
    // to 106, is split across two reads. Since 371 is 53 * 7, the later headers are split in the
    // same way.
    adts::PeekBuf peek(std::make_unique<MemReader>(in, 7));
    auto d = adts::detect_format(peek);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, adts::Kind::Adts);
    Bytes out;
    std::uint8_t buf[5000];
    for (;;) {
        auto n = peek.read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        out.insert(out.end(), buf, buf + *n);
    }
    // The bytes examined during detection must come out again, once and in order, while the 100
    // junk bytes before the first frame are gone.
    EXPECT_EQ(out, f);
}

TEST(Adts, ReaderPacketsAndRefusals) {
    // Pieces of 50 bytes make each 371-byte frame span several reads, so the packet has to be
    // assembled from them.
    MemReader r(frames(3), 50);
    auto f = adts::AdtsFormat::try_new(r);
    ASSERT_TRUE(f) << f.error();
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto p = f->next_packet();
        ASSERT_TRUE(p);
        // Timestamps count samples per channel, 1,024 for each packet, and start at 0.
        EXPECT_EQ(p->ts, i * 1024);
        EXPECT_EQ(p->payload.size(), 364u);
    }
    EXPECT_FALSE(f->next_packet());

    Bytes zero_ch = frames(2);
    zero_ch[3] &= 0x3F;
    MemReader r0(zero_ch);
    auto f0 = adts::AdtsFormat::try_new(r0);
    ASSERT_FALSE(f0);
    EXPECT_EQ(f0.error(), "adts: configuration de canaux non supportée");

    Bytes broken = frames(3);
    broken[371] = 0x00;  // the second header
    MemReader rb(broken);
    auto fb = adts::AdtsFormat::try_new(rb);
    // Opening succeeds because the first header is intact, and the first packet is still
    // delivered. The damage is reported only when the reader reaches it, even though a valid third
    // frame follows.
    ASSERT_TRUE(fb);
    ASSERT_TRUE(fb->next_packet());
    auto bad = fb->next_packet();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "adts: en-tête invalide");
}

namespace {

// A decoder whose results are scripted: an error, or a frame at the given rate/channels.
class FakeDecoder final : public adts::AacDecoder {
  public:
    struct Step {
        bool error = false;
        std::uint32_t rate = 44100;
        std::uint16_t channels = 2;
    };
    explicit FakeDecoder(std::deque<Step> steps, Step rest)
        : steps_(std::move(steps)), rest_(rest) {}
    // Ignores the packet and takes one scripted step per call; when the script has run out,
    // `rest_` is repeated without end. Failed calls are counted too, so calls() tells how many
    // packets the decoder was given.
    util::Result<std::vector<adts::Frame>> decode(const adts::Packet&) override {
        ++calls_;
        Step s = rest_;
        if (!steps_.empty()) {
            s = steps_.front();
            steps_.pop_front();
        }
        if (s.error) return util::err("bad frame");
        adts::Frame f{s.rate, s.channels,
                      std::vector<float>(std::size_t{1024} * s.channels, 0.25f)};
        return std::vector<adts::Frame>{f};
    }

    int calls() const { return calls_; }

  private:
    std::deque<Step> steps_;
    Step rest_;
    int calls_ = 0;
};

// Reads the source as the mixer does, never waiting inside it; a generous deadline only a hang
// reaches.
std::size_t read_until_end(adts::AdtsSource& s) {
    // The total is in floats, not in frames. Samples are added before the status is looked at, so
    // those returned together with Ended are not lost.
    std::vector<float> buf(4096);
    std::size_t total = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        audio::ReadStatus st;
        const std::size_t n = s.read(buf, st);
        total += n;
        if (st == audio::ReadStatus::Ended) return total;
        if (st == audio::ReadStatus::NotReady)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the source never ended";
    return total;
}

}  // namespace

TEST(Adts, FeederGivesUpAfter128ErrorsInARow) {
    using Step = FakeDecoder::Step;
    // One good frame, then 127 errors and a good frame, then 128 errors: the feeder ends there,
    // with packets left in the stream.
    std::deque<Step> steps = {Step{}};
    for (int i = 0; i < 127; ++i)
        steps.push_back({true});
    // This frame must reset the count: without it the 128th error would come one packet later, and
    // only one frame would have been sent.
    steps.push_back(Step{});
    for (int i = 0; i < 128; ++i)
        steps.push_back({true});
    MemReader r(frames(300));
    auto f = adts::AdtsFormat::try_new(r);
    ASSERT_TRUE(f);
    FakeDecoder dec(steps, Step{});
    int sent = 0;
    EXPECT_EQ(adts::feed(*f, dec, [&](adts::Frame&) { return ++sent > 0; }), 128);
    EXPECT_EQ(sent, 2);
    // 257 packets out of the 300 in the stream, which shows that the feeder stopped because of the
    // errors and not at the end of the data.
    EXPECT_EQ(dec.calls(), 1 + 127 + 1 + 128);

    // The same stream played by the source: the two good frames, then the end.
    MemReader r1(frames(300));
    auto f1 = adts::AdtsFormat::try_new(r1);
    ASSERT_TRUE(f1);
    adts::AdtsSource s(std::move(f1.value()), std::make_unique<FakeDecoder>(steps, Step{}), 2,
                       44100);
    EXPECT_EQ(read_until_end(s), 2u * 1024 * 2);

    // 128 errors before any frame: the source cannot be built.
    std::deque<Step> bad(128, Step{true});
    MemReader r2(frames(200));
    auto f2 = adts::AdtsFormat::try_new(r2);
    FakeDecoder bad_dec(bad, Step{});
    auto first = adts::first_frames(*f2, bad_dec);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "codec AAC : bad frame");
}

TEST(Adts, RateAndChannelsFollowTheFirstDecodedFrame) {
    using Step = FakeDecoder::Step;
    // Implicit SBR and PS: a mono 22,050 Hz header decoded at 44,100 Hz stereo; later frames
    // at another format are converted to the first one's.
    std::deque<Step> steps = {Step{false, 44100, 2}, Step{false, 22050, 1}};
    MemReader r(frames(4));
    auto f = adts::AdtsFormat::try_new(r);
    ASSERT_TRUE(f);
    auto dec = std::make_unique<FakeDecoder>(steps, Step{false, 44100, 2});
    // This consumes the first packet and the first scripted step. The decoded frame is therefore
    // handed to the source below along with the reader and decoder, or its 1,024 samples would be
    // missing from the total.
    auto first = adts::first_frames(*f, *dec);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().rate, 44100u);
    EXPECT_EQ(first->front().channels, 2);
    adts::AdtsSource s(std::move(f.value()), std::move(dec), 2, 44100, std::move(first.value()));
    EXPECT_EQ(s.sample_rate(), 44100u);
    EXPECT_EQ(s.channels(), 2);
    const std::size_t n = read_until_end(s);
    // Frames 1, 3 and 4 are 1,024 stereo frames; frame 2 becomes about 2,048 stereo frames.
    EXPECT_NEAR(static_cast<double>(n), 2.0 * (3 * 1024 + 2048), 2.0 * 64);
    EXPECT_FALSE(s.seek(std::chrono::seconds(1)));
}

// A stream that stalls: once what was decoded is played, the source answers NotReady at once
// (the mixer plays silence for the gap) while the feeder waits on the network, and plays again
// when packets come back.
TEST(Adts, AStalledStreamLeavesTheSourceNotReadyUntilPacketsReturn) {
    // Serves the first `open` bytes, then waits for release() before the rest.
    class GateReader final : public util::ByteReader {
      public:
        GateReader(Bytes b, std::size_t open) : b_(std::move(b)), open_(open) {}
        util::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
            std::unique_lock lock(mu_);
            // A read that reaches the gate reports itself in `waiting_` and sleeps; the wait gives
            // up the mutex, so the test can still call waiting() and release() meanwhile.
            // `released_` stays true, so later reads pass straight through.
            if (pos_ >= open_) {
                waiting_ = true;
                cv_.wait(lock, [&] { return released_; });
            }
            const std::size_t limit = released_ ? b_.size() : open_;
            const std::size_t n = std::min(buf.size(), limit - pos_);
            std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
            pos_ += n;
            return n;
        }
        bool waiting() {
            std::lock_guard lock(mu_);
            return waiting_;
        }
        void release() {
            {
                std::lock_guard lock(mu_);
                released_ = true;
            }
            cv_.notify_all();
        }

      private:
        Bytes b_;
        std::size_t open_;
        std::size_t pos_ = 0;
        bool released_ = false;
        bool waiting_ = false;
        std::mutex mu_;
        std::condition_variable cv_;
    };
    using Step = FakeDecoder::Step;
    // The gate opens on three whole frames, 1,113 bytes. try_new runs on the test's own thread, so
    // it must find what it needs within them: nobody could release the gate if it blocked here.
    GateReader r(frames(8), 371 * 3);
    auto f = adts::AdtsFormat::try_new(r);
    ASSERT_TRUE(f);
    adts::AdtsSource s(std::move(f.value()),
                       std::make_unique<FakeDecoder>(std::deque<Step>{}, Step{}), 2, 44100);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!r.waiting() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.waiting());  // the feeder waits on the stream from now on
    std::vector<float> buf(1024);
    audio::ReadStatus st = audio::ReadStatus::Ok;
    std::size_t before = 0;
    for (std::size_t n; (n = s.read(buf, st)) > 0;)
        before += n;
    EXPECT_GE(before, 1024u * 2);  // what was decoded before the stall plays
    // Repeated to show that an empty source keeps answering NotReady, and does not take the stall
    // for the end of the stream.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.read(buf, st), 0u);
        EXPECT_EQ(st, audio::ReadStatus::NotReady);
    }
    r.release();
    // Samples read before and after the stall add up to exactly eight frames, so the pause neither
    // loses nor repeats anything.
    EXPECT_EQ(before + read_until_end(s), 8u * 1024 * 2);
}
