/*
 * Carries stream bytes from a downloader thread to a blocking reader through a queue bounded by
 * byte count. One mutex guards the queue's state, and writer and reader wait on the same condition
 * variable, so a change that may unblock either side notifies all waiters. StreamBuf pops one
 * chunk at a time and hands out its bytes, while StreamAbort ends the same queue from elsewhere.
 * Finishing is final: later pushes are refused, but chunks already queued can still be popped.
 */
#include "radio/queue.h"

#include <algorithm>
#include <cstring>

#include "dlog.h"
#include "util/debug_fmt.h"

namespace radio {

std::atomic<bool> SHUTDOWN{false};

void shutdown() {
    SHUTDOWN.store(true, std::memory_order_release);
}

namespace {
// shutdown() sets its flag without notifying any queue, so waits have to wake by themselves to see
// it.
constexpr auto kRecheck = std::chrono::milliseconds(100);

bool shutting_down() {
    return SHUTDOWN.load(std::memory_order_acquire);
}
}  // namespace

BoundedQueue::BoundedQueue(std::uint64_t capacity)
    : last_push_(std::chrono::steady_clock::now()),
      capacity_(std::clamp(capacity, kMinQueueCapacity, kMaxQueueCapacity)) {}

bool BoundedQueue::push(Chunk chunk) {
    if (chunk.bytes.size() > capacity_) {
        // Never happens with libcurl's 16 KiB pieces; split rather than wait forever.
        std::size_t at = 0;
        while (at < chunk.bytes.size()) {
            // With a capacity of 65,536, a chunk of 150,000 bytes goes in as 65,536, 65,536 and
            // 18,928.
            const std::size_t n = std::min<std::size_t>(capacity_, chunk.bytes.size() - at);
            Chunk part{
                chunk.generation, chunk.metaint,
                std::vector<std::uint8_t>(chunk.bytes.begin() + at, chunk.bytes.begin() + at + n)};
            // Pieces queued before a refusal stay queued.
            if (!push(std::move(part))) return false;
            at += n;
        }
        return true;
    }
    std::unique_lock lock(mu_);
    // The total may reach the capacity exactly: a chunk of 16,384 bytes against a capacity of
    // 65,536 waits until at most 49,152 are buffered.
    while (!done_ && !shutting_down() && buffered_ + chunk.bytes.size() > capacity_) {
        cv_.wait_for(lock, kRecheck);
    }
    if (done_ || shutting_down()) return false;
    // Counted before the move below, which takes the bytes out of the chunk.
    buffered_ += chunk.bytes.size();
    chunks_.push_back(std::move(chunk));
    last_push_ = std::chrono::steady_clock::now();
    lock.unlock();
    cv_.notify_all();
    return true;
}

std::uint64_t BoundedQueue::flush() {
    std::uint64_t n;
    {
        std::lock_guard lock(mu_);
        n = buffered_;
        chunks_.clear();
        buffered_ = 0;
    }
    cv_.notify_all();
    return n;
}

void BoundedQueue::finish(std::optional<std::string> error) {
    std::uint64_t buffered;
    {
        std::lock_guard lock(mu_);
        done_ = true;
        // Copied, not moved, because the log line below still prints it.
        if (error) error_ = error;
        buffered = buffered_;
    }
    cv_.notify_all();
    // The error given to this call, not the one the queue keeps from an earlier finish.
    dlog::info("[radio] file terminée ({} o en tampon, err={})", buffered, util::debug_opt(error));
}

util::Status BoundedQueue::wait_filled_timeout(std::uint64_t need,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
        // Tested before done_, so a stream that ended after delivering enough still counts as
        // filled.
        if (buffered_ >= need) return {};
        if (done_) {
            // The stored error is copied here and stays in place for pop to report.
            if (error_) return util::err(*error_);
            return util::err(
                fmt::format("flux terminé avant le tampon de démarrage ({} o)", buffered_));
        }
        if (shutting_down()) return util::err("fermeture de l'application");
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return util::err(fmt::format(
                "aucune donnée suffisante ({} o) après {} s — timeout de démarrage", buffered_,
                std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        }
        cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kRecheck));
    }
}

bool BoundedQueue::pop(Chunk& out, std::optional<std::string>& error) {
    std::unique_lock lock(mu_);
    // The end is looked at only once the queue is empty, so queued chunks come out first.
    while (chunks_.empty()) {
        if (done_ || shutting_down()) {
            error = std::move(error_);
            // A moved-from optional still holds a value; without the reset the next pop would
            // report a second error.
            error_.reset();
            return false;
        }
        cv_.wait_for(lock, kRecheck);
    }
    out = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= out.bytes.size();
    lock.unlock();
    cv_.notify_all();
    return true;
}

// Until the first push the time runs from construction, and a flush does not restart it.
std::uint64_t BoundedQueue::silent_secs() const {
    std::lock_guard lock(mu_);
    if (!chunks_.empty() || buffered_ != 0 || done_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - last_push_)
                                          .count());
}

bool BoundedQueue::done() const {
    std::lock_guard lock(mu_);
    return done_;
}

std::uint64_t BoundedQueue::buffered() const {
    std::lock_guard lock(mu_);
    return buffered_;
}

StreamBuf::StreamBuf(SharedQueue queue, std::shared_ptr<std::atomic<bool>> forced_end,
                     std::shared_ptr<std::atomic<std::uint64_t>> generation)
    : queue_(std::move(queue)),
      forced_end_(std::move(forced_end)),
      generation_(std::move(generation)) {}

StreamBuf::~StreamBuf() {
    if (queue_) queue_->finish();
}

bool StreamBuf::fill() {
    // Tested ahead of the pending bytes, so a forced end also cuts off what is already held here.
    if (forced_end_ && forced_end_->load(std::memory_order_acquire)) {
        dlog::info("[radio] lecture : EOF forcé (décodeur en panne)");
        return false;
    }
    // Bytes left from a connection the downloader has since replaced are dropped: the new
    // connection's counting starts at its own first byte.
    if (pending() > 0 && generation_ && generation_->load(std::memory_order_acquire) > gen_) {
        pos_ = pending_.size();
    }
    if (pending() > 0) return true;
    // pop hands its error over once; keeping it here lets later calls end without asking the queue
    // again.
    if (end_error_) {
        dlog::info("[radio] lecture : EOF (erreur : {})", *end_error_);
        return false;
    }
    Chunk c;
    std::optional<std::string> error;
    bool got;
    // Empty chunks are skipped, since read would return 0 for them and that means the end.
    while ((got = queue_->pop(c, error)) && c.bytes.empty()) {
    }
    if (!got) {
        if (error) {
            dlog::info("[radio] lecture : EOF (erreur file : {})", *error);
            end_error_ = std::move(error);
        } else {
            dlog::info("[radio] lecture : EOF (file terminée)");
        }
        return false;
    }
    pending_ = std::move(c.bytes);
    pos_ = 0;
    gen_ = c.generation;
    metaint_ = c.metaint;
    return true;
}

std::size_t StreamBuf::take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), pending());
    if (n > 0) std::memcpy(out.data(), pending_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::size_t StreamBuf::read(std::span<std::uint8_t> out) {
    // This 0 does not mean the end; it avoids blocking for bytes that have nowhere to go.
    if (out.empty()) return 0;
    if (!fill()) return 0;
    return take(out);
}

void StreamAbort::abort() const {
    if (queue_) queue_->finish();
}

void StreamAbort::hard_eof() const {
    // Set before finish, so a reader woken by the queue's end finds the flag at its next fill.
    if (forced_end_) forced_end_->store(true, std::memory_order_release);
    if (queue_) queue_->finish();
}

std::uint64_t StreamAbort::silent_secs() const {
    return queue_ ? queue_->silent_secs() : 0;
}

}  // namespace radio
