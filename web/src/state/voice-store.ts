// The pill's one picture of the core's dictation session: the core's events folded into a
// single phase. The store never calls the core; intents go out as commands elsewhere and
// everything that follows comes back as events.
import { create } from "zustand";

import type { MicIssueEvent, MicIssueReason, QuotaStatus, RecordingStateEvent, RecordTrigger } from "../lib/bridge";

export type VoiceState =
  | { phase: "idle" }
  | { phase: "recording"; trigger: RecordTrigger }
  | { phase: "processing" }
  | { phase: "injected"; text: string }
  | { phase: "no-target"; text: string }
  | { phase: "session-capped"; text: string }
  | { phase: "mic-issue"; reason: MicIssueReason; device: string }
  | { phase: "unintelligible" }
  | { phase: "limit-reached"; used: number; limit: number; resetsAtMs: number }
  | { phase: "error"; message: string };

export type VoicePhase = VoiceState["phase"];

export type BridgeEvent =
  | { kind: "recordingState"; event: RecordingStateEvent }
  | { kind: "processing"; busy: boolean }
  | { kind: "transcriptionFinal"; text: string }
  | { kind: "noTarget" }
  | { kind: "sessionCapped" }
  | { kind: "micIssue"; event: MicIssueEvent }
  | { kind: "unintelligible" }
  | { kind: "limitReached"; quota: QuotaStatus }
  | { kind: "error"; message: string };

export interface VoiceActions {
  startRecording(trigger?: RecordTrigger): void;
  fail(message: string): void;
  reset(): void;
  applyRecordingState(event: RecordingStateEvent): void;
  applyProcessing(busy: boolean): void;
  applyTranscription(text: string): void;
  applyNoTarget(): void;
  applySessionCapped(): void;
  applyMicIssue(event: MicIssueEvent): void;
  applyUnintelligible(): void;
  applyLimitReached(quota: QuotaStatus): void;
  applyError(message: string): void;
  resolveInjected(text: string): void;
  resolveNoTarget(text: string): void;
}

export interface VoiceStore extends VoiceActions {
  state: VoiceState;
  /** The latest session text, held until the session's outcome is known. */
  pendingText: string | null;
}

const IDLE: VoiceState = { phase: "idle" };

/** The quota's reset instant in Unix milliseconds; 0 when it does not read as a date. */
export function resetsAtMs(resetsAt: string): number {
  const ms = Date.parse(resetsAt);
  return Number.isFinite(ms) ? ms : 0;
}

export const useVoiceStore = create<VoiceStore>()((set, get) => {
  // Outcomes apply from any phase: the core has already ended or refused the session.
  const settle = (state: VoiceState) => set({ state, pendingText: null });
  return {
    state: IDLE,
    pendingText: null,
    startRecording: (trigger = "mic") => {
      if (get().state.phase === "idle") set({ state: { phase: "recording", trigger } });
    },
    fail: (message) => settle({ phase: "error", message }),
    reset: () => settle(IDLE),
    applyRecordingState: (event) => {
      if (event.recording) settle({ phase: "recording", trigger: event.trigger });
      else if (get().state.phase === "recording") set({ state: { phase: "processing" } });
    },
    applyProcessing: (busy) => {
      const { state, pendingText } = get();
      // A repeated true keeps the state object: a new one would remount the capsule.
      if (busy) {
        if (state.phase !== "processing") set({ state: { phase: "processing" } });
      } else if (state.phase === "processing") {
        if (pendingText !== null) get().resolveInjected(pendingText);
        else settle(IDLE);
      }
    },
    applyTranscription: (text) => set({ pendingText: text }),
    applyNoTarget: () => get().resolveNoTarget(get().pendingText ?? ""),
    applySessionCapped: () => settle({ phase: "session-capped", text: get().pendingText ?? "" }),
    applyMicIssue: (event) => settle({ phase: "mic-issue", reason: event.reason, device: event.device }),
    applyUnintelligible: () => settle({ phase: "unintelligible" }),
    applyLimitReached: (quota) =>
      settle({ phase: "limit-reached", used: quota.used, limit: quota.limit, resetsAtMs: resetsAtMs(quota.resetsAt) }),
    applyError: (message) => settle({ phase: "error", message }),
    resolveInjected: (text) => settle({ phase: "injected", text }),
    resolveNoTarget: (text) => settle({ phase: "no-target", text }),
  };
});

/** The one place that decides which action an event calls. */
export function dispatchBridgeEvent(actions: VoiceActions, event: BridgeEvent): void {
  switch (event.kind) {
    case "recordingState":
      return actions.applyRecordingState(event.event);
    case "processing":
      return actions.applyProcessing(event.busy);
    case "transcriptionFinal":
      return actions.applyTranscription(event.text);
    case "noTarget":
      return actions.applyNoTarget();
    case "sessionCapped":
      return actions.applySessionCapped();
    case "micIssue":
      return actions.applyMicIssue(event.event);
    case "unintelligible":
      return actions.applyUnintelligible();
    case "limitReached":
      return actions.applyLimitReached(event.quota);
    case "error":
      return actions.applyError(event.message);
  }
}
