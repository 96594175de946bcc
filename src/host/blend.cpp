#include "host/blend.h"

#include <GL/gl.h>

namespace host {

namespace {

void premultiplied_blend(const ImDrawList*, const ImDrawCmd*) {
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

}  // namespace

void begin_premultiplied(ImDrawList& dl) {
    dl.AddCallback(premultiplied_blend, nullptr);
}

void end_premultiplied(ImDrawList& dl) {
    // The renderer sets its own blending again (and everything else it relies on).
    dl.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace host
