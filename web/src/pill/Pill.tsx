import { useEffect } from "react";

import { bridge } from "../lib/bridge";

/**
 * The pill window's view. The capsule, its voice states, notices and window geometry build on
 * this root; until they do, it reports its first frame so the core may show the window.
 */
export function Pill() {
  useEffect(() => {
    // A timer, not an animation frame: the window is hidden until the core hears this, and a
    // hidden web view may never run animation frames.
    const timer = setTimeout(() => {
      bridge.pill.ready().catch((error: unknown) => console.error("pill_ready failed", error));
    }, 0);
    return () => clearTimeout(timer);
  }, []);
  return (
    <div className="pointer-events-none flex h-full w-full items-end justify-center pb-3" data-view="pill">
      <div
        className="pointer-events-auto h-9 w-24 rounded-full border border-border bg-popover shadow-md"
        data-pill-hit=""
        aria-label="DuzivurOveri"
      />
    </div>
  );
}
