// DISCO HIVE: a floor of hexagonal cells lighting up in waves to the music.
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float pad;
};

// Nearest hexagon centre and the offset from it.
vec4 hex_cell(vec2 p) {
    const vec2 s = vec2(1.0, 1.7320508);
    vec2 a = mod(p, s) - s * 0.5;
    vec2 b = mod(p - s * 0.5, s) - s * 0.5;
    vec2 g = dot(a, a) < dot(b, b) ? a : b;
    return vec4(g, p - g);
}

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res);
    float t = time;
    // Perspective floor.
    float horizon = 0.35;
    vec3 col = vec3(0.02, 0.0, 0.04) + vec3(0.1, 0.02, 0.15) * max(uv.y - horizon, 0.0);
    if (uv.y < horizon) {
        float depth = 1.2 / (horizon - uv.y + 0.05);
        vec2 p = vec2(uv.x * depth, depth + t * 1.5) * 1.2;
        vec4 h = hex_cell(p);
        float edge = 0.5 - length(h.xy) * 1.0;
        vec2 id = h.zw;
        float wave = sin(length(id) * 0.8 - t * 3.0) * 0.5 + 0.5;
        float on = step(0.6 - 0.4 * energy, fract(hash12(floor(id * 2.0)) + t * 0.5) * wave + 0.2 * energy);
        vec3 tint = hsv2rgb(vec3(fract(hash12(id) + t * 0.05), 0.8, 1.0));
        float border = smoothstep(0.02, 0.06, edge);
        col = tint * (0.15 + 0.85 * on) * border;
        col *= exp(-0.06 * depth);
        col += vec3(0.6, 0.4, 1.0) * 0.04 / (abs(uv.y - horizon) + 0.02) * (0.3 + energy);
    }
    // Mirror-ball sparkles in the air.
    vec2 g = floor(uv * 18.0);
    float sp = step(0.985 - 0.02 * energy, hash12(g + floor(t * 6.0)));
    col += vec3(1.0) * sp * smoothstep(0.5, 0.0, length(fract(uv * 18.0) - 0.5));
    return col;
}
