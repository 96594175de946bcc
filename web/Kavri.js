// Kavri in the browser: the desktop playlist played through the local server's API.
//
// /api/playlist lists the files; /api/stream sends one as little-endian 32-bit floats at the
// rate of this page's audio context, played by the "kavri-stream" worklet; /api/loudness
// gives what the normalisation needs. The settings live in localStorage["kavri-state"].
// Every text that comes from outside (tags, file names, errors) is inserted as text.
//
// The pure parts are exported for the tests run under Node; the page starts itself only in
// a browser.

export const STATE_KEY = "kavri-state";

export const DEFAULT_STATE = Object.freeze({
  copper_mode: null,
  eq_enabled: true,
  eq_visible: true,
  eq_gains: [0, 0, 0, 0, 0, 0],
  volume: 1.0,
  transition: 0,
  fade_secs: 2.0,
  normalize: true,
  target_lufs: -16.0,
  norm_mode: 0,
  norm_threads: 1,
  lang: 0,
  ui_scale: 1.0,
});

// The equaliser's bands, as on the desktop, labelled as there (kilohertz rounded to even).
export const EQ_BANDS = [
  { type: "lowshelf", freq: 60, q: 0.707, label: "60" },
  { type: "peaking", freq: 250, q: 1.0, label: "250" },
  { type: "peaking", freq: 800, q: 1.0, label: "800" },
  { type: "peaking", freq: 2500, q: 1.0, label: "2k" },
  { type: "peaking", freq: 6500, q: 1.0, label: "6k" },
  { type: "highshelf", freq: 16000, q: 0.707, label: "16k" },
];
export const EQ_MAX_DB = 12;

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// The settings read back from storage: a missing or unreadable text, a wrong type or a value
// out of range gives that key's default; the 13 keys are always all there.
export function loadState(storage) {
  let raw = null;
  try {
    raw = JSON.parse(storage.getItem(STATE_KEY));
  } catch {
    raw = null;
  }
  const s = structuredClone({ ...DEFAULT_STATE });
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return s;
  const bool = (k) => {
    if (typeof raw[k] === "boolean") s[k] = raw[k];
  };
  const num = (k, lo, hi) => {
    if (finite(raw[k])) s[k] = clamp(raw[k], lo, hi);
  };
  const choice = (k, n) => {
    if (Number.isInteger(raw[k]) && raw[k] >= 0 && raw[k] < n) s[k] = raw[k];
  };
  bool("eq_enabled");
  bool("eq_visible");
  bool("normalize");
  num("volume", 0, 1);
  num("fade_secs", 1, 5);
  num("target_lufs", -24, -10);
  num("ui_scale", 0.8, 2.0);
  choice("transition", 3);
  choice("norm_mode", 2);
  choice("lang", 2);
  // Kept as read: the desktop's own settings this client does not use.
  if (raw.copper_mode === null || (Number.isInteger(raw.copper_mode) && raw.copper_mode >= 0)) {
    s.copper_mode = raw.copper_mode;
  }
  if (Number.isInteger(raw.norm_threads) && raw.norm_threads >= 0) s.norm_threads = raw.norm_threads;
  if (Array.isArray(raw.eq_gains)) {
    s.eq_gains = EQ_BANDS.map((_, i) => (finite(raw.eq_gains[i]) ? clamp(raw.eq_gains[i], -EQ_MAX_DB, EQ_MAX_DB) : 0));
  }
  return s;
}

export function saveState(storage, state) {
  const out = {};
  for (const k of Object.keys(DEFAULT_STATE)) out[k] = state[k];
  try {
    storage.setItem(STATE_KEY, JSON.stringify(out));
    return true;
  } catch {
    return false; // storage full or refused: the settings still hold for this visit
  }
}

// API addresses: absolute (the page may be loaded as "//"), the path escaped as a URI
// component so that '+', '%', '&', '#' and spaces reach the server unchanged.
export function streamUrl(path, rate, offsetMs) {
  const r = Math.round(rate);
  const off = Math.max(0, Math.floor(offsetMs || 0));
  return `/api/stream?path=${encodeURIComponent(path)}&rate=${r}&offset=${off}`;
}
export function loudnessUrl(path) {
  return `/api/loudness?path=${encodeURIComponent(path)}`;
}

// Turns the stream's bytes, cut anywhere by the network, into whole frames of floats: the
// bytes of a partial frame wait for the next piece.
export class PcmParser {
  constructor(channels) {
    this.channels = Math.max(1, channels | 0);
    this.carry = new Uint8Array(0);
  }
  push(bytes) {
    let buf = bytes;
    if (this.carry.length) {
      buf = new Uint8Array(this.carry.length + bytes.length);
      buf.set(this.carry);
      buf.set(bytes, this.carry.length);
    }
    const frameBytes = 4 * this.channels;
    const whole = buf.length - (buf.length % frameBytes);
    const out = new Float32Array(whole / 4);
    const view = new DataView(buf.buffer, buf.byteOffset, whole);
    for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(i * 4, true);
    this.carry = buf.slice(whole);
    return out;
  }
  pending() {
    return this.carry.length;
  }
}

// --- normalisation: the desktop's rule -------------------------------------------------

const HEADROOM_DB = -1;
export const MAX_GAIN = 8;

function cappedDb(db, peak) {
  return peak > 0 ? Math.min(db, -20 * Math.log10(peak) + HEADROOM_DB) : db;
}
export function trackGain(l, target) {
  return Math.pow(10, cappedDb(target - l.integrated, l.true_peak) / 20);
}
export function albumGain(members, target) {
  if (!members.length) return null;
  let sum = 0;
  let peak = 0;
  for (const m of members) {
    sum += Math.pow(10, m.integrated / 10);
    if (finite(m.true_peak)) peak = Math.max(peak, m.true_peak);
  }
  const energy = sum / members.length;
  if (!(energy > 0)) return null;
  return Math.pow(10, cappedDb(target - 10 * Math.log10(energy), peak) / 20);
}

// The gain an entry plays at: the tag of the mode as it is (album gain tag in album mode,
// track gain tag in track mode), else the measured loudness brought to the target and
// capped at −1 dBTP (in album mode over every listed entry of its album). `stored` holds the
// entry's own loudness (track mode) or every album member's (album mode); null when one is
// unknown. 1 when normalisation is off; none when no rule gives a gain yet.
export function entryGain(state, track, stored) {
  if (!state.normalize) return 1;
  const tag = state.norm_mode === 1 ? track.rg_album : track.rg_track;
  let g = null;
  if (finite(tag)) g = Math.pow(10, tag / 20);
  else if (state.norm_mode === 1) {
    if (track.album == null || !stored || !stored.length || stored.some((s) => !s)) return null;
    g = albumGain(stored, state.target_lufs);
  } else {
    if (!stored || !stored[0]) return null;
    g = trackGain(stored[0], state.target_lufs);
  }
  return finite(g) ? clamp(g, 0, MAX_GAIN) : null;
}

// --- texts ------------------------------------------------------------------------------

export const TEXTS = {
  0: {
    nothing: "—", play: "PLAY", pause: "PAUSE", stop: "STOP", volume: "VOLUME", eq: "EQ",
    add: "AJOUT", setup: "RÉGLAGES", playlist: "PLAYLIST", empty: "La playlist du bureau est vide.",
    lang: "LANGUE", font: "TAILLE", transition: "TRANSITION", instant: "INSTANT", fade: "FONDU",
    crossfade: "ENCHAÎNÉ", length: "DURÉE", track: "PISTE", album: "ALBUM", tracks: "pistes",
    unreadable: "Playlist du bureau illisible", failed: "Lecture impossible", local: "fichier local",
  },
  1: {
    nothing: "—", play: "PLAY", pause: "PAUSE", stop: "STOP", volume: "VOLUME", eq: "EQ",
    add: "ADD", setup: "SETUP", playlist: "PLAYLIST", empty: "The desktop playlist is empty.",
    lang: "LANG", font: "SIZE", transition: "TRANSITION", instant: "INSTANT", fade: "FADE",
    crossfade: "CROSSFADE", length: "LENGTH", track: "TRACK", album: "ALBUM", tracks: "tracks",
    unreadable: "Desktop playlist unreadable", failed: "Cannot play", local: "local file",
  },
};

export function formatTime(secs) {
  if (!finite(secs) || secs < 0) secs = 0;
  const s = Math.floor(secs);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m % 60).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// --- the page ---------------------------------------------------------------------------

const PREBUFFER_SECS = 0.3;
const PREBUFFER_TIMEOUT_MS = 1500;

function log(text) {
  console.log(text);
}

// One entry playing: a stream from the server (or a file chosen in the browser) through its
// own gains into the shared equaliser.
class Voice {
  constructor(app, track, offsetSecs) {
    this.app = app;
    this.track = track;
    this.offset = offsetSecs;
    this.duration = 0;
    this.rate = app.ctx.sampleRate;
    this.ended = false; // every sample has been handed to the worklet
    this.failed = false;
    this.stopped = false;
    this.posted = 0; // frames handed to the worklet
    this.played = 0; // frames it has played
    this.queuedFrames = 0;
    this.heardSinceEnd = false; // its counters arrived after the last frame was handed over
    this.fade = app.ctx.createGain();
    this.norm = app.ctx.createGain();
    this.norm.connect(this.fade).connect(app.eqIn);
  }

  position() {
    return this.offset + this.played / this.rate;
  }

  // The queue is empty and nothing more will come.
  finished() {
    if (this.failed) return true;
    if (!this.ended) return false;
    return this.posted === 0 || (this.heardSinceEnd && this.queuedFrames === 0);
  }

  async start() {
    if (this.track.file) return this.startLocal();
    const app = this.app;
    this.abort = new AbortController();
    this.node = new AudioWorkletNode(app.ctx, "kavri-stream", { outputChannelCount: [2] });
    this.node.port.onmessage = (e) => {
      this.played = e.data.played;
      this.queuedFrames = e.data.queuedFrames;
      if (this.ended) this.heardSinceEnd = true;
      app.stats.dropped += Math.max(0, e.data.dropped - (this.lastDropped || 0));
      this.lastDropped = e.data.dropped;
      app.stats.underruns = e.data.underruns;
      app.stats.played = e.data.played;
    };
    this.node.connect(this.norm);
    app.stats.streams++;
    let res;
    try {
      res = await fetch(streamUrl(this.track.path, this.rate, this.offset * 1000), { signal: this.abort.signal });
    } catch (e) {
      return this.fail(e);
    }
    if (!res.ok) {
      let text = "";
      try {
        text = await res.text();
      } catch {}
      return this.fail(new Error(`${res.status} ${text}`));
    }
    this.duration = parseFloat(res.headers.get("X-Duration")) || 0;
    const channels = parseInt(res.headers.get("X-Channels"), 10) || 2;
    const parser = new PcmParser(channels);
    const reader = res.body.getReader();
    let held = [];
    let heldFrames = 0;
    let buffering = true;
    const started = performance.now();
    const post = (samples) => {
      this.posted += samples.length / channels;
      this.node.port.postMessage({ channels, samples }, [samples.buffer]);
    };
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const samples = parser.push(value);
        if (!samples.length) continue;
        if (buffering) {
          held.push(samples);
          heldFrames += samples.length / channels;
          if (heldFrames < PREBUFFER_SECS * this.rate && performance.now() - started < PREBUFFER_TIMEOUT_MS) continue;
          buffering = false;
          held.forEach(post);
          held = [];
        } else {
          post(samples);
        }
      }
    } catch (e) {
      if (this.stopped) return;
      return this.fail(e);
    }
    held.forEach(post);
    this.ended = true;
  }

  async startLocal() {
    const app = this.app;
    try {
      const data = await this.track.file.arrayBuffer();
      const buffer = await app.ctx.decodeAudioData(data);
      if (this.stopped) return;
      this.duration = buffer.duration;
      const src = app.ctx.createBufferSource();
      src.buffer = buffer;
      src.connect(this.norm);
      const startAt = app.ctx.currentTime;
      this.posted = buffer.length;
      src.onended = () => {
        this.ended = true;
        this.heardSinceEnd = true;
        this.queuedFrames = 0;
      };
      src.start(startAt, Math.min(this.offset, buffer.duration));
      this.source = src;
      const tick = () => {
        if (this.stopped) return;
        this.played = (app.ctx.currentTime - startAt) * this.rate;
        setTimeout(tick, 100);
      };
      tick();
    } catch (e) {
      this.fail(e);
    }
  }

  fail(e) {
    if (this.stopped) return;
    this.failed = true;
    this.app.showStatus(`${this.app.t("failed")} : ${this.track.name} — ${e.message || e}`);
    log(`[web] ${this.track.name} : ${e.message || e}`);
  }

  // Fades to silence over `secs` (0: at once), then lets go of the stream.
  stop(secs = 0) {
    if (this.stopped) return;
    this.stopped = true;
    const ctx = this.app.ctx;
    const g = this.fade.gain;
    g.cancelScheduledValues(ctx.currentTime);
    g.setValueAtTime(g.value, ctx.currentTime);
    g.linearRampToValueAtTime(0, ctx.currentTime + secs);
    setTimeout(() => {
      if (this.abort) {
        this.abort.abort();
        this.app.stats.aborted++;
      }
      if (this.node) this.node.port.postMessage({ type: "clear" });
      if (this.source) this.source.stop();
      this.fade.disconnect();
    }, secs * 1000);
  }

  fadeIn(secs) {
    const ctx = this.app.ctx;
    this.fade.gain.setValueAtTime(0, ctx.currentTime);
    this.fade.gain.linearRampToValueAtTime(1, ctx.currentTime + secs);
  }

  setGain(g) {
    this.norm.gain.setTargetAtTime(g, this.app.ctx.currentTime, 0.05);
  }
}

// localStorage, or a stand-in for this visit when the browser refuses it.
function storage() {
  try {
    if (window.localStorage) return window.localStorage;
  } catch {}
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}

class App {
  constructor() {
    this.storage = storage();
    this.state = loadState(this.storage);
    this.tracks = []; // {name, path, album, rg_track, rg_album} or {name, file}
    this.selected = -1;
    this.current = -1;
    this.voice = null;
    this.ctx = null;
    this.loudness = new Map(); // path → {integrated, true_peak} or null (failed)
    this.pausedAt = null; // position of a paused entry
    this.stats = { streams: 0, aborted: 0, played: 0, dropped: 0, underruns: 0 };
    window.__kavriStats = this.stats;
    this.$ = (id) => document.getElementById(id);
  }

  t(key) {
    return (TEXTS[this.state.lang] || TEXTS[0])[key] || key;
  }

  save() {
    saveState(this.storage, this.state);
  }

  showStatus(text) {
    this.$("status").textContent = text;
  }

  // --- start-up -------------------------------------------------------------------------

  init() {
    this.buildEq();
    this.bind();
    this.applySettings();
    this.save();
    document.addEventListener("pointerdown", () => this.unlock(), { capture: true });
    document.addEventListener("keydown", (e) => {
      this.unlock();
      this.onKey(e);
    }, { capture: true });
    this.fetchPlaylist();
    setInterval(() => this.tick(), 200);
  }

  // The first gesture starts the audio context (browsers keep it silent until then).
  async unlock() {
    if (this.ctx) {
      if (this.ctx.state === "suspended") this.ctx.resume();
      return this.ready;
    }
    this.ctx = new AudioContext();
    this.eqIn = this.ctx.createGain();
    this.master = this.ctx.createGain();
    this.filters = EQ_BANDS.map((b) => {
      const f = this.ctx.createBiquadFilter();
      f.type = b.type;
      f.frequency.value = Math.min(b.freq, this.ctx.sampleRate * 0.49);
      f.Q.value = b.q;
      return f;
    });
    let node = this.eqIn;
    for (const f of this.filters) node = node.connect(f);
    node.connect(this.master).connect(this.ctx.destination);
    this.applyAudio();
    this.$("kavri-mute-hint").hidden = true;
    this.ready = this.ctx.audioWorklet.addModule("/kavri-stream.js").then(() => this.ctx.resume());
    return this.ready;
  }

  async fetchPlaylist() {
    let text;
    try {
      const res = await fetch("/api/playlist", { cache: "no-store" });
      if (!res.ok) throw new Error(String(res.status));
      text = await res.text();
    } catch {
      log("DESKTOP: réponse /api/playlist illisible");
      this.showStatus(this.t("unreadable"));
      return;
    }
    let list;
    try {
      list = JSON.parse(text);
      if (!Array.isArray(list)) throw new Error("not an array");
    } catch {
      log("DESKTOP: json /api/playlist illisible");
      this.showStatus(this.t("unreadable"));
      return;
    }
    for (const e of list) {
      if (!e || typeof e.path !== "string") continue;
      this.tracks.push({
        name: typeof e.name === "string" && e.name ? e.name : e.path,
        path: e.path,
        album: typeof e.album === "string" ? e.album : null,
        rg_track: finite(e.rg_track) ? e.rg_track : null,
        rg_album: finite(e.rg_album) ? e.rg_album : null,
      });
    }
    this.renderPlaylist();
  }

  // --- controls -------------------------------------------------------------------------

  bind() {
    const on = (id, ev, f) => this.$(id).addEventListener(ev, f);
    on("play", "click", () => this.play());
    on("pause", "click", () => this.pause());
    on("stop", "click", () => this.stop());
    on("prev", "click", () => this.step(-1));
    on("next", "click", () => this.step(1));
    on("volume", "input", (e) => {
      this.state.volume = clamp(parseFloat(e.target.value) || 0, 0, 1);
      this.applyAudio();
      this.save();
    });
    on("seek", "change", (e) => this.seek(parseFloat(e.target.value) || 0));
    on("seek", "input", () => (this.seeking = true));
    on("eq-toggle", "click", () => {
      this.state.eq_visible = !this.state.eq_visible;
      this.applySettings();
      this.save();
    });
    on("eq-enabled", "click", () => {
      this.state.eq_enabled = !this.state.eq_enabled;
      this.applySettings();
      this.save();
    });
    on("setup-toggle", "click", () => (this.$("settings").hidden = !this.$("settings").hidden));
    on("add", "click", () => this.$("kavri-files").click());
    on("kavri-files", "change", (e) => {
      for (const f of e.target.files) this.tracks.push({ name: f.name, file: f, album: null });
      e.target.value = "";
      this.renderPlaylist();
    });
    on("norm", "click", () => {
      this.state.normalize = !this.state.normalize;
      this.applySettings();
      this.save();
      this.applyGain();
    });
    on("fade", "input", (e) => {
      this.state.fade_secs = clamp(parseFloat(e.target.value) || 1, 1, 5);
      this.applySettings();
      this.save();
    });
    on("lufs", "input", (e) => {
      this.state.target_lufs = clamp(parseFloat(e.target.value) || -16, -24, -10);
      this.applySettings();
      this.save();
      this.applyGain();
    });
    on("smaller", "click", () => this.scale(-0.1));
    on("larger", "click", () => this.scale(0.1));
    const choose = (attr, key, after) => {
      for (const b of document.querySelectorAll(`[data-${attr}]`)) {
        b.addEventListener("click", () => {
          this.state[key] = parseInt(b.dataset[attr.replace(/-(.)/g, (_, c) => c.toUpperCase())], 10);
          this.applySettings();
          this.save();
          if (after) after();
        });
      }
    };
    choose("lang", "lang");
    choose("transition", "transition");
    choose("norm-mode", "norm_mode", () => this.applyGain());
    const pl = this.$("playlist");
    pl.addEventListener("click", (e) => {
      const li = e.target.closest("li");
      if (li) this.select(parseInt(li.dataset.index, 10));
    });
    pl.addEventListener("dblclick", (e) => {
      const li = e.target.closest("li");
      if (li) this.playIndex(parseInt(li.dataset.index, 10));
    });
  }

  onKey(e) {
    if (e.target instanceof HTMLInputElement && e.target.type !== "range") return;
    if (e.key === " ") {
      e.preventDefault();
      this.voice ? this.pause() : this.play();
    } else if (e.key === "Enter" && this.selected >= 0) {
      this.playIndex(this.selected);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (e.target.id === "playlist" || e.target === document.body) {
        e.preventDefault();
        const n = this.tracks.length;
        if (n) this.select(clamp(this.selected + (e.key === "ArrowDown" ? 1 : -1), 0, n - 1));
      }
    }
  }

  scale(d) {
    this.state.ui_scale = Math.round(clamp(this.state.ui_scale + d, 0.8, 2.0) * 10) / 10;
    this.applySettings();
    this.save();
  }

  select(i) {
    this.selected = i;
    this.renderSelection();
  }

  // --- playback -------------------------------------------------------------------------

  play() {
    if (this.voice) return;
    const i = this.selected >= 0 ? this.selected : this.current >= 0 ? this.current : 0;
    const at = i === this.current && this.pausedAt != null ? this.pausedAt : 0;
    this.playIndex(i, at);
  }

  pause() {
    if (!this.voice) return;
    this.pausedAt = this.voice.position();
    this.voice.stop(0);
    this.voice = null;
  }

  stop() {
    if (this.voice) this.voice.stop(0);
    this.voice = null;
    this.pausedAt = null;
    this.updatePosition(0, this.duration || 0);
  }

  step(d) {
    const n = this.tracks.length;
    if (!n) return;
    const base = this.current >= 0 ? this.current : 0;
    this.playIndex(clamp(base + d, 0, n - 1));
  }

  // Starts entry i at `at` seconds, with the transition the settings choose.
  async playIndex(i, at = 0, crossfade = false) {
    if (!(i >= 0 && i < this.tracks.length) || this.switching) return;
    await this.unlock();
    const track = this.tracks[i];
    const old = this.voice;
    const mode = old ? (crossfade ? 2 : this.state.transition) : 0;
    const secs = this.state.fade_secs;
    this.switching = mode === 1;
    this.voice = null;
    if (old) {
      // The previous stream ends now (instant), after the fade-out (fade) or under the
      // incoming entry (crossfade).
      old.stop(mode === 0 ? 0 : secs);
      if (mode === 1) await new Promise((r) => setTimeout(r, secs * 1000));
    }
    this.switching = false;
    this.current = i;
    this.selected = i;
    this.pausedAt = null;
    this.showStatus("");
    const v = new Voice(this, track, at);
    this.voice = v;
    v.setGain(this.gainFor(i) ?? 1);
    if (mode !== 0) v.fadeIn(secs);
    this.renderSelection();
    this.$("now").textContent = track.name;
    this.$("now-album").textContent = track.file ? this.t("local") : track.album || "";
    this.requestLoudness(i);
    v.start();
  }

  seek(secs) {
    this.seeking = false;
    if (this.current < 0) return;
    if (!this.voice) {
      this.pausedAt = secs;
      return;
    }
    const i = this.current;
    this.voice.stop(0);
    this.voice = null;
    this.playIndex(i, secs);
  }

  // Once per 200 ms: the position, the end of an entry and the early crossfade.
  tick() {
    const v = this.voice;
    if (!v) return;
    const pos = v.position();
    if (v.duration) this.duration = v.duration;
    if (!this.seeking) this.updatePosition(pos, v.duration);
    const next = this.current + 1 < this.tracks.length ? this.current + 1 : -1;
    const early = this.state.transition === 2 && v.duration > 0 && next >= 0 &&
      v.duration - pos <= this.state.fade_secs && !v.failed && !this.switching;
    if (early) {
      this.playIndex(next, 0, true);
    } else if (v.finished()) {
      this.voice = null;
      if (next >= 0 && !v.failed) this.playIndex(next);
      else this.updatePosition(0, v.duration);
    }
  }

  updatePosition(pos, duration) {
    const seek = this.$("seek");
    seek.max = String(duration || 0);
    seek.disabled = !(duration > 0);
    seek.value = String(Math.min(pos, duration || 0));
    this.$("time").textContent = `${formatTime(pos)} / ${formatTime(duration)}`;
  }

  // --- normalisation --------------------------------------------------------------------

  // Entries whose loudness the gain of entry i needs.
  gainInputs(i) {
    const t = this.tracks[i];
    if (this.state.norm_mode === 1 && t.album != null) {
      return this.tracks.filter((o) => o.path && o.album === t.album);
    }
    return t.path ? [t] : [];
  }

  gainFor(i) {
    const t = this.tracks[i];
    if (t.file) return 1;
    const stored = this.gainInputs(i).map((o) => this.loudness.get(o.path) || null);
    return entryGain(this.state, t, stored);
  }

  applyGain() {
    if (this.voice && this.current >= 0) {
      const g = this.gainFor(this.current);
      this.voice.setGain(g ?? 1);
      if (g == null) this.requestLoudness(this.current);
    }
  }

  // Asks the server for the loudness the entry's gain needs, one file at a time.
  async requestLoudness(i) {
    if (!this.state.normalize) return;
    const t = this.tracks[i];
    const tag = this.state.norm_mode === 1 ? t.rg_album : t.rg_track;
    if (t.file || finite(tag)) return;
    for (const o of this.gainInputs(i)) {
      if (this.loudness.has(o.path)) continue;
      this.loudness.set(o.path, null);
      for (let attempt = 0; attempt < 5; attempt++) {
        try {
          const res = await fetch(loudnessUrl(o.path));
          if (res.status === 503) {
            await new Promise((r) => setTimeout(r, 1000));
            continue;
          }
          if (res.ok) {
            const j = await res.json();
            if (finite(j.integrated) && finite(j.true_peak)) {
              this.loudness.set(o.path, { integrated: j.integrated, true_peak: j.true_peak });
            }
          }
        } catch {}
        break;
      }
    }
    if (i === this.current && this.voice) this.voice.setGain(this.gainFor(i) ?? 1);
  }

  // --- drawing --------------------------------------------------------------------------

  buildEq() {
    const eq = this.$("eq");
    EQ_BANDS.forEach((b, i) => {
      const band = document.createElement("label");
      band.className = "band";
      const input = document.createElement("input");
      input.type = "range";
      input.min = String(-EQ_MAX_DB);
      input.max = String(EQ_MAX_DB);
      input.step = "0.5";
      input.value = String(this.state.eq_gains[i]);
      input.setAttribute("aria-label", `${b.label} Hz`);
      input.addEventListener("input", () => {
        this.state.eq_gains[i] = clamp(parseFloat(input.value) || 0, -EQ_MAX_DB, EQ_MAX_DB);
        this.applyAudio();
        this.save();
      });
      // A double click puts the band back at 0 dB.
      input.addEventListener("dblclick", () => {
        input.value = "0";
        input.dispatchEvent(new Event("input"));
      });
      const text = document.createElement("span");
      text.textContent = b.label;
      band.append(input, text);
      eq.append(band);
    });
  }

  applyAudio() {
    if (!this.ctx) return;
    const now = this.ctx.currentTime;
    this.master.gain.setTargetAtTime(this.state.volume, now, 0.02);
    this.filters.forEach((f, i) => {
      f.gain.setTargetAtTime(this.state.eq_enabled ? this.state.eq_gains[i] : 0, now, 0.02);
    });
  }

  applySettings() {
    const s = this.state;
    document.documentElement.lang = s.lang === 1 ? "en" : "fr";
    document.documentElement.style.fontSize = `${14 * s.ui_scale}px`;
    for (const el of document.querySelectorAll("[data-t]")) {
      if (el.id === "now" && this.current >= 0) continue;
      el.textContent = this.t(el.dataset.t);
    }
    const mark = (sel, on) => document.querySelectorAll(sel).forEach((b) => b.classList.toggle("on", on(b)));
    mark("[data-lang]", (b) => +b.dataset.lang === s.lang);
    mark("[data-transition]", (b) => +b.dataset.transition === s.transition);
    mark("[data-norm-mode]", (b) => +b.dataset.normMode === s.norm_mode);
    this.$("norm").textContent = s.normalize ? "ON" : "OFF";
    this.$("norm").classList.toggle("on", s.normalize);
    this.$("eq-enabled").textContent = s.eq_enabled ? "ON" : "OFF";
    this.$("eq-enabled").classList.toggle("on", s.eq_enabled);
    this.$("eq-toggle").classList.toggle("on", s.eq_visible);
    this.$("eq").hidden = !s.eq_visible;
    this.$("volume").value = String(s.volume);
    this.$("fade").value = String(s.fade_secs);
    this.$("fade").disabled = s.transition === 0;
    this.$("fade-text").textContent = `${s.fade_secs.toFixed(1)} s`;
    this.$("lufs").value = String(s.target_lufs);
    this.$("lufs-text").textContent = `${s.target_lufs.toFixed(1)} LUFS`;
    this.$("scale").textContent = `${Math.round(s.ui_scale * 100)} %`;
    this.$("count").textContent = this.tracks.length ? `${this.tracks.length} ${this.t("tracks")}` : "";
    this.applyAudio();
  }

  renderPlaylist() {
    const ul = this.$("playlist");
    ul.replaceChildren();
    this.tracks.forEach((t, i) => {
      const li = document.createElement("li");
      li.dataset.index = String(i);
      li.setAttribute("role", "option");
      if (t.file) li.classList.add("local");
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = t.name;
      name.title = t.path || t.name;
      const album = document.createElement("span");
      album.className = "album";
      album.textContent = t.album || "";
      li.append(name, album);
      ul.append(li);
    });
    this.$("empty").hidden = this.tracks.length > 0;
    this.applySettings();
    this.renderSelection();
  }

  renderSelection() {
    for (const li of this.$("playlist").children) {
      const i = parseInt(li.dataset.index, 10);
      li.classList.toggle("selected", i === this.selected);
      li.classList.toggle("current", i === this.current);
      li.setAttribute("aria-selected", String(i === this.selected));
    }
    const li = this.$("playlist").children[this.selected];
    if (li) li.scrollIntoView({ block: "nearest" });
  }
}

if (typeof document !== "undefined" && typeof window !== "undefined") {
  const app = new App();
  window.__kavri = app;
  app.init();
}
