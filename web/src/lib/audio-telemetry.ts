// The telemetry engine behind the pill's and the lab's waveform: the ring of the latest
// "audio:telemetry" samples, and the pure functions and tuning that turn a sample into bar
// heights and a tint. Telemetry stays out of every store: twenty samples a second would
// re-render each subscriber.
import { useEffect, useRef, type RefObject } from "react";

import { bridge, type AudioTelemetryEvent } from "./bridge";
import { subscribe } from "./subscribe";

export type TelemetrySample = AudioTelemetryEvent;

export const LEVEL_BARS = 12;
export const ZERO_SAMPLE: Readonly<TelemetrySample> = Object.freeze({ rms: 0, pitch_hz: null, confidence: 0 });
export const F0_MIN = 80;
export const F0_MAX = 400;
export const LOG_SPAN = Math.log2(F0_MAX / F0_MIN);
export const NOISE_FLOOR = 0.002;
export const VOICE_GAIN = 2.75;
// Scattered, not a ramp: a rising ramp would read as a wave travelling across the row.
export const PULSE_PHASES: readonly number[] = Object.freeze([0.0, 1.9, 3.4, 1.1, 3.9, 2.5, 0.7, 3.1, 1.6, 4.2, 2.1, 3.7]);

export interface WaveformTuning {
  base: number;
  rise: number;
  idleAmp: number;
  voiceAmp: number;
  pulseSpeed: number;
  levelLerpK: number;
  maxShiftPx: number;
  hueStrength: number;
  pitchEmaK: number;
  pitchBaselineK: number;
}

export const DEFAULT_WAVEFORM_TUNING: Readonly<WaveformTuning> = Object.freeze({
  base: 0.14,
  rise: 0.3,
  idleAmp: 0.08,
  voiceAmp: 0.6,
  pulseSpeed: 5.5,
  levelLerpK: 0.3,
  maxShiftPx: 0,
  hueStrength: 0.35,
  pitchEmaK: 0.12,
  pitchBaselineK: 0.015,
});

export type SampleRing = readonly TelemetrySample[];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const restingRing = (size: number = LEVEL_BARS): SampleRing => new Array<TelemetrySample>(size).fill(ZERO_SAMPLE);

/** A new ring: the oldest sample out, `sample` in as the newest; the length stays. */
export function pushSample(ring: SampleRing, sample: TelemetrySample): SampleRing {
  return [...ring.slice(1), sample];
}

export function pitchNorm(hz: number): number {
  return clamp(Math.log2(hz / F0_MIN) / LOG_SPAN, 0, 1);
}

export function approach(current: number, target: number, k: number): number {
  return current + (target - current) * k;
}

export function barPulse(level: number, pulse01: number, tuning: WaveformTuning): number {
  return clamp(tuning.base + level * tuning.rise + (tuning.idleAmp + level * tuning.voiceAmp) * pulse01, 0.08, 1);
}

/** CSS pixels, positive upwards. */
export function pitchOffset(position01: number, maxShiftPx: number): number {
  return (position01 - 0.5) * 2 * maxShiftPx;
}

export function barCurve(rms: number): number {
  return clamp(Math.sqrt(Math.max(0, rms - NOISE_FLOOR)) * VOICE_GAIN, 0.08, 1);
}

/** What a `Waveform` keeps across frames and renders. */
export interface WaveformState {
  level: number;
  pitchAvg: number;
  pitchBaseline: number;
  voicingAvg: number;
  /** The colour text last written to the row; empty when none is set. */
  colour: string;
  wasActive: boolean;
  /** The pulse clock in seconds. */
  t: number;
}

export const initialWaveformState = (): WaveformState => ({
  level: 0,
  pitchAvg: 0.5,
  pitchBaseline: 0.5,
  voicingAvg: 0,
  colour: "",
  wasActive: false,
  t: 0,
});

export interface WaveformFrame {
  state: WaveformState;
  /** A resting ring to put in place of the old one, when this frame reset it. */
  ring: SampleRing | null;
  /** The colour to write; "" removes it; null leaves the row's style alone. */
  colourWrite: string | null;
  /** Each bar's inline transform. */
  transforms: string[];
  /** The same as numbers: each bar's vertical scale, and the row's ride in CSS pixels (upwards). */
  scales: number[];
  ride: number;
}

const WRAP = 200 * Math.PI;

/** Seconds since the previous frame: 0 on the first, at most 50 ms after a stall. */
export function frameDt(previousMs: number | null, nowMs: number): number {
  return previousMs === null ? 0 : Math.min(0.05, (nowMs - previousMs) / 1000);
}

/** Halves round upwards, as Math.round does. */
function hsl(hue: number, saturation: number): string {
  return `hsl(${Math.round(hue)}, ${saturation.toFixed(1)}%, 85%)`;
}

/**
 * One frame of the waveform loop, as a pure function of the previous state. `displayFrames` is
 * how many displayed frames this drawn frame stands for: the easing factors apply per displayed
 * frame, so a waveform that draws every other frame eases twice per drawing and settles as fast
 * as one that draws every frame.
 */
export function waveformStep(
  prev: WaveformState,
  active: boolean,
  ringNow: SampleRing,
  dt: number,
  tuning: WaveformTuning = DEFAULT_WAVEFORM_TUNING,
  displayFrames = 1,
): WaveformFrame {
  const s = { ...prev };
  let ring: SampleRing | null = null;
  let colourWrite: string | null = null;
  // A session opens on the resting pulse, never on the last level of the one before.
  if (active && !s.wasActive) {
    ring = restingRing(LEVEL_BARS);
    s.level = 0;
    s.pitchAvg = 0.5;
    s.pitchBaseline = 0.5;
    s.voicingAvg = 0;
  }
  s.wasActive = active;
  let ride = 0;
  if (active) {
    const newest = (ring ?? ringNow)[LEVEL_BARS - 1] as TelemetrySample | undefined;
    const voiced = newest != null && newest.pitch_hz != null;
    for (let i = 0; i < displayFrames; i++) {
      s.level = approach(s.level, barCurve(newest?.rms ?? 0), tuning.levelLerpK);
      if (voiced) {
        const p = pitchNorm(newest.pitch_hz as number);
        s.pitchAvg = approach(s.pitchAvg, p, tuning.pitchEmaK);
        s.pitchBaseline = approach(s.pitchBaseline, p, tuning.pitchBaselineK);
      }
      s.voicingAvg = approach(s.voicingAvg, voiced ? 1 : 0, tuning.pitchEmaK);
    }
    ride = pitchOffset(clamp(0.5 + (s.pitchAvg - s.pitchBaseline), 0, 1), tuning.maxShiftPx);
    const colour = hsl(205 - s.pitchAvg * 185, s.voicingAvg * tuning.hueStrength * 45);
    if (colour !== s.colour) {
      s.colour = colour;
      colourWrite = colour;
    }
  } else {
    for (let i = 0; i < displayFrames; i++) s.level = approach(s.level, 0, tuning.levelLerpK);
    if (s.colour !== "") {
      s.colour = "";
      colourWrite = "";
    }
  }
  const scales = PULSE_PHASES.slice(0, LEVEL_BARS).map((phase) =>
    barPulse(s.level, 0.5 + 0.5 * Math.sin(s.t * tuning.pulseSpeed + phase), tuning),
  );
  const transforms = scales.map((scale) => `translateY(${(-ride).toFixed(2)}px) scaleY(${scale.toFixed(3)})`);
  // The pulse runs on real time; at the default speed the wrap falls on a whole period.
  s.t = (s.t + dt) % WRAP;
  return { state: s, ring, colourWrite, transforms, scales, ride };
}

/** What `drawBars` needs of a 2D canvas context. */
export interface BarCanvas {
  fillStyle: CanvasRenderingContext2D["fillStyle"];
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number): void;
  clearRect(x: number, y: number, width: number, height: number): void;
  beginPath(): void;
  roundRect(x: number, y: number, width: number, height: number, radii: DOMPointInit): void;
  fill(): void;
}

// The bar row's geometry in CSS pixels, as its style sheet lays it out: twelve bars 2.5 px wide
// and 14 px high with rounded ends, the first and last at the row's ends and equal gaps between,
// centred in a row 62 × 17 px; each bar scales about its middle.
export const BAR_ROW_WIDTH = 62;
export const BAR_ROW_HEIGHT = 17;
const BAR_WIDTH = 2.5;
const BAR_HEIGHT = 14;
// Corner radii larger than half the bar are cut down to it, as CSS does for the 2 px radius.
const BAR_RADIUS = BAR_WIDTH / 2;
// The layout places boxes in sixty-fourths of a pixel: each of the equal gaps is cut down to them.
const LAYOUT_UNIT = 1 / 64;
const BAR_GAP = Math.floor((BAR_ROW_WIDTH - LEVEL_BARS * BAR_WIDTH) / (LEVEL_BARS - 1) / LAYOUT_UNIT) * LAYOUT_UNIT;
const BAR_STEP = BAR_WIDTH + BAR_GAP;
export const RESTING_BAR_COLOUR = "#d8d8da";

/**
 * The bars of one frame on one canvas of the row's size at `pixelRatio` device pixels a CSS
 * pixel: the picture the row's elements give with their transforms, in the colour written to
 * the row (none: the resting grey). The web view paints each element's box on whole device
 * pixels (a 2.5 px bar covers two or three of them, by where it stands on the screen), and
 * the canvas lands on whole device pixels too: `origin` is where the canvas's box stands, in
 * device pixels of the page, so that the bars snap where the elements would.
 */
export function drawBars(
  ctx: BarCanvas,
  frame: { scales: readonly number[]; ride: number; colour: string },
  pixelRatio: number,
  origin: { x: number; y: number } = { x: 0, y: 0 },
): void {
  const k = pixelRatio;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, Math.round(BAR_ROW_WIDTH * k), Math.round(BAR_ROW_HEIGHT * k));
  ctx.fillStyle = frame.colour || RESTING_BAR_COLOUR;
  const x0 = Math.round(origin.x);
  const y0 = Math.round(origin.y);
  const middle = BAR_ROW_HEIGHT / 2;
  frame.scales.forEach((scale, i) => {
    const left = Math.round(origin.x + i * BAR_STEP * k) - x0;
    const right = Math.round(origin.x + (i * BAR_STEP + BAR_WIDTH) * k) - x0;
    const top = Math.round(origin.y + (middle - (BAR_HEIGHT / 2) * scale - frame.ride) * k) - y0;
    const bottom = Math.round(origin.y + (middle + (BAR_HEIGHT / 2) * scale - frame.ride) * k) - y0;
    if (right <= left || bottom <= top) return;
    ctx.beginPath();
    // The ends round as the element's 2 px corners do under its vertical scale.
    ctx.roundRect(left, top, right - left, bottom - top, {
      x: Math.min(BAR_RADIUS * k, (right - left) / 2),
      y: Math.min(BAR_RADIUS * k * scale, (bottom - top) / 2),
    });
    ctx.fill();
  });
}

/**
 * The reference cell of a ring of `size` resting samples, fed by "audio:telemetry" from mount
 * to unmount. Each call owns its ring and its subscription.
 */
export function useAudioTelemetry(size: number = LEVEL_BARS): RefObject<SampleRing> {
  const ring = useRef<SampleRing>(restingRing(size));
  useEffect(
    () =>
      subscribe(() =>
        bridge.voice.onAudioTelemetry((sample) => {
          ring.current = pushSample(ring.current, sample);
        }),
      ),
    [],
  );
  return ring;
}
