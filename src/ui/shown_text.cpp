/*
 * Puts right-to-left text in visual order before requesting its glyphs, because the reordered
 * characters are the ones drawn.
 */
#include "ui/shown_text.h"

#include "host/host.h"
#include "util/bidi.h"

namespace ui {

std::string_view shown(std::string_view text, std::string& buf) {
    if (!util::has_rtl(text)) {
        host::want_glyphs(text);
        return text;
    }
    buf = util::visual_order(text);
    host::want_glyphs(buf);
    return buf;
}

std::string shown(std::string_view text) {
    std::string buf;
    const std::string_view v = shown(text, buf);
    // v points at buf only after a reordering, so buf is moved out; otherwise the text is copied.
    return v.data() == buf.data() ? std::move(buf) : std::string(v);
}

}  // namespace ui
