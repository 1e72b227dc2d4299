import type { Unlisten } from "./platform";

/**
 * Starts an asynchronous subscription and returns its synchronous clean-up. A clean-up that
 * runs before the registration has completed (the development double mount) undoes the
 * registration as soon as it completes.
 */
export function subscribe(register: () => Promise<Unlisten>): () => void {
  let unlisten: Unlisten | null = null;
  let cancelled = false;
  register().then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    (error: unknown) => console.error("subscription failed", error),
  );
  return () => {
    cancelled = true;
    unlisten?.();
    unlisten = null;
  };
}
