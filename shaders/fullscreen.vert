#version 330 core
// One triangle that covers the whole viewport; the fragment programs read only
// gl_FragCoord and their uniform block.
const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));

void main() {
    gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0);
}
