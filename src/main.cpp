#include "dlog.h"
#include "util/panic.h"

int main() {
    util::install_panic_hook(dlog::config_dir());
    dlog::init();
    return 0;
}
