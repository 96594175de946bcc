#!/usr/bin/env python3
"""Whole-process benchmarks of the local web server, each beside its peer in the same run.

  bench/web_bench.py BUILD_DIR throughput [MIB]   whole-file GET: ours, nginx, python http.server
  bench/web_bench.py BUILD_DIR streams [SECS]      8 PCM streams: audio delivered, CPU vs ffmpeg -re
  bench/web_bench.py BUILD_DIR memory              peak RSS with 8 streams + 8 downloads, a stalled reader
  bench/web_bench.py BUILD_DIR attacks             RSS and the slowest normal GET under hostile clients, beside nginx

BUILD_DIR holds kavri_websrv_serve (a Release build). Fixtures go to $KAVRI_BENCH_DIR
(default /tmp/kavri-bench). Needs curl, nginx, ffmpeg.
"""

import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

BENCH = os.environ.get("KAVRI_BENCH_DIR", "/tmp/kavri-bench")
os.makedirs(BENCH, exist_ok=True)
TICK = os.sysconf("SC_CLK_TCK")


def fixture(name, args):
    path = os.path.join(BENCH, name)
    if not os.path.exists(path):
        tmp = path + ".tmp" + os.path.splitext(name)[1]
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args, tmp], check=True)
        os.rename(tmp, path)
    return path


def big_file(mib):
    path = os.path.join(BENCH, f"web_big_{mib}.bin")
    if not os.path.exists(path) or os.path.getsize(path) != mib << 20:
        with open(path + ".tmp", "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        os.rename(path + ".tmp", path)
    with open(path, "rb") as f:  # into the page cache
        while f.read(8 << 20):
            pass
    return path


class Ours:
    def __init__(self, build, files):
        self.p = subprocess.Popen([os.path.join(build, "kavri_websrv_serve"), *files],
                                  stdout=subprocess.PIPE, text=True)
        self.url = self.p.stdout.readline().strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def file_url(self, path, route="file"):
        return f"{self.url}/api/{route}?path={urllib.parse.quote(path, safe='')}"

    def cpu_secs(self):
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def rss_kib(self, key):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.p.terminate()
        self.p.wait()


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port):
    import socket
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing on port {port}")


def curl_all(url, n):
    """n parallel whole-file GETs; MiB/s over the whole set."""
    t0 = time.monotonic()
    ps = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url],
                           stdout=subprocess.PIPE, text=True) for _ in range(n)]
    sizes = [int(p.communicate()[0] or 0) for p in ps]
    dt = time.monotonic() - t0
    return sum(sizes) / (1 << 20) / dt


def throughput(build, mib=512):
    path = big_file(mib)
    work = tempfile.mkdtemp(prefix="kavri-web-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    os.symlink(path, os.path.join(work, "big.bin"))
    ours = Ours(build, [path])
    nport = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes auto; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{ access_log off; sendfile on; tcp_nopush on; disable_symlinks off;
  client_body_temp_path {work}/t1; proxy_temp_path {work}/t2; fastcgi_temp_path {work}/t3;
  uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;
  server {{ listen 127.0.0.1:{nport}; root {work}; }} }}
""")
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    pport = free_port()
    py = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(pport)],
                          cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(nport)
    wait_port(pport)
    peers = {"kavri": ours.file_url(path), "nginx": f"http://127.0.0.1:{nport}/big.bin",
             "python": f"http://127.0.0.1:{pport}/big.bin"}
    try:
        for n in (1, 8):
            runs = {k: [] for k in peers}
            for _ in range(3):  # interleaved rounds: the machine's drift hits every peer alike
                for k, url in peers.items():
                    runs[k].append(curl_all(url, n))
            med = {k: statistics.median(v) for k, v in runs.items()}
            print(f"{mib} MiB file, {n} client(s), MiB/s (median of 3): " +
                  ", ".join(f"{k} {v:.0f}" for k, v in med.items()) +
                  f" | kavri/nginx {med['kavri'] / med['nginx']:.2f}, kavri/python {med['kavri'] / med['python']:.2f}")
    finally:
        ours.close()
        nginx.terminate()
        py.terminate()
        nginx.wait()
        py.wait()


class StreamReader(threading.Thread):
    """Reads one PCM stream; notes the bytes received at the window's two edges."""

    def __init__(self, port, target, start, end, stall=None):
        super().__init__(daemon=True)
        self.port, self.target, self.start_at, self.end_at, self.stall = port, target, start, end, stall
        self.at_start = self.at_end = None
        self.total = 0

    def run(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        c.request("GET", self.target, headers={"Host": f"127.0.0.1:{self.port}"})
        r = c.getresponse()
        t0 = time.monotonic()
        while True:
            if self.stall and self.stall[0] <= time.monotonic() - t0 < self.stall[1]:
                time.sleep(0.05)
                continue
            b = r.read1(65536)
            if not b:
                break
            self.total += len(b)
            t = time.monotonic() - t0
            if self.at_start is None and t >= self.start_at:
                self.at_start = self.total
            if self.at_end is None and t >= self.end_at:
                self.at_end = self.total
                break
        c.close()


def streams(build, secs=60):
    flac = fixture(f"web_stream_{secs + 10}.flac", ["-f", "lavfi", "-i",
                   f"anoisesrc=d={secs + 10}:c=pink:r=44100:a=0.3:seed=3", "-ac", "2"])
    mp3 = fixture(f"web_stream_{secs + 10}.mp3", ["-f", "lavfi", "-i",
                  f"anoisesrc=d={secs + 10}:c=pink:r=44100:a=0.3:seed=4", "-ac", "2", "-b:a", "320k"])
    ours = Ours(build, [flac, mp3])
    try:
        for name, path in (("FLAC 44.1 kHz", flac), ("MP3 320 kb/s", mp3)):
            target = ours.file_url(path, "stream").split(str(ours.port), 1)[1] + "&rate=48000"
            readers = [StreamReader(ours.port, target, 5, 5 + secs) for _ in range(8)]
            ff = [subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", path,
                                    "-t", str(secs + 5), "-ar", "48000", "-f", "f32le", "-"],
                                   stdout=subprocess.DEVNULL) for _ in range(8)]
            for r in readers:
                r.start()
            time.sleep(5)
            c0 = ours.cpu_secs()
            time.sleep(secs)
            c1 = ours.cpu_secs()
            for r in readers:
                r.join()
            ff_cpu = []
            for p in ff:
                _, status, usage = os.wait4(p.pid, 0)
                ff_cpu.append(usage.ru_utime + usage.ru_stime)
            delivered = [(r.at_end - r.at_start) / (48000 * 8) for r in readers]
            ours_pct = (c1 - c0) / 8 / secs * 100
            ff_pct = statistics.median(ff_cpu) / (secs + 5) * 100
            print(f"{name} → 48 kHz, 8 streams: audio delivered in {secs} s: "
                  f"{min(delivered):.2f}–{max(delivered):.2f} s; CPU per stream kavri {ours_pct:.2f} %"
                  f" of a core, ffmpeg -re {ff_pct:.2f} %")
    finally:
        ours.close()


def memory(build):
    big = big_file(1024)
    small = big_file(10)
    flac = fixture("web_stream_70.flac", ["-f", "lavfi", "-i",
                   "anoisesrc=d=70:c=pink:r=44100:a=0.3:seed=3", "-ac", "2"])
    for label, path, stall in (("1 GiB downloads", big, None), ("10 MB downloads", small, None),
                               ("10 MB downloads, a reader stalled 20 s", small, (2, 22))):
        ours = Ours(build, [path, flac])
        try:
            time.sleep(0.5)
            base = ours.rss_kib("VmRSS")
            target = ours.file_url(flac, "stream").split(str(ours.port), 1)[1] + "&rate=48000"
            readers = [StreamReader(ours.port, target, 1, 25, stall if i == 0 else None) for i in range(8)]
            for r in readers:
                r.start()
            time.sleep(2)
            for _ in range(3 if path == small else 1):
                curl_all(ours.file_url(path), 8)
            for r in readers:
                r.join()
            peak = ours.rss_kib("VmHWM")
            print(f"{label} + 8 streams: RSS {base / 1024:.1f} MiB at rest, peak {peak / 1024:.1f} MiB: "
                  f"{(peak - base) / 16 / 1024:.2f} MiB per connection")
        finally:
            ours.close()


def rss_tree_kib(pid):
    """Resident memory of a process and its children (nginx's master and workers)."""
    total = 0
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Watch(threading.Thread):
    """Until stopped: a normal GET on a fresh connection every 100 ms (the slowest answer and
    the failures), and the server's resident memory every 50 ms (the peak)."""

    def __init__(self, port, target, pid):
        super().__init__(daemon=True)
        self.port, self.target, self.pid = port, target, pid
        self.stop = threading.Event()
        self.slowest = 0.0
        self.failed = 0
        self.gets = 0
        self.peak = rss_tree_kib(pid)
        self.sampler = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_tree_kib(self.pid))
            time.sleep(0.05)

    def run(self):
        self.sampler.start()
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                c.request("GET", self.target)
                r = c.getresponse()
                r.read()
                c.close()
                ok = r.status == 200
            except OSError:
                ok = False
            self.slowest = max(self.slowest, time.monotonic() - t0)
            self.gets += 1
            self.failed += 0 if ok else 1
            time.sleep(0.1)

    def finish(self):
        self.stop.set()
        self.join()
        self.sampler.join()


def raw_conn(port):
    import socket
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def answered(s):
    import select
    return bool(select.select([s], [], [], 0)[0])


def status_of(s):
    s.settimeout(10)
    try:
        head = s.recv(64)
        return head.split(b" ")[1].decode() if head.startswith(b"HTTP/") else "closed"
    except (OSError, IndexError):
        return "reset"


def flood(port, head, piece, limit):
    """Sends head, then piece after piece until the server answers or closes, or `limit`
    bytes are sent; gives the status it answered."""
    s = raw_conn(port)
    sent = 0
    try:
        s.sendall(head)
        while sent < limit and not answered(s):
            s.sendall(piece)
            sent += len(piece)
        return status_of(s)
    except OSError:
        return status_of(s)
    finally:
        s.close()


def run_all(fns):
    out = [None] * len(fns)
    def one(i):
        out[i] = fns[i]()
    ts = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(len(fns))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return out


def chunked_bodies(port, host):
    piece = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
    head = f"POST / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
    return run_all([lambda: flood(port, head, piece, 512 << 20)] * 3)


def many_headers(port, host):
    piece = b"".join(b"X-H%d: v\r\n" % i for i in range(1000))
    head = f"GET / HTTP/1.1\r\nHost: {host}\r\n".encode()
    return run_all([lambda: flood(port, head, piece, 2_000_000 * 11)])


def slow_heads(port, host, n, secs, every):
    """n clients that send a head one header line every `every` seconds for `secs` seconds."""
    def one():
        try:
            s = raw_conn(port)
        except OSError:
            return "refused"
        try:
            s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n".encode())
            t_end = time.monotonic() + secs
            i = 0
            while time.monotonic() < t_end:
                if answered(s):
                    return status_of(s)
                s.sendall(b"X-Slow-%d: v\r\n" % i)
                i += 1
                time.sleep(every)
            return "held"
        except OSError:
            return "closed"
        finally:
            s.close()
    return run_all([one] * n)


def idle_conns(port, n, secs):
    socks = []
    for _ in range(n):
        try:
            socks.append(raw_conn(port))
        except OSError:
            break
    time.sleep(secs)
    closed = sum(1 for s in socks if answered(s))
    for s in socks:
        s.close()
    return ["closed"] * closed + ["held"] * (len(socks) - closed)


def attacks(build):
    work = tempfile.mkdtemp(prefix="kavri-web-attacks-")
    os.chmod(work, 0o755)
    with open(os.path.join(work, "index.html"), "w") as f:
        f.write("<!doctype html><title>x</title>\n")
    ours = Ours(build, [])
    nport = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 1; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off;
  client_body_temp_path {work}/t1; proxy_temp_path {work}/t2; fastcgi_temp_path {work}/t3;
  uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;
  server {{ listen 127.0.0.1:{nport}; root {work}; }} }}
""")
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    wait_port(nport)
    peers = {"kavri": (ours.port, "/api/playlist", ours.p.pid),
             "nginx": (nport, "/index.html", nginx.pid)}
    phases = [
        ("3 clients, 512 MiB chunked bodies", lambda port, host: chunked_bodies(port, host)),
        ("1 request of 2,000,000 headers", lambda port, host: many_headers(port, host)),
        ("200 clients, a header line every 2 s for 24 s",
         lambda port, host: slow_heads(port, host, 200, 24, 2)),
        ("300 clients, a header line every 2 s for 24 s",
         lambda port, host: slow_heads(port, host, 300, 24, 2)),
        ("300 idle connections for 15 s", lambda port, host: idle_conns(port, 300, 15)),
    ]
    try:
        idle = {}
        for name, (port, target, pid) in peers.items():
            for _ in range(5):
                http.client.HTTPConnection("127.0.0.1", port).request("GET", target)
            time.sleep(1)
            idle[name] = rss_tree_kib(pid)
        print("idle RSS: " + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in idle.items()))
        for label, attack in phases:
            cells = []
            for name, (port, target, pid) in peers.items():
                w = Watch(port, target, pid)
                w.start()
                outcome = attack(port, f"127.0.0.1:{port}")
                time.sleep(1)
                w.finish()
                counts = {o: outcome.count(o) for o in sorted(set(outcome))}
                cells.append(f"{name}: RSS peak +{(w.peak - idle[name]) / 1024:.1f} MiB, slowest GET "
                             f"{w.slowest * 1000:.0f} ms ({w.failed} of {w.gets} failed), attackers "
                             + " ".join(f"{k}×{v}" for k, v in counts.items()))
                time.sleep(6)  # what is left of the attack closes before the next peer
            print(f"{label}: " + " | ".join(cells))
    finally:
        ours.close()
        nginx.terminate()
        nginx.wait()




if __name__ == "__main__":
    build, what = sys.argv[1], sys.argv[2]
    extra = [int(a) for a in sys.argv[3:]]
    {"throughput": throughput, "streams": streams, "memory": memory,
     "attacks": attacks}[what](build, *extra)
