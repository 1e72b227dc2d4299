// Subscribes the core's session events into the voice store and sends the microphone
// button's start, confirm and cancel.
import { useEffect, useMemo } from "react";

import { bridge, type RecordTrigger } from "../lib/bridge";
import type { Unlisten } from "../lib/platform";
import { dispatchBridgeEvent, useVoiceStore, type BridgeEvent } from "../state/voice-store";

const messageOf = (reason: unknown, fallback: string) => (reason instanceof Error ? reason.message : fallback);

/** The nine subscriptions, in the store's table order. */
function subscribeSessionEvents(on: (event: BridgeEvent) => void): Promise<Unlisten>[] {
  return [
    bridge.voice.onRecordingState((event) => on({ kind: "recordingState", event })),
    bridge.voice.onProcessing((busy) => on({ kind: "processing", busy })),
    bridge.voice.onTranscriptionFinal((text) => on({ kind: "transcriptionFinal", text })),
    bridge.voice.onNoTarget(() => on({ kind: "noTarget" })),
    bridge.voice.onSessionCapped(() => on({ kind: "sessionCapped" })),
    bridge.voice.onMicIssue((event) => on({ kind: "micIssue", event })),
    bridge.voice.onUnintelligible(() => on({ kind: "unintelligible" })),
    bridge.voice.onLimitReached((quota) => on({ kind: "limitReached", quota })),
    bridge.system.onError((message) => on({ kind: "error", message })),
  ];
}

export interface RecordingControls {
  start(trigger?: RecordTrigger): void;
  finish(): void;
  cancel(): void;
}

export function useRecording(): RecordingControls {
  useEffect(() => {
    const actions = useVoiceStore.getState();
    let cancelled = false;
    let held: Unlisten[] = [];
    void Promise.allSettled(subscribeSessionEvents((event) => dispatchBridgeEvent(actions, event))).then((results) => {
      const done: Unlisten[] = [];
      for (const r of results) {
        if (r.status === "fulfilled") done.push(r.value);
        else console.error("session event subscription failed", r.reason);
      }
      // A clean-up that ran first (the development double mount) leaves no listener behind.
      if (cancelled) for (const unlisten of done) unlisten();
      else held = done;
    });
    return () => {
      cancelled = true;
      for (const unlisten of held) unlisten();
      held = [];
    };
  }, []);

  return useMemo(() => {
    const { startRecording, fail, reset } = useVoiceStore.getState();
    return {
      start(trigger: RecordTrigger = "mic") {
        // The listening capsule shows at once; the core's events take it from there.
        startRecording(trigger);
        bridge.voice.start().catch((reason: unknown) => fail(messageOf(reason, "Falha ao iniciar a gravação")));
      },
      finish() {
        bridge.voice.stop().catch((reason: unknown) => fail(messageOf(reason, "Erro ao finalizar a gravação")));
      },
      cancel() {
        const call = bridge.voice.cancel();
        reset();
        call.catch((reason: unknown) => fail(messageOf(reason, "Erro ao cancelar a gravação")));
      },
    };
  }, []);
}
