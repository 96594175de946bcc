// LUMINESCENCE: jellyfish glowing in deep water, the view drifting slowly upwards.
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float pad;
};

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res);
    float t = time;
    vec2 cam = vec2(sin(t * 0.05) * 0.6, t * 0.08);
    vec2 p = uv + cam;
    vec3 col = deep_water(uv);
    col += marine_snow(p * 0.8, t * 0.2);
    for (int k = 0; k < 7; ++k) {
        float fk = float(k);
        vec2 h = hash22(vec2(fk, 2.7));
        // Each jellyfish swims up a column that wraps round the view.
        float y = mod(h.y * 6.0 + t * (0.08 + 0.05 * h.x) - cam.y + 3.0, 6.0) - 3.0 + cam.y;
        vec2 c = vec2((h.x - 0.5) * 3.2 + 0.2 * sin(t * 0.3 + fk), y);
        float s = 0.25 + 0.2 * hash12(vec2(fk, 8.1));
        vec3 tint = hsv2rgb(vec3(fract(0.5 + 0.35 * h.x + 0.1 * energy), 0.65, 1.0));
        col += jellyfish(p, c, s, t * 2.0 + fk * 1.7, 0.15 * energy, tint, 0.6 + energy);
    }
    return tonemap(col * (1.2 + 0.8 * energy));
}
