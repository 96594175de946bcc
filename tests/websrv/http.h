#pragma once
// A raw HTTP/1.1 client for the web server's tests: the request is sent as written (raw
// targets, any Host or Origin), the answer read as it arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace webtest {

struct Reply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;                                 // de-chunked
    bool chunked = false;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class Conn {
  public:
    explicit Conn(std::uint16_t port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return ok_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const std::string& s) {
        std::size_t at = 0;
        while (at < s.size()) {
            const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads what arrives within the timeout (at most max bytes); empty at the end.
    std::string read_some(std::chrono::milliseconds timeout, std::size_t max = 1 << 20) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
        std::string buf(max, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
            eof_ = true;
            return {};
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    bool eof() const { return eof_; }
    // Everything until the peer closes (or the timeout passes).
    std::string read_all(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::string out;
        while (!eof_ && std::chrono::steady_clock::now() < end) {
            out += read_some(std::chrono::milliseconds(100));
        }
        return out;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false;
};

// Splits a whole response into status, headers and (de-chunked) body.
inline Reply parse(const std::string& raw) {
    Reply r;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return r;
    r.status = std::atoi(raw.c_str() + 9);
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const auto eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        r.headers.emplace(name, value);
        at = eol + 2;
    }
    std::string body = raw.substr(end + 4);
    if (r.header("transfer-encoding") == "chunked") {
        r.chunked = true;
        std::string out;
        std::size_t p = 0;
        for (;;) {
            const auto eol = body.find("\r\n", p);
            if (eol == std::string::npos) break;
            const auto n = std::stoul(body.substr(p, eol - p), nullptr, 16);
            if (n == 0) break;
            out += body.substr(eol + 2, n);
            p = eol + 2 + n + 2;
        }
        body = out;
    }
    r.body = body;
    return r;
}

// A listening socket on 127.0.0.1:port, as another program holding the port; -1 when the port
// cannot be taken. Close it with ::close. Like most servers (and ours) it sets SO_REUSEADDR,
// so the closed connections of an earlier server on the port (60 s in TIME_WAIT) don't stop it.
inline int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a fresh connection, closed by the server after the answer.
inline Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& extra_headers = "", const std::string& host = "") {
    Conn c(port);
    if (!c.ok()) return {};
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    c.send(method + " " + target + " HTTP/1.1\r\nHost: " + h + "\r\n" + extra_headers +
           "Connection: close\r\n\r\n");
    return parse(c.read_all(std::chrono::seconds(60)));
}

inline Reply get(std::uint16_t port, const std::string& target,
                 const std::string& extra_headers = "") {
    return request(port, "GET", target, extra_headers);
}

// A query value escaped the way the browser's encodeURIComponent does.
inline std::string escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) ||
            std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace webtest
