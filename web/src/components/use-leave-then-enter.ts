import { useEffect, useState } from "react";

// One function for every caller: a new one on each render would restart the exit's timer.
const never = () => false;

/** What a swapping area shows: the content of `key`, and whether it is on its way out. */
export interface LeaveThenEnter<K> {
  key: K;
  leaving: boolean;
}

/**
 * Swaps an area's content so that the outgoing content finishes leaving before the incoming
 * one enters: when `key` changes, the old key stays shown with `leaving` set for
 * `leaveMs(old)`, then the new key is shown. A change for which `immediate(old, new)` holds
 * swaps at once, without the exit. `leaveMs` and `immediate` should keep their identity across
 * renders (module functions): a change restarts a running exit.
 */
export function useLeaveThenEnter<K>(
  key: K,
  leaveMs: (from: K) => number,
  immediate: (from: K, to: K) => boolean = never,
): LeaveThenEnter<K> {
  const [shown, setShown] = useState<LeaveThenEnter<K>>({ key, leaving: false });
  useEffect(() => {
    if (Object.is(key, shown.key)) {
      if (shown.leaving) setShown({ key, leaving: false });
      return;
    }
    if (immediate(shown.key, key)) {
      setShown({ key, leaving: false });
      return;
    }
    if (!shown.leaving) setShown({ key: shown.key, leaving: true });
    const id = setTimeout(() => setShown({ key, leaving: false }), leaveMs(shown.key));
    return () => clearTimeout(id);
  }, [key, shown, leaveMs, immediate]);
  return shown;
}
