#include "ui/app.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "dlog.h"
#include "util/fs.h"
#include "util/thread.h"

namespace ui {
namespace {

using PreloadReply = std::pair<std::filesystem::path, std::optional<std::vector<uint8_t>>>;

// The preload reader: reads whole files off the UI thread, one request at a time. Ends when
// every request sender is gone or the reply receiver is.
void preload_reader(util::Receiver<std::filesystem::path> requests,
                    util::Sender<PreloadReply> replies) {
    while (auto path = requests.recv()) {
        auto t0 = std::chrono::steady_clock::now();
        std::optional<std::vector<uint8_t>> bytes;
        if (auto text = util::read_file(*path)) bytes.emplace(text->begin(), text->end());
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        dlog::info("[preload-thread] {} : {} octets en {:.0f} ms", path->string(),
                   bytes ? bytes->size() : 0, ms);
        if (!replies.send({std::move(*path), std::move(bytes)})) return;
    }
}

}  // namespace

App::App() = default;
App::~App() = default;

util::Result<std::unique_ptr<App>> App::create(host::Creation& creation) {
    auto app = std::make_unique<App>();
    App& a = *app;
    a.startup_scale = host::system_scale();
    if (auto vs = host::virtual_screen())
        a.virtual_screen = window::VirtualScreen{vs->min.x, vs->min.y, vs->width(), vs->height()};

    {
        auto [tx, rx] = util::channel<std::vector<std::filesystem::path>>();
        a.added_files_tx = std::move(tx);
        a.added_files_rx = std::move(rx);
    }
    {
        auto [req_tx, req_rx] = util::channel<std::filesystem::path>();
        auto [rep_tx, rep_rx] = util::channel<PreloadReply>();
        try {
            std::thread(preload_reader, std::move(req_rx), std::move(rep_tx)).detach();
        } catch (const std::system_error& e) {
            return util::err(std::string("Impossible d'initialiser l'audio: ") + e.what());
        }
        a.preload_tx = std::move(req_tx);
        a.preload_rx = std::move(rep_rx);
    }

    a.start_instant = a.now();
    a.splash_deadline = a.start_instant + std::chrono::seconds(2);
    a.stats.last_slow = a.start_instant;

    auto saved = window::load_windows(a.startup_scale);
    auto restore = [&](const char* key, window::Slots& slots) {
        if (auto it = saved.find(key); it != saved.end()) {
            slots.position = it->second.position;
            slots.inner_size = it->second.inner_size;
        }
    };
    restore("main", a.main_geom);
    if (a.main_geom.inner_size) a.main_restore_size = *a.main_geom.inner_size;
    for (Win w : {Win::Copper, Win::Library, Win::History, Win::Radio})
        restore(std::string(spec_of(w).key).c_str(), a.win(w).geom);

    (void)creation;
    return app;
}

void App::on_exit() {
    dlog::info("[Kavri] fermeture : arrêt du player et du flux webradio");
    if (player) player->stop();
}

}  // namespace ui
