// Installs the mock host for one test and gives a fresh platform built on it.
import { setPlatform } from "./lib/platform";
import { installMockIpc, type MockIpcConfig, type MockIpcController } from "./lib/platform/mock-ipc";

export function useMockHost(config: MockIpcConfig): MockIpcController {
  installMockIpc(config);
  setPlatform(null);
  return window.__DUZ_MOCK__!;
}

/** Lets pending promise callbacks run. */
export const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Lays out the pill's stage and marked surfaces as a browser would (jsdom lays out nothing). */
export function fakePillLayout(stage = { width: 120, height: 60 }): () => void {
  const original = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function (this: Element) {
    const box = (x: number, y: number, width: number, height: number) =>
      ({ x, y, left: x, top: y, width, height, right: x + width, bottom: y + height, toJSON: () => ({}) }) as DOMRect;
    if (this.classList.contains("pill-stage")) return box(100, 100, stage.width, stage.height);
    if (this.hasAttribute("data-pill-hit")) return box(110, 110, 50, 20);
    return original.call(this);
  };
  return () => {
    Element.prototype.getBoundingClientRect = original;
  };
}

/** Window answers for the pill's geometry pass. */
export const pillWindowAnswers = {
  "plugin:window|outer_position": { ok: { x: 832, y: 885 } },
  "plugin:window|inner_size": { ok: { width: 200, height: 134 } },
  set_pill_frame: { ok: null },
  set_pill_hit_regions: { ok: null },
  set_pill_dismiss_armed: { ok: null },
  pill_ready: { ok: null },
} as const;

/** jsdom has no PointerEvent: a mouse event with a pointer id serves the pill's handlers. */
export function installPointerEvents(): void {
  if (typeof window.PointerEvent === "function") return;
  class PointerEventShim extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
    }
  }
  window.PointerEvent = PointerEventShim as unknown as typeof PointerEvent;
}
