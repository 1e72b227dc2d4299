import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { restingRing, type SampleRing } from "../lib/audio-telemetry";
import { useMockHost } from "../test-support";
import { Waveform } from "./Waveform";

// jsdom draws nothing on a canvas: its context counts the frames drawn on it instead.
function countCanvasFrames(): { frames: number; fills: string[] } {
  const seen = { frames: 0, fills: [] as string[] };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function () {
    return {
      fillStyle: "",
      setTransform: () => undefined,
      clearRect: () => {
        seen.frames += 1;
      },
      beginPath: () => undefined,
      roundRect: () => undefined,
      fill(this: { fillStyle: string }) {
        seen.fills.push(this.fillStyle);
      },
    } as unknown as CanvasRenderingContext2D;
  });
  return seen;
}

function mount() {
  const samplesRef = { current: restingRing() as SampleRing };
  return render(<Waveform samplesRef={samplesRef} active />);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("Waveform", () => {
  it("without a graphics processor: one canvas, drawn about 30 times a second on a timer, no animation frame asked", () => {
    useMockHost({ label: "main", softwareRendering: true });
    const canvas = countCanvasFrames();
    const frames = vi.spyOn(window, "requestAnimationFrame");
    const { container } = mount();
    act(() => vi.advanceTimersByTime(1000));
    expect(container.querySelectorAll(".pill-waveform-bars > canvas")).toHaveLength(1);
    expect(container.querySelectorAll(".pill-waveform-bar")).toHaveLength(0);
    expect(frames).not.toHaveBeenCalled();
    expect(canvas.frames).toBeGreaterThanOrEqual(29);
    expect(canvas.frames).toBeLessThanOrEqual(31);
    // Active at silence: the neutral tint, never the resting grey.
    expect(new Set(canvas.fills)).toEqual(new Set(["hsl(113, 0.0%, 85%)"]));
  });

  it("unmounted, the timer stops", () => {
    useMockHost({ label: "main", softwareRendering: true });
    const canvas = countCanvasFrames();
    const view = mount();
    act(() => vi.advanceTimersByTime(200));
    view.unmount();
    const drawn = canvas.frames;
    act(() => vi.advanceTimersByTime(1000));
    expect(canvas.frames).toBe(drawn);
  });

  it.each([{ softwareRendering: false }, {}])("with a graphics processor (%o): twelve bars moved on every animation frame", (host) => {
    useMockHost({ label: "main", ...host });
    const timers = vi.spyOn(window, "setTimeout");
    const frames = vi.spyOn(window, "requestAnimationFrame");
    const { container } = mount();
    act(() => vi.advanceTimersByTime(1000));
    const bars = container.querySelectorAll<HTMLElement>(".pill-waveform-bar");
    expect(bars).toHaveLength(12);
    expect(container.querySelector("canvas")).toBeNull();
    expect(frames.mock.calls.length).toBeGreaterThanOrEqual(55);
    expect(timers).not.toHaveBeenCalled();
    expect(bars[0].style.transform).toMatch(/^translateY\(0\.00px\) scaleY\(0\.\d{3}\)$/);
  });
});
