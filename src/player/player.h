#pragma once
// player::Player: the desktop engine behind backend::AudioBackend.
//
// Every playback chain (decoder or stream source → tap → equaliser → gate) is a chain
// player on the core mixer (48,000 Hz stereo). The thread "kavri-core-driver" pulls the
// mix in blocks of 1,024 samples every 10,666,667 ns and pushes a copy of each block into
// two bounded buffers: one for the local output device, one for the VBAN sender. Switching
// the output never touches the chains.
//
// All operations run on the UI thread and return promptly; the driver thread never waits
// on the UI (see ChainPlayer and Mixer for how they share the chains).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/chain_player.h"
#include "audio/mixer.h"
#include "backend.h"
#include "eq.h"
#include "player/audio_buf.h"
#include "player/tap.h"
#include "util/result.h"
#include "util/waker.h"
#include "vban.h"

namespace device {
class OutputStream;
}

namespace player {

using Duration = backend::Duration;

inline constexpr std::size_t kBlockSamples = 1024;
inline constexpr std::chrono::nanoseconds kBlockPeriod{10'666'667};
// Silent blocks after which the driver parks when nothing holds its clock: about 0.5 s, so
// that what the outputs still queue has played out.
inline constexpr int kIdleBlocks = 48;
// Back from parking, the driver renders this far ahead at once: the local output's queue
// was emptied and sound starts as soon as it is refilled.
inline constexpr int kWakeBlocks = 8;

// The driver's clock, shared by the driver thread, the player and the local output. While
// no chain plays and nothing holds it, the driver parks (sleeps without producing blocks)
// and the local output corks its stream, so that an idle player costs nothing and the
// sound server may suspend the device.
struct Clock {
    std::atomic<bool> stop{false};    // written by the UI thread
    std::atomic<int> holds{0};        // users that need blocks while no chain plays
    std::atomic<bool> wanted{false};  // raised by wake(), taken by the driver before it parks
    std::atomic<bool> parked{false};  // written by the driver
    // Written by the UI thread while a pause is held at the local output: blocks in which no
    // chain plays stay out of the local output buffer, so that the output goes on from where
    // it stopped.
    std::atomic<bool> hush{false};
    // Raised by the UI thread as a hold ends with its samples kept: the output still queues
    // them, so a driver back from parking does not render ahead.
    std::atomic<bool> keep_pace{false};
    util::Waker waker;

    // Any thread: something may play; a parked driver runs again at once.
    void wake() noexcept {
        wanted.store(true, std::memory_order_seq_cst);
        waker.wake();
    }
};

// Keeps the driver's clock running for its life: a capture source or the VBAN sender, which
// consume the driver's blocks even while no chain plays, hold one.
class ClockHold {
  public:
    ClockHold() = default;
    explicit ClockHold(std::shared_ptr<Clock> clock);
    ~ClockHold() { reset(); }
    ClockHold(ClockHold&& o) noexcept : clock_(std::move(o.clock_)) {}
    ClockHold& operator=(ClockHold&& o) noexcept;
    ClockHold(const ClockHold&) = delete;
    ClockHold& operator=(const ClockHold&) = delete;
    void reset();

  private:
    std::shared_ptr<Clock> clock_;
};

// An open local output device playing the local output buffer. The buffer is attached after
// the stream opens (and again after a switch), so the device can be opened first.
class LocalSink {
  public:
    ~LocalSink();
    // UI thread: the device plays `buf` from now on, and corks while `clock` is parked.
    void attach(std::shared_ptr<AudioBuf> buf, std::shared_ptr<const Clock> clock = nullptr);
    const device::OutputStream& stream() const { return *stream_; }

  private:
    friend class Player;
    LocalSink() = default;

    std::mutex mutex_;
    std::shared_ptr<BufReaderSource> reader_;  // guarded by mutex_
    std::shared_ptr<const Clock> clock_;       // guarded by mutex_
    std::unique_ptr<device::OutputStream> stream_;
};

// The incoming chain of a crossfade.
struct XFade {
    std::optional<Duration> length;
    std::shared_ptr<audio::ChainPlayer> player;
    std::shared_ptr<Gate> gate;
    std::shared_ptr<TapRing> ring;  // its write count is the chain's counter
    std::uint32_t rate = 44100;
    float gain = 1.0f;
    std::uint16_t channels = 2;
};

struct SourceState;
class Reopener;

class Player final : public backend::AudioBackend {
  public:
    // Start-up with local output: the named device (none: the default), else its error.
    static util::Result<std::unique_ptr<Player>> new_out(std::optional<std::string> device);
    // The one real constructor.
    static util::Result<std::unique_ptr<Player>> from_core(std::shared_ptr<audio::Mixer> core,
                                                           std::unique_ptr<LocalSink> sink,
                                                           const vban::VbanConfig* vban,
                                                           std::optional<std::string> name);
    static util::Result<std::unique_ptr<Player>> from_device(std::unique_ptr<LocalSink> sink,
                                                             std::optional<std::string> name);
    // Opens the default output device.
    static util::Result<std::unique_ptr<Player>> create();
    static util::Result<std::unique_ptr<Player>> new_vban(const vban::VbanConfig& config);
    // Opens a local output device by exact description (none: the system default).
    static util::Result<std::unique_ptr<LocalSink>> open_local(std::optional<std::string> name);

    // A player with no output and no driver thread: the caller runs the driver by hand with
    // render_block(). For tests and benchmarks.
    static std::unique_ptr<Player> manual();
    // One driver step: mixes one block and pushes it into both output buffers. Only for a
    // manual player (the driver thread does it otherwise).
    void render_block();
    const std::shared_ptr<AudioBuf>& local_buf() const { return local_buf_; }
    const std::shared_ptr<AudioBuf>& vban_buf() const { return vban_buf_; }
    const LocalSink* local_sink() const { return sink_.get(); }
    // The driver's clock (parked state, holds). A manual player has one that nothing runs.
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    // See ClockHold.
    ClockHold hold_clock() { return ClockHold(clock_); }

    ~Player() override;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // ---- backend::AudioBackend
    util::Status load(std::string_view path, std::vector<std::uint8_t> bytes) override;
    util::Status load_file(std::string_view path, util::OpenFile file) override;
    util::Status load_source(std::string_view label, audio::SourcePtr source,
                             backend::SharedTitle title) override;
    std::optional<std::string> icy_title() override;
    bool is_stream() override { return stream_; }
    std::uint64_t stream_silent_secs() override;

    void play() override;
    void pause() override;
    void stop() override;
    void eject() override;
    void seek(Duration position) override;

    void set_volume(float volume) override;
    void set_track_gain(float gain) override;
    void xfade_set_gain(float gain) override;

    util::Status xfade_start(std::string_view path, std::vector<std::uint8_t> bytes) override;
    util::Status xfade_start_file(std::string_view path, util::OpenFile file) override;
    void xfade_set_volume(float volume) override;
    void xfade_finish() override;
    void xfade_cancel() override;
    bool xfade_active() override { return xfade_.has_value(); }
    bool xfade_is_empty() override;
    std::optional<Duration> xfade_duration() override;

    std::size_t eq_band_count() override { return eq::kBands; }
    std::optional<float> eq_band_freq(std::size_t band) override;
    void eq_gains_into(std::vector<float>& out) override;
    void eq_set_all(std::span<const float> gains_db) override;
    void eq_set_gain(std::size_t band, float gain_db) override;
    bool eq_enabled() override { return eq_->enabled(); }
    void eq_set_enabled(bool on) override;

    bool has_track() override { return loaded_; }
    bool is_paused() override { return paused_; }
    bool is_stopped() override { return finished_; }
    bool is_empty() override { return main_->empty(); }

    bool is_vban() override;
    std::optional<std::string> local_out_name() override { return local_name_; }
    bool set_vban_rate(std::uint32_t rate) override;
    bool set_vban_volume(float volume) override;
    bool output_lost() override { return reopen_ != nullptr; }
    util::Status set_output(const vban::VbanConfig* vban,
                            std::optional<std::string> device) override;

    util::Status set_source(std::optional<std::string> description, bool loopback, float volume,
                            std::optional<std::string> dest) override;
    bool set_source_volume(float volume) override;
    bool source_audible() override;
    bool source_active() override;
    bool source_dead() override;
    std::optional<backend::SourceDesc> source_desc() override;
    std::shared_ptr<recorder::WavRec> wav_rec() override { return wav_rec_; }

    Duration position() override { return position_; }
    std::optional<Duration> duration() override { return length_; }
    std::vector<float> window(std::size_t n) override;
    void window_into(std::size_t n, std::vector<float>& out) override;
    std::uint64_t produced() override;
    backend::DrainedFrames drain_frames(std::uint64_t cursor) override;
    backend::Drain drain_frames_into(std::uint64_t cursor, std::vector<float>& out) override;
    std::uint16_t channels() override;
    std::uint32_t rate() override;
    bool tick() override;

  private:
    struct ActiveTap {
        const TapRing* ring;
        std::uint16_t channels;
        std::uint32_t rate;
    };

    explicit Player(std::shared_ptr<audio::Mixer> core);
    void start_driver();
    void cancel_xfade();
    // Ends a pause held at the local output: with `keep` its samples play on, without they
    // are dropped (something else is about to play).
    void release_hold(bool keep);
    std::shared_ptr<audio::ChainPlayer> attach_player();
    void install_main(audio::SourcePtr inner);
    // A file's audio: the whole file in memory, or a file decoded from disk as it plays.
    using FileAudio = std::variant<std::vector<std::uint8_t>, util::OpenFile>;
    util::Status load_audio(FileAudio audio);
    util::Status start_xfade(FileAudio audio);
    // decoder → tap → equaliser → gate, over the file.
    util::Result<audio::SourcePtr> file_chain(FileAudio audio, const std::shared_ptr<TapRing>& ring,
                                              const std::shared_ptr<Gate>& gate,
                                              std::optional<Duration>& length, std::uint32_t& rate,
                                              std::uint16_t& ch);
    void teardown_source();
    // A sender over a new reader of the VBAN buffer.
    util::Result<std::unique_ptr<vban::VbanTx>> start_vban(const vban::VbanConfig& config);
    // Notices a lost local output and installs the reopened one (UI thread, every tick).
    void watch_output();
    ActiveTap active() const;

    std::shared_ptr<audio::Mixer> core_;
    std::shared_ptr<AudioBuf> local_buf_ = std::make_shared<AudioBuf>();
    std::shared_ptr<AudioBuf> vban_buf_ = std::make_shared<AudioBuf>();
    std::unique_ptr<LocalSink> sink_;
    std::optional<std::string> local_name_;
    std::unique_ptr<vban::VbanTx> vban_;  // the running sender; none while the output is local
    ClockHold vban_hold_;                 // the sender reads the driver's blocks, even silent ones
    // While the local output is lost: reopens it in the background (see tick()).
    std::unique_ptr<Reopener> reopen_;
    std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
    std::thread driver_;
    std::vector<float> manual_block_;
    std::shared_ptr<recorder::WavRec> wav_rec_;

    std::shared_ptr<audio::ChainPlayer> main_;
    std::shared_ptr<Gate> main_gate_;
    std::shared_ptr<TapRing> main_ring_;
    std::shared_ptr<eq::EqControl> eq_;
    std::optional<XFade> xfade_;
    std::unique_ptr<SourceState> source_;
    backend::SharedTitle title_;

    Duration position_{0};
    std::optional<Duration> length_;
    std::chrono::steady_clock::time_point silence_at_;
    std::uint64_t last_seen_ = 0;
    std::uint32_t rate_ = 44100;
    float track_gain_ = 1.0f;
    std::uint16_t channels_ = 2;
    bool paused_ = false;
    // The pause corked the local output at once, keeping what it had queued.
    bool held_ = false;
    bool finished_ = false;
    bool loaded_ = false;
    bool stream_ = false;
};

// The driver thread's body: one block every period into both buffers until the clock's
// stop, parking while the clock is idle.
void driver_run(audio::Mixer& core, AudioBuf& local, AudioBuf& vban, Clock& clock) noexcept;

// How far behind the driver may fall and still make the time up.
inline constexpr std::chrono::nanoseconds kCatchUpLimit = 10 * kBlockPeriod;
// The driver's pacing. Blocks keep a fixed grid of deadlines, so a late wake-up (the thread
// preempted, a slow block) is made up by the next blocks, which then run at once: otherwise
// every delay would be lost for good and the output, playing in real time, would drain its
// buffer and run dry on a busy machine. Further behind than kCatchUpLimit, the grid
// restarts from `now`: those samples would only arrive after the device has already run
// dry, and would then stay as extra latency. `deadline` is the next block's deadline on the
// grid.
std::chrono::steady_clock::time_point next_deadline(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::steady_clock::time_point now);

}  // namespace player
