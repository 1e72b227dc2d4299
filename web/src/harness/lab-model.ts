// The lab's pure parts: the status row's texts and each canvas column's targets.
import { pitchNorm } from "../lib/audio-telemetry";

/** A telemetry sample as it arrives: the core writes a non-finite level as null. */
export interface LabSample {
  rms: number | null;
  pitch_hz: number | null;
  confidence: number;
}

export interface StatusTexts {
  pitch: string;
  conf: string;
  rms: string;
  voiced: string;
  rate: string;
}

export function statusTexts(sample: LabSample, rate: number): StatusTexts {
  const voiced = sample.pitch_hz !== null;
  return {
    pitch: sample.pitch_hz === null ? "—" : `${sample.pitch_hz.toFixed(1)} Hz`,
    conf: `${(sample.confidence * 100).toFixed(0)}%`,
    // A level the core could not measure is shown as missing, not as silence.
    rms: typeof sample.rms === "number" && Number.isFinite(sample.rms) ? sample.rms.toFixed(3) : "—",
    voiced: voiced ? "●" : "○",
    rate: `${rate}/s`,
  };
}

export interface ColumnTargets {
  axis: number;
  amplitude: number;
  hue: number;
}

/** Where a column eases to: a high pitch lifts the line, a loud sample widens the envelope. */
export function columnTargets(sample: LabSample): ColumnTargets {
  const p = sample.pitch_hz === null ? 0.5 : pitchNorm(sample.pitch_hz);
  const rms = typeof sample.rms === "number" && Number.isFinite(sample.rms) ? sample.rms : 0;
  return {
    axis: 0.5 - (p - 0.5) * 0.7,
    amplitude: Math.min(1, Math.sqrt(Math.max(0, rms - 0.02)) * 1.9),
    hue: 205 - p * 185,
  };
}

/** A rejection's text: an error's message, else the rejection itself. */
export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
