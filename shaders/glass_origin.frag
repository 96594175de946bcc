// GLASS ORIGIN: panes of coloured glass turning round a bright origin; louder music opens
// the panes and brightens the light behind them.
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
    float r = length(uv);
    // The light at the origin.
    col += vec3(1.0, 0.85, 0.6) * (0.04 + 0.08 * energy) / (r * r + 0.02);
    for (int layer = 0; layer < 6; ++layer) {
        float fl = float(layer);
        float depth = 1.0 + fl * 0.45;
        vec2 p = rot2(t * (0.12 + 0.05 * fl) * (mod(fl, 2.0) * 2.0 - 1.0)) * uv * depth;
        // Folded into six sectors: panes repeat round the origin.
        float a = atan(p.y, p.x);
        float sector = TAU / 6.0;
        a = mod(a + sector * 0.5, sector) - sector * 0.5;
        vec2 q = vec2(cos(a), sin(a)) * length(p);
        q.x -= 0.55 + 0.25 * sin(t * 0.3 + fl) + 0.2 * energy;
        float pane = max(abs(q.x) - 0.18, abs(q.y) - 0.1 - 0.05 * sin(t + fl));
        float inside = smoothstep(0.01, -0.01, pane);
        float edge = smoothstep(0.02, 0.0, abs(pane));
        vec3 tint = hsv2rgb(vec3(fract(0.1 * fl + t * 0.02 + 0.15 * energy), 0.7, 1.0));
        float refr = 0.5 + 0.5 * sin(12.0 * q.y + 8.0 * q.x + t);
        col = mix(col, col * 0.5 + tint * (0.25 + 0.35 * refr), inside * 0.55);
        col += tint * edge * 0.35;
    }
    return tonemap(col * 1.4);
}
