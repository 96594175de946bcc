// QUASAR 2: a blazing core with its accretion disc and twin jets.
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
    vec2 g = floor(local / 2.0);
    col += vec3(0.7, 0.8, 1.0) * step(0.997, hash12(g)) * 0.8;
    vec2 p = rot2(0.25) * uv;
    // The disc seen nearly edge-on.
    vec2 d = p * vec2(1.0, 4.0);
    float r = length(d);
    float a = atan(d.y, d.x);
    float swirl = fbm2(vec2(a * 3.0 + t * 0.6 - 4.0 / (r + 0.2), r * 5.0), 5);
    float ring = smoothstep(1.2, 0.25, r) * smoothstep(0.08, 0.25, r);
    col += mix(vec3(1.0, 0.45, 0.15), vec3(1.0, 0.9, 0.6), swirl) * ring * (0.4 + swirl);
    // Jets along the axis.
    float along = abs(p.y);
    float jet = exp(-abs(p.x) * (30.0 + along * 10.0)) * exp(-along * 1.4);
    float knots = 0.6 + 0.4 * sin(along * 18.0 - t * 6.0);
    col += vec3(0.5, 0.7, 1.0) * jet * knots * 1.2;
    col += vec3(1.0, 0.95, 0.9) * 0.03 / (dot(uv, uv) + 0.003);
    return tonemap(col * 1.2);
}
