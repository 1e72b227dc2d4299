import { useLayoutEffect, type RefObject } from "react";

import { useUiStore } from "../../state/ui-store";

export const SIDEBAR_BREAKPOINT_PX = 900;

export const isNarrow = (width: number) => width < SIDEBAR_BREAKPOINT_PX;

/** Keeps `narrow` in step with the shell's width, measured at once so a narrow window never flashes the expanded sidebar. */
export function useResponsiveSidebar(root: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const setNarrow = useUiStore.getState().setNarrow;
    const measure = () => setNarrow(isNarrow(el.getBoundingClientRect().width));
    measure();
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(measure);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [root]);
}
