// QUASAR 3: the quasar of QUASAR 2 driven by the music: bass sets its size (with the kick),
// mid its rotation, treble the turbulence of the disc, energy its light and hue.
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float bass;
    float mid;
    float treble;
    float react;
    float bright;
    float zoom;
    float tint_r;
    float tint_g;
    float tint_b;
    float punch;
    float hue;
    float pad;
};

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res);
    float t = time;
    float size = (1.0 + 0.6 * zoom) * (1.0 + react * (0.35 * bass + 0.25 * punch));
    float spin = t * 0.6 + react * mid * 1.5;
    float turb = 3.0 + react * treble * 6.0;
    vec3 col = vec3(0.0);
    vec2 g = floor(local / 2.0);
    col += vec3(0.7, 0.8, 1.0) * step(0.997, hash12(g)) * 0.8;
    vec2 p = rot2(0.25) * uv / size;
    vec2 d = p * vec2(1.0, 4.0);
    float r = length(d);
    float a = atan(d.y, d.x);
    float swirl = fbm2(vec2(a * turb + spin - 4.0 / (r + 0.2), r * (4.0 + turb * 0.5)), 5);
    float ring = smoothstep(1.2, 0.25, r) * smoothstep(0.08, 0.25, r);
    float h = fract(0.05 + hue * (0.15 * energy + 0.05 * t * 0.1) * react);
    vec3 hot = hsv2rgb(vec3(h, 0.8, 1.0));
    vec3 disc = mix(hot, vec3(1.0, 0.92, 0.7), swirl);
    col += disc * ring * (0.4 + swirl);
    float along = abs(p.y);
    float jet = exp(-abs(p.x) * (30.0 + along * 10.0)) * exp(-along * 1.4);
    float knots = 0.6 + 0.4 * sin(along * 18.0 - t * 6.0);
    col += hsv2rgb(vec3(fract(h + 0.5), 0.5, 1.0)) * jet * knots * 1.2;
    col += vec3(1.0, 0.95, 0.9) * 0.03 / (dot(uv / size, uv / size) + 0.003);
    col *= vec3(tint_r, tint_g, tint_b);
    return tonemap(col * bright * (1.0 + react * energy));
}
