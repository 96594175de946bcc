// Construction, the driver thread, output routing, the capture-source hooks and teardown.
#include "player/player.h"

#include <condition_variable>

#include <fmt/format.h>

#include "device/pulse.h"
#include "dlog.h"
#include "player/source_state.h"
#include "recorder/wav.h"
#include "util/thread.h"
#include "util/thread_names.h"

namespace player {

// Reopens a lost local output on the thread "kavri-out-retry" (opening may wait on the sound
// server): the chosen device, else the default one, first after 0.2 s, then with the delay
// doubling up to 5 s between attempts.
class Reopener {
  public:
    // Started in the constructor's body, when all members are initialised, since run() uses the
    // mutex at once.
    explicit Reopener(std::optional<std::string> name) : name_(std::move(name)) {
        thread_ = util::spawn(util::thread_name::kOutputRetry, [this] { run(); });
    }
    // The flag is set under the mutex so that the waiting thread cannot miss it between its check
    // and its sleep. The join may still have to wait for an attempt to open the device that is
    // already under way.
    ~Reopener() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Reopener(const Reopener&) = delete;
    Reopener& operator=(const Reopener&) = delete;

    // UI thread: the reopened output, once it is there.
    std::unique_ptr<LocalSink> take() {
        std::lock_guard lock(mutex_);
        // Null until an attempt has succeeded, and null again after the output has been taken.
        return std::move(sink_);
    }

  private:
    // Waits 200, 400, 800, 1600 and 3200 ms, then 5000 ms before each further attempt, and ends
    // after the first success.
    void run() {
        std::chrono::milliseconds delay(200);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_for(lock, delay, [this] { return stop_; })) return;
            }
            // The device is opened without the mutex, so take() on the UI thread never waits for
            // the sound server.
            auto sink = Player::open_local(name_);
            if (!sink && name_) sink = Player::open_local(std::nullopt);
            if (sink) {
                std::lock_guard lock(mutex_);
                sink_ = std::move(sink.value());
                return;
            }
            delay = std::min(delay * 2, std::chrono::milliseconds(5000));
        }
    }

    const std::optional<std::string> name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;                // guarded by mutex_
    std::unique_ptr<LocalSink> sink_;  // guarded by mutex_
    std::thread thread_;
};

namespace {

// Longest wait of one feed call for samples, and its pause while no buffer is attached.
constexpr auto kOutputWait = std::chrono::milliseconds(20);
// Blocks the local output takes from its buffer at most at once.
constexpr std::size_t kOutputBatch = 8;

}  // namespace

namespace {

// A parked driver still looks at its clock this often, in case a wake-up went astray.
constexpr auto kParkCheck = std::chrono::seconds(2);

// Sleeps while nothing wants the clock; true when it did sleep.
bool park(Clock& clock) noexcept {
    bool slept = false;
    for (;;) {
        // Announced before the flags are read, so that a wake() arriving between the check and the
        // wait is not slept through.
        clock.waker.prepare();
        // The exchange uses up the request, so one wake() ends one park and does not prevent the
        // next.
        if (clock.wanted.exchange(false, std::memory_order_seq_cst) ||
            clock.stop.load(std::memory_order_seq_cst) ||
            clock.holds.load(std::memory_order_seq_cst) > 0) {
            clock.waker.cancel();
            break;
        }
        // Published only when the driver really sleeps; the local output reads it to decide
        // whether it may cork.
        if (!slept) clock.parked.store(true, std::memory_order_seq_cst);
        slept = true;
        // A timeout does not end the park; the loop only looks at the flags again.
        clock.waker.wait(kParkCheck);
    }
    clock.parked.store(false, std::memory_order_seq_cst);
    return slept;
}

}  // namespace

// Renders, hands the block to both buffers, then sleeps to the next deadline. It works only on the
// mixer, the buffers and the clock, never on the Player itself.
void driver_run(audio::Mixer& core, AudioBuf& local, AudioBuf& vban, Clock& clock) noexcept {
    audio::flush_denormals();
    audio::raise_priority();
    std::vector<float> block(kBlockSamples);
    auto deadline = std::chrono::steady_clock::now();
    int idle = 0;
    while (!clock.stop.load(std::memory_order_acquire)) {
        const bool playing = core.render(block);
        // Hush keeps back only silent blocks and only from the local buffer; the VBAN buffer gets
        // every block.
        if (playing || !clock.hush.load(std::memory_order_acquire)) local.push(block);
        vban.push(block);
        // Counts silent blocks in a row; a playing chain or a hold sets it back to 0. 48 blocks of
        // 10.67 ms make 512 ms.
        idle = playing || clock.holds.load(std::memory_order_relaxed) > 0 ? 0 : idle + 1;
        bool slept = false;
        if (idle >= kIdleBlocks) {
            idle = 0;
            slept = park(clock);
        }
        if (slept) {
            // Back from parking the outputs have drained, unless a held pause kept its queue:
            // then blocks go on at the normal pace, else the next ones run at once.
            deadline = std::chrono::steady_clock::now() -
                       (clock.keep_pace.exchange(false) ? 1 : kWakeBlocks) * kBlockPeriod;
        } else if (clock.keep_pace.load(std::memory_order_relaxed)) {
            // The hold ended while the driver was still running, so the flag has no use; left
            // raised, it would suppress the head start after some later park.
            clock.keep_pace.store(false, std::memory_order_relaxed);
        }
        const auto now = std::chrono::steady_clock::now();
        deadline = next_deadline(deadline + kBlockPeriod, now);
        // A driver that is late does not sleep, which is how the missed blocks are made up.
        if (now < deadline) std::this_thread::sleep_until(deadline);
    }
}

// The count is raised before the wake, so the driver that wakes already sees the hold. A null
// clock gives an empty hold.
ClockHold::ClockHold(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
    if (!clock_) return;
    clock_->holds.fetch_add(1, std::memory_order_seq_cst);
    clock_->wake();
}

// Gives up its own hold first, then takes over the other's. The count for the moved hold stays the
// same because the source is left null. Without the self check, a self-move would drop the hold.
ClockHold& ClockHold::operator=(ClockHold&& o) noexcept {
    if (this != &o) {
        reset();
        clock_ = std::move(o.clock_);
    }
    return *this;
}

// The pointer is cleared with the count, so a second reset() or the destructor cannot release the
// same hold twice.
void ClockHold::reset() {
    if (clock_) clock_->holds.fetch_sub(1, std::memory_order_seq_cst);
    clock_.reset();
}

std::chrono::steady_clock::time_point next_deadline(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::steady_clock::time_point now) {
    // The limit is about 107 ms: 50 ms late keeps the grid and catches up, 200 ms late restarts at
    // `now`. Exactly at the limit still keeps the grid.
    return now - deadline > kCatchUpLimit ? now : deadline;
}

// The writer's feed uses a raw pointer to this sink, so the writer must have ended before the
// mutex and the reader are destroyed.
LocalSink::~LocalSink() {
    stream_.reset();  // joins the writer before the reader goes
}

void LocalSink::attach(std::shared_ptr<AudioBuf> buf, std::shared_ptr<const Clock> clock) {
    auto reader = std::make_shared<BufReaderSource>(std::move(buf));
    // Reader and clock change together under the lock. A feed call already running has its own
    // references and finishes with the old pair.
    std::lock_guard lock(mutex_);
    reader_ = std::move(reader);
    clock_ = std::move(clock);
}

Player::Player(std::shared_ptr<audio::Mixer> core)
    : core_(std::move(core)),
      wav_rec_(std::make_shared<recorder::WavRec>()),
      main_gate_(std::make_shared<Gate>(true)),
      main_ring_(std::make_shared<TapRing>()),
      eq_(std::make_shared<eq::EqControl>()),
      silence_at_(std::chrono::steady_clock::now()) {
    // From here on main_ is never null, so volume, position and transport calls need no check for
    // it.
    main_ = attach_player();
}

Player::~Player() {
    teardown_source();
    vban_.reset();  // before the driver stops, so its reader is still fed while it ends
    // Joins the retry thread, so no new output can appear during the rest of the teardown.
    reopen_.reset();
    sink_.reset();
    // Stored before the wake, so that a parked driver finds it when it checks its flags.
    clock_->stop.store(true, std::memory_order_seq_cst);
    clock_->wake();
    if (driver_.joinable()) driver_.join();
    // The chains leave the mixer only after the driver, which renders them, has been joined.
    cancel_xfade();
    if (main_) core_->remove(main_);
}

// The thread holds its own references to the mixer, buffers and clock and captures no pointer to
// the player.
void Player::start_driver() {
    driver_ = util::spawn(util::thread_name::kCoreDriver,
                          [core = core_, local = local_buf_, vban = vban_buf_, clock = clock_] {
                              driver_run(*core, *local, *vban, *clock);
                          });
}

std::unique_ptr<Player> Player::manual() {
    std::unique_ptr<Player> p(new Player(std::make_shared<audio::Mixer>()));
    // A block with a size is what marks a manual player; render_block() does nothing while it is
    // empty.
    p->manual_block_.resize(kBlockSamples);
    return p;
}

void Player::render_block() {
    if (driver_.joinable() || manual_block_.empty()) return;
    core_->render(manual_block_);
    local_buf_->push(manual_block_);
    vban_buf_->push(manual_block_);
}

// The driver starts first, so the outputs find blocks being produced when they are attached. With
// neither a sink nor a VBAN config the player still runs, without an output.
util::Result<std::unique_ptr<Player>> Player::from_core(std::shared_ptr<audio::Mixer> core,
                                                        std::unique_ptr<LocalSink> sink,
                                                        const vban::VbanConfig* vban,
                                                        std::optional<std::string> name) {
    std::unique_ptr<Player> p(new Player(std::move(core)));
    try {
        p->start_driver();
    } catch (const std::system_error& e) {
        return util::err(fmt::format("thread driver du core : {}", e.what()));
    }
    if (sink) {
        sink->attach(p->local_buf_, p->clock_);
        p->sink_ = std::move(sink);
    }
    if (vban) {
        // On failure the player is dropped: the driver ends and the sink closes.
        auto tx = p->start_vban(*vban);
        if (!tx) return util::err(tx.error());
        p->vban_ = std::move(tx.value());
        // Taken once the sender exists; without it the driver would park in silence and the sender
        // would get no more blocks.
        p->vban_hold_ = p->hold_clock();
    }
    p->local_name_ = std::move(name);
    return p;
}

util::Result<std::unique_ptr<Player>> Player::from_device(std::unique_ptr<LocalSink> sink,
                                                          std::optional<std::string> name) {
    auto p = from_core(std::make_shared<audio::Mixer>(), std::move(sink), nullptr, std::move(name));
    if (!p) return util::err(fmt::format("constr. player local : {}", p.error()));
    return p;
}

util::Result<std::unique_ptr<Player>> Player::new_out(std::optional<std::string> device) {
    auto sink = open_local(device);
    if (!sink) return util::err(sink.error());
    // open_local() received a copy, so the name can still be moved on and recorded as the current
    // device.
    return from_device(std::move(sink.value()), std::move(device));
}

util::Result<std::unique_ptr<Player>> Player::create() {
    return new_out(std::nullopt);
}

util::Result<std::unique_ptr<Player>> Player::new_vban(const vban::VbanConfig& config) {
    return from_core(std::make_shared<audio::Mixer>(), nullptr, &config, std::nullopt);
}

// Uses no Player state, so the retry thread can call it as well. The sink it returns plays nothing
// until attach() is called.
util::Result<std::unique_ptr<LocalSink>> Player::open_local(std::optional<std::string> name) {
    std::unique_ptr<LocalSink> sink(new LocalSink());
    // Stays valid when the unique_ptr is moved, because the sink itself stays at its place on the
    // heap.
    LocalSink* raw = sink.get();
    // The device's writer pulls whatever buffer is attached; before that, silence.
    auto feed = [raw](std::span<float> out) -> std::size_t {
        std::shared_ptr<BufReaderSource> reader;
        std::shared_ptr<const Clock> clock;
        {
            // Only the references are copied under the lock; the read below may wait 20 ms, and
            // attach() on the UI thread must not wait with it.
            std::lock_guard lock(raw->mutex_);
            reader = raw->reader_;
            clock = raw->clock_;
        }
        if (!reader) {
            // Without a pause here the writer would call again at once and spin until a buffer is
            // attached.
            std::this_thread::sleep_for(kOutputWait);
            return 0;
        }
        const std::size_t n = reader->read_queued(out, kOutputWait);
        // Nothing comes until the driver wakes: the stream may cork.
        if (n == 0 && clock && clock->parked.load(std::memory_order_acquire))
            return device::kFeedIdle;
        return n;
    };
    std::optional<std::string> server_name;
    if (name) {
        auto sinks = device::list_sinks();
        if (!sinks) return util::err(sinks.error());
        for (const auto& s : sinks.value()) {
            // The name is compared with the description, exactly, and the first match wins; the
            // stream itself is opened by the server's own name.
            if (s.description == *name) {
                server_name = s.name;
                break;
            }
        }
        if (!server_name)
            return util::err(fmt::format("device de sortie introuvable : « {} »", *name));
    }
    // Without a name `server_name` is empty, which selects the system default.
    auto stream = device::OutputStream::open(server_name, feed, kOutputBatch);
    if (!stream) return util::err(stream.error());
    sink->stream_ = std::move(stream.value());
    dlog::info("[out] sortie locale : « {} »", name ? *name : std::string("défaut système"));
    return sink;
}

util::Result<std::unique_ptr<vban::VbanTx>> Player::start_vban(const vban::VbanConfig& config) {
    return vban::start(config, std::make_unique<BufReaderSource>(vban_buf_));
}

bool Player::is_vban() {
    return vban_ != nullptr;
}

// False tells the caller that no sender is running and nothing was changed; the volume setter
// works the same way.
bool Player::set_vban_rate(std::uint32_t rate) {
    if (!vban_) return false;
    vban_->set_rate(rate);
    return true;
}

bool Player::set_vban_volume(float volume) {
    if (!vban_) return false;
    vban_->set_volume(volume);
    return true;
}

// Opens the new output before it gives up the old one, so on an error the previous output remains
// in place. A held pause has already lost its queued samples by then. The playback chains are not
// touched.
util::Status Player::set_output(const vban::VbanConfig* vban, std::optional<std::string> device) {
    release_hold(false);
    if (vban) {
        auto tx = start_vban(*vban);
        if (!tx) return util::err(tx.error());
        vban_.reset();
        vban_ = std::move(tx.value());
        // The new hold is taken before the assignment releases an earlier one, so the count does
        // not drop to 0 in between when one sender replaces another.
        vban_hold_ = hold_clock();
        sink_.reset();
        reopen_.reset();
        dlog::info("[out] bascule → VBAN (flux entrant intact)");
        return {};
    }
    // If the requested device is already open, it is kept and only the sender is dropped. After
    // VBAN there is no sink, so even the same name is opened again.
    if (!sink_ || device != local_name_) {
        auto sink = open_local(device);
        if (!sink) return util::err(sink.error());
        sink.value()->attach(local_buf_, clock_);
        auto old = std::move(sink_);
        sink_ = std::move(sink.value());
        old.reset();
        local_name_ = std::move(device);
        reopen_.reset();
    }
    vban_.reset();
    vban_hold_.reset();
    dlog::info("[out] bascule → locale (flux entrant intact)");
    return {};
}

// Runs in three steps over several ticks: a failed stream starts one Reopener, each tick asks it
// for a result, and the new sink is installed once it is there. Until then the failed sink stays
// in sink_.
void Player::watch_output() {
    if (sink_ && !reopen_ && sink_->stream().failed()) {
        dlog::warn("[out] sortie locale perdue : {}", sink_->stream().failure());
        reopen_ = std::make_unique<Reopener>(local_name_);
    }
    if (!reopen_) return;
    auto sink = reopen_->take();
    if (!sink) return;
    reopen_.reset();
    // A pause held at the lost stream ends with it.
    if (held_) {
        held_ = false;
        clock_->hush.store(false, std::memory_order_release);
    }
    // The lost stream's writer kept draining the buffer meanwhile, so the new one starts
    // with what the driver renders now. One reader at a time: the old one goes first.
    sink_.reset();
    sink->attach(local_buf_, clock_);
    sink_ = std::move(sink);
    // A driver parked during the outage starts again and fills the new output's buffer.
    clock_->wake();
    dlog::info("[out] sortie locale rétablie");
}

// An active capture source takes precedence over the main chain. The ring pointer does not own
// anything, so callers use it at once and do not keep it across a load, a crossfade or a change of
// source.
Player::ActiveTap Player::active() const {
    if (source_) return {source_->ring.get(), source_->channels, source_->rate};
    return {main_ring_.get(), channels_, rate_};
}

}  // namespace player
