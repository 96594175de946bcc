// SEASCAPE: a daytime sea under the sun, the camera gliding forward.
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
    vec3 ro = vec3(sin(t * 0.11) * 3.0, 3.2 + 0.3 * sin(t * 0.23), t * 4.0);
    vec3 fw = normalize(vec3(0.1 * sin(t * 0.07), -0.22, 1.0));
    vec3 rt = normalize(cross(vec3(0.0, 1.0, 0.0), fw));
    vec3 up = cross(fw, rt);
    vec3 rd = normalize(fw * 1.6 + rt * uv.x + up * uv.y);
    vec3 sun = normalize(vec3(0.0, 0.32, 1.0));
    vec3 sky = day_sky(rd, sun);
    float d = sea_trace(ro, rd, t, 1.0);
    if (d < 0.0) return sky;
    vec3 p = ro + rd * d;
    vec3 n = sea_normal(p.xz, 0.01 + d * 0.002, t, 1.0);
    vec3 col = sea_shade(p, n, rd, day_sky(reflect(rd, n), sun), sun, vec3(1.0, 0.9, 0.7), 1.0, 0.0);
    return mix(col, sky, smoothstep(0.0, 1.0, d / 400.0));
}
