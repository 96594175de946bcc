/*
 * Plays scripted radio connections over loopback TCP and records what was sent and when. One
 * thread accepts connections, adds an entry for each to the per-connection lists and starts a
 * worker, which picks its script by connection index. The worker reads the request, sends the
 * head, then sends audio in pieces with metadata blocks in between, paced, cut or stalled as the
 * script says. Scripts and records are shared under one mutex, and the waiting loops check a stop
 * flag so that the destructor can join the threads.
 */
#include "radio/stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test {

// The first byte is the length in units of 16, rounded up, and NULs fill the rest. "A - B" makes
// 20 bytes of text, so 2 units and 33 bytes in all. An empty title gives a lone zero byte. Titles
// must stay within 4065 bytes, because the length byte holds at most 255.
std::string icy_block(const std::string& title) {
    if (title.empty()) return std::string(1, '\0');
    std::string text = "StreamTitle='" + title + "';";
    const std::size_t blocks = (text.size() + 15) / 16;
    text.resize(blocks * 16, '\0');
    return std::string(1, static_cast<char>(blocks)) + text;
}

// Block numbers passed to title_at start at blocks_from. metaint must not be 0, or the loop would
// not advance.
std::string icy_interleave(const std::string& audio, std::size_t metaint,
                           const std::function<std::string(std::size_t)>& title_at,
                           std::size_t blocks_from) {
    std::string out;
    std::size_t block = blocks_from;
    for (std::size_t at = 0; at < audio.size(); at += metaint) {
        out += audio.substr(at, metaint);
        // Only a full interval is followed by a block: 1000 bytes at 512 give one block, then 488
        // bytes without one.
        if (at + metaint <= audio.size()) out += icy_block(title_at ? title_at(block) : "");
        ++block;
    }
    return out;
}

StreamServer::StreamServer(std::vector<ConnScript> scripts) : scripts_(std::move(scripts)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below finds out which.
    a.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("stream server: bind");
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is known.
    acceptor_ = std::thread([this] { accept_loop(); });
}

StreamServer::~StreamServer() {
    // Set before the shutdown wakes the acceptor, so that it finds the flag and returns.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined before the workers are collected, so that no new one can be added afterwards.
    acceptor_.join();
    close(listen_fd_);
    std::vector<std::thread> w;
    {
        std::lock_guard lock(mu_);
        // The threads are moved out under the lock but joined without it, since a worker needs the
        // same mutex to record its close.
        w.swap(workers_);
    }
    for (auto& t : w)
        t.join();
}

std::string StreamServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Applies to connections whose worker has not copied its script yet. The index keeps counting from
// the server's first connection: after two of them, the next uses entry 2, or the last one if the
// list is shorter.
void StreamServer::set_scripts(std::vector<ConnScript> scripts) {
    std::lock_guard lock(mu_);
    scripts_ = std::move(scripts);
}

void StreamServer::accept_loop() {
    for (;;) {
        // The 50 ms limit lets the loop look at stop_ even when nobody connects.
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) < 0 && errno != EINTR) return;
        if (stop_) return;
        if (!(p.revents & POLLIN)) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stop_) return;
            continue;
        }
        // Held until the worker is started, so the lists grow together and the worker finds its
        // own entries at index.
        std::lock_guard lock(mu_);
        const std::size_t index = accepts_.size();
        accepts_.push_back(std::chrono::steady_clock::now());
        closes_.emplace_back();
        sent_.emplace_back();
        requests_.emplace_back();
        marks_.emplace_back();
        last_sends_.emplace_back();
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void StreamServer::serve(int fd, std::size_t index) {
    ConnScript s;
    {
        std::lock_guard lock(mu_);
        // Connections beyond the list repeat the last script, so there must be at least one. The
        // copy lets the worker run without the lock.
        s = scripts_[std::min(index, scripts_.size() - 1)];
    }
    // Read the request head.
    std::string req;
    char buf[2048];
    // The head may arrive in several parts, so reading goes on until the blank line. If the client
    // closes first, what came so far is recorded.
    while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mu_);
        requests_[index] = req;
    }
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE would end the test process.
    auto send_all = [&](const std::string& b) {
        std::size_t at = 0;
        while (at < b.size() && !stop_) {
            const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return at == b.size();
    };
    // The time is taken after the close. Until then the entry keeps its default value.
    auto finish = [&] {
        close(fd);
        std::lock_guard lock(mu_);
        closes_[index] = std::chrono::steady_clock::now();
    };
    // Stays silent until the client hangs up, seen as a recv of 0 or less, or the server stops.
    if (s.stall_before_headers) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        finish();
        return;
    }
    std::string head = s.status + "\r\n";
    for (const auto& h : s.headers)
        head += h + "\r\n";
    if (s.metaint) head += "icy-metaint: " + std::to_string(*s.metaint) + "\r\n";
    head += "\r\n";
    if (!send_all(head)) return finish();
    if (s.pause_after_headers.count() > 0) std::this_thread::sleep_for(s.pause_after_headers);

    auto t0 = std::chrono::steady_clock::now();
    // Counts audio and metadata but not the head; burst, close_after and mark_at are all measured
    // against it.
    std::size_t wire_sent = 0;
    bool burst_done = s.burst == 0;
    std::size_t audio_pos = 0;    // within the audio of this round
    std::size_t since_block = 0;  // audio bytes since the last block
    std::size_t block = 0;
    bool more = !s.audio.empty();
    while (more && !stop_) {
        // Build the next piece of wire bytes.
        std::string piece;
        std::string audio_part;
        // A burst ends on a piece boundary.
        const std::size_t piece_size =
            wire_sent < s.burst ? std::min(s.piece, s.burst - wire_sent) : s.piece;
        // A metadata block can take the piece past piece_size. The condition then ends the loop,
        // so the subtraction below cannot wrap around.
        while (piece.size() < piece_size) {
            if (audio_pos == s.audio.size()) {
                if (!s.loop) {
                    more = false;
                    break;
                }
                // Only the audio position restarts. since_block and block carry on, so the
                // intervals stay regular across the seam.
                audio_pos = 0;
            }
            std::size_t n = std::min(piece_size - piece.size(), s.audio.size() - audio_pos);
            // Stops exactly at the interval's end: with 8000 and 7500 already sent, at most 500
            // bytes are added before the block.
            if (s.metaint) n = std::min(n, *s.metaint - since_block);
            piece += s.audio.substr(audio_pos, n);
            audio_part += s.audio.substr(audio_pos, n);
            audio_pos += n;
            since_block += n;
            if (s.metaint && since_block == *s.metaint) {
                piece += icy_block(s.title_at ? s.title_at(block) : "");
                ++block;
                since_block = 0;
            }
        }
        // Happens when the audio ended exactly with the previous piece.
        if (piece.empty()) break;
        if (s.close_after && wire_sent + piece.size() >= *s.close_after) {
            // wire_sent is not above the limit here: with a limit of 120000 and 119500 sent, 500
            // bytes of this piece remain.
            const std::size_t keep = *s.close_after - wire_sent;
            piece.resize(keep);
            more = false;
            audio_part.clear();  // not tracked exactly past the cut
        }
        // Each piece waits until the bytes before it are due: at 100000 per second, with 50000
        // sent, that is 0.5 s after t0. The burst itself goes out unpaced.
        if (s.bytes_per_sec > 0 && wire_sent >= s.burst) {
            const auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(wire_sent / s.bytes_per_sec));
            while (std::chrono::steady_clock::now() < due && !stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!send_all(piece)) break;
        // Taken before any lock or pause, so the recorded times are not delayed by them.
        const auto sent_at = std::chrono::steady_clock::now();
        // True for just the one piece that reaches or crosses the mark.
        if (s.mark_at && wire_sent < *s.mark_at && wire_sent + piece.size() >= *s.mark_at) {
            std::lock_guard lock(mu_);
            marks_[index] = sent_at;
        }
        wire_sent += piece.size();
        if (!burst_done && wire_sent >= s.burst) {
            burst_done = true;
            {
                std::lock_guard lock(mu_);
                bursts_.push_back(std::chrono::steady_clock::now());
            }
            // Slept after the lock is released, so that accessors and other connections are not
            // held up.
            std::this_thread::sleep_for(s.pause_after_burst);
            // Pacing goes on from here as if the burst had been paced.
            if (s.bytes_per_sec > 0)
                t0 = std::chrono::steady_clock::now() -
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(wire_sent / s.bytes_per_sec));
        }
        std::lock_guard lock(mu_);
        // Added only after the piece was sent, and without the metadata, so it can be compared
        // with decoded audio.
        sent_[index] += audio_part;
        last_sends_[index] = sent_at;
    }
    // Keeps the connection open without data after the last byte; otherwise the client would see
    // it close.
    if (s.stall_at_end) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
    }
    finish();
}

std::vector<std::chrono::steady_clock::time_point> StreamServer::accepts() const {
    std::lock_guard lock(mu_);
    return accepts_;
}
// A connection that is still open shows the default time point.
std::vector<std::chrono::steady_clock::time_point> StreamServer::closes() const {
    std::lock_guard lock(mu_);
    return closes_;
}
std::size_t StreamServer::connections() const {
    std::lock_guard lock(mu_);
    return accepts_.size();
}
std::vector<std::string> StreamServer::sent_audio() const {
    std::lock_guard lock(mu_);
    return sent_;
}
// In the order the bursts ended, with no entry for a connection without one, so positions need not
// match connection indexes.
std::vector<std::chrono::steady_clock::time_point> StreamServer::burst_times() const {
    std::lock_guard lock(mu_);
    return bursts_;
}
// The entry keeps its default time point if the mark was not reached.
std::vector<std::chrono::steady_clock::time_point> StreamServer::marks() const {
    std::lock_guard lock(mu_);
    return marks_;
}
std::vector<std::chrono::steady_clock::time_point> StreamServer::last_sends() const {
    std::lock_guard lock(mu_);
    return last_sends_;
}
std::vector<std::string> StreamServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

}  // namespace test
