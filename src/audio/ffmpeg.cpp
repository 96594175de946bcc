/*
 * Opens containers through FFmpeg from memory, a file descriptor or a forward-only reader
 * callback, and selects and opens their audio stream. Each way of opening fills an Io with its
 * byte source, wraps it in an AVIOContext with matching callbacks and hands the result to
 * Input::open(), which attaches it to a format context and probes the streams. The callbacks keep
 * a raw pointer to the Io, so it must stay at one address and outlive the format context. Failures
 * come back as error results, and whatever was acquired by then is released by the destructors.
 */
#include "audio/ffmpeg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace audio::ff {

namespace {

// Starting size of the byte buffer; FFmpeg may replace the buffer later.
constexpr int kIoBufferSize = 64 * 1024;

// FFmpeg calls this when a demuxer wants to open another resource named by its input. Refusing
// confines a container to the bytes it was opened on.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

}  // namespace

std::string error_text(int err) {
    // Zeroed at the start, so the result is a terminated string whatever av_strerror() returns.
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Asks for no decoder, so it also finds a stream whose codec this FFmpeg build cannot decode;
// open_audio_stream() reports that case as an error.
util::Result<int> find_audio_stream(AVFormatContext* fmt) {
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx < 0) return util::err("aucune piste audio");
    return idx;
}

util::Result<AudioStream> open_audio_stream(AVFormatContext* fmt) {
    const AVCodec* codec = nullptr;
    int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // An audio stream without a decoder: named in the error.
    if (idx == AVERROR_DECODER_NOT_FOUND)
        idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx < 0) return util::err("aucune piste audio");
    AVStream* st = fmt->streams[idx];
    if (!codec) {
        return util::err(std::string("codec non supporté : ") +
                         avcodec_get_name(st->codecpar->codec_id));
    }
    // The demuxer can then leave out packets of the other streams, which would only be thrown away
    // after reading.
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (static_cast<int>(i) != idx) fmt->streams[i]->discard = AVDISCARD_ALL;
    }
    // The stream pointer belongs to fmt, so the result must not be used after the input is gone.
    AudioStream out{idx, st, CodecPtr(avcodec_alloc_context3(codec))};
    if (!out.codec) return util::err(error_text(AVERROR(ENOMEM)));
    int rc = avcodec_parameters_to_context(out.codec.get(), st->codecpar);
    if (rc >= 0) rc = avcodec_open2(out.codec.get(), codec, nullptr);
    if (rc < 0) return util::err("codec non supporté : " + error_text(rc));
    return out;
}

// Holds the byte source behind an AVIOContext: a memory view, a reader or a descriptor, depending
// on how it was opened. Memory and descriptor reads both advance pos, which starts at 0 and which
// the seek callbacks keep from going negative.
struct Input::Io {
    std::shared_ptr<const std::vector<std::uint8_t>> owner;
    std::span<const std::uint8_t> bytes;
    std::int64_t pos = 0;
    ByteReader reader;
    int fd = -1;
    std::int64_t size = -1;  // of the file behind fd; -1 when fstat failed
    AVIOContext* ctx = nullptr;

    ~Io() {
        if (ctx) {
            // The buffer is freed through the context because FFmpeg may have swapped it for
            // another since it was allocated; avio_context_free() does not free it.
            av_freep(&ctx->buffer);
            avio_context_free(&ctx);
        }
        if (fd >= 0) ::close(fd);
    }

    static int read_mem(void* opaque, std::uint8_t* buf, int size) {
        auto* io = static_cast<Io*>(opaque);
        const auto len = static_cast<std::int64_t>(io->bytes.size());
        // Also covers a position beyond the end, which seek_mem() accepts. With 100,000 bytes and
        // requests of 65,536, the reads return 65,536, then 34,464, then the end.
        if (io->pos >= len) return AVERROR_EOF;
        const auto n = static_cast<int>(std::min<std::int64_t>(size, len - io->pos));
        std::memcpy(buf, io->bytes.data() + io->pos, static_cast<std::size_t>(n));
        io->pos += n;
        return n;
    }
    static std::int64_t seek_mem(void* opaque, std::int64_t offset, int whence) {
        auto* io = static_cast<Io*>(opaque);
        const auto len = static_cast<std::int64_t>(io->bytes.size());
        // FFmpeg may add this flag to whence; it has to be removed for the switch to match.
        whence &= ~AVSEEK_FORCE;
        std::int64_t target;
        switch (whence) {
            case AVSEEK_SIZE:
                // A size query returns the length and leaves the position alone.
                return len;
            case SEEK_SET:
                target = offset;
                break;
            case SEEK_CUR:
                target = io->pos + offset;
                break;
            case SEEK_END:
                target = len + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        if (target < 0) return AVERROR(EINVAL);
        io->pos = target;
        return target;
    }
    static int read_stream(void* opaque, std::uint8_t* buf, int size) {
        auto* io = static_cast<Io*>(opaque);
        std::size_t n = 0;
        try {
            n = io->reader(std::span(buf, static_cast<std::size_t>(size)));
        } catch (...) {
            // An exception must not unwind through FFmpeg's C code, so it becomes an I/O error.
            return AVERROR(EIO);
        }
        // A reader that returns 0 bytes means the end of the stream; FFmpeg expects a code for
        // that, not 0.
        return n == 0 ? AVERROR_EOF : static_cast<int>(n);
    }
    static int read_fd(void* opaque, std::uint8_t* buf, int size) {
        auto* io = static_cast<Io*>(opaque);
        for (;;) {
            // pread() takes its offset from pos and leaves the descriptor's own file offset
            // unmoved.
            const ssize_t n = ::pread(io->fd, buf, static_cast<std::size_t>(size), io->pos);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            if (n == 0) return AVERROR_EOF;
            io->pos += n;
            return static_cast<int>(n);
        }
    }
    static std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
        auto* io = static_cast<Io*>(opaque);
        whence &= ~AVSEEK_FORCE;
        std::int64_t base;
        switch (whence) {
            case AVSEEK_SIZE:
                // With an unknown size, size queries and seeks from the end are refused, while the
                // other seeks still work.
                return io->size >= 0 ? io->size : AVERROR(ENOSYS);
            case SEEK_SET:
                base = 0;
                break;
            case SEEK_CUR:
                base = io->pos;
                break;
            case SEEK_END:
                if (io->size < 0) return AVERROR(ENOSYS);
                base = io->size;
                break;
            default:
                return AVERROR(EINVAL);
        }
        // The overflow test has to come first, because signed overflow in base + offset would be
        // undefined. A negative offset cannot overflow, since base is never negative.
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
        io->pos = base + offset;
        return io->pos;
    }
};

// The Io lives on the heap so that its address, held by the AVIO callbacks, stays the same when
// the Input is moved.
Input::Input() : io_(std::make_unique<Io>()) {}
Input::Input(Input&&) noexcept = default;
Input& Input::operator=(Input&&) noexcept = default;
Input::~Input() {
    fmt_.reset();  // the container first: it still points at the byte input
    io_.reset();
}

util::Result<Input> Input::open_memory(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    std::span<const std::uint8_t> view;
    // A null pointer gives an empty view, whose first read already reports the end.
    if (bytes) view = std::span(*bytes);
    auto in = open_view(view);
    // Moving the shared pointer leaves the vector in place, so the view stays valid; from here the
    // Input keeps the bytes alive.
    if (in) in->io_->owner = std::move(bytes);
    return in;
}

// Does not copy or own the bytes: the caller must keep them alive as long as the Input, as
// open_memory() does through owner.
util::Result<Input> Input::open_view(std::span<const std::uint8_t> bytes) {
    Input in;
    in.io_->bytes = bytes;
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (!buf) return util::err(error_text(AVERROR(ENOMEM)));
    in.io_->ctx = avio_alloc_context(buf, kIoBufferSize, 0, in.io_.get(), &Io::read_mem, nullptr,
                                     &Io::seek_mem);
    // Until a context exists nothing else owns the buffer, so it is freed by hand; afterwards
    // ~Io() does it.
    if (!in.io_->ctx) {
        av_free(buf);
        return util::err(error_text(AVERROR(ENOMEM)));
    }
    return open(std::move(in), nullptr, false);
}

util::Result<Input> Input::open_reader(ByteReader reader, const char* format) {
    Input in;
    in.io_->reader = std::move(reader);
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (!buf) return util::err(error_text(AVERROR(ENOMEM)));
    in.io_->ctx =
        avio_alloc_context(buf, kIoBufferSize, 0, in.io_.get(), &Io::read_stream, nullptr, nullptr);
    if (!in.io_->ctx) {
        av_free(buf);
        return util::err(error_text(AVERROR(ENOMEM)));
    }
    // There is no seek callback, so demuxers have to read this input strictly forward.
    in.io_->ctx->seekable = 0;
    const AVInputFormat* fmt = nullptr;
    // With no name given, fmt stays null and FFmpeg detects the container from its first bytes.
    if (format) {
        fmt = av_find_input_format(format);
        if (!fmt) return util::err(error_text(AVERROR_DEMUXER_NOT_FOUND));
    }
    return open(std::move(in), fmt, true);
}

util::Result<Input> Input::open_fd(int fd) {
    Input in;
    // Stored before anything can fail, so each error return below closes the descriptor through
    // ~Io().
    in.io_->fd = fd;
    struct stat st {};
    // Anything but a regular file keeps size at -1, as a failed fstat() does.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) in.io_->size = st.st_size;
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (!buf) return util::err(error_text(AVERROR(ENOMEM)));
    in.io_->ctx = avio_alloc_context(buf, kIoBufferSize, 0, in.io_.get(), &Io::read_fd, nullptr,
                                     &Io::seek_fd);
    if (!in.io_->ctx) {
        av_free(buf);
        return util::err(error_text(AVERROR(ENOMEM)));
    }
    return open(std::move(in), nullptr, false);
}

util::Result<Input> Input::open(Input in, const AVInputFormat* format, bool small_probe) {
    // FFmpeg's own messages would be written from the mixing thread: keep it silent.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return util::err(error_text(AVERROR(ENOMEM)));
    ctx->pb = in.io_->ctx;
    // Marks the byte input as the caller's, so that closing the container leaves it for ~Io() to
    // free.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = &refuse_nested_open;
    AVDictionary* opts = nullptr;
    // These options restrict which demuxers may handle the input and which protocols they may use.
    av_dict_set(&opts, "format_whitelist", kFormatAllowList, 0);
    av_dict_set(&opts, "protocol_whitelist", "none", 0);
    if (small_probe) {
        // Probing is limited to 32,768 bytes and 500,000 microseconds, half a second of stream, so
        // that a reader delivering in real time starts sooner.
        ctx->probesize = 32 * 1024;
        ctx->max_analyze_duration = 500'000;
    }
    int rc = avformat_open_input(&ctx, nullptr, format, &opts);
    av_dict_free(&opts);
    if (rc < 0) return util::err(error_text(rc));  // ctx is freed on failure
    // Ownership passes to the Input only after a successful open, since a failed one has already
    // freed the context.
    in.fmt_.reset(ctx);
    // Reads and decodes ahead as needed to fill in parameters the header lacks; the packets it
    // reads are kept for later av_read_frame() calls.
    rc = avformat_find_stream_info(ctx, nullptr);
    if (rc < 0) return util::err(error_text(rc));
    return in;
}

}  // namespace audio::ff
