// The exit of a leaving pill surface: "closing" for the length of its fade, then the owner's
// report. The timer counts from the committed "closing" state, since the fade only starts once
// the page has restyled; a deadline of exactly the fade's length would cut its end.
import { useCallback, useEffect, useRef, useState } from "react";

export type SurfaceState = "open" | "closing";

export const EXIT_MS = 110;
export const COMMIT_SLACK_MS = 17;
export const EXIT_UNMOUNT_MS = EXIT_MS + COMMIT_SLACK_MS;

export interface ExitTransition {
  state: SurfaceState;
  close(): void;
  cancel(): void;
}

export function useExitTransition(onClosed: () => void): ExitTransition {
  const [state, setState] = useState<SurfaceState>("open");
  const latest = useRef(onClosed);
  latest.current = onClosed;

  useEffect(() => {
    if (state !== "closing") return;
    const timer = setTimeout(() => {
      // One update: a surface opened again later never shows a frame as closing.
      setState("open");
      latest.current();
    }, EXIT_UNMOUNT_MS);
    return () => clearTimeout(timer);
  }, [state]);

  const close = useCallback(() => setState("closing"), []);
  const cancel = useCallback(() => setState("open"), []);
  return { state, close, cancel };
}
