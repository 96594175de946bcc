/*
 * Runs a PulseAudio context on a background thread and lets other threads work with it
 * synchronously. connect() is called once, before anything else, and returns when the context is
 * ready or has failed. After that a caller takes a Lock, starts an operation and passes it to
 * wait(), which sleeps until a callback on the loop thread signals.
 */
#pragma once
// A PulseAudio context connected on its own threaded main loop: the handle every device
// call of this layer works through. Internal to src/device/.

#include <string>

#include <pulse/pulseaudio.h>

#include "util/result.h"
#include "util/thread_names.h"

namespace device {

// A connected context on its own threaded main loop.
class Connection {
  public:
    Connection() = default;
    // The loop stops first, so no callback can run while the context is released. Stopping joins
    // the thread, so the caller must not hold a Lock. The null checks cover a connect() that
    // failed halfway.
    ~Connection() {
        if (ml_) pa_threaded_mainloop_stop(ml_);
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (ml_) pa_threaded_mainloop_free(ml_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    util::Status connect() {
        ml_ = pa_threaded_mainloop_new();
        if (!ml_) return util::err("pa_threaded_mainloop_new");
        pa_threaded_mainloop_set_name(ml_, std::string(util::thread_name::kPulse).c_str());
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Kavri");
        if (!ctx_) return util::err("pa_context_new");
        // Set before connecting, so that no state change goes by without a signal.
        pa_context_set_state_callback(
            ctx_,
            [](pa_context*, void* ml) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
            },
            ml_);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return util::err(pa_strerror(pa_context_errno(ctx_)));
        }
        if (pa_threaded_mainloop_start(ml_) < 0) return util::err("pa_threaded_mainloop_start");
        // The loop already runs, so the state is read under the lock and before each wait; a
        // context that became ready earlier would send no further signal.
        Lock lock(*this);
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(st)) return util::err(pa_strerror(pa_context_errno(ctx_)));
            pa_threaded_mainloop_wait(ml_);
        }
    }

    struct Lock {
        // Needs the loop that connect() creates.
        explicit Lock(Connection& c) : ml(c.ml_) { pa_threaded_mainloop_lock(ml); }
        ~Lock() { pa_threaded_mainloop_unlock(ml); }
        pa_threaded_mainloop* ml;
    };

    // Waits (main loop locked) until the operation is done.
    void wait(pa_operation* op) {
        if (!op) return;
        // Signals also come for other reasons, so the state is checked after each wake-up. Waiting
        // releases the lock, which lets the callbacks run.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(ml_);
        // Gives up the caller's reference; op must not be used afterwards.
        pa_operation_unref(op);
    }

    pa_threaded_mainloop* ml() const { return ml_; }
    pa_context* ctx() const { return ctx_; }
    // Text of the context's latest error, so read it right after the call that failed.
    std::string error() const { return pa_strerror(pa_context_errno(ctx_)); }

  private:
    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
};

}  // namespace device
