// TUNNEL CABLE: a tunnel lined with twisting cables, rushing faster with the music.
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
    uv += 0.15 * vec2(sin(t * 0.4), cos(t * 0.33));
    float r = length(uv);
    float a = atan(uv.y, uv.x);
    float depth = 0.6 / max(r, 0.02);
    float z = depth + t * 2.0;
    vec3 col = vec3(0.0);
    // Eight cables twisting round the wall.
    for (int k = 0; k < 8; ++k) {
        float fk = float(k);
        float ca = fk * TAU / 8.0 + z * 0.35 + sin(z * 0.5 + fk) * 0.3;
        float d = abs(mod(a - ca + PI, TAU) - PI);
        float width = 0.12;
        float cable = smoothstep(width, 0.0, d);
        float shade = sqrt(max(1.0 - d / width, 0.0));
        vec3 tint = hsv2rgb(vec3(fract(fk / 8.0 + 0.05 * t), 0.55, 1.0));
        float band = 0.75 + 0.25 * step(0.5, fract(z * 2.0 + fk * 0.3));
        col = max(col, tint * cable * shade * band);
    }
    // Wall plates and light rings pulsing with the music.
    float plates = 0.08 + 0.05 * step(0.5, fract(a * 4.0 / PI)) * step(0.5, fract(z));
    col += vec3(0.2, 0.25, 0.3) * plates;
    col += vec3(0.4, 0.7, 1.0) * smoothstep(0.06, 0.0, abs(fract(z * 0.25) - 0.5)) * (0.3 + 0.7 * energy);
    col *= smoothstep(0.0, 0.35, r) * (1.0 + energy);
    return col;
}
