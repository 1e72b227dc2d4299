import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { TranscriptRow } from "../../state/history-store";
import { buildHeatmapDays, buildInsightsData, levelFor, monthLabelsFor, TOTAL_WEEKS } from "./insights-data";

const row: TranscriptRow = { id: 1, created_at: 0, text: "x", word_count: 12, duration_ms: 60_000, language: "pt", mode: "cloud" };

describe("insights figures", () => {
  it("without activity every fixed figure is zero", () => {
    const data = buildInsightsData({ total_words: 0, wpm: null, day_streak: 0 }, [row]);
    expect(data).toMatchObject({ wpm: 0, wpmPercentile: "—", fixes: { total: 0 }, usage: { totalApps: 0 } });
    expect(data.usage.items.every((i) => i.pct === 0 && i.tone === "--vv-teal-300" && i.label.startsWith("0 "))).toBe(true);
  });

  it("with activity the fixed figures show beside the computed ones", () => {
    const data = buildInsightsData({ total_words: 12, wpm: 12, day_streak: 1 }, [row]);
    expect(data).toMatchObject({
      wpm: 12,
      wpmPercentile: "0,3%",
      fixes: { total: 1093, wordsCorrected: 573, dictionaryFixes: 520 },
      totalWords: 12,
      usage: { totalApps: 11 },
      streak: { current: 1, longest: 1 },
    });
  });

  it.each([
    [0, 0],
    [-3, 0],
    [19, 1],
    [20, 2],
    [59, 2],
    [60, 3],
    [149, 3],
    [150, 4],
  ])("%i words give level %i", (words, level) => expect(levelFor(words)).toBe(level));

  it("sums one day's totals and ignores days before the drawn weeks", () => {
    const now = new Date(2026, 2, 5, 10);
    const days = buildHeatmapDays(
      [
        { day: "2026-03-05", words: 10 },
        { day: "2026-03-05", words: 15 },
        { day: "2025-10-25", words: 500 },
      ],
      TOTAL_WEEKS,
      now,
    );
    expect(days.at(-1)).toEqual({ date: "2026-03-05", level: 2 });
    expect(days[0]!.date).toBe("2025-10-31");
    expect(days.every((d) => d.level === 0 || d.date === "2026-03-05")).toBe(true);
  });

  it.each([
    [new Date(2026, 2, 5, 10), ["Out", "Dez", "Jan", "Fev"]],
    [new Date(2026, 11, 20, 10), ["Ago", "Set", "Out", "Nov"]],
  ])("month row on %s", (now, labels) => {
    expect(monthLabelsFor(buildHeatmapDays([], TOTAL_WEEKS, now))).toEqual(labels);
  });
});

describe("heat-map days across daylight-saving changes", () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Europe/Berlin";
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  it.each([
    ["2026-03-30T00:30:00+02:00", "2026-03-30"],
    ["2026-10-25T23:30:00+01:00", "2026-10-25"],
  ])("at %s the 126 days are consecutive distinct dates ending today", (instant, today) => {
    const days = buildHeatmapDays([], TOTAL_WEEKS, new Date(instant));
    expect(days).toHaveLength(126);
    expect(days.at(-1)!.date).toBe(today);
    expect(new Set(days.map((d) => d.date)).size).toBe(126);
    for (let i = 1; i < days.length; i++) {
      const step = Date.parse(`${days[i]!.date}T00:00:00Z`) - Date.parse(`${days[i - 1]!.date}T00:00:00Z`);
      expect(step).toBe(86_400_000);
    }
  });
});
