/*
 * Checks how a channel ends: when its shared state is freed, and what one end sees once the other
 * is gone. Probe supplies a state whose deleter records the freeing; the first test builds both
 * ends on it by hand and resets them in either order. The second goes through util::channel and
 * watches what send and try_recv return.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using State = util::detail::ChannelState<std::string>;

// A channel whose shared state records, when it is freed, whether its mutex was still held.
struct Probe {
    bool freed = false;
    bool freed_while_locked = false;

    // The deleter keeps a pointer to this Probe, so the Probe must outlive every owner of the
    // state.
    std::shared_ptr<State> make() {
        return std::shared_ptr<State>(new State, [this](State* s) {
            freed = true;
            if (s->mu.try_lock()) {
                // Released again before the delete below, as destroying a held mutex is undefined.
                s->mu.unlock();
            } else {
                freed_while_locked = true;
            }
            delete s;
        });
    }
};

// Whichever end goes last frees the state; it must have released the lock by then.
TEST(Channel, LastEndFreesTheStateUnlocked) {
    struct Case {
        const char* name;
        bool receiver_last;
        bool queued;
    };
    const Case cases[] = {
        {"receiver last, empty queue", true, false},
        {"receiver last, values queued", true, true},
        {"sender last", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        {
            auto state = probe.make();
            util::Sender<std::string> tx(state);
            util::Receiver<std::string> rx(state);
            // Leaves the two ends as the owners; otherwise this pointer would keep the state alive
            // past both resets.
            state.reset();
            if (c.queued) {
                ASSERT_TRUE(tx.send("a"));
                ASSERT_TRUE(tx.send("b"));
            }
            if (c.receiver_last) {
                tx.reset();
                rx.reset();
            } else {
                rx.reset();
                tx.reset();
            }
        }
        EXPECT_TRUE(probe.freed);
        EXPECT_FALSE(probe.freed_while_locked);
    }
}

TEST(Channel, DisconnectIsSeenFromBothEnds) {
    auto [tx, rx] = util::channel<int>();
    ASSERT_TRUE(tx.send(1));
    // The value already queued is still delivered; Disconnected shows only once the queue is
    // empty.
    tx.reset();
    util::RecvStatus st{};
    EXPECT_EQ(rx.try_recv(&st), 1);
    EXPECT_EQ(st, util::RecvStatus::Ok);
    EXPECT_FALSE(rx.try_recv(&st));
    EXPECT_EQ(st, util::RecvStatus::Disconnected);

    auto [tx2, rx2] = util::channel<int>();
    rx2.reset();
    EXPECT_FALSE(tx2.send(2));
}

}  // namespace
