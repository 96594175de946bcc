#pragma once
// VBAN network output: the destination list, the packets on the wire and the sender thread
// "kavri-vban-tx", which resamples the engine's 48,000 Hz stereo output to the packet rate
// and sends one packet of 256 frames to every target, paced to real time.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"

namespace player {
class BufReaderSource;
}

namespace vban {

// One destination: an IPv4 or IPv6 socket address.
struct Target {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};  // network order; the first 4 bytes for IPv4
    uint16_t port = 0;
    std::string text;  // as written back ("1.2.3.4:6980", "[::1]:6980")
};

struct VbanConfig {
    std::vector<Target> targets;
    std::string stream_name;  // only its first 16 bytes go on the wire
    uint32_t sample_rate = 48000;
    uint16_t port = 6980;
};

// Splits the text at commas, trims each piece (Unicode white space) and skips empty ones; a
// piece is a socket address with a port, else the piece with ":port" appended; what fails
// both is rejected. No name lookup.
std::pair<std::vector<Target>, std::vector<std::string>> parse_targets(std::string_view text,
                                                                       uint16_t default_port);

// ---- Packets

inline constexpr std::size_t kHeaderBytes = 28;
inline constexpr std::size_t kFrames = 256;
inline constexpr std::size_t kPacketSamples = 2 * kFrames;
inline constexpr std::size_t kPacketBytes = kHeaderBytes + 2 * kPacketSamples;  // 1,052

using StreamName = std::array<std::uint8_t, 16>;

// Every packet of the process takes the next number, whichever sender sends it.
inline std::atomic<std::uint32_t> FRAME_COUNTER{0};

// The text's first 16 bytes (cut on bytes, even inside a character), zero-filled.
StreamName stream_name(std::string_view name);
// The rate's VBAN index: 16 for 44,100 Hz, 3 (48,000 Hz) for anything else.
std::uint8_t rate_index(std::uint32_t rate);
// The sender's rate rule: 44,100 stays, anything else is 48,000.
std::uint32_t output_rate(std::uint32_t rate);

// A packet of stereo samples (an even count): the 28-byte header, then each sample clamped
// to [-1, 1], times 32,767, truncated toward zero, little-endian 16-bit.
std::vector<std::uint8_t> encode_packet(const StreamName& name, std::uint32_t counter,
                                        std::span<const float> samples, std::uint8_t rate_index);
// The same into `out`, which holds exactly 28 + 2 × samples bytes (no allocation).
void encode_packet_into(const StreamName& name, std::uint32_t counter,
                        std::span<const float> samples, std::uint8_t rate_index,
                        std::span<std::uint8_t> out);
// Only the 28-byte header of a packet of `frames` stereo frames, into out[0, 28).
void encode_header(const StreamName& name, std::uint32_t counter, std::uint8_t rate_index,
                   std::size_t frames, std::uint8_t* out);

// ---- Resampling

inline constexpr std::size_t kPhases = 4096;
inline constexpr std::size_t kTaps = 17;

// The interpolation table shared by every sender: 4,096 phases × 17 taps of a Hann-tapered
// sinc, phase after phase, built once on first use.
const std::vector<float>& kernel();

// The sender's resampler: 48,000 Hz stereo in, 256 frames out per packet at the output rate
// (44,100 or 48,000, the sender's rule). Positions are kept exactly, in 147ths of an input
// frame, so the phase sequence never drifts; each output frame uses the table row of the
// whole part of its phase × 4,096, taken from a compact copy of the rows the two rates can
// reach, read in order (a sleeping sender finds little of it cached). The 17 products of a
// sample are added in two interleaved halves (vector registers), not one after the other,
// so a sum may differ from the table's in-order sum in its last bits. It keeps only the
// 24 frames before the read position between packets.
class Interpolator {
  public:
    Interpolator();
    // Input frames to append before the next packet can be made.
    std::size_t frames_needed(std::uint32_t rate) const;
    // Appends interleaved stereo frames.
    void push(std::span<const float> frames);
    // Room for `frames` more frames, to fill in place and then commit (no allocation up to
    // 4,096 frames held).
    std::span<float> tail(std::size_t frames);
    void commit(std::size_t frames);
    // Makes the next 256 output frames (512 samples) into `out`, each clamped to [-1, 1].
    void make(std::uint32_t rate, std::span<float> out);
    // The same frames times `volume` (unless it is 1), written as a packet's 1,024 sample
    // bytes at `pcm`, exactly as encode_packet writes them. Frames go through a small block on
    // the stack, 16 at a time, never through a whole packet of floats.
    void make_packet(std::uint32_t rate, float volume, std::uint8_t* pcm);

  private:
    // Makes the next 256 frames, handing them to `emit(first frame, 32 samples)` 16 at a time.
    template <class Emit>
    void walk(std::uint32_t rate, Emit&& emit);

    std::vector<float> buf_;      // interleaved stereo, from input frame number offset_
    std::size_t used_ = 0;        // samples of buf_ in use
    std::uint64_t position_ = 0;  // read position, in 147ths of an input frame
    std::uint64_t offset_ = 0;    // input frame number of buf_'s first frame
    const float* rows_;           // the kernel rows a position can use, in walking order
};

// ---- The sender

class VbanTx {
  public:
    ~VbanTx();
    VbanTx(const VbanTx&) = delete;
    VbanTx& operator=(const VbanTx&) = delete;

    // 44,100 stays, anything else becomes 48,000; the next packet uses it.
    void set_rate(std::uint32_t rate);
    // Clamped to [0, 1]; the next packet uses it.
    void set_volume(float volume);
    std::uint32_t rate() const { return controls_->rate.load(std::memory_order_relaxed); }
    float volume() const { return controls_->volume.load(std::memory_order_relaxed); }
    std::uint64_t packets() const { return controls_->packets.load(std::memory_order_relaxed); }

    // Shared with the sender thread, which reads them on every packet: one cache line, not
    // four.
    struct Controls {
        std::atomic<bool> stop{false};
        std::atomic<std::uint32_t> rate{48000};
        std::atomic<float> volume{1.0f};
        std::atomic<std::uint64_t> packets{0};  // packets sent, for tests
    };

  private:
    friend util::Result<std::unique_ptr<VbanTx>> start(const VbanConfig&,
                                                       std::unique_ptr<player::BufReaderSource>);
    VbanTx() = default;

    std::shared_ptr<Controls> controls_;
    std::thread thread_;
};

// Starts the sender thread over the reader of the engine's VBAN buffer. Fails with
// "VBAN : aucune adresse de destination valide" without targets, or with the system's error.
util::Result<std::unique_ptr<VbanTx>> start(const VbanConfig& config,
                                            std::unique_ptr<player::BufReaderSource> reader);

}  // namespace vban
