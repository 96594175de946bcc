// The web client's pure logic under Node's own test runner: the stream's byte parser, the
// worklet queue, the API addresses, the stored settings and the normalisation gain.

import test from "node:test";
import assert from "node:assert/strict";

import {
  PcmParser, streamUrl, loudnessUrl, loadState, saveState, DEFAULT_STATE, STATE_KEY,
  entryGain, trackGain, albumGain, MAX_GAIN, formatTime, EQ_BANDS,
} from "../../web/Kavri.js";
import { StreamQueue } from "../../web/kavri-stream.js";

function bytesOf(floats) {
  const b = new Uint8Array(floats.length * 4);
  const v = new DataView(b.buffer);
  floats.forEach((f, i) => v.setFloat32(i * 4, f, true));
  return b;
}

test("parser rebuilds the frames whatever the cuts", () => {
  const channels = 3;
  const sent = Float32Array.from({ length: 3 * 2000 }, (_, i) => Math.sin(i) * 0.9);
  const bytes = bytesOf(sent);
  for (const cut of [1, 3, 5, 4097, 12, bytes.length]) {
    const p = new PcmParser(channels);
    const got = [];
    for (let at = 0; at < bytes.length; at += cut) {
      const out = p.push(bytes.subarray(at, at + cut));
      assert.equal(out.length % channels, 0, `whole frames only (cut ${cut})`);
      got.push(...out);
    }
    assert.equal(p.pending(), 0);
    assert.deepEqual(Float32Array.from(got), sent, `cut ${cut}`);
  }
  // A partial frame waits.
  const p = new PcmParser(2);
  assert.equal(p.push(bytesOf([1, 2, 3])).length, 2);
  assert.equal(p.pending(), 4);
  assert.deepEqual([...p.push(bytesOf([4]))], [3, 4]);
});

test("worklet queue keeps 32 chunks, maps channels and pads with silence", () => {
  const q = new StreamQueue();
  for (let i = 0; i < 33; i++) q.push(1, Float32Array.of(i, i));
  assert.equal(q.chunks.length, 32);
  assert.equal(q.dropped, 1);
  const out = [new Float32Array(4), new Float32Array(4)];
  q.render(out);
  // The oldest (0) was dropped; mono plays on both outputs.
  assert.deepEqual([...out[0]], [1, 1, 2, 2]);
  assert.deepEqual([...out[1]], [1, 1, 2, 2]);

  // Three channels into two outputs: c → c; a stereo chunk then an underrun.
  const r = new StreamQueue();
  r.push(3, Float32Array.of(1, 2, 3, 4, 5, 6));
  r.push(2, Float32Array.of(7, 8));
  const o = [new Float32Array(5), new Float32Array(5)];
  r.render(o);
  assert.deepEqual([...o[0]], [1, 4, 7, 0, 0]);
  assert.deepEqual([...o[1]], [2, 5, 8, 0, 0]);
  assert.equal(r.played, 3);
  assert.equal(r.underruns, 1);
  // Empty before anything played: silence, not an underrun.
  const e = new StreamQueue();
  const s = [Float32Array.of(9, 9)];
  e.render(s);
  assert.deepEqual([...s[0]], [0, 0]);
  assert.equal(e.underruns, 0);
  // Malformed messages are ignored.
  e.push(0, Float32Array.of(1));
  e.push(2, Float32Array.of(1));
  e.push(2, null);
  assert.equal(e.chunks.length, 0);
});

test("addresses escape the path as a URI component", () => {
  const path = "/home/a b/+plus%25 & #hash?é.flac";
  const url = streamUrl(path, 48000.4, 1234.9);
  assert.equal(
    url,
    "/api/stream?path=%2Fhome%2Fa%20b%2F%2Bplus%2525%20%26%20%23hash%3F%C3%A9.flac&rate=48000&offset=1234",
  );
  assert.equal(new URL(url, "http://x").searchParams.get("path"), path);
  assert.equal(streamUrl("/a", 44100, -5), "/api/stream?path=%2Fa&rate=44100&offset=0");
  assert.equal(loudnessUrl("/a+b"), "/api/loudness?path=%2Fa%2Bb");
});

function memoryStorage(text) {
  const m = new Map(text === undefined ? [] : [[STATE_KEY, text]]);
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v), m };
}

test("stored settings: defaults for what is missing or wrong, all 13 keys kept", () => {
  for (const text of [undefined, "", "{", "null", "[]", "42", "\"x\""]) {
    assert.deepEqual(loadState(memoryStorage(text)), { ...DEFAULT_STATE, eq_gains: [0, 0, 0, 0, 0, 0] });
  }
  const s = loadState(memoryStorage(JSON.stringify({
    copper_mode: 3, eq_enabled: false, eq_visible: "yes", eq_gains: [1, 40, "x", -3],
    volume: 7, transition: 2, fade_secs: 0.2, normalize: false, target_lufs: -30,
    norm_mode: 5, norm_threads: 12, lang: 1, ui_scale: 1.5, extra: true,
  })));
  assert.deepEqual(s, {
    copper_mode: 3, eq_enabled: false, eq_visible: true, eq_gains: [1, 12, 0, -3, 0, 0],
    volume: 1, transition: 2, fade_secs: 1, normalize: false, target_lufs: -24,
    norm_mode: 0, norm_threads: 12, lang: 1, ui_scale: 1.5,
  });
  const st = memoryStorage();
  assert.ok(saveState(st, { ...s, extra: 1 }));
  const back = JSON.parse(st.m.get(STATE_KEY));
  assert.deepEqual(Object.keys(back), Object.keys(DEFAULT_STATE));
  assert.equal(Object.keys(back).length, 13);
  assert.deepEqual(loadState(st), s);
  // A storage that refuses writes is not an error.
  assert.equal(saveState({ setItem() { throw new Error("quota"); } }, s), false);
  assert.deepEqual(loadState({ getItem() { throw new Error("denied"); } }).lang, 0);
});

test("gain: tags as they are, else the measured loudness capped at -1 dBTP", () => {
  const st = { ...DEFAULT_STATE };
  const close = (a, b) => assert.ok(Math.abs(a - b) < 1e-9, `${a} ≠ ${b}`);
  const track = { album: "A", rg_track: -6, rg_album: -3 };
  close(entryGain(st, track, []), Math.pow(10, -6 / 20));
  close(entryGain({ ...st, norm_mode: 1 }, track, []), Math.pow(10, -3 / 20));
  assert.equal(entryGain({ ...st, normalize: false }, track, []), 1);
  // Measured: -20 LUFS to -16 is +4 dB, unless the peak would pass -1 dBTP.
  const plain = { album: null, rg_track: null, rg_album: null };
  close(entryGain(st, plain, [{ integrated: -20, true_peak: 0.1 }]), Math.pow(10, 4 / 20));
  close(trackGain({ integrated: -20, true_peak: 0.8 }, -16), Math.pow(10, (-20 * Math.log10(0.8) - 1) / 20));
  assert.equal(entryGain(st, plain, [null]), null);
  assert.equal(entryGain(st, plain, []), null);
  // Album mode: every member known, mean energy, highest peak; no album: no gain.
  const members = [{ integrated: -20, true_peak: 0.1 }, { integrated: -10, true_peak: 0.2 }];
  const album = { album: "A", rg_track: null, rg_album: null };
  close(entryGain({ ...st, norm_mode: 1 }, album, members), albumGain(members, -16));
  close(albumGain(members, -16), Math.pow(10, (-16 - 10 * Math.log10((0.01 + 0.1) / 2)) / 20));
  assert.equal(entryGain({ ...st, norm_mode: 1 }, album, [members[0], null]), null);
  assert.equal(entryGain({ ...st, norm_mode: 1 }, plain, members), null);
  // Never above 8 (+18 dB).
  assert.equal(entryGain(st, { rg_track: 40 }, []), MAX_GAIN);
  assert.equal(entryGain(st, plain, [{ integrated: -70, true_peak: 0 }]), MAX_GAIN);
});

test("times", () => {
  assert.equal(formatTime(0), "0:00");
  assert.equal(formatTime(61.9), "1:01");
  assert.equal(formatTime(3725), "1:02:05");
  assert.equal(formatTime(NaN), "0:00");
});

test("equaliser labels: the desktop's", () => {
  assert.deepEqual(EQ_BANDS.map((b) => b.label), ["60", "250", "800", "2k", "6k", "16k"]);
});
