import { useEffect } from "react";

import { bridge } from "../lib/bridge";

/**
 * The pill window's view. The capsule, its voice states, notices and window geometry build on
 * this root; until they do, it reports its first frame so the core may show the window.
 */
export function Pill() {
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      bridge.pill.ready().catch((error: unknown) => console.error("pill_ready failed", error));
    });
    return () => cancelAnimationFrame(frame);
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
