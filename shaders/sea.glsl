// The open sea of the SEASCAPE scenes: a wave height field, its ray tracing, and the day and
// night skies it reflects.

// Height of the water at p (metres) at wave time t, scaled by amp.
float sea_height(vec2 p, float t, float amp) {
    float h = 0.0;
    float a = 0.55, f = 0.16;
    vec2 dir = vec2(0.96, 0.28);
    for (int i = 0; i < 5; ++i) {
        float jitter = 1.6 * noise2(p * f * 0.6 + vec2(float(i) * 7.1, t * 0.05));
        float ph = dot(p, dir) * f + t * (0.9 + 0.3 * float(i)) + jitter;
        float w = 1.0 - abs(sin(ph));
        h += a * w * w;
        dir = rot2(1.13) * dir;
        a *= 0.5;
        f *= 1.95;
    }
    return (h - 0.45) * amp;
}

// Distance along the ray to the water, or -1 when the ray does not reach it.
float sea_trace(vec3 ro, vec3 rd, float t, float amp) {
    if (rd.y > -0.002) return -1.0;
    float near = 0.0;
    float far = min((ro.y + 1.2 * amp) / -rd.y, 400.0);
    float hn = ro.y - sea_height(ro.xz, t, amp);
    float hf = (ro + rd * far).y - sea_height((ro + rd * far).xz, t, amp);
    if (hf > 0.0) return far;
    float mid = far;
    for (int i = 0; i < 10; ++i) {
        mid = mix(near, far, hn / (hn - hf));
        vec3 p = ro + rd * mid;
        float hm = p.y - sea_height(p.xz, t, amp);
        if (hm < 0.0) {
            far = mid;
            hf = hm;
        } else {
            near = mid;
            hn = hm;
        }
    }
    return mid;
}

vec3 sea_normal(vec2 p, float eps, float t, float amp) {
    float h = sea_height(p, t, amp);
    float hx = sea_height(p + vec2(eps, 0.0), t, amp);
    float hz = sea_height(p + vec2(0.0, eps), t, amp);
    return normalize(vec3(h - hx, eps, h - hz));
}

vec3 day_sky(vec3 rd, vec3 sun) {
    float y = max(rd.y, 0.0);
    vec3 col = mix(vec3(0.62, 0.74, 0.86), vec3(0.16, 0.38, 0.72), pow(y, 0.55));
    float s = max(dot(rd, sun), 0.0);
    col += vec3(1.0, 0.86, 0.62) * (pow(s, 900.0) * 6.0 + pow(s, 12.0) * 0.25);
    return col;
}

// Stars on a sphere of directions: density 0–2, brightness, twinkle 0–1.
vec3 star_field(vec3 rd, float dens, float bright, float twinkle, float t) {
    vec2 g = vec2(atan(rd.z, rd.x), asin(clamp(rd.y, -1.0, 1.0))) * 70.0;
    vec2 cell = floor(g);
    vec2 off = hash22(cell);
    float keep = step(1.0 - 0.22 * dens, hash12(cell + 17.0));
    float d = length(g - cell - 0.2 - 0.6 * off);
    float tw = mix(1.0, 0.5 + 0.5 * sin(t * (2.0 + 5.0 * off.x) + off.y * TAU), twinkle);
    float core = smoothstep(0.14, 0.0, d);
    vec3 tint = mix(vec3(0.75, 0.85, 1.0), vec3(1.0, 0.9, 0.75), off.x);
    return tint * core * keep * tw * bright * smoothstep(-0.02, 0.12, rd.y);
}

struct NightSky {
    vec3 moon_dir;
    float moon_size, moon_bright, moon_halo;
    float star_dens, star_bright, star_twinkle;
    float cloud_cover, cloud_scale, cloud_t;
    float milky, meteor, haze, sky_bright;
};

NightSky default_night(float moon_az, float moon_el) {
    NightSky n;
    n.moon_dir = normalize(vec3(sin(moon_az) * cos(moon_el), sin(moon_el), -cos(moon_az) * cos(moon_el)));
    n.moon_size = 1.0;
    n.moon_bright = 1.0;
    n.moon_halo = 1.0;
    n.star_dens = 1.0;
    n.star_bright = 1.0;
    n.star_twinkle = 1.0;
    n.cloud_cover = 0.3;
    n.cloud_scale = 1.0;
    n.cloud_t = 0.0;
    n.milky = 1.0;
    n.meteor = 0.0;
    n.haze = 1.0;
    n.sky_bright = 1.0;
    return n;
}

vec3 night_sky(vec3 rd, NightSky n, float t) {
    float y = max(rd.y, 0.0);
    vec3 col = mix(vec3(0.035, 0.05, 0.09), vec3(0.005, 0.01, 0.03), pow(y, 0.5));
    col += star_field(rd, n.star_dens, n.star_bright, n.star_twinkle, t);
    // A milky band across the sky.
    vec3 band_axis = normalize(vec3(0.35, 0.25, 0.9));
    float across = dot(rd, band_axis);
    float lane = exp(-across * across * 18.0);
    float dust = fbm2(vec2(atan(rd.z, rd.x) * 3.0, rd.y * 6.0), 4);
    col += n.milky * lane * (0.05 + 0.09 * dust) * vec3(0.7, 0.75, 1.0) * smoothstep(0.0, 0.2, rd.y);
    // Shooting stars: one possible streak every two seconds, more of them with meteor.
    for (int k = 0; k < 3; ++k) {
        if (float(k) >= n.meteor) break;
        float slot = floor(t * 0.5 + float(k) * 0.37);
        float age = fract(t * 0.5 + float(k) * 0.37);
        vec2 r = hash22(vec2(slot, float(k) * 3.1));
        if (r.x > 0.35 * min(n.meteor, 3.0)) continue;
        vec2 sky = rd.xz / (rd.y + 0.35);
        vec2 start = (r - 0.5) * 3.0;
        vec2 dir = normalize(vec2(r.y - 0.5, -0.6));
        vec2 head = start + dir * age * 2.5;
        vec2 rel = sky - head;
        float along = dot(rel, -dir);
        float side = abs(dot(rel, vec2(-dir.y, dir.x)));
        float streak = smoothstep(0.006, 0.0, side) * smoothstep(0.5, 0.0, along) * step(0.0, along);
        col += vec3(0.9, 0.95, 1.0) * streak * (1.0 - age) * smoothstep(0.05, 0.2, rd.y);
    }
    // The moon with its halo.
    float m = dot(rd, n.moon_dir);
    float ang = acos(clamp(m, -1.0, 1.0));
    float radius = 0.03 * n.moon_size;
    float disc = smoothstep(radius, radius * 0.85, ang);
    float craters = 0.85 + 0.15 * noise2(rd.xy * 180.0);
    col = mix(col, vec3(0.95, 0.93, 0.85) * craters * n.moon_bright, disc);
    col += vec3(0.5, 0.55, 0.7) * n.moon_halo * 0.08 * exp(-ang * 9.0 / max(n.moon_size, 0.2));
    // Clouds on a plane above, lit by the moon.
    if (rd.y > 0.0 && n.cloud_cover > 0.0) {
        vec2 cp = rd.xz / (rd.y + 0.08) * 0.6 * n.cloud_scale + vec2(n.cloud_t * 0.05, n.cloud_t * 0.02);
        float c = fbm2(cp, 5);
        float cover = smoothstep(1.0 - n.cloud_cover, 1.25 - 0.6 * n.cloud_cover, c);
        vec3 cloud = vec3(0.06, 0.065, 0.08) + vec3(0.18, 0.18, 0.2) * n.moon_bright * max(m, 0.0);
        col = mix(col, cloud, cover * smoothstep(0.0, 0.15, rd.y));
    }
    // Haze near the horizon.
    col = mix(col, vec3(0.06, 0.08, 0.12), clamp(n.haze * 0.6 * exp(-y * 12.0), 0.0, 1.0));
    return col * n.sky_bright;
}

// The water's colour at a hit point: reflected sky, body colour and specular highlight.
vec3 sea_shade(vec3 p, vec3 n, vec3 rd, vec3 reflected, vec3 light, vec3 light_col, float shine,
               float night) {
    float fresnel = pow(clamp(1.0 - dot(n, -rd), 0.0, 1.0), 3.0) * 0.65;
    vec3 body = mix(vec3(0.02, 0.12, 0.16), vec3(0.004, 0.015, 0.03), night);
    vec3 lift = mix(vec3(0.25, 0.45, 0.4), vec3(0.02, 0.04, 0.06), night);
    vec3 col = body + lift * 0.18 * max(p.y + 0.4, 0.0);
    col += body * max(dot(n, light), 0.0) * 0.6;
    col = mix(col, reflected, fresnel);
    vec3 h = normalize(light - rd);
    float spec = pow(max(dot(n, h), 0.0), 120.0) * shine;
    col += light_col * spec;
    return col;
}
