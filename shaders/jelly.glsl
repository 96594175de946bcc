// Glowing jellyfish drawn in the plane, for the LUMINESCENCE scenes.

// Light of one jellyfish at p: centre c, size s, swim phase ph, extra swelling sw.
vec3 jellyfish(vec2 p, vec2 c, float s, float ph, float sw, vec3 tint, float glow) {
    vec2 q = (p - c) / s;
    float beat = 0.88 + 0.12 * sin(ph) + sw;
    float bell = length(vec2(q.x / (0.5 * beat), max(q.y, 0.0) / (0.42 / sqrt(beat))));
    float top = step(-0.06, q.y);
    float body = smoothstep(1.0, 0.6, bell) * top;
    float rim = exp(-abs(bell - 1.0) * 9.0) * top;
    float tent = 0.0;
    for (int i = 0; i < 5; ++i) {
        float fi = float(i);
        float x0 = (fi - 2.0) * 0.16 * beat;
        float x = x0 + 0.07 * sin(q.y * 5.0 + ph * 1.3 + fi * 1.7) * (0.3 - q.y);
        float d = abs(q.x - x);
        tent += exp(-d * 55.0) * smoothstep(-1.7, -0.1, q.y) * step(q.y, 0.0);
    }
    float halo = 0.12 / (dot(q, q) + 0.25);
    return tint * (body * 0.45 + rim * 0.9 + tent * 0.35 + halo * glow);
}

// Marine snow drifting through the water.
vec3 marine_snow(vec2 p, float t) {
    vec2 g = p * 14.0 + vec2(0.0, t * 0.6);
    vec2 cell = floor(g);
    vec2 off = hash22(cell);
    float d = length(fract(g) - 0.2 - 0.6 * off);
    return vec3(0.5, 0.7, 0.8) * smoothstep(0.06, 0.0, d) * step(0.7, hash12(cell + 3.0)) * 0.35;
}

vec3 deep_water(vec2 uv) {
    return mix(vec3(0.0, 0.01, 0.03), vec3(0.0, 0.07, 0.14), smoothstep(-1.0, 1.2, uv.y));
}
