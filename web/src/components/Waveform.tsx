// The twelve pulsing bars of a recording capsule (and of the lab), and the processing dots.
// The bars are driven by an animation-frame loop that reads the ring's newest sample; only
// values that changed are written, since every style write costs a repaint.
import { useEffect, useRef, type RefObject } from "react";

import {
  DEFAULT_WAVEFORM_TUNING,
  frameDt,
  initialWaveformState,
  LEVEL_BARS,
  waveformStep,
  type SampleRing,
  type WaveformTuning,
} from "../lib/audio-telemetry";

export interface WaveformProps {
  samplesRef: RefObject<SampleRing>;
  active: boolean;
  tuning?: WaveformTuning;
}

const BAR_KEYS = Array.from({ length: LEVEL_BARS }, (_, i) => i);
const DOT_KEYS = Array.from({ length: 11 }, (_, i) => i);

export function Waveform({ samplesRef, active, tuning = DEFAULT_WAVEFORM_TUNING }: WaveformProps) {
  const rowRef = useRef<HTMLSpanElement>(null);
  const barsRef = useRef<(HTMLSpanElement | null)[]>([]);
  const written = useRef<string[]>([]);
  const state = useRef(initialWaveformState());

  useEffect(() => {
    let handle = 0;
    let previous: number | null = null;
    // A restart begins the pulse clock anew; the smoothing survives it.
    state.current = { ...state.current, t: 0 };
    const frame = (now: number) => {
      const dt = frameDt(previous, now);
      previous = now;
      const step = waveformStep(state.current, active, samplesRef.current, dt, tuning);
      state.current = step.state;
      if (step.ring) samplesRef.current = step.ring;
      const row = rowRef.current;
      if (row && step.colourWrite !== null) {
        if (step.colourWrite === "") row.style.removeProperty("--pill-wf-color");
        else row.style.setProperty("--pill-wf-color", step.colourWrite);
      }
      step.transforms.forEach((transform, i) => {
        const bar = barsRef.current[i];
        if (!bar || written.current[i] === transform) return;
        written.current[i] = transform;
        bar.style.transform = transform;
      });
      handle = requestAnimationFrame(frame);
    };
    handle = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(handle);
  }, [active, samplesRef, tuning]);

  return (
    <span className="pill-waveform-bars" ref={rowRef} aria-hidden="true">
      {BAR_KEYS.map((i) => (
        <span
          key={i}
          className="pill-waveform-bar"
          ref={(el) => {
            barsRef.current[i] = el;
          }}
        />
      ))}
    </span>
  );
}

export function ProcessingDots() {
  return (
    <span className="pill-processing-dots" aria-hidden="true">
      {DOT_KEYS.map((i) => (
        <span key={i} className="pill-processing-dot" />
      ))}
    </span>
  );
}
