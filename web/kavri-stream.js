// The "kavri-stream" audio worklet: plays the interleaved float chunks the page posts to it.
// It keeps at most 32 chunks (a 33rd drops the oldest); output channel c plays input channel
// c when the stream has more than c channels, else input channel 0; when the queue runs dry
// the rest of the block is silence.

export const MAX_CHUNKS = 32;

export class StreamQueue {
  constructor(max = MAX_CHUNKS) {
    this.max = max;
    this.chunks = []; // {channels, samples: Float32Array (interleaved), pos: frame index}
    this.played = 0; // frames rendered from the queue
    this.dropped = 0; // chunks dropped because the queue was full
    this.underruns = 0; // blocks that ran dry part-way
  }

  push(channels, samples) {
    if (!(channels >= 1) || !samples || samples.length < channels) return;
    this.chunks.push({ channels, samples, pos: 0 });
    while (this.chunks.length > this.max) {
      this.chunks.shift();
      this.dropped++;
    }
  }

  clear() {
    this.chunks = [];
  }

  // Frames still queued.
  queuedFrames() {
    let n = 0;
    for (const c of this.chunks) n += c.samples.length / c.channels - c.pos;
    return n;
  }

  // Fills `outputs` (one Float32Array per output channel, all the same length).
  render(outputs) {
    if (!outputs.length) return;
    const frames = outputs[0].length;
    let f = 0;
    while (f < frames && this.chunks.length) {
      const c = this.chunks[0];
      const total = c.samples.length / c.channels;
      const n = Math.min(frames - f, total - c.pos);
      for (let o = 0; o < outputs.length; o++) {
        const src = o < c.channels ? o : 0;
        const out = outputs[o];
        let i = c.pos * c.channels + src;
        for (let k = 0; k < n; k++, i += c.channels) out[f + k] = c.samples[i];
      }
      f += n;
      c.pos += n;
      this.played += n;
      if (c.pos >= total) this.chunks.shift();
    }
    if (f < frames) {
      if (f > 0 || this.played > 0) this.underruns++;
      for (const out of outputs) out.fill(0, f);
    }
  }
}

if (typeof AudioWorkletProcessor !== "undefined") {
  class KavriStreamProcessor extends AudioWorkletProcessor {
    constructor() {
      super();
      this.queue = new StreamQueue();
      this.blocks = 0;
      this.port.onmessage = (e) => {
        const m = e.data;
        if (m && m.type === "clear") this.queue.clear();
        else if (m) this.queue.push(m.channels, m.samples);
      };
    }
    process(_inputs, outputs) {
      this.queue.render(outputs[0]);
      // Counters for the page, about every 20 ms.
      if (++this.blocks % 8 === 0) {
        const q = this.queue;
        this.port.postMessage({
          played: q.played,
          queued: q.chunks.length,
          queuedFrames: q.queuedFrames(),
          dropped: q.dropped,
          underruns: q.underruns,
        });
      }
      return true;
    }
  }
  registerProcessor("kavri-stream", KavriStreamProcessor);
}
