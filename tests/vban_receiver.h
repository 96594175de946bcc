/*
 * Collects the datagrams a sender under test puts out, for checks on header, timing and audio. The
 * port is known only after binding, so the receiver is built first and its target string is then
 * given to the sender. Datagrams arriving between calls queue in the socket and are returned by a
 * later call. The tone measurement reads samples back out of the collected packets.
 */
#pragma once
// A VBAN receiver for tests: a UDP socket on a loopback address with a 4 MiB buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t counter = 0;
    std::chrono::steady_clock::time_point at;
    // Samples are 16-bit little-endian after a 28-byte header, left and right interleaved: i = 3
    // reads bytes 34 and 35. The packet must hold at least 30 + 2 * i bytes.
    std::int16_t sample(std::size_t i) const {
        return static_cast<std::int16_t>(bytes[28 + 2 * i] | (bytes[29 + 2 * i] << 8));
    }
};

class Receiver {
  public:
    // `host` is "127.x.y.z" or "::1"; the port is picked by the system.
    explicit Receiver(const std::string& host) : v6_(host.find(':') != std::string::npos) {
        fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // UDP drops datagrams that find the buffer full, so a large one covers the time a test is
        // not reading.
        const int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // Zeroing leaves the port at 0, which makes bind choose a free one; getsockname then reads
        // it back.
        sockaddr_storage ss{};
        socklen_t len;
        if (v6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, host.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) < 0)
            throw std::runtime_error("bind " + host);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        target_ =
            v6_ ? "[" + host + "]:" + std::to_string(port_) : host + ":" + std::to_string(port_);
    }
    ~Receiver() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    const std::string& target() const { return target_; }

    // Up to `n` packets, waiting at most `timeout` for each one.
    std::vector<Packet> receive(std::size_t n, std::chrono::milliseconds timeout) {
        std::vector<Packet> out;
        std::vector<std::uint8_t> buf(2048);
        // The timeout restarts for each packet, so 3 packets at 100 ms may take almost 300 ms. A
        // timeout or error returns what has arrived so far.
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
            const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
            if (got < 0) break;
            Packet pk;
            pk.at = std::chrono::steady_clock::now();
            pk.bytes.assign(buf.begin(), buf.begin() + got);
            // A shorter datagram is kept with counter 0. Bytes FE FF FF FF give 0xfffffffe.
            if (got >= 28)
                pk.counter = static_cast<std::uint32_t>(buf[24] | (buf[25] << 8) | (buf[26] << 16) |
                                                        (std::uint32_t(buf[27]) << 24));
            out.push_back(std::move(pk));
        }
        return out;
    }

  private:
    bool v6_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string target_;
};

// Amplitude of `freq` in the left channel of the packets from `skip` on (Goertzel).
inline double amplitude(const std::vector<Packet>& ps, std::size_t skip, double rate, double freq) {
    // Each packet used must hold 256 stereo frames; index 2 * j picks the left sample.
    const double w = 2 * std::numbers::pi * freq / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    for (std::size_t p = skip; p < ps.size(); ++p) {
        for (std::size_t j = 0; j < 256; ++j, ++n) {
            const double s0 = ps[p].sample(2 * j) / 32767.0 + c * s1 - s2;
            s2 = s1, s1 = s0;
        }
    }
    if (n == 0) return 0;
    // A tone of amplitude A gives a magnitude near A * n / 2, hence the factor 2 / n. The max
    // keeps rounding from putting a negative value under the root.
    return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(n);
}

}  // namespace test
