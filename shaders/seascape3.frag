// SEASCAPE 3: the night sea of SEASCAPE 2 with glowing jellyfish below the surface and a
// tunable night sky. The camera runs straight ahead (cam_orbit 0) or circles the field (1).
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float day;
    float height;
    float shine;
    float bright;
    float cam_t;
    float sea_t;
    float jelly_n;
    float jelly_glow;
    float jelly_size;
    float jelly_r;
    float jelly_g;
    float jelly_b;
    float cam_orbit;
    float pad0;
    float moon_size;
    float moon_bright;
    float moon_halo;
    float moon_az;
    float moon_el;
    float star_dens;
    float star_bright;
    float star_twinkle;
    float cloud_cover;
    float cloud_t;
    float cloud_scale;
    float milky;
    float meteor;
    float haze;
    float sky_bright;
    float pad1;
};

const float FIELD = 14.0;  // half width of the jellyfish field wrapped around the camera

NightSky night() {
    NightSky n = default_night(moon_az, moon_el);
    n.moon_size = moon_size;
    n.moon_bright = moon_bright;
    n.moon_halo = moon_halo;
    n.star_dens = star_dens;
    n.star_bright = star_bright;
    n.star_twinkle = star_twinkle;
    n.cloud_cover = cloud_cover;
    n.cloud_scale = cloud_scale;
    n.cloud_t = cloud_t;
    n.milky = milky;
    n.meteor = meteor;
    n.haze = haze;
    n.sky_bright = sky_bright;
    return n;
}

vec3 sky_at(vec3 rd, vec3 sun, NightSky n) {
    vec3 d = day > 0.001 ? day_sky(rd, sun) : vec3(0.0);
    vec3 m = day < 0.999 ? night_sky(rd, n, time) : vec3(0.0);
    return mix(m, d, day);
}

// Where jellyfish k floats, the field wrapped around the point c.
vec3 jelly_pos(int k, vec2 c) {
    vec2 h = hash22(vec2(float(k) * 1.37, 4.1));
    vec2 base = (h - 0.5) * 2.0 * FIELD + vec2(sin(time * 0.2 + h.x * TAU), cos(time * 0.17 + h.y * TAU)) * 1.5;
    vec2 xz = c + mod(base - c + FIELD, 2.0 * FIELD) - FIELD;
    float depth = -1.2 - 2.8 * hash12(vec2(float(k), 9.7)) + 0.4 * sin(time * 0.8 + float(k));
    return vec3(xz.x, depth, xz.y);
}

// Light of the jellyfish seen along a ray that enters the water at p going in direction rd.
vec3 jelly_light(vec3 p, vec3 rd, vec2 centre) {
    vec3 col = vec3(0.0);
    vec3 tint = vec3(jelly_r, jelly_g, jelly_b);
    float pulse = 0.75 + 0.25 * sin(time * 2.0) + 0.6 * energy;
    for (int k = 0; k < 24; ++k) {
        if (float(k) >= jelly_n) break;
        vec3 j = jelly_pos(k, centre);
        vec3 rel = j - p;
        float along = max(dot(rel, rd), 0.0);
        float dist = length(rel - rd * along);
        float size = 0.35 * jelly_size;
        float glow = size * size / (dist * dist + 0.02 * size);
        float fade = exp(-0.12 * length(rel));
        float own = 0.8 + 0.4 * sin(time * 1.7 + float(k) * 2.3);
        col += tint * glow * fade * own;
    }
    return col * jelly_glow * pulse * 0.08;
}

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res);
    // Straight run: forward along z. Orbit: round the field's centre ahead.
    vec3 centre = vec3(0.0, -1.5, cam_t * 3.0 + 12.0);
    vec3 straight_ro = vec3(0.0, 3.0 + height, cam_t * 3.0);
    vec3 straight_fw = normalize(vec3(0.0, -0.2, 1.0));
    float a = cam_t * 0.25;
    vec3 orbit_ro = centre + vec3(sin(a) * 11.0, 4.5 + height, -cos(a) * 11.0);
    vec3 orbit_fw = normalize(centre - orbit_ro);
    vec3 ro = mix(straight_ro, orbit_ro, cam_orbit);
    vec3 fw = normalize(mix(straight_fw, orbit_fw, cam_orbit));
    vec3 rt = normalize(cross(vec3(0.0, 1.0, 0.0), fw));
    vec3 up = cross(fw, rt);
    vec3 rd = normalize(fw * 1.6 + rt * uv.x + up * uv.y);
    vec3 sun = normalize(vec3(0.0, 0.3, 1.0));
    NightSky n = night();
    vec3 light = normalize(mix(n.moon_dir, sun, day));
    vec3 light_col = mix(vec3(0.55, 0.6, 0.75) * moon_bright, vec3(1.0, 0.9, 0.7), day);
    vec3 sky = sky_at(rd, sun, n);
    float d = sea_trace(ro, rd, sea_t, height);
    vec3 col = sky;
    if (d >= 0.0) {
        vec3 p = ro + rd * d;
        vec3 nn = sea_normal(p.xz, 0.01 + d * 0.002, sea_t, height);
        vec3 refl = sky_at(reflect(rd, nn), sun, n);
        col = sea_shade(p, nn, rd, refl, light, light_col, shine, 1.0 - day);
        vec3 under = refract(rd, nn, 0.75);
        col += jelly_light(p, under, ro.xz + fw.xz * FIELD * 0.5) * (1.0 - day);
        col = mix(col, sky, smoothstep(0.0, 1.0, d / 400.0));
    }
    return col * bright;
}
