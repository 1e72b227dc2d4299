// The full pitch contour of the last ring's worth of telemetry: the centre line follows the
// pitch, the envelope's thickness the loudness, the colour moves from cool to warm with pitch.
import { useEffect, useRef, type RefObject } from "react";

import { approach, type SampleRing } from "../lib/audio-telemetry";
import { columnTargets } from "./lab-model";

interface Column {
  axis: number;
  amplitude: number;
  hue: number;
}

type Point = readonly [number, number];

/** Midpoint quadratic curves through the points, continuing the current path. */
function smoothThrough(ctx: CanvasRenderingContext2D, points: readonly Point[]) {
  for (let i = 1; i < points.length; i++) {
    const [px, py] = points[i - 1]!;
    const [x, y] = points[i]!;
    ctx.quadraticCurveTo(px, py, (px + x) / 2, (py + y) / 2);
  }
  const last = points[points.length - 1]!;
  ctx.lineTo(last[0], last[1]);
}

export function GlowCurveCanvas({ samplesRef }: { samplesRef: RefObject<SampleRing> }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    // One context for the canvas's life; without one there is nothing to draw.
    const ctx = canvas?.getContext("2d");
    if (!canvas || !ctx) return;
    let columns: Column[] = [];
    let handle = 0;
    const frame = () => {
      handle = requestAnimationFrame(frame);
      const ratio = window.devicePixelRatio || 1;
      const width = canvas.clientWidth;
      const height = canvas.clientHeight;
      const backingW = Math.round(width * ratio);
      const backingH = Math.round(height * ratio);
      if (canvas.width !== backingW || canvas.height !== backingH) {
        canvas.width = backingW;
        canvas.height = backingH;
      }
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, height);

      const ring = samplesRef.current;
      const n = ring.length;
      if (n < 2) return;
      if (columns.length !== n) columns = Array.from({ length: n }, () => ({ axis: 0.5, amplitude: 0, hue: 205 }));
      columns = columns.map((c, i) => {
        const target = columnTargets(ring[i]!);
        return {
          axis: approach(c.axis, target.axis, 0.2),
          amplitude: approach(c.amplitude, target.amplitude, 0.25),
          hue: approach(c.hue, target.hue, 0.12),
        };
      });

      const halfSpan = 0.42 * height;
      const x = (i: number) => (i / (n - 1)) * width;
      const top = columns.map((c, i): Point => [x(i), c.axis * height - c.amplitude * halfSpan]);
      const bottom = columns.map((c, i): Point => [x(i), c.axis * height + c.amplitude * halfSpan]);
      const lead = columns[n - 1]!.hue;

      ctx.beginPath();
      ctx.moveTo(top[0]![0], top[0]![1]);
      smoothThrough(ctx, top);
      // Back along the bottom; the closing segment rejoins the start.
      const back = [...bottom].reverse();
      for (let i = 1; i < back.length; i++) {
        const [px, py] = back[i - 1]!;
        const [bx, by] = back[i]!;
        ctx.quadraticCurveTo(px, py, (px + bx) / 2, (py + by) / 2);
      }
      ctx.closePath();
      const gradient = ctx.createLinearGradient(0, 0, width, 0);
      gradient.addColorStop(0, `hsla(${columns[0]!.hue}, 90%, 60%, 0.10)`);
      gradient.addColorStop(1, `hsla(${lead}, 95%, 62%, 0.50)`);
      ctx.fillStyle = gradient;
      ctx.shadowColor = `hsla(${lead}, 95%, 60%, 0.9)`;
      ctx.shadowBlur = 26;
      ctx.fill();
      ctx.shadowBlur = 0;

      const centre = columns.map((c, i): Point => [x(i), c.axis * height]);
      ctx.beginPath();
      ctx.moveTo(centre[0]![0], centre[0]![1]);
      smoothThrough(ctx, centre);
      ctx.strokeStyle = `hsla(${lead}, 95%, 72%, 0.9)`;
      ctx.lineWidth = 2;
      ctx.stroke();
    };
    handle = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(handle);
  }, [samplesRef]);

  return <canvas ref={canvasRef} className="block h-full w-full" />;
}
