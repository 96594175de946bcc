// The credit rows of the credits page, with the versions this build was made with or runs.
#include <GLFW/glfw3.h>
#include <asio/version.hpp>
#include <curl/curl.h>
#include <ebur128.h>
#include <fftw3.h>
#include <fmt/core.h>
#include <httplib.h>
#include <imgui.h>
#include <pulse/version.h>
#include <spdlog/version.h>
#include <sqlite3.h>
#include <taglib/taglib.h>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

#include "copper.h"

#ifndef KAVRI_CMAKE_VERSION
// Lets the file compile when the build passes no CMake version. The value goes to with_version as
// text, so a definition must be a quoted string literal.
#define KAVRI_CMAKE_VERSION ""
#endif

namespace copper {
namespace {

// Unpacks FFmpeg's packed version number, with the major part above bit 16 and one byte each for
// minor and micro: 0x3B2564 gives 59.37.100.
std::string lib_version(unsigned v) {
    return fmt::format("{}.{}.{}", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
}

// The running library's version number alone (its version string goes on with the build's
// options: "3.3.8 X11 GLX EGL OSMesa clock_gettime…").
std::string glfw_version() {
    // GLFW allows glfwGetVersion before glfwInit, so the credit table does not depend on the
    // window having been set up.
    int major = 0, minor = 0, rev = 0;
    glfwGetVersion(&major, &minor, &rev);
    return fmt::format("{}.{}.{}", major, minor, rev);
}

// An empty version gives the bare name, without a trailing space. The version must not come from a
// null pointer, since a string_view cannot be built from one; callers with a nullable source
// choose a fallback first.
std::string with_version(std::string_view name, std::string_view version) {
    return version.empty() ? std::string(name) : fmt::format("{} {}", name, version);
}

// Row order is part of the layout: credit_row_y puts its gap before row 12, so the eleven scenes
// and the product row must stay the first 12. Too many rows fail to compile, but too few leave
// blank entries at the end without an error, so kCreditCount must follow each change.
std::array<Credit, kCreditCount> make_credits() {
    const std::string own = "shader écrit pour Kavri";
    // Fills both subtitles, the second with the shader's path: "raymarch_basic" gives
    // shaders/raymarch_basic.frag. The file name is passed separately because it does not always
    // follow from the title.
    auto scene = [&](std::string_view title, std::string_view file) {
        return Credit{std::string(title), own, fmt::format("shaders/{}.frag", file)};
    };
    // Leaves sub2 empty, which marks a row whose subtitle is sub1 alone. The strings are taken by
    // value so that temporaries can be moved into the row.
    auto row = [](std::string title, std::string sub) {
        return Credit{std::move(title), std::move(sub), {}};
    };
    // The record belongs to libcurl and must not be freed. It describes the library in use at run
    // time; if the pointer is null, the libcurl row falls back to the version of the headers.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    // ssl_version can be null when libcurl has no TLS support. Otherwise it already holds name and
    // version together, so it serves as a row title without with_version.
    const std::string ssl = curl && curl->ssl_version ? curl->ssl_version : "OpenSSL";
    std::string fftw = fftwf_version;
    // Drops the name in front of the first dash, since the row adds its own: "fftw-X.Y.Z-sse2"
    // becomes "X.Y.Z-sse2". A string without a dash is kept whole.
    if (auto dash = fftw.find('-'); dash != std::string::npos) fftw = fftw.substr(dash + 1);

    // The outer braces are for std::array, the inner ones for the array it wraps. Versions read
    // through a function describe the library that is running, those from macros the headers
    // compiled against. Packed macros are split by division: an ASIO_VERSION of 102401 gives 1,
    // 1024 % 1000 = 24 and 1, so 1.24.1.
    return {{
        scene("Glass Origin", "glass_origin"),
        scene("Seascape", "seascape"),
        scene("Protean Clouds", "protean_clouds"),
        scene("Tunnel Cable", "tunnel_cable"),
        scene("Luminescence", "luminescence"),
        scene("Plasma Globe", "plasma_globe"),
        scene("Disco Hive", "disco_hive"),
        scene("Mountains Sky", "mountains_sky"),
        scene("Raymarch", "raymarch_basic"),
        scene("Galaxy Zone", "galaxy_zone"),
        scene("Quasar 2", "quasar2"),
        row("Kavri", "les développeurs de Kavri"),
        row(with_version("Dear ImGui", IMGUI_VERSION), "Omar Cornut · github.com/ocornut/imgui"),
        row(with_version("GLFW", glfw_version()), "Camilla Löwy · glfw.org"),
        row("OpenGL 3.3", "Khronos Group · khronos.org/opengl"),
        row("stb_truetype, stb_rect_pack", "Sean Barrett · github.com/nothings/stb"),
        row(with_version("FFmpeg", av_version_info()), "FFmpeg developers · ffmpeg.org"),
        row("libavcodec " + lib_version(avcodec_version()), "FFmpeg developers · ffmpeg.org"),
        row("libavformat " + lib_version(avformat_version()), "FFmpeg developers · ffmpeg.org"),
        row("libavutil " + lib_version(avutil_version()), "FFmpeg developers · ffmpeg.org"),
        row("libswresample " + lib_version(swresample_version()), "FFmpeg developers · ffmpeg.org"),
        row(with_version("PulseAudio", pa_get_library_version()),
            "PulseAudio developers · freedesktop.org/wiki/Software/PulseAudio"),
        row(with_version("SQLite", sqlite3_libversion()), "D. Richard Hipp · sqlite.org"),
        row(with_version("libcurl", curl ? curl->version : LIBCURL_VERSION),
            "Daniel Stenberg · curl.se"),
        row(ssl, "OpenSSL Project · openssl.org"),
        row(with_version("cpp-httplib", CPPHTTPLIB_VERSION),
            "Yuji Hirose · github.com/yhirose/cpp-httplib"),
        row(fmt::format("JSON for Modern C++ {}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR,
                        NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH),
            "Niels Lohmann · github.com/nlohmann/json"),
        row(fmt::format("spdlog {}.{}.{}", SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH),
            "Gabi Melman · github.com/gabime/spdlog"),
        row(fmt::format("{{fmt}} {}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
                        FMT_VERSION % 100),
            "Victor Zverovich · fmt.dev"),
        row(with_version("FFTW", fftw), "Matteo Frigo, Steven G. Johnson · fftw.org"),
        row(fmt::format("libebur128 {}.{}.{}", EBUR128_VERSION_MAJOR, EBUR128_VERSION_MINOR,
                        EBUR128_VERSION_PATCH),
            "Jan Kokemüller · github.com/jiixyj/libebur128"),
        row(fmt::format("TagLib {}.{}.{}", TAGLIB_MAJOR_VERSION, TAGLIB_MINOR_VERSION,
                        TAGLIB_PATCH_VERSION),
            "TagLib developers · taglib.org"),
        row(fmt::format("Asio {}.{}.{}", ASIO_VERSION / 100000, ASIO_VERSION / 100 % 1000,
                        ASIO_VERSION % 100),
            "Christopher M. Kohlhoff · think-async.com/Asio"),
        row("DejaVu Sans, DejaVu Sans Mono", "DejaVu fonts team · dejavu-fonts.github.io"),
        row(with_version("GCC", __VERSION__), "Free Software Foundation · gcc.gnu.org"),
        row(fmt::format("libstdc++ {}", _GLIBCXX_RELEASE),
            "Free Software Foundation · gcc.gnu.org"),
        row(fmt::format("GNU C Library {}.{}", __GLIBC__, __GLIBC_MINOR__),
            "Free Software Foundation · gnu.org/software/libc"),
        row(with_version("CMake", KAVRI_CMAKE_VERSION), "Kitware · cmake.org"),
        row("pkg-config", "freedesktop.org · freedesktop.org/wiki/Software/pkg-config"),
        row("GoogleTest", "Google · github.com/google/googletest"),
        row("Google Benchmark", "Google · github.com/google/benchmark"),
        row("Xvfb", "X.Org Foundation · x.org"),
        row("Mesa llvmpipe", "Mesa developers · mesa3d.org"),
        row("zenity", "GNOME · gitlab.gnome.org/GNOME/zenity"),
        row("xdg-utils", "freedesktop.org · freedesktop.org/wiki/Software/xdg-utils"),
        row("xdotool", "Jordan Sissel · github.com/jordansissel/xdotool"),
        row("Debian GNU/Linux 12", "Debian Project · debian.org"),
    }};
}

}  // namespace

// The reference stays valid until the program ends its static objects, so callers can read rows
// each frame without copying them.
const std::array<Credit, kCreditCount>& credits() {
    // Built on the first call, once even if several threads arrive together; later calls do not
    // query the libraries again. If building throws, the next call tries again.
    static const std::array<Credit, kCreditCount> table = make_credits();
    return table;
}

}  // namespace copper
