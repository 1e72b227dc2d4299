import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { localDayKey } from "../home/format";
import { InsightsView } from "./InsightsView";

afterEach(cleanup);

describe("insights view", () => {
  it("a fresh installation shows no activity it never had", () => {
    const { container } = render(<InsightsView stats={{ total_words: 0, wpm: null, day_streak: 0 }} rows={[]} dailyTotals={[]} />);
    expect(screen.getByText("—")).toBeTruthy();
    expect(screen.getByText("TOTAL DE APPS · 0")).toBeTruthy();
    expect(screen.getByText("0 dias de sequência")).toBeTruthy();
    expect(screen.getByText("MAIOR SEQUÊNCIA · 0 DIAS")).toBeTruthy();
    expect(screen.getAllByText("0%")).toHaveLength(6);
    const cells = container.querySelectorAll("[data-date]");
    expect(cells).toHaveLength(126);
    expect([...cells].every((c) => c.getAttribute("data-level") === "0")).toBe(true);
  });

  it("one transcript today colours today's cell and shows the fixed figures", () => {
    const today = localDayKey(new Date());
    const row = { id: 1, created_at: Date.now(), text: "x", word_count: 12, duration_ms: 60_000, language: "pt", mode: "cloud" };
    const { container } = render(
      <InsightsView stats={{ total_words: 12, wpm: 12, day_streak: 1 }} rows={[row]} dailyTotals={[{ day: today, words: 12 }]} />,
    );
    expect(screen.getByText("1.093")).toBeTruthy();
    expect(screen.getByText("1 dia de sequência")).toBeTruthy();
    expect(screen.getByText("MAIOR SEQUÊNCIA · 1 DIA")).toBeTruthy();
    const cells = container.querySelectorAll("[data-date]");
    expect(cells[125]!.getAttribute("data-date")).toBe(today);
    expect(cells[125]!.getAttribute("data-level")).toBe("1");
  });
});
