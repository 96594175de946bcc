// The web server against clients that send too much, too slowly or nothing at all: each is
// refused or closed within its limits, and a normal request is answered meanwhile.

#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include "websrv.h"
#include "websrv/http.h"
#include "websrv/server_state.h"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// Whether the server has closed the connection.
bool closed_by_server(webtest::Conn& c) {
    c.read_some(0ms, 1);
    return c.eof();
}

class WebLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = websrv::start(nullptr, nullptr);
        ASSERT_TRUE(s) << s.error();
        server.emplace(std::move(s.value()));
        port = server->port;
        host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    std::unique_ptr<webtest::Conn> connect() {
        auto c = std::make_unique<webtest::Conn>(port);
        EXPECT_TRUE(c->ok());
        return c;
    }
    // Sends `head`, then pieces from `next` until the server answers (or `cap` bytes are
    // sent); returns the answer and, in `sent`, how much was sent.
    webtest::Reply flood(const std::string& head, const std::function<std::string()>& next,
                         std::size_t& sent, std::size_t cap = std::size_t{1} << 30) {
        webtest::Conn c(port);
        sent = 0;
        c.send(head);
        std::string raw;
        while (sent < cap) {
            raw = c.read_some(0ms);
            if (!raw.empty() || c.eof()) break;
            const std::string piece = next();
            if (!c.send(piece)) break;
            sent += piece.size();
        }
        raw += c.read_all(60s);
        return webtest::parse(raw);
    }

    std::optional<websrv::Server> server;
    std::uint16_t port = 0;
    std::string host;
};

TEST_F(WebLimits, RequestsFramedAndRefusedBySize) {
    const std::string fields = [] {
        std::string s;
        for (int i = 0; i < websrv::kMaxHeaderFields - 2; ++i)  // beside Host and Connection
            s += "X-F" + std::to_string(i) + ": v\r\n";
        return s;
    }();
    const std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
    std::string over_body;  // 65 chunks of 1 KiB
    for (int i = 0; i < 65; ++i)
        over_body += chunk;
    const std::string wide = std::string(400, 'w');
    std::string wide_fields;  // under the count, over the bytes
    for (int i = 0; i < 90; ++i)
        wide_fields += "X-W" + std::to_string(i) + ": " + wide + "\r\n";
    struct Case {
        std::string name, raw;
        int status;
    };
    const Case cases[] = {
        {"100 header fields", "GET / HTTP/1.1\r\n" + host + fields + "Connection: close\r\n\r\n",
         200},
        {"101 header fields",
         "GET / HTTP/1.1\r\n" + host + fields + "X-1: v\r\nConnection: close\r\n\r\n", 431},
        {"head over 32 KiB", "GET / HTTP/1.1\r\n" + host + wide_fields + "\r\n", 431},
        {"request line over 32 KiB", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"chunked body within the cap",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
             chunk + chunk + "0\r\n\r\n",
         200},
        {"chunked body over the cap",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + over_body, 413},
        {"one chunk declared over the cap",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n20000000\r\n", 413},
        {"chunk size unreadable",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk data longer than its size",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
        {"unknown transfer coding",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {"two different lengths",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length that is not a number", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n",
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        webtest::Conn conn(port);
        conn.send(c.raw);
        const auto r = webtest::parse(conn.read_all(60s));
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(r.header("connection"), "close");
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        }
    }

    // Requests sent one behind the other on a connection are each answered, in order.
    webtest::Conn conn(port);
    const std::string get = "GET /api/playlist HTTP/1.1\r\n" + host + "\r\n";
    conn.send(get + "POST / HTTP/1.1\r\n" + host +
              "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get +
              "GET /nothing HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    const std::string all = conn.read_all(60s);
    std::vector<int> statuses;
    for (auto at = all.find("HTTP/1.1 "); at != std::string::npos;
         at = all.find("HTTP/1.1 ", at + 1))
        statuses.push_back(std::atoi(all.c_str() + at + 9));
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 404}));
}

// Bodies and heads that never end are refused once over their cap; the server stops reading
// long before the client stops sending.
TEST_F(WebLimits, EndlessBodiesAndHeadsAreCutShort) {
    std::size_t sent = 0;
    int n = 0;
    const auto headers = flood(
        "GET / HTTP/1.1\r\n" + host,
        [&] {
            std::string s;
            for (int i = 0; i < 1000; ++i)
                s += "X-" + std::to_string(n++) + ": v\r\n";
            return s;
        },
        sent, 2'000'000 * 12);
    EXPECT_EQ(headers.status, 431);

    const std::string piece = "4000\r\n" + std::string(16384, 'b') + "\r\n";
    const auto body = flood(
        "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", [&] { return piece; },
        sent, 512u << 20);
    EXPECT_EQ(body.status, 413);
    EXPECT_LT(sent, 64u << 20);

    // The server still answers.
    EXPECT_EQ(webtest::get(port, "/api/playlist").status, 200);
}

// Clients that send nothing, or a head a byte at a time, hold no request thread: a normal
// request is answered while every one of them is still connected.
TEST_F(WebLimits, SlowClientsDoNotHoldOthersBack) {
    std::vector<std::unique_ptr<webtest::Conn>> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(connect());
        if (i % 2) slow.back()->send("GET / HTTP/1.1\r\n" + host + "X-Slow: ");
    }
    const auto r = webtest::get(port, "/api/playlist");
    EXPECT_EQ(r.status, 200);
    int still = 0;
    for (auto& c : slow)
        still += closed_by_server(*c) ? 0 : 1;
    EXPECT_EQ(still, 100);
}

// A head that keeps coming a byte at a time is closed all the same, and so is a connection
// that stays idle after its answer.
TEST_F(WebLimits, SlowHeadsAndIdleConnectionsAreClosed) {
    auto trickle = connect();
    trickle->send("GET / HTTP/1.1\r\n" + host + "X-Slow: ");
    auto idle = connect();
    idle->send("GET / HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_NE(idle->read_some(60s).find("200 OK"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        trickle->send("a");
        return closed_by_server(*trickle);
    }));
    EXPECT_TRUE(eventually([&] { return closed_by_server(*idle); }));
    EXPECT_TRUE(closed_by_server(*trickle));
}

// Over the cap of connections from one address, the ones that have waited longest make room:
// a newcomer is served at once, the oldest are closed and no more than the cap are held.
TEST_F(WebLimits, ConnectionsPerAddressAreCapped) {
    std::vector<std::unique_ptr<webtest::Conn>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(connect());
        slow.back()->send("G");
    }
    EXPECT_EQ(webtest::get(port, "/api/playlist").status, 200);
    int held = 0;
    for (auto& c : slow)
        held += closed_by_server(*c) ? 0 : 1;
    EXPECT_LE(held, websrv::kMaxConnsPerAddress);
    // (Far from the time-outs, which would close them all.)
    EXPECT_GE(held, websrv::kMaxConnsPerAddress / 2);
    EXPECT_TRUE(closed_by_server(*slow.front()));
    EXPECT_FALSE(closed_by_server(*slow.back()));
}

}  // namespace
