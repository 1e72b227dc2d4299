// The pill page owns its window's frame: it measures the stage, turns the box into a frame in
// physical pixels around the window's current centre, tells the core which rectangles are
// painted (everything else lets clicks through) and reports the first right frame.
import { useLayoutEffect, useRef, type RefObject } from "react";

import { bridge, type PillHitRegion } from "../lib/bridge";
import { platform, type PhysicalPosition, type PhysicalSize } from "../lib/platform";

export interface PillWindowSize {
  width: number;
  height: number;
}
export interface Point {
  x: number;
  y: number;
}
export interface Measurement {
  size: PillWindowSize;
  regions: PillHitRegion[];
}
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const FRAME_MARGIN = 4;
export const HIT_HALO = 6;
export const IPC_TIMEOUT_MS = 400;
export const RETRY_DELAY_MS = 150;
export const SYNC_TOLERANCE_PX = 1;
export const SHRINK_DELAY_MS = 200;
export const EMPTY_RECHECK_MS = 50;
export const SETTLE_TICK_MS = 400;
export const IPC_TIMEOUT_MESSAGE = "window geometry IPC timed out";

export function physicalFrameFor(stage: Pick<Box, "width" | "height">, ratio: number): PillWindowSize {
  return {
    width: Math.ceil((stage.width + 2 * FRAME_MARGIN) * ratio),
    height: Math.ceil((stage.height + 2 * FRAME_MARGIN) * ratio),
  };
}

/** Halves round towards positive infinity, as Math.round does. */
export function centeredPosition(center: Point, size: PillWindowSize): Point {
  return { x: Math.round(center.x - size.width / 2), y: Math.round(center.y - size.height / 2) };
}

/** The painted, clickable rectangles of the stage, relative to the frame the same box asks for. */
export function paintedRegions(stage: Element, stageBox: Box, ratio: number): PillHitRegion[] {
  const regions: PillHitRegion[] = [];
  for (const el of stage.querySelectorAll("[data-pill-hit]")) {
    const style = getComputedStyle(el);
    if (style.pointerEvents === "none") continue;
    // An entering surface is mounted before it is visible. A transition's incoming half
    // claims its area at once, so only animations count here.
    const animated = style.animationName !== "" && style.animationName !== "none";
    if (animated && style.opacity !== "" && Number.parseFloat(style.opacity) === 0) continue;
    const box = el.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) continue;
    regions.push({
      x: (FRAME_MARGIN + (box.left - stageBox.left) - HIT_HALO) * ratio,
      y: (FRAME_MARGIN + (box.top - stageBox.top) - HIT_HALO) * ratio,
      width: (box.width + 2 * HIT_HALO) * ratio,
      height: (box.height + 2 * HIT_HALO) * ratio,
    });
  }
  return regions;
}

export interface GeometryHost {
  outerPosition(): Promise<PhysicalPosition>;
  innerSize(): Promise<PhysicalSize>;
  setFrame(width: number, height: number, x: number, y: number): Promise<unknown>;
  setHitRegions(regions: PillHitRegion[]): Promise<unknown>;
  ready(): Promise<unknown>;
}

const defaultHost: GeometryHost = {
  outerPosition: () => platform().currentWindow().outerPosition(),
  innerSize: () => platform().currentWindow().innerSize(),
  setFrame: (w, h, x, y) => bridge.pill.setFrame(w, h, x, y),
  setHitRegions: (regions) => bridge.pill.setHitRegions(regions),
  ready: () => bridge.pill.ready(),
};

function withTimeout<T>(call: Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    // The call itself is not cancelled; it may still land while a later pass runs.
    const timer = setTimeout(() => reject(new Error(IPC_TIMEOUT_MESSAGE)), IPC_TIMEOUT_MS);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

const within = (a: PillWindowSize, b: PillWindowSize) =>
  Math.abs(a.width - b.width) <= SYNC_TOLERANCE_PX && Math.abs(a.height - b.height) <= SYNC_TOLERANCE_PX;

/** The page-wide geometry state and its passes; one per pill page, surviving remounts. */
export class PillGeometry {
  private inFlight = false;
  private pending: PillWindowSize | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private revealed = false;
  private lastTarget: PillWindowSize | null = null;
  private shrinkTimer: ReturnType<typeof setTimeout> | null = null;
  private deferredShrink: Measurement | null = null;
  private failureStreak = 0;
  private lastRegionsKey = "";

  constructor(private readonly host: GeometryHost = defaultHost) {}

  /** Growth lands at once, a shrink only after a while: a surface that measures small for a
   * moment (mid-swap, exit) must not contract the window right before the next one grows it. */
  applyMeasurement(m: Measurement): void {
    const last = this.lastTarget;
    const growing = !last || m.size.width > last.width || m.size.height > last.height;
    const same = last !== null && within(m.size, last);
    if (growing || same) {
      this.cancelShrink();
      if (growing) this.lastTarget = m.size;
      this.pending = m.size;
      this.publishRegions(m.regions);
      void this.pump();
      return;
    }
    if (this.shrinkTimer !== null && this.deferredShrink && within(this.deferredShrink.size, m.size)) {
      // Fresher regions, same deadline: re-measuring must not postpone the shrink for ever.
      this.deferredShrink = m;
      return;
    }
    this.cancelShrink();
    this.deferredShrink = m;
    this.shrinkTimer = setTimeout(() => {
      const shrink = this.deferredShrink;
      this.shrinkTimer = null;
      this.deferredShrink = null;
      if (!shrink) return;
      this.lastTarget = shrink.size;
      this.pending = shrink.size;
      this.publishRegions(shrink.regions);
      void this.pump();
    }, SHRINK_DELAY_MS);
  }

  /** Sends the list unless it is the one sent last; a failed send is sent again next time. */
  publishRegions(regions: PillHitRegion[]): void {
    const key = JSON.stringify(regions);
    if (key === this.lastRegionsKey) return;
    this.lastRegionsKey = key;
    this.host.setHitRegions(regions).catch((error: unknown) => {
      if (this.lastRegionsKey === key) this.lastRegionsKey = "";
      console.error("set_pill_hit_regions failed", error);
    });
  }

  /** Makes the whole window click-through (a view that can no longer paint). */
  clearRegions(): void {
    this.cancelShrink();
    this.publishRegions([]);
  }

  private async pump(): Promise<void> {
    if (this.inFlight || !this.pending) return;
    const wanted = this.pending;
    this.pending = null;
    this.inFlight = true;
    try {
      const position = await withTimeout(this.host.outerPosition());
      const inner = await withTimeout(this.host.innerSize());
      if (!within(inner, wanted)) {
        // Size and position in one command: one after the other shows grown content cut off.
        const centre = { x: position.x + inner.width / 2, y: position.y + inner.height / 2 };
        const at = centeredPosition(centre, wanted);
        await withTimeout(this.host.setFrame(wanted.width, wanted.height, at.x, at.y));
      }
      this.failureStreak = 0;
      await this.reveal();
    } catch (error) {
      this.failureStreak += 1;
      console.warn(`[pill-auto-size] geometry pass failed (streak ${this.failureStreak})`, error);
      if (!this.pending) this.pending = wanted;
      if (this.retryTimer === null) {
        this.retryTimer = setTimeout(() => {
          this.retryTimer = null;
          void this.pump();
        }, RETRY_DELAY_MS);
      }
    } finally {
      this.inFlight = false;
    }
    // After a failure the retry timer paces the next attempt, so a stuck channel is not
    // called in a tight loop.
    if (this.pending && this.retryTimer === null) void this.pump();
  }

  private async reveal(): Promise<void> {
    if (this.revealed) return;
    this.revealed = true;
    try {
      await this.host.ready();
    } catch (error) {
      this.revealed = false;
      console.error("pill_ready failed", error);
    }
  }

  private cancelShrink(): void {
    if (this.shrinkTimer !== null) clearTimeout(this.shrinkTimer);
    this.shrinkTimer = null;
    this.deferredShrink = null;
  }

  /** Forgets everything, as a reload of the page would (tests). */
  reset(): void {
    this.detach();
    this.inFlight = false;
    this.pending = null;
    this.revealed = false;
    this.lastTarget = null;
    this.failureStreak = 0;
    this.lastRegionsKey = "";
  }

  /** The stage went away: its timers go with it; what the page learnt stays. */
  detach(): void {
    this.cancelShrink();
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }
}

/** The pill page's one geometry state. */
export const pillGeometry = new PillGeometry();

const devicePixelRatioOrOne = () => (window.devicePixelRatio > 0 ? window.devicePixelRatio : 1);

/**
 * The reference for the pill's single stage. Measures on mount, after fonts load, once more
 * after a settle tick, on every size change, animation event, pixel-ratio change and render.
 */
export function usePillAutoSize(geometry: PillGeometry = pillGeometry): RefObject<HTMLDivElement | null> {
  const stageRef = useRef<HTMLDivElement | null>(null);
  const measureRef = useRef<() => void>(() => undefined);

  useLayoutEffect(() => {
    const stage = stageRef.current;
    if (!stage) return;
    let recheck: ReturnType<typeof setTimeout> | null = null;
    let gone = false;
    const cancelRecheck = () => {
      if (recheck !== null) clearTimeout(recheck);
      recheck = null;
    };
    const measure = () => {
      if (gone) return;
      cancelRecheck();
      const box = stage.getBoundingClientRect();
      if (box.width <= 0 || box.height <= 0) {
        recheck = setTimeout(measure, EMPTY_RECHECK_MS);
        return;
      }
      const ratio = devicePixelRatioOrOne();
      const regions = paintedRegions(stage, box, ratio);
      geometry.applyMeasurement({ size: physicalFrameFor(box, ratio), regions });
      // Nothing painted cannot end by itself when an animation never reports its end.
      if (regions.length === 0) recheck = setTimeout(measure, EMPTY_RECHECK_MS);
    };
    measureRef.current = measure;

    const settle = setTimeout(measure, SETTLE_TICK_MS);
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resize?.observe(stage);
    const animationEvents = ["animationstart", "animationend", "animationcancel"] as const;
    for (const name of animationEvents) stage.addEventListener(name, measure);
    document.fonts?.ready.then(measure, () => undefined);

    let query: MediaQueryList | null = null;
    const armRatio = () => {
      query?.removeEventListener("change", onRatio);
      query = typeof window.matchMedia === "function" ? window.matchMedia(`(resolution: ${devicePixelRatioOrOne()}dppx)`) : null;
      query?.addEventListener("change", onRatio);
    };
    const onRatio = () => {
      measure();
      armRatio();
    };
    armRatio();
    measure();

    return () => {
      gone = true;
      cancelRecheck();
      clearTimeout(settle);
      resize?.disconnect();
      for (const name of animationEvents) stage.removeEventListener(name, measure);
      query?.removeEventListener("change", onRatio);
      measureRef.current = () => undefined;
      geometry.detach();
    };
  }, [geometry]);

  // After every render of the host.
  useLayoutEffect(() => {
    measureRef.current();
  });

  return stageRef;
}
