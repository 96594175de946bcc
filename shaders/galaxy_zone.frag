// GALAXY ZONE: a spiral galaxy turning slowly among the stars.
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
    // Background stars.
    vec2 g = floor(local / 3.0);
    float st = hash12(g);
    col += vec3(0.8, 0.85, 1.0) * step(0.995, st) * (0.5 + 0.5 * sin(t * 2.0 + st * 100.0));
    // The disc, tilted.
    vec2 p = uv * vec2(1.0, 1.8);
    p = rot2(0.35) * p;
    float r = length(p);
    float a = atan(p.y, p.x);
    float spin = a - t * 0.08 + log(r + 0.001) * 2.6;
    float arms = pow(0.5 + 0.5 * cos(2.0 * spin), 3.0);
    float dust = fbm2(vec2(spin * 1.5, r * 6.0 - t * 0.05), 5);
    float disc = exp(-r * 2.2);
    vec3 blue = vec3(0.45, 0.6, 1.0), warm = vec3(1.0, 0.8, 0.55);
    col += mix(warm, blue, smoothstep(0.1, 0.7, r)) * disc * (0.25 + 1.2 * arms * dust);
    col += vec3(1.0, 0.9, 0.7) * exp(-r * r * 60.0) * 1.5;
    // Star clusters along the arms.
    vec2 c = floor(vec2(spin * 8.0, r * 40.0));
    col += vec3(0.9, 0.9, 1.0) * step(0.93, hash12(c)) * arms * disc * 2.0;
    return tonemap(col * 1.3);
}
