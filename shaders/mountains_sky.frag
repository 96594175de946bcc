// MOUNTAINS SKY: ranges of mountains fading into the distance under a drifting sky.
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float pad;
};

float ridge(float x, float seed) {
    float h = 0.0, a = 0.5, f = 1.0;
    for (int i = 0; i < 5; ++i) {
        h += a * (1.0 - abs(noise2(vec2(x * f, seed)) * 2.0 - 1.0));
        a *= 0.5;
        f *= 2.1;
    }
    return h;
}

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res);
    float t = time;
    float day = 0.5 + 0.5 * sin(t * 0.05);
    vec3 top = mix(vec3(0.05, 0.07, 0.2), vec3(0.2, 0.45, 0.8), day);
    vec3 low = mix(vec3(0.5, 0.25, 0.3), vec3(0.85, 0.75, 0.6), day);
    vec3 col = mix(low, top, smoothstep(-0.3, 1.0, uv.y));
    vec2 sun_pos = vec2(0.6, -0.05 + 0.6 * day);
    float sd = length(uv - sun_pos);
    col += vec3(1.0, 0.8, 0.5) * (smoothstep(0.08, 0.07, sd) + 0.15 / (1.0 + sd * sd * 60.0));
    // Clouds drifting.
    float c = fbm2(vec2(uv.x * 1.5 + t * 0.03, uv.y * 4.0), 5);
    col = mix(col, vec3(1.0, 0.95, 0.9) * (0.6 + 0.4 * day), smoothstep(0.55, 0.8, c) * smoothstep(0.0, 0.5, uv.y) * 0.7);
    // Five ranges, nearest last.
    for (int k = 0; k < 5; ++k) {
        float fk = float(k);
        float speed = 0.02 + 0.03 * fk;
        float h = -0.05 - 0.17 * fk + 0.35 * ridge(uv.x * (0.6 + 0.3 * fk) + t * speed, fk * 7.3) * (1.0 - 0.1 * fk);
        float fog = 1.0 - fk / 5.0;
        vec3 land = mix(vec3(0.05, 0.07, 0.08), low * 0.8, fog * 0.8);
        col = mix(col, land, smoothstep(0.005, -0.005, uv.y - h));
    }
    return col;
}
