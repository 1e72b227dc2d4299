import { describe, expect, it } from "vitest";

import {
  barCurve,
  DEFAULT_WAVEFORM_TUNING,
  drawBars,
  frameDt,
  initialWaveformState,
  LEVEL_BARS,
  pitchNorm,
  pushSample,
  restingRing,
  waveformStep,
  ZERO_SAMPLE,
  type BarCanvas,
  type SampleRing,
  type TelemetrySample,
  type WaveformState,
} from "./audio-telemetry";

const sample = (rms: number, pitch_hz: number | null = null): TelemetrySample => ({ rms, pitch_hz, confidence: 0.5 });
const ringOf = (newest: TelemetrySample | null): SampleRing => (newest ? pushSample(restingRing(), newest) : restingRing());
const scaleOf = (transform: string) => Number(/scaleY\(([\d.]+)\)/.exec(transform)![1]);

/** Runs `frames` frames at 60 Hz with the same ring; the last frame and every colour write. */
function runFrames(frames: number, active: boolean, ring: SampleRing, from: WaveformState = initialWaveformState()) {
  let state = from;
  let current = ring;
  const writes: (string | null)[] = [];
  let last = waveformStep(state, active, current, 0);
  for (let i = 0; i < frames; i++) {
    last = waveformStep(state, active, current, i === 0 ? 0 : 1 / 60);
    state = last.state;
    if (last.ring) current = ring; // the telemetry keeps coming with the same newest sample
    writes.push(last.colourWrite);
  }
  return { last, state, writes };
}

describe("telemetry ring", () => {
  it("pushes by one, never in place", () => {
    const ring = restingRing(3);
    const next = pushSample(ring, sample(0.1));
    expect(ring).toEqual([ZERO_SAMPLE, ZERO_SAMPLE, ZERO_SAMPLE]);
    expect(next).toEqual([ZERO_SAMPLE, ZERO_SAMPLE, sample(0.1)]);
  });
});

describe("level and pitch curves", () => {
  it.each([
    [0, 0.08],
    [0.002, 0.08],
    [0.00285, 0.08],
    [0.135, 1],
    [0.5, 1],
  ])("barCurve(%d) = %d", (rms, level) => expect(barCurve(rms)).toBeCloseTo(level, 2));
  it.each([
    [60, 0],
    [80, 0],
    [400, 1],
    [500, 1],
    [Math.sqrt(80 * 400), 0.5],
  ])("pitchNorm(%d) = %d", (hz, p) => expect(pitchNorm(hz)).toBeCloseTo(p, 6));
  it("the frame clock starts at 0 and a stall advances it by 50 ms at most", () => {
    expect(frameDt(null, 1000)).toBe(0);
    expect(frameDt(1000, 1016)).toBeCloseTo(0.016);
    expect(frameDt(1000, 3000)).toBe(0.05);
  });
});

describe("waveform step", () => {
  it("active with no telemetry: level 0.08, breathing 0.164–0.292, neutral grey", () => {
    const { state, writes } = runFrames(200, true, restingRing());
    expect(state.level).toBeCloseTo(0.08, 4);
    expect(writes.filter((w) => w !== null)).toEqual(["hsl(113, 0.0%, 85%)"]);
    const scales: number[] = [];
    let s = state;
    for (let i = 0; i < 120; i++) {
      const f = waveformStep(s, true, restingRing(), 1 / 60);
      s = f.state;
      scales.push(...f.transforms.map(scaleOf));
    }
    expect(Math.min(...scales)).toBeCloseTo(0.164, 2);
    expect(Math.max(...scales)).toBeCloseTo(0.292, 2);
  });

  it("full voice reaches 1; a run of unvoiced samples keeps the hue and fades the saturation 12 % a frame", () => {
    const voiced = runFrames(300, true, ringOf(sample(0.2, 400)));
    expect(voiced.state.level).toBeCloseTo(1, 3);
    expect(voiced.last.state.colour).toMatch(/^hsl\(20, 15\.7%, 85%\)$/);
    const unvoiced = waveformStep(voiced.state, true, ringOf(sample(0.2, null)), 1 / 60);
    expect(unvoiced.state.voicingAvg).toBeCloseTo(voiced.state.voicingAvg * 0.88, 6);
    expect(unvoiced.state.pitchAvg).toBe(voiced.state.pitchAvg);
  });

  it("a low voice settles on the cool end (60 Hz maps like 80)", () => {
    const low = runFrames(400, true, ringOf(sample(0.05, 60)));
    expect(low.state.colour.startsWith("hsl(205, ")).toBe(true);
  });

  it("when events stop, the level holds at the last sample's curve", () => {
    const { state } = runFrames(200, true, ringOf(sample(0.03)));
    expect(state.level).toBeCloseTo(barCurve(0.03), 4);
  });

  it("turning inactive removes the tint at once and lets the level fall 30 % a frame; turning active again resets", () => {
    const { state } = runFrames(100, true, ringOf(sample(0.1, 200)));
    const off = waveformStep(state, false, ringOf(sample(0.1, 200)), 1 / 60);
    expect(off.colourWrite).toBe("");
    expect(off.state.level).toBeCloseTo(state.level * 0.7, 6);
    expect(off.ring).toBeNull();
    const again = waveformStep(off.state, true, ringOf(sample(0.1, 200)), 1 / 60);
    expect(again.ring).toEqual(restingRing(LEVEL_BARS));
    expect(again.state.level).toBeCloseTo(barCurve(0) * 0.3, 6); // from 0, toward the resting sample
    expect(again.state.pitchAvg).toBe(0.5);
  });

  it("mounting active replaces whatever the ring held; mounting inactive leaves it", () => {
    const held = ringOf(sample(0.3, 300));
    expect(waveformStep(initialWaveformState(), true, held, 0).ring).toEqual(restingRing());
    expect(waveformStep(initialWaveformState(), false, held, 0).ring).toBeNull();
  });

  it("writes the colour only when its text changes, and bars in the Part's form", () => {
    const first = waveformStep(initialWaveformState(), true, restingRing(), 0);
    // level 0.3 × 0.08; pulse 0.5 for bar 0 at t = 0: 0.14 + 0.0072 + 0.0944 × 0.5
    expect(first.transforms[0]).toBe("translateY(0.00px) scaleY(0.194)");
    expect(first.transforms).toHaveLength(12);
    const second = waveformStep(first.state, true, restingRing(), 1 / 60);
    expect(second.colourWrite).toBeNull();
  });

  it("the pulse clock wraps at 200π without a jump", () => {
    const near = { ...initialWaveformState(), t: 200 * Math.PI - 0.01 };
    const next = waveformStep(near, false, restingRing(), 0.02);
    expect(next.state.t).toBeCloseTo(0.01, 6);
  });
});

describe("drawing without a graphics processor", () => {
  it("a frame drawn for two displayed ones eases as two frames do, and pulses as one", () => {
    const ring = ringOf(sample(0.08, 220));
    const start = runFrames(5, true, ring).state;
    const once = waveformStep(start, true, ring, 2 / 60, DEFAULT_WAVEFORM_TUNING, 2);
    const first = waveformStep(start, true, ring, 1 / 60);
    const twice = waveformStep(first.state, true, ring, 1 / 60);
    for (const key of ["level", "pitchAvg", "pitchBaseline", "voicingAvg"] as const) {
      expect(once.state[key]).toBeCloseTo(twice.state[key], 12);
    }
    expect(once.state.colour).toBe(twice.state.colour);
    expect(once.state.t).toBeCloseTo(twice.state.t, 12);
    // Inactive, the level falls by 30 % for each displayed frame.
    const off = waveformStep(once.state, false, ring, 2 / 60, DEFAULT_WAVEFORM_TUNING, 2);
    expect(off.state.level).toBeCloseTo(once.state.level * 0.49, 12);
  });

  it("one canvas draws the twelve bars on the device pixels the row's elements cover, in the row's colour", () => {
    type Rect = { x: number; y: number; w: number; h: number; rx: number; ry: number; fill: string };
    const record = () => {
      const out = { cleared: "", bars: [] as Rect[] };
      let pending: Omit<Rect, "fill"> | null = null;
      const ctx: BarCanvas = {
        fillStyle: "",
        setTransform: () => undefined,
        clearRect: (x, y, w, h) => {
          out.cleared = `${x} ${y} ${w} ${h}`;
        },
        beginPath: () => undefined,
        roundRect: (x, y, w, h, radii) => {
          pending = { x, y, w, h, rx: radii.x ?? 0, ry: radii.y ?? 0 };
        },
        fill() {
          out.bars.push({ ...pending!, fill: String(this.fillStyle) });
        },
      };
      return { ctx, out };
    };
    const scales = Array(LEVEL_BARS).fill(0.2);
    // [pixel ratio, origin, the bars' left edges, their widths, top, height]
    const cases: [number, number, number[], number[], number, number][] = [
      // 2.5 px bars at steps of 5.40625 px (gaps cut to sixty-fourths) cover two or three
      // pixels, by where they stand; the last bar ends at 61.97 px, not at 62.
      [1, 0, [0, 5, 11, 16, 22, 27, 32, 38, 43, 49, 54, 59], [3, 3, 2, 3, 2, 3, 3, 2, 3, 2, 3, 3], 7, 3],
      [1, 0.5, [0, 5, 10, 16, 21, 27, 32, 37, 43, 48, 54, 59], [2, 2, 3, 2, 3, 2, 2, 3, 2, 3, 2, 2], 7, 2],
      [2, 0, [0, 11, 22, 32, 43, 54, 65, 76, 87, 97, 108, 119], [5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5], 14, 6],
    ];
    for (const [ratio, at, lefts, widths, top, height] of cases) {
      const { ctx, out } = record();
      drawBars(ctx, { scales, ride: 0, colour: "" }, ratio, { x: 100 + at, y: 40 + at });
      expect(out.cleared).toBe(`0 0 ${62 * ratio} ${17 * ratio}`);
      expect(out.bars.map((b) => b.x)).toEqual(lefts);
      expect(out.bars.map((b) => b.w)).toEqual(widths);
      expect(new Set(out.bars.map((b) => `${b.y} ${b.h}`))).toEqual(new Set([`${top} ${height}`]));
      // Rounded as the element's corners under its scale; the resting grey without a tint.
      for (const b of out.bars) {
        expect(b.rx).toBeCloseTo(Math.min(1.25 * ratio, b.w / 2), 12);
        expect(b.ry).toBeCloseTo(Math.min(1.25 * ratio * 0.2, b.h / 2), 12);
        expect(b.fill).toBe("#d8d8da");
      }
    }
    // The ride lifts the row; the tint fills every bar.
    const { ctx, out } = record();
    drawBars(ctx, { scales, ride: 2, colour: "hsl(113, 0.0%, 85%)" }, 1);
    expect(new Set(out.bars.map((b) => `${b.y} ${b.h} ${b.fill}`))).toEqual(new Set(["5 3 hsl(113, 0.0%, 85%)"]));
  });
});
