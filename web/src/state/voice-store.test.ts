import { beforeEach, describe, expect, it } from "vitest";

import { dispatchBridgeEvent, useVoiceStore, type BridgeEvent, type VoiceState } from "./voice-store";

const on = (recording: boolean, trigger: "mic" | "shortcut" = "mic"): BridgeEvent => ({
  kind: "recordingState",
  event: { recording, trigger },
});
const busy = (b: boolean): BridgeEvent => ({ kind: "processing", busy: b });
const final = (text: string): BridgeEvent => ({ kind: "transcriptionFinal", text });
const quota = { used: 5, limit: 2000, remaining: 0, resetsAt: "2026-12-28T00:00:00Z" };
const limit: BridgeEvent = { kind: "limitReached", quota };
const unintelligible: BridgeEvent = { kind: "unintelligible" };
const noTarget: BridgeEvent = { kind: "noTarget" };
const capped: BridgeEvent = { kind: "sessionCapped" };
const micIssue: BridgeEvent = { kind: "micIssue", event: { reason: "no-speech", device: "Mic X" } };
const error: BridgeEvent = { kind: "error", message: "Falha ao capturar áudio: x" };

type Step = BridgeEvent | "start" | "startShortcut" | "reset";

function run(steps: Step[]) {
  const actions = useVoiceStore.getState();
  for (const step of steps) {
    if (step === "start") actions.startRecording();
    else if (step === "startShortcut") actions.startRecording("shortcut");
    else if (step === "reset") actions.reset();
    else dispatchBridgeEvent(actions, step);
  }
  const { state, pendingText } = useVoiceStore.getState();
  return { state, pendingText };
}

beforeEach(() => useVoiceStore.getState().reset());

describe("voice store", () => {
  const cases: [string, Step[], VoiceState, string | null][] = [
    ["typed text", ["start", on(true), on(false), busy(true), final("olá"), busy(false)], { phase: "injected", text: "olá" }, null],
    ["start without a session stays recording", ["start"], { phase: "recording", trigger: "mic" }, null],
    ["a hotkey session starts from any phase", [noTarget, on(true, "shortcut")], { phase: "recording", trigger: "shortcut" }, null],
    ["no text ends idle", [on(true), on(false), busy(true), busy(false)], { phase: "idle" }, null],
    ["no-target while processing", [on(true), on(false), final("a b"), noTarget, busy(false)], { phase: "no-target", text: "a b" }, null],
    // The text went with "injected"; the tip shows all the same (no view shows the text).
    ["no-target after the work's own false", [on(true), on(false), final("a b"), busy(false), noTarget, busy(false)], { phase: "no-target", text: "" }, null],
    ["session cap before the false", [on(true), on(false), final("t"), capped, busy(false)], { phase: "session-capped", text: "t" }, null],
    ["session cap after the false", [on(true), on(false), final("t"), busy(false), capped, busy(false)], { phase: "session-capped", text: "" }, null],
    ["unintelligible replaces the idle", [on(true), on(false), busy(false), unintelligible, busy(false)], { phase: "unintelligible" }, null],
    ["mic issue without any text", [on(true), on(false), micIssue], { phase: "mic-issue", reason: "no-speech", device: "Mic X" }, null],
    ["unintelligible after limit replaces the card", [on(true), limit, busy(false), unintelligible], { phase: "unintelligible" }, null],
    ["limit card stays through the false", [on(true), on(false), busy(true), limit, busy(false)], { phase: "limit-reached", used: 5, limit: 2000, resetsAtMs: Date.parse("2026-12-28T00:00:00Z") }, null],
    ["an unreadable reset time is 0", [{ kind: "limitReached", quota: { ...quota, resetsAt: "soon" } }], { phase: "limit-reached", used: 5, limit: 2000, resetsAtMs: 0 }, null],
    ["error stays through the false", [on(true), on(false), error, busy(false)], { phase: "error", message: "Falha ao capturar áudio: x" }, null],
    ["final while idle only sets the text", [final("x")], { phase: "idle" }, "x"],
    ["the next session drops an old text", [final("x"), on(true)], { phase: "recording", trigger: "mic" }, null],
    ["two finals leave the later", [on(true), final("a"), final("a b"), on(false)], { phase: "processing" }, "a b"],
    ["processing while still recording", [on(true), busy(true), on(false)], { phase: "processing" }, null],
    ["a start while the tip shows changes nothing", [final("t"), noTarget, "start"], { phase: "no-target", text: "t" }, null],
    ["a start while processing changes nothing", [on(true), on(false), "start"], { phase: "processing" }, null],
    ["a stop after an outcome leaves it", [on(true), error, on(false)], { phase: "error", message: "Falha ao capturar áudio: x" }, null],
    ["no-target without text", [noTarget], { phase: "no-target", text: "" }, null],
    ["cancel: reset first, the core's events change nothing", [on(true), "reset", on(false), busy(false)], { phase: "idle" }, null],
  ];
  it.each(cases)("%s", (_, steps, state, pending) => {
    expect(run(steps)).toEqual({ state, pendingText: pending });
  });

  it("a repeated processing true keeps the very state object", () => {
    const { state } = run([on(true), busy(true)]);
    expect(run([busy(true), busy(true)]).state).toBe(state);
  });

  it("fail and reset clear the pending text", () => {
    run([final("x")]);
    useVoiceStore.getState().fail("boom");
    expect(useVoiceStore.getState()).toMatchObject({ state: { phase: "error", message: "boom" }, pendingText: null });
  });
});
