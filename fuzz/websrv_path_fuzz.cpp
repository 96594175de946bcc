// The web server's path check against a fixed list (a folder of files, links, a missing
// entry): whatever the requested text, a file is granted only when the request resolves to
// the same file as a listed entry, and the answer is exactly that resolved form.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "websrv.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> list;
std::string root;

std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/kavri-fuzz-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl)).string();
    fs::create_directories(root + "/music/sub");
    fs::create_directories(root + "/other");
    for (auto f : {"/music/a.mp3", "/music/sub/b.flac", "/other/secret.wav"}) {
        std::ofstream(root + f) << "x";
    }
    fs::create_directory_symlink(root + "/music", root + "/link");
    fs::create_symlink(root + "/other/secret.wav", root + "/music/alias.wav");
    list = {root + "/music/gone.mp3",  root + "/music/a.mp3", root + "/link/sub/b.flac",
            root + "/music/alias.wav", "relative.mp3",        ""};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string req(reinterpret_cast<const char*>(data), size);
    // Half the inputs inside the folder, so that the interesting answers are reached.
    if (size > 0 && data[0] & 1) req = root + "/" + req.substr(1);
    const auto r = websrv::authorized_path(list, req);
    if (const auto* ok = std::get_if<websrv::Authorized>(&r)) {
        const std::string want = req.find('\0') == std::string::npos ? real(req) : std::string();
        if (want.empty() || ok->canonical.string() != want) std::abort();
        if (real(ok->entry) != want) std::abort();
    } else {
        const auto& no = std::get<websrv::Refusal>(r);
        if (no.status != 403 && no.status != 404) std::abort();
        if (no.status == 403 && req.find('\0') == std::string::npos) {
            const std::string have = real(req);
            if (have.empty()) std::abort();
            for (const auto& e : list) {
                if (!e.empty() && real(e) == have) std::abort();
            }
        }
    }
    return 0;
}
