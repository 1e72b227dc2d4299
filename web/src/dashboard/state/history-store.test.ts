import { describe, expect, it } from "vitest";

import type { TranscriptRow } from "../../lib/bridge";
import { createHistoryStore, type HistoryBridge } from "./history-store";

const row = (id: number): TranscriptRow => ({
  id,
  created_at: 1_700_000_000_000 - id * 60_000,
  text: `texto ${id}`,
  word_count: 2,
  duration_ms: 1000,
  language: "pt",
  mode: "cloud",
});

/** A history of `count` rows, newest (highest id) first, whose answers the test releases. */
function fakeHistory(count: number) {
  let ids = Array.from({ length: count }, (_, i) => count - i);
  const held: (() => void)[] = [];
  const calls: string[] = [];
  let hold = false;
  const answer = <T>(value: () => T) =>
    new Promise<T>((resolve) => {
      if (hold) held.push(() => resolve(value()));
      else resolve(value());
    });
  const bridge: HistoryBridge = {
    get: (limit = 50, offset = 0) => {
      calls.push(`get ${offset}`);
      return answer(() => ({ rows: ids.slice(offset, offset + limit).map(row), total: ids.length }));
    },
    stats: () => answer(() => ({ total_words: ids.length * 2, wpm: 120, day_streak: 1 })),
    dailyTotals: () => answer(() => [] as never),
  };
  return {
    bridge,
    calls,
    insertNewest: () => (ids = [ids[0]! + 1, ...ids]),
    hold: (on: boolean) => (hold = on),
    release: () => held.splice(0).forEach((f) => f()),
  };
}

describe("history store", () => {
  it("a notice during \"Mostrar mais\" runs one reload once the page has arrived", async () => {
    const history = fakeHistory(120);
    const store = createHistoryStore(history.bridge);
    await store.getState().load();
    history.hold(true);
    const more = store.getState().loadMore();
    void store.getState().changed();
    void store.getState().changed();
    history.release();
    history.hold(false);
    await more;
    expect(history.calls).toEqual(["get 0", "get 50", "get 0"]);
    expect(store.getState().rows).toHaveLength(50);
    expect(store.getState().status).toBe("ready");
  });

  it("a row stored before page 2 is not held twice", async () => {
    const history = fakeHistory(60);
    const store = createHistoryStore(history.bridge);
    await store.getState().load();
    history.insertNewest();
    await store.getState().loadMore();
    const ids = store.getState().rows.map((r) => r.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids).toHaveLength(60);
    expect(store.getState().total).toBe(61);
  });

  it("with exactly a page of rows there is nothing more to load", async () => {
    const history = fakeHistory(50);
    const store = createHistoryStore(history.bridge);
    await store.getState().load();
    await store.getState().loadMore();
    expect(history.calls).toEqual(["get 0"]);
  });

  it("a failed load keeps the rows and reports the core's text; totals that are not a list count as none", async () => {
    const history = fakeHistory(3);
    const store = createHistoryStore({
      ...history.bridge,
      dailyTotals: () => Promise.resolve(null as never),
    });
    await store.getState().load();
    const failing = createHistoryStore({ ...history.bridge, stats: () => Promise.reject("database is locked") });
    await failing.getState().load();
    expect(failing.getState()).toMatchObject({ status: "error", error: "database is locked", rows: [] });
    await store.getState().loadDailyTotals(133);
    expect(store.getState()).toMatchObject({ dailyTotals: [], dailyTotalsStatus: "ready" });
  });
});
