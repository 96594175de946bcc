/*
 * Forwards wake-ups to one registered target, with one mutex serialising registration and calls.
 */
#include "host/wake.h"

#include <mutex>

#include "host/host.h"

namespace host {
namespace {

std::mutex g_mu;
detail::WakeTarget* g_target = nullptr;  // guarded by g_mu

}  // namespace

namespace detail {

WakeTarget* set_wake_target(WakeTarget* t) {
    std::lock_guard lock(g_mu);
    WakeTarget* old = g_target;
    g_target = t;
    return old;
}

void restore_wake_target(WakeTarget* t, WakeTarget* previous) {
    std::lock_guard lock(g_mu);
    if (g_target == t) g_target = previous;
}

}  // namespace detail

void wake() {
    // Held through woken(), so replacing the target waits for a running call to end.
    std::lock_guard lock(g_mu);
    if (g_target) g_target->woken();
}

}  // namespace host
