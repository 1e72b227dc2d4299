import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { PillHitRegion } from "../lib/bridge";
import {
  centeredPosition,
  paintedRegions,
  physicalFrameFor,
  PillGeometry,
  type GeometryHost,
  type PillWindowSize,
} from "./use-pill-auto-size";

/** A window that answers as told, recording what the page sent. */
function scriptedWindow(start = { x: 1000, y: 800, width: 200, height: 100 }) {
  const win = { ...start };
  const sent: string[] = [];
  const frames: number[][] = [];
  const regions: PillHitRegion[][] = [];
  let frameAnswer: () => Promise<unknown> = () => Promise.resolve(null);
  let regionAnswer: () => Promise<unknown> = () => Promise.resolve(null);
  let readyAnswer: () => Promise<unknown> = () => Promise.resolve(null);
  let queryAnswer: (() => Promise<never>) | null = null;
  const host: GeometryHost = {
    outerPosition: () => {
      sent.push("outer_position");
      return queryAnswer ? queryAnswer() : Promise.resolve({ x: win.x, y: win.y });
    },
    innerSize: () => {
      sent.push("inner_size");
      return Promise.resolve({ width: win.width, height: win.height });
    },
    setFrame: (width, height, x, y) => {
      sent.push("set_pill_frame");
      frames.push([width, height, x, y]);
      return frameAnswer().then(() => Object.assign(win, { width, height, x, y }));
    },
    setHitRegions: (list) => {
      sent.push("set_pill_hit_regions");
      regions.push(list);
      return regionAnswer();
    },
    ready: () => {
      sent.push("pill_ready");
      return readyAnswer();
    },
  };
  return {
    win,
    sent,
    frames,
    regions,
    host,
    failFrames: (how: () => Promise<unknown>) => (frameAnswer = how),
    failRegions: (how: () => Promise<unknown>) => (regionAnswer = how),
    failReady: (how: () => Promise<unknown>) => (readyAnswer = how),
    failQueries: (how: (() => Promise<never>) | null) => (queryAnswer = how),
  };
}

const m = (width: number, height: number, regions: PillHitRegion[] = [{ x: 0, y: 0, width: 10, height: 10 }]) => ({
  size: { width, height } as PillWindowSize,
  regions,
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("frame arithmetic", () => {
  it.each([
    [{ width: 100, height: 50 }, 1.25, { width: 135, height: 73 }],
    [{ width: 100, height: 50 }, 1, { width: 108, height: 58 }],
    [{ width: 52.5, height: 15 }, 2, { width: 121, height: 46 }],
  ])("stage %j at ratio %d → frame %j", (stage, ratio, frame) => expect(physicalFrameFor(stage, ratio)).toEqual(frame));

  it("centres round halves upwards", () => {
    expect(centeredPosition({ x: 1100.5, y: 850 }, { width: 300, height: 100 })).toEqual({ x: 951, y: 800 });
    expect(centeredPosition({ x: 10, y: 10 }, { width: 5, height: 5 })).toEqual({ x: 8, y: 8 });
  });
});

describe("geometry passes", () => {
  it.each([
    ["grows around the centre", { x: 1000, y: 800, width: 200, height: 100 }, [300, 100], [[300, 100, 950, 800]]],
    ["an odd width keeps the centre, rounding up", { x: 1000, y: 800, width: 201, height: 100 }, [300, 100], [[300, 100, 951, 800]]],
    ["within 1 px sends no frame", { x: 1000, y: 800, width: 301, height: 99 }, [300, 100], []],
  ])("%s; pill_ready follows the first pass", async (_, start, [w, h], frames) => {
    const s = scriptedWindow(start);
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(w, h));
    await settle();
    expect(s.frames).toEqual(frames);
    expect(s.sent.filter((c) => c === "pill_ready")).toHaveLength(1);
    g.applyMeasurement(m(w, h));
    await settle();
    expect(s.sent.filter((c) => c === "pill_ready")).toHaveLength(1);
  });

  it("one pass at a time; the newest size wins", async () => {
    const s = scriptedWindow();
    let answer: () => void = () => undefined;
    s.failFrames(() => new Promise((resolve) => (answer = () => resolve(null))));
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(300, 100));
    await settle();
    g.applyMeasurement(m(320, 110));
    g.applyMeasurement(m(340, 120));
    await settle();
    expect(s.frames).toHaveLength(1);
    s.failFrames(() => Promise.resolve(null));
    answer();
    await settle();
    expect(s.frames.map((f) => f.slice(0, 2))).toEqual([
      [300, 100],
      [340, 120],
    ]);
  });

  it("a frame command that never answers times out after 400 ms, logs its streak and retries 150 ms later", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const s = scriptedWindow();
    s.failFrames(() => new Promise(() => undefined));
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(300, 100));
    await vi.advanceTimersByTimeAsync(399);
    expect(warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(warn).toHaveBeenLastCalledWith("[pill-auto-size] geometry pass failed (streak 1)", new Error("window geometry IPC timed out"));
    expect(s.frames).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(149);
    expect(s.frames).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.frames).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(400);
    expect(warn).toHaveBeenLastCalledWith("[pill-auto-size] geometry pass failed (streak 2)", expect.any(Error));
    expect(s.sent).not.toContain("pill_ready");
    s.failFrames(() => Promise.resolve(null));
    await vi.advanceTimersByTimeAsync(150);
    expect(s.sent.filter((c) => c === "pill_ready")).toHaveLength(1);
  });

  it("a failed query counts as a failed pass", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const s = scriptedWindow();
    s.failQueries(() => Promise.reject("no window"));
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(300, 100));
    await settle();
    expect(warn).toHaveBeenCalledWith("[pill-auto-size] geometry pass failed (streak 1)", "no window");
    s.failQueries(null);
    await vi.advanceTimersByTimeAsync(150);
    expect(s.frames).toEqual([[300, 100, 950, 800]]);
  });

  it("a failed pill_ready is sent again by the next successful pass", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const s = scriptedWindow();
    s.failReady(() => Promise.reject("window gone"));
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(300, 100));
    await settle();
    s.failReady(() => Promise.resolve(null));
    g.applyMeasurement(m(300, 100));
    await settle();
    g.applyMeasurement(m(300, 100));
    await settle();
    expect(s.sent.filter((c) => c === "pill_ready")).toHaveLength(2);
  });

  it("shrinks land 200 ms after the first smaller measurement, with the latest regions", async () => {
    const s = scriptedWindow();
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(300, 100, [{ x: 1, y: 1, width: 1, height: 1 }]));
    await settle();
    for (let i = 0; i < 2; i++) {
      g.applyMeasurement(m(200, 80, [{ x: 2 + i, y: 2, width: 1, height: 1 }]));
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(s.frames.at(-1)?.slice(0, 2)).toEqual([200, 80]);
    expect(s.regions.at(-1)).toEqual([{ x: 3, y: 2, width: 1, height: 1 }]);
    expect(s.regions).toHaveLength(2); // the older frame's regions held while the shrink waited
  });

  it("a shrink followed within 200 ms by the previous size never resizes", async () => {
    const s = scriptedWindow();
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(300, 100));
    await settle();
    g.applyMeasurement(m(200, 80));
    await vi.advanceTimersByTimeAsync(150);
    g.applyMeasurement(m(300, 100));
    await vi.advanceTimersByTimeAsync(400);
    expect(s.frames).toHaveLength(1);
  });

  it("growth in one dimension applies at once even when the other shrinks", async () => {
    const s = scriptedWindow();
    const g = new PillGeometry(s.host);
    g.applyMeasurement(m(300, 100));
    await settle();
    g.applyMeasurement(m(310, 80));
    await settle();
    expect(s.frames.at(-1)?.slice(0, 2)).toEqual([310, 80]);
  });

  it("an unchanged region list goes out once; a failed send, a cleared list and a new list go again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const s = scriptedWindow();
    const g = new PillGeometry(s.host);
    const list = [{ x: -2, y: 4, width: 20, height: 10 }];
    g.publishRegions(list);
    g.publishRegions(list);
    expect(s.regions).toHaveLength(1);
    s.failRegions(() => Promise.reject("busy"));
    g.publishRegions([]);
    await settle();
    s.failRegions(() => Promise.resolve(null));
    g.publishRegions([]);
    expect(s.regions).toEqual([list, [], []]);
    g.clearRegions();
    expect(s.regions).toHaveLength(3);
    g.publishRegions(list);
    expect(s.regions.at(-1)).toEqual(list);
  });
});

describe("painted regions", () => {
  it("skip inert, invisible-entering and empty surfaces; keep the rest with the halo", () => {
    const stage = document.createElement("div");
    stage.innerHTML = `
      <div id="a" data-pill-hit></div>
      <div id="inert" data-pill-hit style="pointer-events: none"></div>
      <div id="entering" data-pill-hit style="animation-name: pill-surface-in; opacity: 0"></div>
      <div id="fading" data-pill-hit style="opacity: 0"></div>
      <div id="empty" data-pill-hit></div>`;
    document.body.append(stage);
    const boxes: Record<string, [number, number, number, number]> = {
      a: [100, 110, 40, 20],
      inert: [100, 100, 10, 10],
      entering: [100, 100, 10, 10],
      fading: [102, 100, 10, 10],
      empty: [100, 100, 0, 10],
    };
    for (const [id, [left, top, width, height]] of Object.entries(boxes)) {
      stage.querySelector(`#${id}`)!.getBoundingClientRect = () => ({ left, top, width, height }) as DOMRect;
    }
    const regions = paintedRegions(stage, { left: 100, top: 100, width: 60, height: 40 }, 2);
    expect(regions).toEqual([
      { x: -4, y: 16, width: 104, height: 64 },
      { x: 0, y: -4, width: 44, height: 44 },
    ]);
    stage.remove();
  });
});
