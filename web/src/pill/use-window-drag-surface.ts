// A pill card that drags its window, except from its own controls and marked areas.
import { useRef, type PointerEvent } from "react";

import { startWindowDrag, travelled } from "./use-drag-or-click";

const NO_DRAG = "button, a, input, textarea, select, [data-no-window-drag]";

export interface WindowDragSurfaceHandlers {
  onPointerDown(e: PointerEvent<HTMLElement>): void;
  onPointerMove(e: PointerEvent<HTMLElement>): void;
  onPointerUp(): void;
  onPointerCancel(): void;
}

export function useWindowDragSurface(): WindowDragSurfaceHandlers {
  const press = useRef<{ x: number; y: number } | null>(null);
  const forget = () => {
    press.current = null;
  };
  return {
    onPointerDown(e) {
      if (e.button !== 0) return;
      const target = e.target instanceof Element ? e.target : null;
      if (target?.closest(NO_DRAG)) return;
      press.current = { x: e.clientX, y: e.clientY };
    },
    onPointerMove(e) {
      if (!press.current || !travelled(press.current, e)) return;
      press.current = null;
      startWindowDrag();
    },
    onPointerUp: forget,
    onPointerCancel: forget,
  };
}
