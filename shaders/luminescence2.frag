// LUMINESCENCE 2: the jellyfish of LUMINESCENCE, tunable. The camera drifts on its own; the
// music makes the jellyfish swell (bass and kick) and changes their hue and light.
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float zoom;
    float bright;
    float glow;
    float pal_speed;
    float pal_shift;
    float react;
    float punch;
    float swell;
    float bass;
    float mid;
    float treble;
    float pad;
};

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res) / max(zoom, 0.05);
    float t = time;
    vec2 cam = vec2(sin(t * 0.05) * 0.6, t * 0.08);
    vec2 p = uv + cam;
    vec3 col = deep_water(uv);
    col += marine_snow(p * 0.8, t * 0.2);
    float grow = swell * (0.35 * bass + 0.25 * punch);
    float shift = react * (0.25 * bass - 0.15 * mid + 0.3 * treble + 0.2 * energy);
    float light = 1.0 + react * (0.6 * energy + 0.4 * treble);
    for (int k = 0; k < 7; ++k) {
        float fk = float(k);
        vec2 h = hash22(vec2(fk, 2.7));
        float y = mod(h.y * 6.0 + t * (0.08 + 0.05 * h.x) - cam.y + 3.0, 6.0) - 3.0 + cam.y;
        vec2 c = vec2((h.x - 0.5) * 3.2 + 0.2 * sin(t * 0.3 + fk), y);
        float s = 0.25 + 0.2 * hash12(vec2(fk, 8.1));
        float hue = h.x * 0.35 + pal_shift + t * 0.05 * pal_speed + shift;
        vec3 tint = ramp(hue, vec3(0.55), vec3(0.45), vec3(1.0), vec3(0.0, 0.33, 0.67));
        col += jellyfish(p, c, s, t * 2.0 + fk * 1.7, grow, tint, glow * 0.8) * light;
    }
    return tonemap(col * 1.2 * bright);
}
