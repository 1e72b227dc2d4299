import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { useVoiceStore } from "../state/voice-store";
import { useDropNoticesRaisedWhileHidden } from "./hidden-notices";

let hidden = false;
Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });

function setHidden(next: boolean) {
  hidden = next;
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  hidden = false;
  useVoiceStore.getState().reset();
});
afterEach(cleanup);

const phase = () => useVoiceStore.getState().state.phase;

describe("a notice raised while the pill is hidden", () => {
  const store = () => useVoiceStore.getState();
  it.each([
    ["an error raised while hidden is dropped", true, () => store().applyError("Entre na sua conta"), "idle"],
    ["a paste tip raised while hidden is dropped", true, () => store().applyNoTarget(), "idle"],
    ["a limit card raised while hidden is dropped", true,
      () => store().applyLimitReached({ used: 1, limit: 2, remaining: 0, resetsAt: "x" }), "idle"],
    ["an error raised while shown stays across a hide", false, () => store().applyError("boom"), "error"],
    ["a session started while hidden is no notice", true, () => store().applyRecordingState({ recording: true, trigger: "shortcut" }), "recording"],
  ] as const)("%s", async (_, whileHidden, raise, wanted) => {
    renderHook(() => useDropNoticesRaisedWhileHidden());
    if (whileHidden) act(() => setHidden(true));
    await act(async () => raise());
    if (!whileHidden) act(() => setHidden(true));
    // Before the pill is shown again.
    expect(phase()).toBe(wanted);
    act(() => setHidden(false));
    expect(phase()).toBe(wanted);
  });

  it("a notice raised once shown again stays", async () => {
    renderHook(() => useDropNoticesRaisedWhileHidden());
    act(() => setHidden(true));
    await act(async () => store().applyError("while hidden"));
    act(() => setHidden(false));
    await act(async () => store().applyError("while shown"));
    expect(useVoiceStore.getState().state).toEqual({ phase: "error", message: "while shown" });
  });
});
