#pragma once
// An App without start-up: a fake engine, a clock the test moves, a temporary HOME and a
// playlist of small files named a.mp3, b.mp3, …

#include <chrono>
#include <latch>
#include <memory>
#include <string>

#include "backend.h"
#include "support.h"
#include "ui/app.h"
#include "ui/fake_backend.h"
#include "util/file_writer.h"

namespace test {

// Holds the writer thread until release() or the end of the scope: writes queued meanwhile
// wait behind it, as they would behind a commit that waits for a slow disk.
class WriterHold {
  public:
    WriterHold() {
        util::file_writer().call([gate = gate_] { gate->wait(); });
    }
    ~WriterHold() { release(); }
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;
    void release() {
        if (!released_) gate_->count_down();
        released_ = true;
    }

  private:
    std::shared_ptr<std::latch> gate_ = std::make_shared<std::latch>(1);
    bool released_ = false;
};

struct Rig {
    TempHome home;
    TempDir dir;
    ui::App app;
    FakeBackend* eng = nullptr;
    ui::Clock::time_point t = ui::Clock::time_point{} + std::chrono::hours(1);

    explicit Rig(int entries = 3) {
        auto e = std::make_unique<FakeBackend>();
        eng = e.get();
        app.player = std::move(e);
        app.now = [this] { return t; };
        std::vector<std::filesystem::path> paths;
        for (int k = 0; k < entries; ++k)
            paths.push_back(file(std::string(1, char('a' + k)) + ".mp3"));
        app.push_tracks(paths);
        eng->clear();
    }

    std::filesystem::path file(const std::string& name) {
        auto p = dir.path() / name;
        write_file(p, "not really audio: " + name);
        return p;
    }

    void advance(double secs) {
        t += std::chrono::duration_cast<ui::Clock::duration>(std::chrono::duration<double>(secs));
    }

    // Runs drawing-step transitions and work-step playback for `secs` in 50 ms frames.
    void run(double secs) {
        for (double s = 0; s < secs; s += 0.05) {
            advance(0.05);
            if (app.player->has_track() && !app.player->is_stopped() && !app.player->is_paused())
                app.playback_step();
            app.transition_step();
        }
    }

    // Waits for the store writes queued so far and takes their results, as the work step does.
    void settle() {
        util::file_writer().flush();
        app.take_store_replies();
    }

    // Plays entry i at once, whatever the mode.
    void play(size_t i) {
        auto mode = app.settings.transition;
        app.settings.transition = ui::TransitionMode::INSTANT;
        app.start_transition_to(i);
        app.settings.transition = mode;
        eng->clear();
    }
};

}  // namespace test
