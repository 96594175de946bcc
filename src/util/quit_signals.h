#pragma once
// SIGTERM and SIGINT as a request to quit. The handler does only what is safe in a signal
// handler: it sets a flag and writes one byte to a pipe. A thread of its own reads the pipe
// and calls the given function, where the program may do anything (wake its loop).

#include <functional>
#include <thread>

namespace util {

class QuitSignals {
  public:
    // Installs the handler for SIGTERM and SIGINT and starts the thread "kavri-signals".
    // A second signal of either kind ends the process the default way.
    explicit QuitSignals(std::function<void()> on_signal);
    // Puts the default handling back and ends the thread.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // A signal arrived since the start.
    static bool requested();

  private:
    std::function<void()> on_signal_;
    std::thread thread_;
};

}  // namespace util
