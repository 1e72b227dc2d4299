// The pill is hidden while nobody is signed in. A notice raised then (a chord pressed before
// signing in) is meant for nobody, and the user who signs in next must not be greeted by it:
// it is dropped at once, before it is ever laid out.
import { useEffect } from "react";

import { useVoiceStore, type VoicePhase } from "../state/voice-store";

const NOTICES: ReadonlySet<VoicePhase> = new Set<VoicePhase>([
  "error",
  "no-target",
  "session-capped",
  "mic-issue",
  "unintelligible",
  "limit-reached",
]);

export function useDropNoticesRaisedWhileHidden(): void {
  useEffect(
    () =>
      useVoiceStore.subscribe((now, before) => {
        if (now.state === before.state || !document.hidden || !NOTICES.has(now.state.phase)) return;
        // Within the same change: the view never renders the notice, nor sizes the window for it.
        useVoiceStore.getState().reset();
      }),
    [],
  );
}
