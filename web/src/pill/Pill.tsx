// The pill window's whole view: one surface at a time, chosen by the voice phase, inside the
// one stage that the geometry protocol measures.
import { useCallback, useEffect, useRef, useState } from "react";

import { useAudioTelemetry } from "../lib/audio-telemetry";
import { bridge } from "../lib/bridge";
import { subscribe } from "../lib/subscribe";
import { hasOffer, initUpdateMirror, useUpdateStore } from "../lib/updater";
import { useVoiceStore, type VoiceState } from "../state/voice-store";
import { ListeningCapsule, ProcessingCapsule, ShortcutCapsule } from "./capsules";
import { PillErrorBoundary } from "./error-boundary";
import { friendlyError } from "./friendly-error";
import { useDropNoticesRaisedWhileHidden } from "./hidden-notices";
import { IdleDock } from "./idle-dock";
import { MicMutedToast } from "./mic-muted-toast";
import { PasteHint } from "./PasteHint";
import { PillNotification } from "./PillNotification";
import { UnintelligibleToast } from "./unintelligible-toast";
import { useExitTransition } from "./use-exit-transition";
import { usePillAutoSize } from "./use-pill-auto-size";
import { useRecording } from "./useRecording";
import { WordLimitToast } from "./word-limit-toast";

const preventMenu = (e: Event) => e.preventDefault();

function PillView() {
  // The stored state object itself: a selection built anew on each read would re-render
  // without end.
  const state = useVoiceStore((s) => s.state);
  const recording = useRecording();
  const samplesRef = useAudioTelemetry();
  const updatePhase = useUpdateStore((s) => s.phase);
  const stageRef = usePillAutoSize();
  useDropNoticesRaisedWhileHidden();
  const [collapsed, setCollapsed] = useState(true);
  const [langOpen, setLangOpenState] = useState(false);
  const langExit = useExitTransition(useCallback(() => setLangOpenState(false), []));
  // close and cancel keep their identity for the surface's life; the object around them does not.
  const { close: closeLang, cancel: keepLang } = langExit;
  const langOpenRef = useRef(langOpen);
  langOpenRef.current = langOpen;

  // Each new surface mounts afresh, so two notices in a row each get their own countdown.
  const generation = useRef({ state, count: 0 });
  if (generation.current.state !== state) generation.current = { state, count: generation.current.count + 1 };

  const setLangOpen = useCallback(
    (open: boolean) => {
      if (open) {
        // A reopen during the exit reclaims its timer: the menu does not vanish by itself.
        keepLang();
        setLangOpenState(true);
      } else if (langOpenRef.current) closeLang();
    },
    [keepLang, closeLang],
  );

  useEffect(() => {
    initUpdateMirror();
    document.addEventListener("contextmenu", preventMenu);
    // Presses beside the pill never reach the page; the core reports them while armed.
    const stop = subscribe(() =>
      bridge.pill.onOutsideClick(() => {
        setLangOpen(false);
        setCollapsed(true);
      }),
    );
    return () => {
      document.removeEventListener("contextmenu", preventMenu);
      stop();
    };
  }, [setLangOpen]);

  useEffect(() => {
    const arm = (armed: boolean) => void bridge.pill.armDismiss(armed).catch(() => undefined);
    arm(langOpen);
    return () => arm(false);
  }, [langOpen]);

  const { phase } = state;
  useEffect(() => {
    if (phase === "idle") return;
    setCollapsed(true);
    keepLang();
    setLangOpenState(false);
    // A delivered text leaves nothing to show, and a start is accepted only from idle.
    if (phase === "injected") useVoiceStore.getState().reset();
  }, [phase, keepLang]);

  const { reset, fail } = useVoiceStore.getState();
  const idle = phase === "idle" || phase === "injected";
  const key = idle ? "idle" : generation.current.count;

  return (
    <div className="pill-root" data-view="pill">
      <div ref={stageRef} className={idle ? "pill-stage pill-stage--idle" : "pill-stage"}>
        {idle ? (
          <IdleDock
            key={key}
            collapsed={collapsed}
            onExpand={() => setCollapsed(false)}
            onCollapse={() => setCollapsed(true)}
            onRecord={() => recording.start("mic")}
            langOpen={langOpen}
            langState={langExit.state}
            onLangOpenChange={setLangOpen}
            updateWaiting={hasOffer(updatePhase)}
          />
        ) : (
          <Surface key={key} state={state} samplesRef={samplesRef} recording={recording} reset={reset} fail={fail} />
        )}
      </div>
    </div>
  );
}

interface SurfaceProps {
  state: VoiceState;
  samplesRef: ReturnType<typeof useAudioTelemetry>;
  recording: ReturnType<typeof useRecording>;
  reset: () => void;
  fail: (message: string) => void;
}

function Surface({ state, samplesRef, recording, reset, fail }: SurfaceProps) {
  switch (state.phase) {
    case "error":
      return <PillNotification variant="error" message={friendlyError(state.message)} onClose={reset} />;
    case "recording":
      return state.trigger === "shortcut" ? (
        <ShortcutCapsule samplesRef={samplesRef} />
      ) : (
        <ListeningCapsule samplesRef={samplesRef} onCancel={recording.cancel} onConfirm={recording.finish} />
      );
    case "processing":
      return <ProcessingCapsule />;
    case "no-target":
      return <PasteHint reason="no-target" onClose={reset} />;
    case "session-capped":
      return <PasteHint reason="session-capped" onClose={reset} />;
    case "mic-issue":
      return <MicMutedToast device={state.device} reason={state.reason} onClose={reset} onFail={fail} />;
    case "unintelligible":
      return <UnintelligibleToast onClose={reset} />;
    case "limit-reached":
      return <WordLimitToast limit={state.limit} resetsAtMs={state.resetsAtMs} onClose={reset} />;
    default:
      return null;
  }
}

/** The pill window's view. */
export function Pill() {
  return (
    <PillErrorBoundary>
      <PillView />
    </PillErrorBoundary>
  );
}
