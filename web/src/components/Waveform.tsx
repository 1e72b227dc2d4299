// The twelve pulsing bars of a recording capsule (and of the lab), and the processing dots.
// With a graphics processor the bars are twelve elements moved on every animation frame, and
// only values that changed are written, since every style write costs a repaint. Without one
// (the host says so) each displayed frame costs WebKit's whole rendering update in software and
// its hand-over to the host: the bars are then drawn on one canvas, every other displayed frame
// (a timer of about 30 a second), which looks the same at a fraction of the cost.
import { useEffect, useRef, type RefObject } from "react";

import {
  BAR_ROW_HEIGHT,
  BAR_ROW_WIDTH,
  DEFAULT_WAVEFORM_TUNING,
  drawBars,
  frameDt,
  initialWaveformState,
  LEVEL_BARS,
  waveformStep,
  type SampleRing,
  type WaveformFrame,
  type WaveformTuning,
} from "../lib/audio-telemetry";
import { platform } from "../lib/platform";

export interface WaveformProps {
  samplesRef: RefObject<SampleRing>;
  active: boolean;
  tuning?: WaveformTuning;
}

const BAR_KEYS = Array.from({ length: LEVEL_BARS }, (_, i) => i);
const DOT_KEYS = Array.from({ length: 11 }, (_, i) => i);
// Without a graphics processor a frame is drawn this long after the last one: every other
// frame of a 60 Hz display, each standing for the two displayed frames in the easing.
export const SOFTWARE_FRAME_MS = 1000 / 30;
const SOFTWARE_DISPLAY_FRAMES = 2;

/** Asks for the next frame; answers how to cancel it. */
type FrameScheduler = (frame: (now: number) => void) => () => void;

const onAnimationFrame: FrameScheduler = (frame) => {
  const handle = requestAnimationFrame(frame);
  return () => cancelAnimationFrame(handle);
};

const onTimer: FrameScheduler = (frame) => {
  const handle = setTimeout(() => frame(performance.now()), SOFTWARE_FRAME_MS);
  return () => clearTimeout(handle);
};

/** Runs the waveform's frames on `schedule`; each frame's values go to `draw`. */
function useWaveformLoop(
  samplesRef: RefObject<SampleRing>,
  active: boolean,
  tuning: WaveformTuning,
  schedule: FrameScheduler,
  displayFrames: number,
  draw: (step: WaveformFrame) => void,
) {
  const state = useRef(initialWaveformState());
  const drawRef = useRef(draw);
  drawRef.current = draw;
  useEffect(() => {
    let cancel = () => undefined as void;
    let previous: number | null = null;
    // A restart begins the pulse clock anew; the smoothing survives it.
    state.current = { ...state.current, t: 0 };
    const frame = (now: number) => {
      const dt = frameDt(previous, now);
      previous = now;
      const step = waveformStep(state.current, active, samplesRef.current, dt, tuning, displayFrames);
      state.current = step.state;
      if (step.ring) samplesRef.current = step.ring;
      drawRef.current(step);
      cancel = schedule(frame);
    };
    // The first frame is asked as every other one is.
    cancel = schedule(frame);
    return () => cancel();
  }, [active, samplesRef, tuning, schedule, displayFrames]);
}

function ElementBars({ samplesRef, active, tuning }: Required<WaveformProps>) {
  const rowRef = useRef<HTMLSpanElement>(null);
  const barsRef = useRef<(HTMLSpanElement | null)[]>([]);
  const written = useRef<string[]>([]);
  useWaveformLoop(samplesRef, active, tuning, onAnimationFrame, 1, (step) => {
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
  });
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

function CanvasBars({ samplesRef, active, tuning }: Required<WaveformProps>) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const context = useRef<CanvasRenderingContext2D | null>(null);
  useWaveformLoop(samplesRef, active, tuning, onTimer, SOFTWARE_DISPLAY_FRAMES, (step) => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    // The canvas holds device pixels, so that the bars are as sharp as the elements would be.
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(BAR_ROW_WIDTH * ratio);
    const height = Math.round(BAR_ROW_HEIGHT * ratio);
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    context.current ??= canvas.getContext("2d");
    if (!context.current) return;
    // Where the canvas stands decides which device pixels each bar covers, as it would for
    // the elements; the layout is settled by now, so reading it costs nothing.
    const box = canvas.getBoundingClientRect();
    drawBars(context.current, { ...step, colour: step.state.colour }, ratio, { x: box.left * ratio, y: box.top * ratio });
  });
  return (
    <span className="pill-waveform-bars" aria-hidden="true">
      <canvas className="pill-waveform-canvas" ref={canvasRef} />
    </span>
  );
}

export function Waveform({ samplesRef, active, tuning = DEFAULT_WAVEFORM_TUNING }: WaveformProps) {
  const software = platform().softwareRendering();
  const Bars = software ? CanvasBars : ElementBars;
  return <Bars samplesRef={samplesRef} active={active} tuning={tuning} />;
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
