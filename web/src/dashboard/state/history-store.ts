// The dashboard's one copy of the transcript history: the rows loaded so far, the total, the
// figures and the words per day. It only reads; the core stores transcripts and erases them.
import { create, type StoreApi, type UseBoundStore } from "zustand";

import { bridge, type DailyTotal, type HistoryPage, type HistoryStats, type TranscriptRow } from "../../lib/bridge";

export type { DailyTotal, HistoryPage, HistoryStats, TranscriptRow } from "../../lib/bridge";

export type LoadStatus = "idle" | "loading" | "ready" | "error";

export const PAGE_SIZE = 50;

export const ZERO_STATS: HistoryStats = { total_words: 0, wpm: null, day_streak: 0 };

export interface HistoryBridge {
  get(limit?: number, offset?: number): Promise<HistoryPage>;
  stats(): Promise<HistoryStats>;
  dailyTotals(days: number): Promise<DailyTotal[]>;
}

export interface HistoryState {
  rows: TranscriptRow[];
  total: number;
  stats: HistoryStats;
  dailyTotals: DailyTotal[];
  dailyTotalsStatus: LoadStatus;
  status: LoadStatus;
  error: string | null;
  load(): Promise<void>;
  loadMore(): Promise<void>;
  loadDailyTotals(days: number): Promise<void>;
  /** The core's change notice: reloads now, or once the fetch in flight has settled. */
  changed(): Promise<void>;
}

export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createHistoryStore(history: HistoryBridge): UseBoundStore<StoreApi<HistoryState>> {
  // A notice that arrives while a fetch runs must not be lost: that fetch may already hold the
  // answer from before the change.
  let reloadAfterFetch = false;
  return create<HistoryState>()((set, get) => {
    const settled = async () => {
      if (!reloadAfterFetch) return;
      reloadAfterFetch = false;
      await get().load();
    };
    return {
      rows: [],
      total: 0,
      stats: ZERO_STATS,
      dailyTotals: [],
      dailyTotalsStatus: "idle",
      status: "idle",
      error: null,

      async load() {
        if (get().status === "loading") return;
        set({ status: "loading", error: null });
        try {
          const [page, stats] = await Promise.all([history.get(PAGE_SIZE, 0), history.stats()]);
          set({ rows: page.rows, total: page.total, stats, status: "ready", error: null });
        } catch (error) {
          set({ status: "error", error: failureText(error) });
        }
        await settled();
      },

      async loadMore() {
        const { status, rows, total } = get();
        if (status === "loading" || rows.length >= total) return;
        set({ status: "loading" });
        try {
          const page = await history.get(PAGE_SIZE, rows.length);
          // A transcript stored since the first page shifts the offsets: its successor page
          // repeats a row already held.
          const held = get().rows;
          const ids = new Set(held.map((row) => row.id));
          set({ rows: [...held, ...page.rows.filter((row) => !ids.has(row.id))], total: page.total, status: "ready" });
        } catch (error) {
          set({ status: "error", error: failureText(error) });
        }
        await settled();
      },

      async loadDailyTotals(days) {
        if (get().dailyTotalsStatus === "loading") return;
        set({ dailyTotalsStatus: "loading" });
        try {
          const totals = await history.dailyTotals(days);
          set({ dailyTotals: Array.isArray(totals) ? totals : [], dailyTotalsStatus: "ready" });
        } catch (error) {
          set({ dailyTotalsStatus: "error", error: failureText(error) });
        }
      },

      async changed() {
        if (get().status === "loading") {
          reloadAfterFetch = true;
          return;
        }
        await get().load();
      },
    };
  });
}

let defaultStore: UseBoundStore<StoreApi<HistoryState>> | null = null;

/** The page's one store over the core's commands, built on first use. */
export function historyStore(): UseBoundStore<StoreApi<HistoryState>> {
  defaultStore ??= createHistoryStore({
    get: (limit = PAGE_SIZE, offset = 0) => bridge.history.get(limit, offset),
    stats: () => bridge.history.stats(),
    dailyTotals: (days) => bridge.history.dailyTotals(days),
  });
  return defaultStore;
}

export function useHistoryStore<T>(selector: (state: HistoryState) => T): T {
  return historyStore()(selector);
}
