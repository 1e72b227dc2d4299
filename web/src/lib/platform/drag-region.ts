// The window-drag marker, for every page: a primary-button press on the very element that
// carries DRAG_REGION_ATTRIBUTE starts the window's move and is no click. A press on anything
// inside such an element is that element's own, so the buttons of a title bar stay buttons.
import { platform } from "./host";
import { DRAG_REGION_ATTRIBUTE } from "./types";

const marked = (target: EventTarget | null): target is Element =>
  target instanceof Element && target.hasAttribute(DRAG_REGION_ATTRIBUTE);

let dragging = false;

/**
 * Starts the window's move. Until the button comes up the window moves under the pointer, so
 * the pointer's crossings say nothing of where it is: `windowDragging` tells that time.
 */
export function dragWindow(): Promise<void> {
  const end = () => {
    dragging = false;
    for (const type of ["pointerup", "pointercancel", "pointerdown"]) window.removeEventListener(type, end, true);
  };
  end();
  dragging = true;
  for (const type of ["pointerup", "pointercancel", "pointerdown"]) window.addEventListener(type, end, true);
  return platform()
    .currentWindow()
    .startDragging()
    .catch((error: unknown) => {
      end();
      throw error;
    });
}

export const windowDragging = (): boolean => dragging;

/** Installs the marker's handling on `doc` once; the function that removes it. */
export function installDragRegions(doc: Document = document, drag: () => Promise<void> = dragWindow): () => void {
  const onPress = (e: MouseEvent) => {
    if (e.button !== 0 || !marked(e.target)) return;
    // No focus change, no text selection: the press belongs to the window's move.
    e.preventDefault();
    drag().catch((error: unknown) => console.error("window drag failed", error));
  };
  const onClick = (e: MouseEvent) => {
    if (!marked(e.target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  // Capturing, so that the page's own handlers never see what the move took.
  doc.addEventListener("mousedown", onPress, true);
  doc.addEventListener("click", onClick, true);
  return () => {
    doc.removeEventListener("mousedown", onPress, true);
    doc.removeEventListener("click", onClick, true);
  };
}
