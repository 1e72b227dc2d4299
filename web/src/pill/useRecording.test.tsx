import { act, cleanup, render, renderHook } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { useVoiceStore } from "../state/voice-store";
import { flush, useMockHost } from "../test-support";
import { useRecording, type RecordingControls } from "./useRecording";

const NINE = [
  "recording:state",
  "dictation:processing",
  "transcription:final",
  "dictation:no-target",
  "dictation:session-capped",
  "dictation:mic-issue",
  "dictation:unintelligible",
  "dictation:limit-reached",
  "error",
];

const listenOrder = (host: ReturnType<typeof useMockHost>) =>
  host.calls.filter((c) => c.command === "plugin:event|listen").map((c) => c.args.event);

beforeEach(() => useVoiceStore.getState().reset());
afterEach(cleanup);

describe("useRecording", () => {
  it("subscribes the nine events in order and drives the store from them", async () => {
    const host = useMockHost({ label: "main" });
    renderHook(() => useRecording());
    await act(flush);
    expect(listenOrder(host)).toEqual(NINE);
    act(() => host.emit("recording:state", { recording: true, trigger: "shortcut" }));
    expect(useVoiceStore.getState().state).toEqual({ phase: "recording", trigger: "shortcut" });
    act(() => host.emit("dictation:mic-issue", { reason: "muted", device: "x" }));
    expect(useVoiceStore.getState().state.phase).toBe("recording");
  });

  it("leaves one set of listeners after strict mode's double mount, none after an early clean-up", async () => {
    const host = useMockHost({ label: "main" });
    const Probe = () => {
      useRecording();
      return null;
    };
    const view = render(
      <StrictMode>
        <Probe />
      </StrictMode>,
    );
    await act(flush);
    expect(host.listening()).toEqual(Object.fromEntries(NINE.map((e) => [e, 1])));
    view.unmount();
    expect(host.listening()).toEqual({});

    const early = useMockHost({ label: "main" });
    const hook = renderHook(() => useRecording());
    hook.unmount(); // before any registration answered
    await act(flush);
    expect(early.listening()).toEqual({});
  });

  const rejected = (answers: Record<string, { err: string } | { ok: unknown }>) => {
    useMockHost({ label: "main", answers });
    return renderHook(() => useRecording()).result.current;
  };
  const after = async (fn: (c: RecordingControls) => void, controls: RecordingControls) => {
    act(() => fn(controls));
    await act(flush);
    return useVoiceStore.getState().state;
  };

  it("a rejected start shows the listening capsule first, then the fixed error text", async () => {
    const controls = rejected({ start_auto_dictation: { err: "Entre na sua conta para usar o DuzivurOveri." } });
    act(() => controls.start());
    expect(useVoiceStore.getState().state).toEqual({ phase: "recording", trigger: "mic" });
    await act(flush);
    expect(useVoiceStore.getState().state).toEqual({ phase: "error", message: "Falha ao iniciar a gravação" });
  });

  it("a rejected confirm leaves the phase to the core, then shows its fixed text", async () => {
    const controls = rejected({ stop_recording: { err: "no" } });
    expect(await after((c) => c.finish(), controls)).toEqual({ phase: "error", message: "Erro ao finalizar a gravação" });
  });

  it("cancel resets before the answer; a rejection shows its fixed text after", async () => {
    const controls = rejected({ cancel_recording: { err: "no" } });
    act(() => useVoiceStore.getState().startRecording());
    act(() => controls.cancel());
    expect(useVoiceStore.getState().state).toEqual({ phase: "idle" });
    await act(flush);
    expect(useVoiceStore.getState().state).toEqual({ phase: "error", message: "Erro ao cancelar a gravação" });
  });
});
