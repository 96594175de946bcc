#pragma once
// Messages from background threads to the UI thread. An inbox is the receiving end of a
// channel whose every send wakes the frame loop (host::wake), so the work step takes a message
// in the frame that follows its send, even when nothing else would draw one; no sender wakes
// the loop by hand. The sending ends are plain util::Sender values: copies handed to pools,
// tasks and job threads wake as well. A send takes locks and allocates: never from the
// real-time audio thread.

#include <chrono>
#include <optional>
#include <utility>

#include "util/channel.h"

namespace host {
void wake();
}

namespace ui {

template <typename T>
class Inbox;

template <typename T>
std::pair<util::Sender<T>, Inbox<T>> inbox();

template <typename T>
class Inbox {
  public:
    Inbox() = default;  // receives nothing

    // Never blocks (the work step's drain).
    std::optional<T> try_recv(util::RecvStatus* status = nullptr) { return rx_.try_recv(status); }
    // Waits up to the timeout (for tests and tools, never on the UI thread's frame).
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return rx_.recv_for(timeout);
    }
    explicit operator bool() const { return static_cast<bool>(rx_); }

  private:
    friend std::pair<util::Sender<T>, Inbox<T>> inbox<T>();
    explicit Inbox(util::Receiver<T> rx) : rx_(std::move(rx)) {}
    util::Receiver<T> rx_;
};

template <typename T>
std::pair<util::Sender<T>, Inbox<T>> inbox() {
    auto [tx, rx] = util::channel<T>(&host::wake);
    return {std::move(tx), Inbox<T>(std::move(rx))};
}

}  // namespace ui
