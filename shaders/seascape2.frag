// SEASCAPE 2: the sea from day (1) to night (0) with moon and stars; wave height, shine and
// brightness set by the panel.
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float day;
    float height;
    float shine;
    float bright;
    float pad;
};

vec3 sky_at(vec3 rd, vec3 sun, NightSky n) {
    vec3 d = day > 0.001 ? day_sky(rd, sun) : vec3(0.0);
    vec3 m = day < 0.999 ? night_sky(rd, n, time) : vec3(0.0);
    return mix(m, d, day);
}

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res);
    float t = time;
    vec3 ro = vec3(sin(t * 0.09) * 4.0, 3.0 + height, t * 3.5);
    vec3 fw = normalize(vec3(0.08 * sin(t * 0.05), -0.18, 1.0));
    vec3 rt = normalize(cross(vec3(0.0, 1.0, 0.0), fw));
    vec3 up = cross(fw, rt);
    vec3 rd = normalize(fw * 1.6 + rt * uv.x + up * uv.y);
    vec3 sun = normalize(vec3(0.0, 0.3, 1.0));
    NightSky n = default_night(0.4125, 0.371);
    vec3 light = normalize(mix(n.moon_dir, sun, day));
    vec3 light_col = mix(vec3(0.55, 0.6, 0.75), vec3(1.0, 0.9, 0.7), day);
    vec3 sky = sky_at(rd, sun, n);
    float d = sea_trace(ro, rd, t, height);
    vec3 col = sky;
    if (d >= 0.0) {
        vec3 p = ro + rd * d;
        vec3 nn = sea_normal(p.xz, 0.01 + d * 0.002, t, height);
        vec3 refl = sky_at(reflect(rd, nn), sun, n);
        col = sea_shade(p, nn, rd, refl, light, light_col, shine, 1.0 - day);
        col = mix(col, sky, smoothstep(0.0, 1.0, d / 400.0));
    }
    return col * bright;
}
