// PROTEAN CLOUDS: a flight through folding coloured clouds; the energy stirs them.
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
    vec3 col = vec3(0.0);
    float trans = 1.0;
    // Slices of warped noise at growing depth, composited front to back.
    for (int i = 0; i < 10; ++i) {
        float z = float(i) * 0.35 + fract(t * 0.25) * 0.35;
        float depth = float(i) - fract(t * 0.25);
        vec2 p = uv * (1.0 + z) + vec2(t * 0.15, t * 0.35 + floor(t * 0.25) * 0.7 + float(i) * 0.7);
        vec2 warp = vec2(fbm2(p + vec2(0.0, t * 0.1), 4), fbm2(p + vec2(5.2, 1.3), 4));
        float d = fbm2(p * 1.3 + 2.0 * warp * (1.0 + 0.6 * energy), 4);
        float dens = smoothstep(0.45, 0.85, d) * 0.55;
        vec3 c = ramp(d + 0.1 * depth + t * 0.03, vec3(0.5), vec3(0.5), vec3(1.0, 0.9, 0.8), vec3(0.0, 0.15, 0.35));
        c *= 0.4 + 0.8 * warp.x;
        float fog = exp(-0.18 * depth);
        col += trans * dens * c * fog;
        trans *= 1.0 - dens;
        if (trans < 0.02) break;
    }
    col += trans * mix(vec3(0.02, 0.03, 0.06), vec3(0.12, 0.05, 0.1), uv.y * 0.5 + 0.5);
    return col * (1.0 + 0.4 * energy);
}
