#pragma once
// Reading the tags of a scan's files ahead of the thread that writes them (folder scans only).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library.h"

namespace library {

// The tags of files 0..n-1 read ahead of their consumer, chunk by chunk: tag_threads(processors,
// n) threads at a low priority take the next index from a shared counter, at most `ahead`
// chunks past the one the consumer has not taken yet, so the consumer's work on one chunk
// overlaps the reading of the next ones. With no thread (one processor, or none could be
// started) the consumer's own thread reads. Destroying it stops the readers.
class TagReadAhead {
  public:
    using PathOf = std::function<const std::string&(size_t)>;
    TagReadAhead(size_t n, PathOf path_of, std::optional<unsigned> processors, TagReader read,
                 size_t chunk, size_t ahead);
    ~TagReadAhead();
    TagReadAhead(const TagReadAhead&) = delete;
    TagReadAhead& operator=(const TagReadAhead&) = delete;

    // The tags of the next chunk (the last one may be shorter), in input order; waits for them.
    std::vector<std::optional<loudness::TagsMeta>> next();

  private:
    struct Slot {
        std::vector<std::optional<loudness::TagsMeta>> tags;
        size_t done = 0;  // guarded by mu_
    };
    void run();
    bool read_one(size_t i);
    size_t chunk_size(size_t c) const { return std::min(chunk_, n_ - c * chunk_); }

    const size_t n_;
    const PathOf path_of_;
    const TagReader read_;
    const size_t chunk_;
    const size_t ahead_;
    std::vector<Slot> slots_;  // chunk c in slot c % ahead_
    std::atomic<size_t> next_{0};
    std::mutex mu_;
    std::condition_variable space_, ready_;
    size_t taken_ = 0;     // chunks given to the consumer; guarded by mu_
    bool stop_ = false;    // guarded by mu_
    bool helper_ = false;  // the consumer reads too
    std::vector<std::thread> threads_;
};

}  // namespace library
