// The web client in Debian's Chromium, driven by playwright-core, against a running server.
//   node browser.mjs URL
// Environment: KAVRI_NODE_MODULES (where playwright-core is installed), KAVRI_MONITOR (the
// PulseAudio monitor source of the sink Chromium plays into), KAVRI_TONE and KAVRI_OTHER
// (names of the 1 kHz entry and of another entry), KAVRI_XSS (the album text meant to be
// shown as text), KAVRI_LOCAL (a WAV file to add from the browser).
// Prints what it checks; exits 0 when every check held.

import { createRequire } from "node:module";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const require = createRequire(path.join(process.env.KAVRI_NODE_MODULES, "..", "x.js"));
const { chromium } = require("playwright-core");

const url = process.argv[2];
const failures = [];
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
}

async function until(f, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// About 0.8 s of the monitor, mono: RMS and the frequency from zero crossings.
function listen() {
  return new Promise((resolve) => {
    const p = spawn("parec", [`--device=${process.env.KAVRI_MONITOR}`, "--format=float32le",
      "--channels=1", "--rate=48000", "--raw", "--latency-msec=20"]);
    const parts = [];
    p.stdout.on("data", (d) => parts.push(d));
    setTimeout(() => p.kill(), 800);
    p.on("close", () => {
      const b = Buffer.concat(parts);
      const n = Math.floor(b.length / 4);
      const skip = Math.floor(n / 4);
      let sum = 0;
      let crossings = 0;
      let prev = 0;
      for (let k = skip; k < n; k++) {
        const v = b.readFloatLE(k * 4);
        sum += v * v;
        if (k > skip && (prev < 0) !== (v < 0)) crossings++;
        prev = v;
      }
      const len = Math.max(1, n - skip);
      resolve({ rms: Math.sqrt(sum / len), hz: crossings / 2 / (len / 48000) });
    });
  });
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kavri-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  ignoreDefaultArgs: ["--mute-audio"],
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  viewport: { width: 1000, height: 700 },
});
try {
  const page = context.pages()[0] || (await context.newPage());
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
  const failed = [];
  page.on("requestfailed", (r) => failed.push({ url: r.url(), error: r.failure()?.errorText }));
  const streams = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/stream")) streams.push(r.url());
  });

  await page.goto(url);
  check(await page.isVisible("#kavri-mute-hint"), "the hint shows before a gesture");
  // Drawn with the page's own icon: no character that needs an emoji font.
  const hint = await page.$eval("#kavri-mute-hint", (e) => [e.textContent, !!e.querySelector("svg")]);
  check(hint[1] && !/\p{Extended_Pictographic}/u.test(hint[0]), "the hint needs no emoji font");
  const rows = await until(async () => (await page.$$("#playlist li")).length);
  check(rows >= 3, `the playlist renders (${rows} rows)`);
  const albums = await page.$$eval("#playlist li .album", (els) => els.map((e) => e.textContent));
  check(albums.includes(process.env.KAVRI_XSS), "a hostile album tag shows as text");
  check((await page.$$("#playlist img")).length === 0 && !(await page.evaluate(() => window.__xss)),
    "no element or script comes from a tag");

  await page.mouse.click(500, 650);
  check(await until(async () => !(await page.isVisible("#kavri-mute-hint")), 5000), "a click hides the hint");

  const tone = page.locator("#playlist li", { hasText: process.env.KAVRI_TONE });
  await tone.dblclick();
  const played = await until(() => page.evaluate(() => window.__kavriStats.played > 48000));
  check(played, "the worklet plays the stream");
  const heard = await listen();
  check(heard.rms > 0.01 && Math.abs(heard.hz - 1000) < 30,
    `the 1 kHz tone reaches the sink (rms ${heard.rms.toFixed(3)}, ${heard.hz.toFixed(0)} Hz)`);

  const first = streams[streams.length - 1];
  await page.locator("#playlist li", { hasText: process.env.KAVRI_OTHER }).dblclick();
  const aborted = await until(() => failed.some((f) => f.url === first && /ERR_ABORTED/.test(f.error || "")));
  check(aborted, "switching tracks aborts the previous stream");
  check(streams.length >= 2 && streams[streams.length - 1] !== first, "the new entry streams");

  // Settings: a change is stored with all 13 keys.
  await page.click("#setup-toggle");
  await page.click("[data-lang='1']");
  await page.click("[data-transition='2']");
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("kavri-state")));
  check(Object.keys(stored).length === 13 && stored.lang === 1 && stored.transition === 2,
    `"kavri-state" holds 13 keys (${Object.keys(stored).join(",")})`);
  check((await page.textContent("#setup-toggle")) === "SETUP", "the page speaks English");

  // A file chosen in the browser plays without the server.
  const before = streams.length;
  await page.setInputFiles("#kavri-files", process.env.KAVRI_LOCAL);
  const local = page.locator("#playlist li.local");
  await local.dblclick();
  const localPlays = await until(() => page.evaluate(() => {
    const v = window.__kavri.voice;
    return v && v.track.file && v.played > 4800;
  }));
  check(localPlays && streams.length === before, "a local file plays with no request");

  // Unreadable playlist answers are logged with their texts.
  for (const [how, line] of [["abort", "DESKTOP: réponse /api/playlist illisible"],
    ["junk", "DESKTOP: json /api/playlist illisible"]]) {
    await page.route("**/api/playlist", (r) => (how === "abort" ? r.abort() : r.fulfill({ body: "{not json" })));
    await page.reload();
    check(await until(() => consoleLines.includes(line), 5000), `logged: ${line}`);
    await page.unroute("**/api/playlist");
  }
  const errors = consoleLines.filter((l) => l.startsWith("pageerror"));
  check(errors.length === 0, `no script error (${errors.join("; ")})`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all checks held");
