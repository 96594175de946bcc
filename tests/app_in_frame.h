#pragma once
// The program's App made as the window host makes it: by the creator, inside a frame.

#include <memory>

#include "host/host.h"
#include "ui/app.h"
#include "util/result.h"

namespace test {

inline util::Result<std::unique_ptr<ui::App>> app_in_frame(host::Headless& h) {
    util::Result<std::unique_ptr<ui::App>> made = util::err("no frame was drawn");
    h.frame([&](host::Frame& f) {
        host::Creation c{h.main(), f};
        made = ui::App::create(c, radio::DirectoryConfig{});
    });
    return made;
}

}  // namespace test
