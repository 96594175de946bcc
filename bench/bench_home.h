#pragma once
// A temporary HOME for the benchmarks that run the App: the state and store files their
// frames may write land there, and it is removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

struct TempHome {
    std::filesystem::path dir;
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavri-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data())) dir = tmpl;
        setenv("HOME", dir.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
};

}  // namespace bench
