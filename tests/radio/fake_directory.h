/*
 * Runs an HTTP server on its own thread so that directory requests get answers chosen by the test.
 * The constructor returns only once the server is running, and config() then gives a client its
 * address. Handlers added through on() note the time and target of a request before they answer
 * it. The noting happens on server threads while the test reads, so both take the same mutex.
 */
#pragma once
// A scripted station directory on 127.0.0.1 (cpp-httplib, port 0) with a request log.

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "radio/directory.h"

namespace test {

class FakeDirectory {
  public:
    FakeDirectory() {
        port_ = srv_.bind_to_any_port("127.0.0.1");
        th_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeDirectory() {
        // Stopping makes listen_after_bind return; without it the join would wait forever.
        srv_.stop();
        th_.join();
    }
    radio::DirectoryConfig config() const {
        radio::DirectoryConfig c;
        c.base = "http://127.0.0.1:" + std::to_string(port_);
        c.http = std::make_shared<radio::Client>(radio::Client{std::chrono::seconds(3)});
        return c;
    }
    void on(const std::string& path, httplib::Server::Handler h) {
        srv_.Get(path, [this, h](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu_);
                log_.push_back({std::chrono::steady_clock::now(), req.target});
            }
            h(req, res);
        });
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> log() {
        std::lock_guard lock(mu_);
        return log_;
    }

  private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread th_;
    std::mutex mu_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> log_;
};

}  // namespace test
