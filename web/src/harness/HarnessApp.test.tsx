import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { flush, useMockHost } from "../test-support";
import HarnessApp from "./HarnessApp";
import { columnTargets, failureText, statusTexts } from "./lab-model";

describe("lab status row", () => {
  it.each([
    [{ rms: 0, pitch_hz: null, confidence: 0 }, 0, { pitch: "—", conf: "0%", rms: "0.000", voiced: "○", rate: "0/s" }],
    [{ rms: 0.12345, pitch_hz: 220.26, confidence: 0.876 }, 19, { pitch: "220.3 Hz", conf: "88%", rms: "0.123", voiced: "●", rate: "19/s" }],
    [{ rms: null, pitch_hz: 110, confidence: 0.5 }, 20, { pitch: "110.0 Hz", conf: "50%", rms: "—", voiced: "●", rate: "20/s" }],
  ])("%j at %i events a second", (sample, rate, texts) => {
    expect(statusTexts(sample, rate)).toEqual(texts);
  });
});

describe("glow curve column targets", () => {
  it.each([
    ["unvoiced", { rms: 0, pitch_hz: null, confidence: 0 }, 0.5, 0, 112.5],
    ["400 Hz", { rms: 0.02, pitch_hz: 400, confidence: 1 }, 0.15, 0, 20],
    ["above 400 Hz", { rms: 0.01, pitch_hz: 900, confidence: 1 }, 0.15, 0, 20],
    ["80 Hz", { rms: 0.297, pitch_hz: 80, confidence: 1 }, 0.85, 1, 205],
    ["below 80 Hz, loud", { rms: 0.9, pitch_hz: 50, confidence: 1 }, 0.85, 1, 205],
    ["a non-finite level", { rms: null, pitch_hz: null, confidence: 0 }, 0.5, 0, 112.5],
  ])("%s", (_name, sample, axis, amplitude, hue) => {
    const t = columnTargets(sample);
    expect(t.axis).toBeCloseTo(axis, 6);
    expect(t.amplitude).toBeCloseTo(amplitude, 2);
    expect(t.hue).toBeCloseTo(hue, 6);
  });

  it("a rejection reads as its message or as itself", () => {
    expect(failureText(new Error("device busy"))).toBe("device busy");
    expect(failureText("Command waveform_preview_start not found")).toBe("Command waveform_preview_start not found");
  });
});

describe("lab window", () => {
  beforeEach(() => vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null));
  afterEach(cleanup);

  it("shows the refusal of a build without a preview, keeps \"Iniciar\", and stops on unmount", async () => {
    const mock = useMockHost({ label: "harness", answers: { get_devices: { ok: ["USB Mic"] } } });
    const { unmount } = render(<HarnessApp />);
    await act(flush);
    expect(screen.getByRole("option", { name: "USB Mic" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Iniciar" }));
    await act(flush);
    expect(screen.getByRole("alert").textContent).toBe("Command waveform_preview_start not found");
    expect(screen.getByRole("button", { name: "Iniciar" })).toBeTruthy();
    expect(mock.calls.find((c) => c.command === "waveform_preview_start")?.args).toEqual({
      device: "default",
      yinThreshold: 0.3,
      rmsFloor: 0.015,
    });
    unmount();
    await act(flush);
    expect(mock.calls.some((c) => c.command === "waveform_preview_stop")).toBe(true);
  });

  it("while running the device and the numbers are locked; a core error replaces the line", async () => {
    const mock = useMockHost({
      label: "harness",
      answers: { get_devices: { err: "no audio" }, waveform_preview_start: { ok: null }, waveform_preview_stop: { ok: null } },
    });
    render(<HarnessApp />);
    await act(flush);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Default"]);
    fireEvent.click(screen.getByRole("button", { name: "Iniciar" }));
    await act(flush);
    expect(screen.getByRole("button", { name: "Parar" })).toBeTruthy();
    for (const name of ["Dispositivo", "yin_threshold", "rms_floor"]) {
      expect((screen.getByLabelText(name) as HTMLInputElement).disabled).toBe(true);
    }
    act(() => mock.emit("error", "Microphone unavailable"));
    expect(screen.getByRole("alert").textContent).toBe("Microphone unavailable");
    fireEvent.click(screen.getByRole("button", { name: "Parar" }));
    await act(flush);
    expect(screen.getByRole("button", { name: "Iniciar" })).toBeTruthy();
  });
});
