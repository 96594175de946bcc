#pragma once
// A non-blocking front for a source whose reads may block (a decoder over a network
// stream): the thread "kavri-prefetch" keeps a ring of decoded samples filled, and read()
// only copies out of it, reporting NotReady when the ring runs dry.
//
// The ring has one writer (the prefetch thread) and one reader (the thread that plays the
// chain); its positions are atomics, nothing is locked.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/source.h"
#include "util/thread_names.h"

namespace audio {

class PrefetchSource final : public Source {
  public:
    // `capacity` in samples (rounded down to whole frames of the inner source); `thread_name`
    // names the filling thread.
    explicit PrefetchSource(SourcePtr inner, std::size_t capacity = 96000,
                            std::string_view thread_name = util::thread_name::kRadioDecode);
    // Stops the thread and waits for it: the inner source's blocking read must return
    // (a stream reader whose connection is closed returns at once).
    ~PrefetchSource() override;

    std::size_t read(std::span<float> out, ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }

    // Samples waiting in the ring.
    std::size_t buffered() const noexcept;

  private:
    void run();

    SourcePtr inner_;  // used only by the prefetch thread after construction
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::vector<float> ring_;
    std::atomic<std::uint64_t> written_{0};  // written by the prefetch thread
    std::atomic<std::uint64_t> taken_{0};    // written by the reader
    std::atomic<bool> ended_{false};         // the inner source has ended
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace audio
