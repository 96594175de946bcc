// RAYMARCH: a few shapes on a chequered floor, traced by distance steps, with soft
// shadows and a slowly circling camera.
layout(std140) uniform SceneU {
    float time;
    float energy;
    vec2 res;
    vec2 origin;
    float pad;
};

float map(vec3 p) {
    float floor_d = p.y + 1.0;
    float ball = length(p - vec3(sin(time) * 1.2, -0.3 + 0.3 * abs(sin(time * 1.7)), 0.0)) - 0.7;
    vec3 q = p - vec3(-1.8, -0.4, 1.2);
    q.xz = rot2(time * 0.5) * q.xz;
    vec3 b = abs(q) - vec3(0.5);
    float box = length(max(b, 0.0)) + min(max(b.x, max(b.y, b.z)), 0.0) - 0.05;
    vec3 r = p - vec3(1.9, -0.55, 1.0);
    vec2 tq = vec2(length(r.xz) - 0.6, r.y);
    float torus = length(tq) - 0.22;
    return min(floor_d, min(ball, min(box, torus)));
}

vec3 normal_at(vec3 p) {
    vec2 e = vec2(0.002, 0.0);
    return normalize(vec3(map(p + e.xyy) - map(p - e.xyy), map(p + e.yxy) - map(p - e.yxy),
                          map(p + e.yyx) - map(p - e.yyx)));
}

float shadow(vec3 ro, vec3 rd) {
    float s = 1.0, t = 0.05;
    for (int i = 0; i < 24; ++i) {
        float h = map(ro + rd * t);
        s = min(s, 8.0 * h / t);
        t += clamp(h, 0.05, 0.5);
        if (s < 0.01 || t > 10.0) break;
    }
    return clamp(s, 0.0, 1.0);
}

vec3 scene(vec2 local) {
    vec2 uv = centred(local, res);
    float a = time * 0.2;
    vec3 ro = vec3(sin(a) * 6.0, 1.5, -cos(a) * 6.0);
    vec3 fw = normalize(vec3(0.0, -0.3, 0.0) - ro);
    vec3 rt = normalize(cross(vec3(0.0, 1.0, 0.0), fw));
    vec3 up = cross(fw, rt);
    vec3 rd = normalize(fw * 1.8 + rt * uv.x + up * uv.y);
    vec3 sky = mix(vec3(0.7, 0.75, 0.85), vec3(0.3, 0.45, 0.7), max(rd.y, 0.0));
    float t = 0.0;
    bool hit = false;
    for (int i = 0; i < 72; ++i) {
        float d = map(ro + rd * t);
        if (d < 0.001 * t) {
            hit = true;
            break;
        }
        t += d;
        if (t > 40.0) break;
    }
    if (!hit) return sky;
    vec3 p = ro + rd * t;
    vec3 n = normal_at(p);
    vec3 light = normalize(vec3(0.5, 0.8, -0.4));
    vec3 albedo = vec3(0.8, 0.35, 0.25);
    if (p.y < -0.99) {
        float chk = mod(floor(p.x) + floor(p.z), 2.0);
        albedo = mix(vec3(0.25), vec3(0.75), chk);
    } else if (p.x < -1.0) {
        albedo = vec3(0.25, 0.55, 0.8);
    } else if (p.x > 1.2 && p.z > 0.3) {
        albedo = vec3(0.9, 0.75, 0.3);
    }
    float dif = max(dot(n, light), 0.0) * shadow(p + n * 0.01, light);
    float amb = 0.25 + 0.25 * n.y;
    float spec = pow(max(dot(reflect(rd, n), light), 0.0), 32.0) * dif;
    vec3 col = albedo * (dif + amb) + spec * 0.5;
    return mix(col, sky, 1.0 - exp(-0.004 * t * t));
}
