// The development waveform lab: a telemetry-only microphone preview with live values, the full
// pitch contour, and a replica of the pill's bars with sliders for their tuning. Nothing in this
// build opens its window.
import { useEffect, useRef, useState, type CSSProperties } from "react";

import { Waveform } from "../components/Waveform";
import { bridge } from "../lib/bridge";
import { DEFAULT_WAVEFORM_TUNING, useAudioTelemetry, type WaveformTuning } from "../lib/audio-telemetry";
import { subscribe } from "../lib/subscribe";
import { GlowCurveCanvas } from "./GlowCurveCanvas";
import { failureText, statusTexts, type LabSample, type StatusTexts } from "./lab-model";

const CURVE_SAMPLES = 160;
const STATUS_EVERY_FRAMES = 6;
const RATE_WINDOW_MS = 1000;

const SLIDERS: { label: string; field: keyof WaveformTuning; min: number; max: number; step: number }[] = [
  { label: "pulseSpeed (bounce)", field: "pulseSpeed", min: 2, max: 10, step: 0.5 },
  { label: "voiceAmp (loud→tall)", field: "voiceAmp", min: 0, max: 1, step: 0.05 },
  { label: "rise (floor lift)", field: "rise", min: 0, max: 0.5, step: 0.02 },
  { label: "base (idle floor)", field: "base", min: 0.05, max: 0.5, step: 0.02 },
  { label: "maxShiftPx (pitch ride)", field: "maxShiftPx", min: 0, max: 8, step: 0.5 },
  { label: "hueStrength (pitch cor)", field: "hueStrength", min: 0, max: 1, step: 0.05 },
];

const FIELD: CSSProperties = {
  background: "#151518",
  border: "1px solid #2a2a2e",
  borderRadius: 6,
  color: "inherit",
  fontSize: 13,
  padding: "4px 8px",
};
const LABEL: CSSProperties = { display: "flex", flexDirection: "column", gap: 4, fontSize: 12, color: "#8a8a90" };
const CAPTION: CSSProperties = { fontSize: 12, color: "#8a8a90", marginBottom: 8 };

interface NumberFieldProps {
  label: string;
  step: number;
  min: number;
  max: number;
  value: number;
  /** A running preview keeps the values it started with. */
  locked: boolean;
  onChange(value: number): void;
}

function NumberField({ label, step, min, max, value, locked, onChange }: NumberFieldProps) {
  return (
    <label style={LABEL}>
      {label}
      <input
        type="number"
        style={FIELD}
        step={step}
        min={min}
        max={max}
        value={value}
        disabled={locked}
        onChange={(e) => onChange(Number(e.target.value))}
      />
    </label>
  );
}

const stopPreview = () => bridge.harness.previewStop().catch(() => undefined);

export default function HarnessApp() {
  const [running, setRunning] = useState(false);
  const [devices, setDevices] = useState<string[]>([]);
  const [device, setDevice] = useState("default");
  const [yinThreshold, setYinThreshold] = useState(0.3);
  const [rmsFloor, setRmsFloor] = useState(0.015);
  const [status, setStatus] = useState<StatusTexts>(() => statusTexts({ rms: 0, pitch_hz: null, confidence: 0 }, 0));
  const [error, setError] = useState<string | null>(null);
  const [tuning, setTuning] = useState<WaveformTuning>({ ...DEFAULT_WAVEFORM_TUNING });
  const curveRing = useAudioTelemetry(CURVE_SAMPLES);
  const replicaRing = useAudioTelemetry();
  const events = useRef(0);

  useEffect(() => {
    let shown = true;
    bridge.harness.getDevices().then(
      (list) => shown && Array.isArray(list) && setDevices(list.filter((d) => typeof d === "string")),
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  useEffect(() => {
    const offTelemetry = subscribe(() => bridge.voice.onAudioTelemetry(() => void (events.current += 1)));
    const offError = subscribe(() => bridge.system.onError((message) => setError(String(message))));
    return () => {
      offTelemetry();
      offError();
      void stopPreview();
    };
  }, []);

  useEffect(() => {
    let handle = 0;
    let frames = 0;
    let rate = 0;
    let rateAt = performance.now();
    const frame = (now: number) => {
      handle = requestAnimationFrame(frame);
      frames += 1;
      if (now - rateAt >= RATE_WINDOW_MS) {
        rate = events.current;
        events.current = 0;
        rateAt = now;
      }
      if (frames % STATUS_EVERY_FRAMES !== 0) return;
      const newest = curveRing.current[curveRing.current.length - 1] as LabSample | undefined;
      if (newest) setStatus(statusTexts(newest, rate));
    };
    handle = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(handle);
  }, [curveRing]);

  const toggle = () => {
    if (running) {
      void stopPreview().then(() => setRunning(false));
      return;
    }
    setError(null);
    bridge.harness.previewStart(device, yinThreshold, rmsFloor).then(
      () => setRunning(true),
      (failure: unknown) => setError(failureText(failure)),
    );
  };

  return (
    <div
      data-view="harness"
      style={{
        background: "#0b0b0d",
        color: "#e9e7e2",
        padding: 20,
        minHeight: "100vh",
        fontFamily: "system-ui, sans-serif",
        boxSizing: "border-box",
      }}
    >
      <h1 style={{ fontSize: 18, margin: "0 0 16px" }}>Waveform Lab</h1>

      <div style={{ display: "flex", gap: 16, alignItems: "flex-end", flexWrap: "wrap" }}>
        <label style={LABEL}>
          Dispositivo
          <select style={FIELD} value={device} disabled={running} onChange={(e) => setDevice(e.target.value)}>
            <option value="default">Default</option>
            {devices.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <NumberField label="yin_threshold" step={0.01} min={0.05} max={0.9} value={yinThreshold} locked={running} onChange={setYinThreshold} />
        <NumberField label="rms_floor" step={0.005} min={0} max={0.2} value={rmsFloor} locked={running} onChange={setRmsFloor} />
        <button
          type="button"
          onClick={toggle}
          style={{
            background: running ? "#5c2626" : "#2a5c2a",
            color: "#fff",
            fontSize: 14,
            borderRadius: 8,
            border: "none",
            padding: "6px 16px",
          }}
        >
          {running ? "Parar" : "Iniciar"}
        </button>
      </div>

      {error !== null && (
        <p role="alert" style={{ color: "#ff6b6b", fontSize: 13, margin: "10px 0 0" }}>
          {error}
        </p>
      )}

      <div data-lab-status="" style={{ display: "flex", gap: 22, fontFamily: "monospace", margin: "16px 0" }}>
        {(Object.keys(status) as (keyof StatusTexts)[]).map((key) => (
          <div key={key} style={{ display: "flex", flexDirection: "column" }}>
            <span style={{ fontSize: 11, color: "#6e6e70", textTransform: "uppercase" }}>{key}</span>
            <span data-lab-value={key} style={{ fontSize: 16 }}>
              {status[key]}
            </span>
          </div>
        ))}
      </div>

      <div style={{ height: 340, borderRadius: 14, background: "#111114", border: "1px solid #1e1e22", overflow: "hidden" }}>
        <GlowCurveCanvas samplesRef={curveRing} />
      </div>

      <div style={{ display: "flex", gap: 32, flexWrap: "wrap", marginTop: 20 }}>
        <div>
          <p style={CAPTION}>Réplica da pílula (barras + contorno de pitch):</p>
          <div
            style={{
              height: 32,
              padding: "0 14px",
              borderRadius: 9999,
              background: "#1b1b1d",
              display: "inline-flex",
              alignItems: "center",
            }}
          >
            <Waveform samplesRef={replicaRing} active={running} tuning={tuning} />
          </div>
        </div>
        <div style={{ minWidth: 280, flex: 1 }}>
          <p style={CAPTION}>Tuning da pílula (copie pra DEFAULT_WAVEFORM_TUNING):</p>
          {SLIDERS.map(({ label, field, min, max, step }) => (
            <label key={field} style={{ ...LABEL, marginBottom: 8 }}>
              <span>
                {label}: <b>{tuning[field]}</b>
              </span>
              <input
                type="range"
                min={min}
                max={max}
                step={step}
                value={tuning[field]}
                onChange={(e) => setTuning((t) => ({ ...t, [field]: Number(e.target.value) }))}
              />
            </label>
          ))}
          <pre style={{ fontSize: 11, color: "#6e6e70", whiteSpace: "pre-wrap", wordBreak: "break-all" }}>
            {JSON.stringify(tuning)}
          </pre>
        </div>
      </div>
    </div>
  );
}
