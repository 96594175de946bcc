#pragma once
// A scripted radio server on 127.0.0.1 (raw sockets, port 0) for the stream tests: each
// connection plays the next script (the last one repeats): a status line, headers, then a
// body sent at full speed or paced, with ICY blocks every N audio bytes, closed after N
// bytes, or stalled. It logs when each connection was accepted and the bytes it sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct ConnScript {
    std::string status = "HTTP/1.0 200 OK";
    std::vector<std::string> headers;  // "Name: value"
    std::string audio;                 // the body's audio bytes
    // ICY: a block after every `metaint` audio bytes; title_at(block index) gives its title
    // (empty: a zero length byte). Adds the "icy-metaint" header.
    std::optional<std::size_t> metaint;
    std::function<std::string(std::size_t)> title_at;
    double bytes_per_sec = 0;                // 0: full speed
    bool loop = false;                       // repeat the audio forever
    std::optional<std::size_t> close_after;  // wire bytes of the body
    bool stall_before_headers = false;       // accept, then say nothing
    bool stall_at_end = false;               // keep the connection open after the body
    std::size_t piece = 4096;                // bytes per send
    std::chrono::milliseconds pause_after_headers{0};
    // The first `burst` wire bytes of the body go at full speed, then the server waits
    // `pause_after_burst` before the rest (paced from then on).
    std::size_t burst = 0;
    std::chrono::milliseconds pause_after_burst{0};
    // When set, the time the body's wire bytes first reach this count is logged (marks()).
    std::optional<std::size_t> mark_at;
};

// The wire bytes of `audio` with ICY blocks every `metaint` bytes.
std::string icy_interleave(const std::string& audio, std::size_t metaint,
                           const std::function<std::string(std::size_t)>& title_at,
                           std::size_t blocks_from = 0);
// One ICY block for a title (length byte included).
std::string icy_block(const std::string& title);

class StreamServer {
  public:
    explicit StreamServer(std::vector<ConnScript> scripts);
    ~StreamServer();
    int port() const { return port_; }
    std::string url(const std::string& path = "/stream") const;

    std::vector<std::chrono::steady_clock::time_point> accepts() const;
    std::vector<std::chrono::steady_clock::time_point> closes() const;
    std::size_t connections() const;
    // The audio bytes (metadata excluded) each connection has sent so far.
    std::vector<std::string> sent_audio() const;
    std::vector<std::string> requests() const;
    // When each connection had sent its burst.
    std::vector<std::chrono::steady_clock::time_point> burst_times() const;
    // Per connection: when its body reached the script's `mark_at` bytes (a default time
    // point until it has), and when it last sent a piece of its body.
    std::vector<std::chrono::steady_clock::time_point> marks() const;
    std::vector<std::chrono::steady_clock::time_point> last_sends() const;
    // Makes every later connection use this script.
    void set_scripts(std::vector<ConnScript> scripts);

  private:
    void accept_loop();
    void serve(int fd, std::size_t index);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<ConnScript> scripts_;  // guarded by mu_
    std::vector<std::chrono::steady_clock::time_point> accepts_;
    std::vector<std::chrono::steady_clock::time_point> closes_;
    std::vector<std::string> sent_;
    std::vector<std::string> requests_;
    std::vector<std::chrono::steady_clock::time_point> bursts_;
    std::vector<std::chrono::steady_clock::time_point> marks_;
    std::vector<std::chrono::steady_clock::time_point> last_sends_;
    std::vector<std::thread> workers_;
};

}  // namespace test
