// PLASMA GLOBE: a glass sphere with light filaments running from its core to the glass;
// the music makes them brighter and restless.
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
    float r = length(uv);
    float radius = 0.8;
    vec3 col = vec3(0.01, 0.0, 0.02);
    if (r < radius) {
        float a = atan(uv.y, uv.x);
        // Filaments: angles wandering with the radius.
        for (int k = 0; k < 7; ++k) {
            float fk = float(k);
            float base = fk * TAU / 7.0 + t * (0.2 + 0.05 * fk);
            float wander = (fbm2(vec2(r * 3.0 - t * 1.5, fk * 3.3), 4) - 0.5) * (2.0 + 2.0 * energy);
            float fa = base + wander * r;
            float d = abs(mod(a - fa + PI, TAU) - PI) * r;
            float w = 0.004 + 0.01 * r;
            col += vec3(0.75, 0.45, 1.0) * w / (d + w) * 0.25 * smoothstep(radius, 0.1, r) * (1.0 + energy);
        }
        col += vec3(1.0, 0.7, 1.0) * 0.05 / (r * r + 0.01) * (0.6 + 0.6 * energy);
        float glass = pow(r / radius, 6.0);
        col += vec3(0.3, 0.25, 0.5) * glass * 0.5;
    }
    float rim = smoothstep(0.02, 0.0, abs(r - radius));
    col += vec3(0.5, 0.5, 0.7) * rim * 0.6;
    // Base below the globe.
    if (uv.y < -radius * 0.9 && abs(uv.x) < 0.5) col = mix(col, vec3(0.08), 0.9);
    return tonemap(col * 1.5);
}
