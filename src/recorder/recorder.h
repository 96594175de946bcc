#pragma once
// The stream recorder: writes the bytes of the followed radio stream, still compressed, to
// one file per title. Files are created under "{stamp}-{title}_partial_.{ext}"; a file that
// turns out to hold a whole title loses "_partial_", one that ended in a stream failure gets
// "_error_" in its place.
//
// Several streams may be read at once (the one playing, openings in progress), all through
// the same recorder: only the stream named by follow() is written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/ogg_pages.h"
#include "util/byte_reader.h"
#include "util/result.h"

namespace recorder {

class Recorder {
  public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens the first file of a recording. While recording: the current file's path, or
    // "enregistrement déjà actif" when a failed rotation left none; nothing changes.
    util::Result<std::filesystem::path> start(const std::filesystem::path& folder,
                                              std::optional<std::string_view> title);
    // Stream-reading thread: appends the bytes when `stream` is the followed stream.
    void write(std::uint64_t stream, std::span<const std::uint8_t> bytes);
    // Stream-reading thread: appends one whole Ogg page of the followed stream. A file that
    // holds nothing yet gets `head`, the stream's header pages before this page, first.
    void write_page(std::uint64_t stream, std::span<const std::uint8_t> page,
                    std::span<const std::uint8_t> head);
    // Closes the current file (completion or error rename, see above) and opens the next one.
    // "inactif" when not recording.
    util::Result<std::filesystem::path> rotate(const std::filesystem::path& folder,
                                               std::optional<std::string_view> title,
                                               bool complete);
    // The current file will be closed under its error name.
    void mark_error();
    void stop();
    // Extension of the files opened from now on; an empty text is ignored.
    void set_ext(std::string_view ext);
    // From now on only `stream` is written, and its extension applies to the next file.
    void follow(std::uint64_t stream, std::string_view ext);

    std::chrono::nanoseconds elapsed() const;
    std::uint64_t bytes() const;
    bool active() const { return active_.load(std::memory_order_acquire); }
    std::optional<std::filesystem::path> current_path() const;

    // Replaces the date stamp of new file names (tests).
    void set_stamp_source(std::function<std::string()> stamp);

  private:
    util::Result<std::filesystem::path> open_file_locked(const std::filesystem::path& folder,
                                                         std::optional<std::string_view> title);
    void close_locked();
    // Once the current file is closed: removes it when nothing was written to it.
    bool drop_empty_locked();
    // False when the write failed (the recording is then over).
    bool write_locked(std::span<const std::uint8_t> bytes);

    std::atomic<bool> active_{false};  // read without the lock
    mutable std::mutex mu_;
    // Everything below is guarded by mu_.
    int fd_ = -1;
    std::string ext_ = "mp3";
    std::uint64_t followed_ = 0;
    std::vector<std::filesystem::path> files_;
    std::optional<std::filesystem::path> current_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::uint64_t bytes_ = 0;
    std::uint64_t file_bytes_ = 0;  // bytes in the current file
    bool first_ = false;
    bool errored_ = false;
    std::function<std::string()> stamp_;
};

using SharedRecorder = std::shared_ptr<Recorder>;

// A byte reader that hands every byte read through it to the recorder, tagged with its
// stream: whoever reads through it records exactly the bytes it consumes, in order. An Ogg
// stream (one that begins with "OggS") is handed over in whole pages, so that each file can
// begin at a page boundary behind the stream's header pages.
class Tee final : public util::ByteReader {
  public:
    Tee(util::ByteReaderPtr inner, SharedRecorder rec, std::uint64_t stream);
    ~Tee() override;
    util::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

  private:
    void hand_on(std::span<const std::uint8_t> bytes);

    util::ByteReaderPtr inner_;
    SharedRecorder rec_;
    std::uint64_t stream_;
    std::vector<std::uint8_t> first_;  // the stream's first bytes while its kind is unknown
    bool sniffed_ = false;
    std::unique_ptr<OggPager> ogg_;  // an Ogg stream's pages
};

}  // namespace recorder
