// A notice's countdown: ticks of 50 ms while not paused. The elapsed time is the number of
// ticks, not a clock reading, so a late tick delays the dismissal instead of skipping ahead.
import { useCallback, useEffect, useRef, useState } from "react";

export const TICK_MS = 50;

export interface AutoDismiss {
  fraction: number;
  pause(): void;
  resume(): void;
}

export function useAutoDismiss(durationMs: number, onClose: () => void): AutoDismiss {
  const elapsed = useRef(0);
  const paused = useRef(false);
  const [fraction, setFraction] = useState(0);

  useEffect(() => {
    const timer = setInterval(() => {
      if (paused.current) return;
      elapsed.current += TICK_MS;
      const f = Math.min(1, elapsed.current / durationMs);
      setFraction(f);
      if (f >= 1) onClose();
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [durationMs, onClose]);

  const pause = useCallback(() => {
    paused.current = true;
  }, []);
  const resume = useCallback(() => {
    paused.current = false;
  }, []);
  return { fraction, pause, resume };
}
