/*
 * Lists the sound server's devices and records from one of them. inventory runs three queries in
 * turn over a short-lived connection, whose callbacks fill a Query on the caller's stack while the
 * caller waits. CaptureStream::open connects, installs the callbacks and polls until the stream is
 * ready; from then on the main loop thread drives everything, passing samples to the data callback
 * and a later breakdown to the failure callback. Calls made from other threads hold the main loop
 * lock.
 */
#include "device/capture.h"

#include <atomic>
#include <thread>

#include "device/pa_connection.h"

namespace device {

namespace {

// A missing name or driver becomes an empty string, while a missing description stays unset so
// that callers can tell the difference.
Endpoint endpoint(const char* name, const char* description, const char* driver,
                  const pa_sample_spec& spec) {
    Endpoint e;
    e.name = name ? name : "";
    if (description) e.description = description;
    e.driver = driver ? driver : "";
    e.rate = spec.rate;
    e.channels = spec.channels;
    return e;
}

// What the query callbacks get as user data: the loop to signal and the result to fill. It must
// outlive the operations that point to it.
struct Query {
    pa_threaded_mainloop* ml;
    Inventory inv;
};

}  // namespace

util::Result<Inventory> inventory() {
    Connection c;
    if (auto st = c.connect(); !st) return util::err(st.error());
    Query q{c.ml(), {}};
    // Declared after the connection, so it unlocks before the connection's destructor stops the
    // loop, which must not happen with the lock held.
    Connection::Lock lock(c);
    auto on_server = [](pa_context*, const pa_server_info* i, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (i && i->default_sink_name) q->inv.default_sink = i->default_sink_name;
        if (i && i->default_source_name) q->inv.default_source = i->default_source_name;
        pa_threaded_mainloop_signal(q->ml, 0);
    };
    auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        // List callbacks run once per entry with eol at 0, then once more with a non-zero eol and
        // no entry to mark the end or an error.
        if (eol == 0 && i) {
            Endpoint e = endpoint(i->name, i->description, i->driver, i->sample_spec);
            e.monitor = i->monitor_source_name ? i->monitor_source_name : "";
            q->inv.sinks.push_back(std::move(e));
        }
        // This also wakes the waiter after each single entry; Connection::wait checks the
        // operation's state again and goes back to sleep.
        pa_threaded_mainloop_signal(q->ml, 0);
    };
    auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (eol == 0 && i) {
            Endpoint e = endpoint(i->name, i->description, i->driver, i->sample_spec);
            e.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
            q->inv.sources.push_back(std::move(e));
        }
        pa_threaded_mainloop_signal(q->ml, 0);
    };
    pa_operation* op = pa_context_get_server_info(c.ctx(), on_server, &q);
    if (!op) return util::err(c.error());
    c.wait(op);
    op = pa_context_get_sink_info_list(c.ctx(), on_sink, &q);
    if (!op) return util::err(c.error());
    c.wait(op);
    op = pa_context_get_source_info_list(c.ctx(), on_source, &q);
    if (!op) return util::err(c.error());
    c.wait(op);
    // The move is spelled out because a member of a local is not moved implicitly on return.
    return std::move(q.inv);
}

struct CaptureStream::Impl {
    Connection conn;
    pa_stream* stream = nullptr;
    Data data;
    Failed failed;
    // Kept at 1 or more, since on_read divides by it.
    std::size_t channels = 1;
    bool running = false;  // main loop thread: the stream reached READY once

    ~Impl() {
        // Without a stream the connection may have no main loop either, so there is nothing to
        // lock.
        if (!stream) return;
        Connection::Lock lock(conn);
        // The callbacks go first: disconnecting changes the stream's state, and on_state would
        // report that as a failure to an owner that is closing on purpose.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }

    // Main loop thread: hands every readable fragment over, skipping holes.
    static void on_read(pa_stream* s, size_t, void* ud) {
        auto* im = static_cast<Impl*>(ud);
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t n = 0;
            // A size of zero means an empty buffer, where nothing was peeked and nothing may be
            // dropped.
            if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
            if (bytes) {
                std::size_t samples = n / sizeof(float);
                // Cuts to whole frames: 961 samples of stereo become 960.
                samples -= samples % im->channels;
                im->data(std::span(static_cast<const float*>(bytes), samples));
            }
            // Holes must be dropped as well, or the next peek would return the same one. The drop
            // also ends the life of the memory behind the span, so the data callback must copy
            // what it wants to keep.
            pa_stream_drop(s);
        }
    }

    static void on_state(pa_stream* s, void* ud) {
        auto* im = static_cast<Impl*>(ud);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) im->running = true;
        // Until the stream has been ready once, open sees the bad state itself and returns the
        // error, so the callback stays silent.
        if (im->running && !PA_STREAM_IS_GOOD(st)) im->failed(im->conn.error());
        pa_threaded_mainloop_signal(im->conn.ml(), 0);
    }
};

CaptureStream::CaptureStream() : impl_(std::make_unique<Impl>()) {}
CaptureStream::~CaptureStream() = default;

util::Result<std::unique_ptr<CaptureStream>> CaptureStream::open(const std::string& source,
                                                                 std::uint32_t rate,
                                                                 std::uint8_t channels, Data data,
                                                                 Failed failed,
                                                                 std::chrono::milliseconds ready) {
    std::unique_ptr<CaptureStream> out(new CaptureStream());
    Impl& im = *out->impl_;
    // Both callbacks are in place before the stream exists, because the main loop thread may use
    // them as soon as the lock is let go.
    im.data = std::move(data);
    im.failed = std::move(failed);
    im.channels = channels ? channels : 1;
    if (auto st = im.conn.connect(); !st) return util::err(st.error());
    // Declared after out, so an early return unlocks before the stream object is destroyed and its
    // connection stops the loop.
    Connection::Lock lock(im.conn);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    // Refuses a zero channel count or rate, even though the divisor above was raised to 1.
    if (!pa_sample_spec_valid(&spec)) return util::err(pa_strerror(PA_ERR_INVALID));
    im.stream = pa_stream_new(im.conn.ctx(), "Kavri capture", &spec, nullptr);
    if (!im.stream) return util::err(im.conn.error());
    pa_stream_set_state_callback(im.stream, Impl::on_state, &im);
    pa_stream_set_read_callback(im.stream, Impl::on_read, &im);
    // The server's default fragment is about 2 s, far more than the capture ring holds.
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server; only fragsize is chosen here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Ten milliseconds at 48,000 Hz in stereo are 480 frames of 8 bytes, so 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(im.stream, source.c_str(), &attr, flags) < 0)
        return util::err(im.conn.error());
    // The time limit starts once the connection is up, so it covers only the start of the stream.
    const auto until = std::chrono::steady_clock::now() + ready;
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(im.stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) return util::err(im.conn.error());
        if (std::chrono::steady_clock::now() >= until)
            return util::err(pa_strerror(PA_ERR_TIMEOUT));
        // The state callback signals; the short sleep keeps the time-out honest meanwhile.
        pa_threaded_mainloop_unlock(im.conn.ml());
        // Sleeping with the lock held would keep the main loop thread from handling the very state
        // change awaited here.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(im.conn.ml());
    }
    return out;
}

}  // namespace device
