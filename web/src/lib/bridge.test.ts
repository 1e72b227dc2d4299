import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { flush, useMockHost } from "../test-support";
import { bridge } from "./bridge";
import type { MockIpcController } from "./platform/mock-ipc";

let host: MockIpcController;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  host = useMockHost({
    label: "main",
    answers: {
      get_config: { ok: { language: "en" } },
      stop_recording: { ok: "olá mundo" },
      set_pill_frame: { err: "set_pill_frame is pill-only" },
    },
  });
  errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => errors.mockRestore());

describe("commands", () => {
  it("send the named arguments and resolve with the JSON result", async () => {
    await expect(bridge.config.get()).resolves.toEqual({ language: "en" });
    await expect(bridge.voice.stop()).resolves.toBe("olá mundo");
    host.setAnswer("set_pill_hit_regions", { ok: null });
    await bridge.pill.setHitRegions([{ x: 0, y: 1, width: 2, height: 3 }]);
    host.setAnswer("waveform_preview_start", { err: "Command waveform_preview_start not found" });
    await expect(bridge.harness.previewStart(null, 0.1, null)).rejects.toBe("Command waveform_preview_start not found");
    expect(host.calls.map((c) => [c.command, c.args])).toEqual([
      ["get_config", {}],
      ["stop_recording", {}],
      ["set_pill_hit_regions", { regions: [{ x: 0, y: 1, width: 2, height: 3 }] }],
      ["waveform_preview_start", { device: null, yinThreshold: 0.1, rmsFloor: null }],
    ]);
  });

  it("reject with the core's plain error text", async () => {
    const failure = bridge.pill.setFrame(10, 20, -5, 4);
    await expect(failure).rejects.toBe("set_pill_frame is pill-only");
    expect(host.calls.at(-1)).toMatchObject({ command: "set_pill_frame", args: { width: 10, height: 20, x: -5, y: 4 } });
  });

  it("an unregistered command rejects with the framework's not-found text", async () => {
    await expect(bridge.harness.open()).rejects.toBe("Command open_harness not found");
  });
});

describe("events", () => {
  it("pass plain payloads on and call unit listeners without an argument", async () => {
    const states: unknown[] = [];
    const unit = vi.fn();
    const off = await bridge.voice.onRecordingState((e) => states.push(e));
    await bridge.voice.onNoTarget(unit);
    host.emit("recording:state", { recording: true, trigger: "mic" });
    host.emit("dictation:no-target");
    expect(states).toEqual([{ recording: true, trigger: "mic" }]);
    expect(unit).toHaveBeenCalledWith();
    off();
    off();
    host.emit("recording:state", { recording: false, trigger: "mic" });
    expect(states).toHaveLength(1);
    expect(host.listening()).toEqual({ "dictation:no-target": 1 });
  });

  it.each([
    ["dictation:mic-issue", { reason: "muted", device: "Mic" }],
    ["dictation:mic-issue", { reason: "no-speech" }],
    ["dictation:limit-reached", { used: 5, limit: 10, remaining: 5 }],
    ["dictation:limit-reached", { used: "5", limit: 10, remaining: 5, resetsAt: "2026-01-01T00:00:00Z" }],
    ["dictation:limit-reached", { used: Number.NaN, limit: 10, remaining: 5, resetsAt: "x" }],
  ])("%s %j is logged and dropped", async (event, payload) => {
    const seen = vi.fn();
    if (event === "dictation:mic-issue") await bridge.voice.onMicIssue(seen);
    else await bridge.voice.onLimitReached(seen);
    expect(() => host.emit(event, payload)).not.toThrow();
    expect(seen).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalledTimes(1);
    expect(errors.mock.calls[0][0]).toBe(`${event} payload inválido`);
    expect(errors.mock.calls[0][2]).toEqual(payload);
  });

  it("validated payloads arrive without keys outside the schema", async () => {
    const issues: unknown[] = [];
    const quotas: unknown[] = [];
    await bridge.voice.onMicIssue((e) => issues.push(e));
    await bridge.voice.onLimitReached((q) => quotas.push(q));
    host.emit("dictation:mic-issue", { reason: "capture-error", device: "USB", extra: 1 });
    host.emit("dictation:limit-reached", { used: 5, limit: 5, remaining: 0, resetsAt: "2026-01-05T00:00:00Z", tier: "free" });
    expect(issues).toEqual([{ reason: "capture-error", device: "USB" }]);
    expect(quotas).toEqual([{ used: 5, limit: 5, remaining: 0, resetsAt: "2026-01-05T00:00:00Z" }]);
    expect(errors).not.toHaveBeenCalled();
  });

  it("a listener that throws does not stop the others", async () => {
    const second = vi.fn();
    await bridge.system.onError(() => {
      throw new Error("boom");
    });
    await bridge.system.onError(second);
    host.emit("error", "Falha ao capturar áudio: x");
    expect(second).toHaveBeenCalledWith("Falha ao capturar áudio: x");
  });

  it("a failed registration rejects and leaves nothing behind", async () => {
    host.setAnswer("plugin:event|listen", { err: "Command plugin:event|listen not allowed by ACL" });
    await expect(bridge.history.onChanged(() => undefined)).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    await flush();
  });
});
