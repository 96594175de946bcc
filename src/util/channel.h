#pragma once
// Unbounded multi-producer multi-consumer channel with disconnect semantics: receivers learn
// when every sender is gone, senders learn when every receiver is gone. Used by the worker
// pools, the preload reader and every background task that reports to the UI thread. A
// channel may carry a notifier that every successful send calls after the value is queued
// (the UI's inboxes wake the frame loop with it).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;          // guarded by mu
    int senders = 0;              // guarded by mu
    int receivers = 0;            // guarded by mu
    void (*on_send)() = nullptr;  // set before the first send, never changed
};
}  // namespace detail

enum class RecvStatus { Ok, Empty, Disconnected };

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when every receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!s_) return false;
        {
            std::lock_guard lk(s_->mu);
            if (s_->receivers == 0) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->cv.notify_one();
        if (s_->on_send) s_->on_send();
        return true;
    }

    void reset() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lk(s_->mu);
            last = --s_->senders == 0;
        }
        if (last) s_->cv.notify_all();
        s_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(s_); }

  private:
    void add() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
    Receiver(const Receiver& o) : s_(o.s_) { add(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Receiver() { reset(); }

    // Never blocks.
    std::optional<T> try_recv(RecvStatus* status = nullptr) {
        if (!s_) {
            if (status) *status = RecvStatus::Disconnected;
            return std::nullopt;
        }
        std::lock_guard lk(s_->mu);
        return pop_locked(status);
    }

    // Blocks until a value arrives; nullopt once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        if (!s_) return std::nullopt;
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked(nullptr);
    }

    // Like recv, but gives up after the timeout (status Empty).
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout,
                              RecvStatus* status = nullptr) {
        if (!s_) {
            if (status) *status = RecvStatus::Disconnected;
            return std::nullopt;
        }
        std::unique_lock lk(s_->mu);
        s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked(status);
    }

    // The queued values are dropped outside the lock and the state is released only after
    // the unlock: dropping the last reference frees the mutex itself.
    void reset() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(s_->mu);
            if (--s_->receivers == 0) dropped.swap(s_->queue);
        }
        s_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(s_); }

  private:
    std::optional<T> pop_locked(RecvStatus* status) {
        if (s_->queue.empty()) {
            if (status) *status = s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
            return std::nullopt;
        }
        if (status) *status = RecvStatus::Ok;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    void add() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// on_send, when given, runs on the sending thread after each value is queued.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(void (*on_send)() = nullptr) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->on_send = on_send;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace util
