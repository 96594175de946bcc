#include "device/pulse.h"

#include <algorithm>
#include <mutex>

#include <pulse/pulseaudio.h>

#include "audio/chain_player.h"
#include "device/pa_connection.h"
#include "util/thread.h"
#include "util/thread_names.h"

namespace device {

namespace {

struct SinkQuery {
    pa_threaded_mainloop* ml;
    std::vector<DeviceInfo> sinks;
};

util::Result<std::vector<DeviceInfo>> query_sinks(Connection& c) {
    SinkQuery q{c.ml(), {}};
    Connection::Lock lock(c);
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* q = static_cast<SinkQuery*>(ud);
        if (eol == 0 && i) {
            q->sinks.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                i->monitor_source_name ? i->monitor_source_name : "",
                                i->sample_spec.rate, i->sample_spec.channels});
        }
        pa_threaded_mainloop_signal(q->ml, 0);
    };
    pa_operation* op = pa_context_get_sink_info_list(c.ctx(), cb, &q);
    if (!op) return util::err(c.error());
    c.wait(op);
    return std::move(q.sinks);
}

}  // namespace

util::Result<std::vector<DeviceInfo>> list_sinks() {
    Connection c;
    if (auto st = c.connect(); !st) return util::err(st.error());
    return query_sinks(c);
}

util::Result<std::optional<DeviceInfo>> default_sink() {
    Connection c;
    if (auto st = c.connect(); !st) return util::err(st.error());
    struct Q {
        pa_threaded_mainloop* ml;
        std::string name;
    } q{c.ml(), {}};
    {
        Connection::Lock lock(c);
        auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
            auto* q = static_cast<Q*>(ud);
            if (i && i->default_sink_name) q->name = i->default_sink_name;
            pa_threaded_mainloop_signal(q->ml, 0);
        };
        pa_operation* op = pa_context_get_server_info(c.ctx(), cb, &q);
        if (!op) return util::err(c.error());
        c.wait(op);
    }
    auto sinks = query_sinks(c);
    if (!sinks) return util::err(sinks.error());
    for (auto& s : sinks.value()) {
        if (s.name == q.name) return std::optional<DeviceInfo>(s);
    }
    return std::optional<DeviceInfo>();
}

struct OutputStream::Impl {
    Connection conn;
    pa_stream* stream = nullptr;
    mutable std::mutex failure_mutex;
    std::string failure;  // guarded by failure_mutex

    ~Impl() {
        if (stream) {
            Connection::Lock lock(conn);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    }
};

OutputStream::OutputStream() : impl_(std::make_unique<Impl>()) {}

OutputStream::~OutputStream() {
    stop_.store(true);
    if (impl_->conn.ml()) {
        Connection::Lock lock(impl_->conn);
        pa_threaded_mainloop_signal(impl_->conn.ml(), 0);
    }
    if (writer_.joinable()) writer_.join();
}

void OutputStream::fail(std::string text) {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(impl_->failure_mutex);
    impl_->failure = std::move(text);
}

std::string OutputStream::failure() const {
    std::lock_guard lock(impl_->failure_mutex);
    return impl_->failure;
}

util::Result<std::unique_ptr<OutputStream>> OutputStream::open(std::optional<std::string> sink,
                                                               Feed feed, std::size_t batch) {
    std::unique_ptr<OutputStream> out(new OutputStream());
    out->feed_ = std::move(feed);
    out->batch_ = std::max<std::size_t>(batch, 1);
    Impl& im = *out->impl_;
    if (auto st = im.conn.connect(); !st) return util::err(st.error());
    {
        Connection::Lock lock(im.conn);
        // The main loop's thread relays the server's write requests: it is an audio thread.
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(im.conn.ml()),
            [](pa_mainloop_api*, void*) { audio::raise_priority(); }, nullptr);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, audio::kMixRate, audio::kMixChannels};
        im.stream = pa_stream_new(im.conn.ctx(), "Kavri", &spec, nullptr);
        if (!im.stream) return util::err(im.conn.error());
        // A failure (the device gone, the server gone) is recorded at once, even while the
        // writer is idle.
        pa_stream_set_state_callback(
            im.stream,
            [](pa_stream* s, void* self) {
                auto* o = static_cast<OutputStream*>(self);
                if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && !o->stop_.load())
                    o->fail(o->impl_->conn.error());
                pa_threaded_mainloop_signal(o->impl_->conn.ml(), 0);
            },
            out.get());
        pa_stream_set_write_callback(
            im.stream,
            [](pa_stream*, size_t, void* ml) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
            },
            im.conn.ml());
        pa_stream_set_underflow_callback(
            im.stream,
            [](pa_stream*, void* self) {
                static_cast<OutputStream*>(self)->underruns_.fetch_add(1,
                                                                       std::memory_order_relaxed);
            },
            out.get());
        // 100 ms of latency in all, of which the server lets the device take its share
        // (ADJUST_LATENCY): a change is heard within about 90 ms. The driver no longer
        // decodes and runs at real-time priority, so the queue rides out the stalls of a
        // loaded machine; 200 ms doubled the reaction for no fewer underruns.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &spec));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        // A batching writer is asked for two blocks at a time at the least.
        attr.minreq = out->batch_ > 1 ? static_cast<std::uint32_t>(2 * kFeedBlock * sizeof(float))
                                      : static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(im.stream, sink ? sink->c_str() : nullptr, &attr, flags,
                                       nullptr, nullptr) < 0) {
            return util::err(im.conn.error());
        }
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(im.stream);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return util::err(im.conn.error());
            pa_threaded_mainloop_wait(im.conn.ml());
        }
    }
    OutputStream* self = out.get();
    try {
        out->writer_ = util::spawn(util::thread_name::kOutput, [self] { self->writer_run(); });
    } catch (const std::system_error& e) {
        return util::err(e.what());
    }
    return out;
}

void OutputStream::hold() {
    Impl& im = *impl_;
    Connection::Lock lock(im.conn);
    if (held() || failed()) return;
    // Corked while idle, the stream holds only the silence that preceded the cork.
    if (corked()) {
        if (pa_operation* op = pa_stream_flush(im.stream, nullptr, nullptr)) pa_operation_unref(op);
    } else if (pa_operation* op = pa_stream_cork(im.stream, 1, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
    corked_.store(true, std::memory_order_release);
    held_.store(true, std::memory_order_release);
}

void OutputStream::release(bool keep) {
    Impl& im = *impl_;
    Connection::Lock lock(im.conn);
    if (!held()) return;
    held_.store(false, std::memory_order_release);
    if (failed()) return;
    if (!keep) {
        drops_.fetch_add(1, std::memory_order_acq_rel);
        if (pa_operation* op = pa_stream_flush(im.stream, nullptr, nullptr)) pa_operation_unref(op);
    }
    if (pa_operation* op = pa_stream_cork(im.stream, 0, nullptr, nullptr)) pa_operation_unref(op);
    corked_.store(false, std::memory_order_release);
    pa_threaded_mainloop_signal(im.conn.ml(), 0);  // the writer may be waiting for room
}

// Takes blocks from the feed and hands them to the server as room appears. The feed may
// wait briefly; the main loop lock is never held while it does.
void OutputStream::writer_run() {
    audio::flush_denormals();
    audio::raise_priority();
    Impl& im = *impl_;
    std::vector<float> block(batch_ * kFeedBlock);
    const std::size_t frame = sizeof(float) * audio::kMixChannels;
    while (!stop_.load(std::memory_order_acquire)) {
        // While it plays, the writer sleeps until the server asks for a batch, then takes at
        // once all the blocks the feed queued meanwhile: one write and one wake-up of the
        // main loop per request rather than per block.
        std::size_t want = kFeedBlock;
        {
            Connection::Lock lock(im.conn);
            while (batch_ > 1 && !corked() && !stop_.load(std::memory_order_acquire) && !failed()) {
                if (!PA_STREAM_IS_GOOD(pa_stream_get_state(im.stream))) {
                    fail(im.conn.error());
                    break;
                }
                const std::size_t room = pa_stream_writable_size(im.stream);
                if (room == static_cast<std::size_t>(-1)) break;
                if (room >= kFeedBlock * sizeof(float)) {
                    want = std::min(room / sizeof(float) / kFeedBlock * kFeedBlock, block.size());
                    break;
                }
                pa_threaded_mainloop_wait(im.conn.ml());
            }
        }
        const std::size_t n = feed_(std::span<float>(block.data(), want));
        // After a failure the feed is still drained at its own pace, so nothing upstream
        // piles up.
        if (n == 0 || failed()) continue;
        Connection::Lock lock(im.conn);
        const std::uint64_t drops = drops_.load(std::memory_order_acquire);
        if (n == kFeedIdle) {
            if (!corked()) {
                if (pa_operation* op = pa_stream_cork(im.stream, 1, nullptr, nullptr))
                    pa_operation_unref(op);
                corked_.store(true, std::memory_order_release);
            }
            continue;
        }
        if (corked() && !held()) {
            // What the stream still holds is the silence that preceded the cork.
            if (pa_operation* op = pa_stream_flush(im.stream, nullptr, nullptr))
                pa_operation_unref(op);
            if (pa_operation* op = pa_stream_cork(im.stream, 0, nullptr, nullptr))
                pa_operation_unref(op);
            corked_.store(false, std::memory_order_release);
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = n * sizeof(float), off = 0;
        while (left > 0 && !stop_.load(std::memory_order_acquire)) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(im.stream))) {
                fail(im.conn.error());
                break;
            }
            // Held while a hold's samples were dropped: it goes with them.
            if (drops_.load(std::memory_order_acquire) != drops) break;
            std::size_t room = pa_stream_writable_size(im.stream);
            if (room != static_cast<std::size_t>(-1)) {
                room = std::min(room, left);
                room -= room % frame;
            }
            if (room == static_cast<std::size_t>(-1) || room == 0) {
                pa_threaded_mainloop_wait(im.conn.ml());
                continue;
            }
            pa_stream_write(im.stream, bytes + off, room, nullptr, 0, PA_SEEK_RELATIVE);
            off += room;
            left -= room;
        }
    }
}

}  // namespace device
