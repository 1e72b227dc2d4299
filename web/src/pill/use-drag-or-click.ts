// A pill button that is also a window-drag handle: a press that travels more than a few pixels
// drags the window, a press released in place is the button's action.
import { useRef, type MouseEvent, type PointerEvent } from "react";

import { dragWindow } from "../lib/platform";

export const DRAG_THRESHOLD_PX = 4;

export function startWindowDrag(): void {
  dragWindow().catch((error: unknown) => console.error("window drag failed", error));
}

export const travelled = (from: { x: number; y: number }, e: { clientX: number; clientY: number }) =>
  Math.hypot(e.clientX - from.x, e.clientY - from.y) > DRAG_THRESHOLD_PX;

export interface DragOrClickHandlers {
  onPointerDown(e: PointerEvent<HTMLElement>): void;
  onPointerMove(e: PointerEvent<HTMLElement>): void;
  onPointerUp(e: PointerEvent<HTMLElement>): void;
  onPointerCancel(e: PointerEvent<HTMLElement>): void;
  onClick(e: MouseEvent<HTMLElement>): void;
}

export function useDragOrClick(action: () => void): DragOrClickHandlers {
  const press = useRef<{ x: number; y: number } | null>(null);
  const dragged = useRef(false);
  const latest = useRef(action);
  latest.current = action;

  const forget = () => {
    press.current = null;
    dragged.current = false;
  };
  return {
    onPointerDown(e) {
      if (e.button !== 0) return;
      press.current = { x: e.clientX, y: e.clientY };
      dragged.current = false;
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        // a pointer that is already gone: its moves are lost anyway
      }
    },
    onPointerMove(e) {
      if (!press.current || dragged.current || !travelled(press.current, e)) return;
      dragged.current = true;
      press.current = null;
      // The system owns the pointer from here; no release follows.
      startWindowDrag();
    },
    onPointerUp() {
      if (press.current && !dragged.current) latest.current();
      forget();
    },
    onPointerCancel: forget,
    onClick(e) {
      // Enter or Space; a mouse click already acted on its release.
      if (e.detail === 0) latest.current();
    },
  };
}
