import { describe, expect, it } from "vitest";

import {
  barCurve,
  frameDt,
  initialWaveformState,
  LEVEL_BARS,
  pitchNorm,
  pushSample,
  restingRing,
  waveformStep,
  ZERO_SAMPLE,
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
